// yelk end to end: honest results, help and version.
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

// ------------------------------------------------------------ honest results --

// An old archive that cannot be deleted is not converted: the new archive
// goes again, the old one stays, the summary names it.
TEST(OldArchive, ThatCannotBeDeletedIsRetainedAndNotCounted)
{
    REQUIRE_ARCHIVERS();
    KIT_REQUIRE_TOOL("chattr");
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for chattr +i";
    Scene s;
    s.config({TAR_TO_ZIP[0], TAR_TO_ZIP[1]});
    std::string old_tar = s.tar_of("OLD.TAR", OLD_MEMBERS);
    kit_test::must_run({"chattr", "+i", s.in_run("OLD.TAR")}, "/");

    ProcessResult r = s.yelk();
    kit_test::run({"chattr", "-i", s.in_run("OLD.TAR")});

    expect_retained(s, r, old_tar, "Error: OLD.TAR cannot be deleted, OLD.TAR retained", "cannot be deleted");
}

// Read-only and owned by someone else: a user who may write the directory
// still may not clear the archive's read-only attribute, so it stays.
TEST(OldArchive, ReadOnlyAndAnotherUsersIsRetained)
{
    REQUIRE_ARCHIVERS();
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run yelk as another user";
    KIT_REQUIRE_PROGRAMS_FOR_OTHERS();
    const uid_t nobody = 65534;
    Scene s;
    ASSERT_EQ(chmod(s.tmp.path.c_str(), 0755), 0);
    s.config({TAR_TO_ZIP[0], TAR_TO_ZIP[1]});
    std::string old_tar = s.tar_of("OLD.TAR", OLD_MEMBERS);
    ASSERT_EQ(chmod(s.in_run("OLD.TAR").c_str(), 0444), 0);
    ASSERT_EQ(chown(s.dir.c_str(), nobody, nobody), 0);

    Started r = start_yelk(s, false, false, nobody);

    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), kit_test::YELK_KEPT) << r.err;
    EXPECT_NE(r.err.find("\nError: OLD.TAR cannot be deleted, OLD.TAR retained\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\n  OLD.TAR retained: cannot be deleted\n\n" + summary(0, 0, 0)), std::string::npos) << r.err;
    EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"OLD.TAR", "Yelk.Cfg"}));
    EXPECT_EQ(read_file(s.in_run("OLD.TAR")), old_tar);
    struct stat st {};
    ASSERT_EQ(stat(s.in_run("OLD.TAR").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
}

// A target extension shorter than its three columns: the blanks are no part
// of the name, so the new archive is stamped, and a failed packer's archive
// is deleted.
struct ShortExtCase {
    std::string name;
    std::string packer;
    bool converts;
};
PRINTS_AS_NAME(ShortExtCase)

class ShortTargetExtension : public testing::TestWithParam<ShortExtCase> {};

TEST_P(ShortTargetExtension, NamesTheNewArchiveWithoutBlanks)
{
    REQUIRE_ARCHIVERS();
    const ShortExtCase& c = GetParam();
    Scene s;
    s.script("packer", c.packer);
    s.config({"7Z packer", TAR_TO_ZIP[1]});
    std::string old_tar = s.tar_of("OLD.TAR", OLD_MEMBERS);

    ProcessResult r = s.yelk();

    if (!c.converts) {
        expect_retained(s, r, old_tar, "Error: packing OLD.7Z failed, OLD.TAR retained", "packing failed", "OLD.7Z");
        return;
    }
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("Converting OLD.TAR to OLD.7Z\n"), std::string::npos) << r.err;
    ASSERT_EQ(list_dir(s.dir), (std::vector<std::string>{"OLD.7Z", "Yelk.Cfg"}));
    EXPECT_EQ(mtime_of(s.in_run("OLD.7Z")).tv_sec, OLD_MTIME - 1);
}

const ShortExtCase SHORT_EXT_CASES[] = {
    {"PackerSucceeds", "zip -jq \"$@\"", true},
    {"PackerFails", "zip -jq \"$@\"; exit 3", false},
};

INSTANTIATE_TEST_SUITE_P(Yelk, ShortTargetExtension, testing::ValuesIn(SHORT_EXT_CASES),
                         [](const testing::TestParamInfo<ShortExtCase>& i) { return i.param.name; });

// As root the new archive also gets the old one's owner and group.
TEST(OldArchive, OwnerAndGroupGoToTheNewArchive)
{
    REQUIRE_ARCHIVERS();
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file away";
    Scene s;
    s.config({TAR_TO_ZIP[0], TAR_TO_ZIP[1]});
    s.tar_of("OLD.TAR", OLD_MEMBERS);
    ASSERT_EQ(chown(s.in_run("OLD.TAR").c_str(), 1234, 5678), 0);
    ASSERT_EQ(chmod(s.in_run("OLD.TAR").c_str(), 0640), 0);

    ProcessResult r = s.yelk();

    EXPECT_EQ(r.exit_code, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(lstat(s.in_run("OLD.ZIP").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// ------------------------------------------------------- exit statuses --

// A run that went through but kept an archive exits with a status of its
// own, whatever it converted around it.
TEST(ExitStatus, ConvertedAndKeptArchivesGiveTheStatusOfKept)
{
    REQUIRE_ARCHIVERS();
    Scene s;
    s.config({TAR_TO_ZIP[0], TAR_TO_ZIP[1]});
    s.tar_of("A.TAR", OLD_MEMBERS);
    write_file(s.in_run("B.TAR"), "not an archive at all");
    s.tar_of("C.TAR", OLD_MEMBERS);

    ProcessResult r = s.yelk();

    EXPECT_EQ(r.exit_code, YELK_KEPT) << r.err;
    EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"A.ZIP", "B.TAR", "C.ZIP", "Yelk.Cfg"})) << r.err;
    EXPECT_NE(r.err.find("\n  B.TAR retained: unpacking failed\n\n  yelk converted 2 file(s)"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("not tried"), std::string::npos) << r.err;
}

// A guard stops the run with status 1, and the summary counts the archives
// that were never tried: the rest of the format in hand and those of later
// formats. The archive in hand is named by the guard's message.
TEST(ExitStatus, GuardStopCountsTheArchivesNotTried)
{
    REQUIRE_ARCHIVERS();
    Scene s;
    s.config({TAR_TO_ZIP[0], TAR_TO_ZIP[1], "TGZtar xzf"});
    s.tar_of("A.TAR", OLD_MEMBERS);
    s.tar_of("B.TAR", OLD_MEMBERS);
    write_file(s.in_run("B.ZIP"), "an archive of its own");
    s.tar_of("C.TAR", OLD_MEMBERS);
    s.tar_of("D.TGZ", OLD_MEMBERS);
    s.tar_of("E.TGZ", OLD_MEMBERS);

    ProcessResult r = s.yelk();

    EXPECT_EQ(r.exit_code, YELK_STOPPED) << r.err;
    EXPECT_EQ(list_dir(s.dir),
              (std::vector<std::string>{"A.ZIP", "B.TAR", "B.ZIP", "C.TAR", "D.TGZ", "E.TGZ", "Yelk.Cfg"}))
        << r.err;
    EXPECT_NE(r.err.find("B.ZIP already exists! B.TAR retained.\n\n  3 archive(s) not tried\n\n  yelk converted 1 file(s)"),
              std::string::npos)
        << r.err;
}

// ------------------------------------------------------------ help and version --

struct OptionCase {
    std::string name;
    std::string arg;
    std::string want_start;
};
PRINTS_AS_NAME(OptionCase)

class OnlyArgument : public testing::TestWithParam<OptionCase> {};

TEST_P(OnlyArgument, PrintsToStandardOutputAndExitsZero)
{
    const OptionCase& c = GetParam();
    Scene s;

    ProcessResult r = s.yelk({c.arg});

    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, c.want_start.size()), c.want_start) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(list_dir(s.dir).empty());
}

const OptionCase OPTION_CASES[] = {
    {"Version", "--version", std::string("yelk (archive kit) ") + KIT_VERSION + "\nCopyright (C) "},
    {"Help", "--help", "Usage: yelk [-n] [-k] [-C DIR] [SET]\n"},
};

INSTANTIATE_TEST_SUITE_P(Yelk, OnlyArgument, testing::ValuesIn(OPTION_CASES),
                         [](const testing::TestParamInfo<OptionCase>& i) { return i.param.name; });

// The manual's example configuration is the shipped one, line for line.
TEST(Manual, ExampleConfigurationIsTheShippedOne)
{
    std::string page = read_file(YELK_MAN_PAGE);
    std::string shipped = read_file(EXAMPLE_CONFIG);
    std::vector<std::string> want;
    for (std::size_t at = 0; at < shipped.size();) {
        std::size_t end = shipped.find("\r\n", at);
        ASSERT_NE(end, std::string::npos);
        std::string line;
        for (char ch : shipped.substr(at, end - at)) {
            if (ch == '-' || ch == '\\')
                line += '\\';
            line += ch;
        }
        want.push_back(line);
        at = end + 2;
    }
    std::size_t start = page.find(".EX\n" + want.front() + "\n");
    ASSERT_NE(start, std::string::npos) << "no example starting with " << want.front();
    std::vector<std::string> example = lines_of(page.substr(start + 4, page.find("\n.EE", start) - start - 4));
    EXPECT_EQ(example, want);
}

}  // namespace
