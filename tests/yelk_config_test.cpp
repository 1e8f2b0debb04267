// yelk end to end: where the configuration is found and what it decides, the
// source archives converted and the names of the new ones.
// The built program runs as a process in scratch directories (see
// yelk_scene.h); faulty archivers are small scripts on PATH.
#include "test_support.h"
#include "yelk_pty.h"
#include "yelk_scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <ostream>
#include <sstream>
#include <csignal>
#include <grp.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace kit_test;

namespace {

using Scene = kit_test::ZonedScene;

// ------------------------------------------------- configuration file --

struct LocationCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    std::string name;
    std::string config_path;  // relative to the scene's scratch directory
    std::map<std::string, std::string> env;  // "@" stands for the scratch directory
    std::vector<std::string> args;
    mode_t mode;
    std::string dos_attributes;  // "" for none
};
PRINTS_AS_NAME(LocationCase)

class ConfigLocation : public testing::TestWithParam<LocationCase> {};

TEST_P(ConfigLocation, IsFoundAndTheRunStaysInTheStartingDirectory)
{
    REQUIRE_ARCHIVERS();
    const LocationCase& c = GetParam();
    Scene s;
    std::string path = s.tmp / c.config_path;
    // When the file lies in the starting directory, this string equals s.dir, and that comparison
    // later decides which listings are expected.
    std::string config_dir = path.substr(0, path.rfind('/'));
    std::string config_name = path.substr(path.rfind('/') + 1);
    // -p accepts a directory that exists already and makes nested ones such as drive_d/Sub in one
    // go.
    kit_test::must_run({"mkdir", "-p", config_dir}, "/");
    write_file(path, TAR_TO_ZIP[0] + "\r\n" + TAR_TO_ZIP[1] + "\r\n");
    if (!c.dos_attributes.empty())
        set_dos_attributes(path, c.dos_attributes);
    // The mode comes last, because an ordinary user could not open a file for writing once it is
    // 0444.
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    // Taken after the configuration is written and before the run, so that anything yelk leaves
    // beside its configuration shows up as a difference.
    std::vector<std::string> config_dir_before = list_dir(config_dir);
    s.tar_of("OLD.TAR", OLD_MEMBERS);
    std::map<std::string, std::string> env;
    // Each pair is copied, so filling in the scratch path leaves the shared case table alone:
    // "@/conf" becomes the scratch path followed by "/conf". Only the first "@" of a value is
    // replaced.
    for (auto [name, value] : c.env) {
        if (value.find('@') != std::string::npos)
            value.replace(value.find('@'), 1, s.tmp.path);
        env[name] = value;
    }

    ProcessResult r = s.yelk(c.args, env);

    EXPECT_EQ(r.exit_code, 0) << r.err;
    // OLD.TAR is absent on purpose: the run must have deleted it. The configuration is listed only
    // when it shares the directory.
    std::vector<std::string> want = {"OLD.ZIP"};
    if (config_dir == s.dir)
        want.push_back(config_name);
    // list_dir sorts, so the expectation must as well: MYSET.cfg comes before OLD.ZIP, but
    // Yelk.Cfg after it.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(list_dir(s.dir), want) << r.err;
    if (config_dir != s.dir) {
        EXPECT_EQ(list_dir(config_dir), config_dir_before);
    }
    // Reading a member back shows that OLD.ZIP really holds the old contents and is more than a
    // renamed file.
    EXPECT_EQ(zip_member(s.in_run("OLD.ZIP"), "alpha.txt"), OLD_MEMBERS[0].bytes);
}

// D:\SUB has to reach drive_d/Sub through DOS_DRIVE_D, whatever the case of the directory and file
// names. Where YELK names a directory that does not exist, the file in the starting directory is
// expected to be used. "MySet" must find myset.CFG, and the argument after it must have no effect.
const LocationCase LOCATION_CASES[] = {
    {"CurrentDirectory", "run/Yelk.Cfg", {}, {}, 0644, ""},
    {"YelkNamesAnotherDirectory", "conf/Yelk.Cfg", {{"YELK", "@/conf"}}, {}, 0644, ""},
    {"YelkInLowerCase", "conf/Yelk.Cfg", {{"yelk", "@/conf"}}, {}, 0644, ""},
    {"YelkNamesAnotherDrive", "drive_d/Sub/yelk.cfg", {{"DOS_DRIVE_D", "@/drive_d"}, {"YELK", "D:\\SUB"}}, {}, 0644, ""},
    {"YelkDirectoryMissing", "run/Yelk.Cfg", {{"YELK", "@/nowhere"}}, {}, 0644, ""},
    {"YelkDriveDirectoryMissing", "run/Yelk.Cfg", {{"DOS_DRIVE_D", "@/src"}, {"YELK", "D:\\NOWHERE"}}, {}, 0644, ""},
    {"ParameterNamesTheFile", "run/MYSET.cfg", {}, {"MYSET"}, 0644, ""},
    {"ParameterInTheYelkDirectory", "conf/myset.CFG", {{"YELK", "@/conf"}}, {"MySet", "ignored"}, 0644, ""},
    {"HiddenFile", "run/Yelk.Cfg", {}, {}, 0644, "0x22"},
    {"ReadOnlyFile", "run/Yelk.Cfg", {}, {}, 0444, ""},
};

INSTANTIATE_TEST_SUITE_P(Yelk, ConfigLocation, testing::ValuesIn(LOCATION_CASES),
                         [](const testing::TestParamInfo<LocationCase>& i) { return i.param.name; });

struct MissingCase {
    std::string name;
    std::vector<std::string> args;
    std::string want;
};
PRINTS_AS_NAME(MissingCase)

class MissingConfig : public testing::TestWithParam<MissingCase> {};

TEST_P(MissingConfig, IsFatalAndNamesTheFile)
{
    const MissingCase& c = GetParam();
    Scene s;
    // These bytes are no tar archive and no archiver is required for this test, since the run has
    // to end before it converts anything.
    write_file(s.in_run("OLD.TAR"), "untouched");

    ProcessResult r = s.yelk(c.args);

    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(before_credits(r.err, "\n"), fatal_report(c.want, 0, 0, 0));
    expect_plain(r.err);
    // The exact listing also rules out a working directory left behind by the failed start.
    EXPECT_EQ(list_dir(s.dir), std::vector<std::string>{"OLD.TAR"});
}

// The cut applies to the name together with its extension: 16 letters plus ".cfg" shrink to the
// first 13 letters, which leaves no extension, while MYSET.cfg has 9 characters and stays whole.
const MissingCase MISSING_CASES[] = {
    {"DefaultName", {}, "Fatal Error : Yelk.Cfg not found"},
    {"Parameter", {"MYSET"}, "Fatal Error : MYSET.cfg not found"},
    {"LongParameterIsCutTo13", {"ABCDEFGHIJKLMNOP"}, "Fatal Error : ABCDEFGHIJKLM not found"},
};

INSTANTIATE_TEST_SUITE_P(Yelk, MissingConfig, testing::ValuesIn(MISSING_CASES),
                         [](const testing::TestParamInfo<MissingCase>& i) { return i.param.name; });

// The file's bytes decide whether OLD.TAR is converted; README, a file
// without an extension, is never touched (an empty source extension must
// not turn into "*.").
struct ContentCase {
    std::string name;
    std::string bytes;
    bool converts;
};
PRINTS_AS_NAME(ContentCase)

class ConfigContent : public testing::TestWithParam<ContentCase> {};

TEST_P(ConfigContent, DecidesWhatIsConverted)
{
    REQUIRE_ARCHIVERS();
    const ContentCase& c = GetParam();
    Scene s;
    write_file(s.in_run("Yelk.Cfg"), c.bytes);
    // The archive's bytes are kept so that the cases without a conversion can prove the file
    // unchanged, not merely present.
    std::string old_tar = s.tar_of("OLD.TAR", OLD_MEMBERS);
    write_file(s.in_run("README"), "read me\n");

    ProcessResult r = s.yelk();

    // A configuration that matches no archive is no error, so both outcomes expect status 0.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(s.in_run("README")), "read me\n");
    if (c.converts) {
        EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"OLD.ZIP", "README", "Yelk.Cfg"})) << r.err;
        EXPECT_EQ(zip_member(s.in_run("OLD.ZIP"), "beta.bin"), OLD_MEMBERS[1].bytes);
    } else {
        EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"OLD.TAR", "README", "Yelk.Cfg"})) << r.err;
        EXPECT_EQ(read_file(s.in_run("OLD.TAR")), old_tar);
        // Comparing the whole text before the credits, not just searching it, also rules out a
        // "Converting" line or a warning.
        EXPECT_EQ(before_credits(r.err, "\n"), "\n" + summary(0, 0, 0) + "\n");
    }
}

// Three columns of extension and then a command make up a line; the first line is the target, the
// later ones are sources. CR ends a line and takes one LF with it. A second LF therefore opens the
// next line, whose extension becomes LF, "T", "A" and no longer matches OLD.TAR. Ctrl-Z ends the
// text wherever it stands: before "TAR" it hides the source line, after "xf" it only drops the
// rubbish. Empty or blank source lines are passed over without ending the list.
const ContentCase CONTENT_CASES[] = {
    {"CrLfLines", "ZIPzip -jq\r\nTARtar xf\r\n", true},
    {"CrAloneEndsALine", "ZIPzip -jq\rTARtar xf\r", true},
    {"NoLineEndAtTheEnd", "ZIPzip -jq\r\nTARtar xf", true},
    // With LF alone the whole file is the target's line.
    {"LfOnlyIsOneLine", "ZIPzip -jq\nTARtar xf\n", false},
    {"SecondLfBelongsToTheNextLine", "ZIPzip -jq\r\n\nTARtar xf\r\n", false},
    {"CtrlZEndsTheText", "ZIPzip -jq\r\n\x1aTARtar xf\r\n", false},
    {"CtrlZEndsTheCommand", "ZIPzip -jq\r\nTARtar xf\x1a rubbish\r\n", true},
    // Sources 5 to 10 are empty; the fourth is TAR.
    {"FiveLines", "ZIPzip -jq\r\nAAAnone\r\nBBBnone\r\nCCCnone\r\nTARtar xf\r\n", true},
    {"EmptyLineBeforeTheFormat", "ZIPzip -jq\r\n\r\nTARtar xf\r\n", true},
    {"BlankExtensionBeforeTheFormat", "ZIPzip -jq\r\n   tar xf\r\nTARtar xf\r\n", true},
    // 40 characters: columns 4 to 28 are "tar", 20 blanks and "xf"; what
    // follows would make tar fail.
    {"FortyCharacterLine", "ZIPzip -jq\r\nTARtar" + std::string(20, ' ') + "xfNOTAFILE.ZZZ\r\n", true},
};

INSTANTIATE_TEST_SUITE_P(Yelk, ConfigContent, testing::ValuesIn(CONTENT_CASES),
                         [](const testing::TestParamInfo<ContentCase>& i) { return i.param.name; });

// ------------------------------------------------------------ source archives --

struct SourceCase {
    std::string name;
    std::string host_name;
    mode_t mode;
    std::string dos_attributes;
    std::string want_new;  // host name of the new archive
};
PRINTS_AS_NAME(SourceCase)

class SourceArchive : public testing::TestWithParam<SourceCase> {};

TEST_P(SourceArchive, IsConvertedAndDeleted)
{
    REQUIRE_ARCHIVERS();
    const SourceCase& c = GetParam();
    Scene s;
    s.config({TAR_TO_ZIP[0], TAR_TO_ZIP[1]});
    s.tar_of(c.host_name, OLD_MEMBERS);
    if (!c.dos_attributes.empty())
        set_dos_attributes(s.in_run(c.host_name), c.dos_attributes);
    // Follows the attributes for the same reason as in the location test: 0444 would stand in the
    // way of later changes.
    ASSERT_EQ(chmod(s.in_run(c.host_name).c_str(), c.mode), 0);

    ProcessResult r = s.yelk();

    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> want = {"Yelk.Cfg", c.want_new};
    // The place of Yelk.Cfg depends on the case: OLD.ZIP sorts before it, old.zip after it.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(list_dir(s.dir), want) << r.err;
    EXPECT_EQ(zip_member(s.in_run(c.want_new), "alpha.txt"), OLD_MEMBERS[0].bytes);
    // The screen shows DOS names.
    EXPECT_NE(r.err.find("Converting OLD.TAR to OLD.ZIP"), std::string::npos) << r.err;
    // The new archive has the old one's permission bits, whatever the umask.
    struct stat st {};
    ASSERT_EQ(lstat(s.in_run(c.want_new).c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries, leaving just what chmod had
    // set.
    EXPECT_EQ(st.st_mode & 07777, c.mode);
}

const SourceCase SOURCE_CASES[] = {
    {"ReadOnly", "OLD.TAR", 0444, "", "OLD.ZIP"},
    {"HiddenArchive", "OLD.TAR", 0644, "0x22", "OLD.ZIP"},
    {"HiddenSystemReadOnly", "OLD.TAR", 0444, "0x27", "OLD.ZIP"},
    {"OwnerOnly", "OLD.TAR", 0600, "", "OLD.ZIP"},
    {"GroupWritable", "OLD.TAR", 0664, "", "OLD.ZIP"},
    // The new archive keeps the old archive's name, in its case.
    {"LowerCaseName", "old.tar", 0644, "", "old.zip"},
    {"MixedCaseName", "Old.Tar", 0644, "", "Old.ZIP"},
};

INSTANTIATE_TEST_SUITE_P(Yelk, SourceArchive, testing::ValuesIn(SOURCE_CASES),
                         [](const testing::TestParamInfo<SourceCase>& i) { return i.param.name; });

// The new name is the old one up to its last dot and the target extension
// exactly as configured.
struct NameCase {
    std::string name;
    // The first three characters are the extension, padded with blanks when shorter; the command
    // follows at once, as in "ZIPzip -jq".
    std::string target_line;
    std::string source_line;
    std::string archive;
    std::string want_new;
};
PRINTS_AS_NAME(NameCase)

class NewName : public testing::TestWithParam<NameCase> {};

TEST_P(NewName, KeepsTheNameUpToItsDot)
{
    REQUIRE_ARCHIVERS();
    const NameCase& c = GetParam();
    Scene s;
    s.config({c.target_line, c.source_line});
    s.tar_of(c.archive, OLD_MEMBERS);

    ProcessResult r = s.yelk();

    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The archives in this table have upper case names, so the screen shows them as they are on
    // disk. The line end in the pattern keeps a longer new name from passing.
    EXPECT_NE(r.err.find("Converting " + c.archive + " to " + c.want_new + "\n"), std::string::npos) << r.err;
    // This list is not sorted first, so a new case needs an archive name that sorts before
    // Yelk.Cfg, as X.ZIP does.
    ASSERT_EQ(list_dir(s.dir), (std::vector<std::string>{c.want_new, "Yelk.Cfg"})) << r.err;
    EXPECT_EQ(zip_member(s.in_run(c.want_new), "beta.bin"), OLD_MEMBERS[1].bytes);
}

// The padding must not reach the file pattern: "TA " has to match X.TA, and "T  " DATA.T. A target
// written as "zip" stays lower case even beside the upper case OLD.TAR.
const NameCase NAME_CASES[] = {
    {"TwoLetterSourceExtension", "ZIPzip -jq", "TA tar xf", "X.TA", "X.ZIP"},
    {"OneLetterSourceExtension", "ZIPzip -jq", "T  tar xf", "DATA.T", "DATA.ZIP"},
    {"LowerCaseTargetExtension", "zipzip -jq", "TARtar xf", "OLD.TAR", "OLD.zip"},
};

INSTANTIATE_TEST_SUITE_P(Yelk, NewName, testing::ValuesIn(NAME_CASES),
                         [](const testing::TestParamInfo<NameCase>& i) { return i.param.name; });

}  // namespace
