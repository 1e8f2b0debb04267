// yelk end to end: a step that fails in the middle of an archive.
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

// ------------------------------------------------- failures mid-archive --

struct FailureCase {
    std::string name;
    std::string packer;    // fixture body, "" for zip -jq
    std::string unpacker;  // fixture body, "" for tar xf
    off_t cut_archive_to;  // 0: whole
    rlim_t file_size_limit;
    std::string want;
    std::string reason;
};
PRINTS_AS_NAME(FailureCase)

class CommandFails : public testing::TestWithParam<FailureCase> {};

TEST_P(CommandFails, StopsTheRunAndKeepsTheOldArchive)
{
    REQUIRE_ARCHIVERS();
    const FailureCase& c = GetParam();
    Scene s;
    std::string target = TAR_TO_ZIP[0];
    std::string source = TAR_TO_ZIP[1];
    if (!c.packer.empty()) {
        s.script("packer", c.packer);
        target = "ZIPpacker";
    }
    if (c.unpacker == "-") {
        source = "TARno_such_unpacker";
    } else if (!c.unpacker.empty()) {
        s.script("unpacker", c.unpacker);
        source = "TARunpacker";
    }
    s.config({target, source});
    s.sources({{"a.txt", text_file("first", 3000)}, {"b.txt", text_file("second", 3000)}});
    std::string old_tar = s.tar("OLD.TAR", {"a.txt", "b.txt"});
    if (c.cut_archive_to != 0) {
        ASSERT_EQ(truncate(s.in_run("OLD.TAR").c_str(), c.cut_archive_to), 0);
        old_tar = read_file(s.in_run("OLD.TAR"));
    }

    ProcessResult r = s.yelk({}, {}, c.file_size_limit);

    expect_retained(s, r, old_tar, c.want, c.reason);
}

const FailureCase FAILURE_CASES[] = {
    {"CopyCannotComplete", "", "", 0, 4096, "Error: copying OLD.TAR failed, OLD.TAR retained", "copying failed"},
    // tar extracts a.txt, then meets the end of the file inside b.txt.
    {"UnpackerMeetsADamagedArchive", "", "", 5000, RLIM_INFINITY, "Error: unpacking OLD.TAR failed, OLD.TAR retained",
     "unpacking failed"},
    {"UnpackerKilled", "", "tar xf \"$1\"; kill -KILL $$", 0, RLIM_INFINITY,
     "Error: unpacking OLD.TAR failed, OLD.TAR retained", "unpacking failed"},
    // A configured program that is not there: the interpreter cannot start it.
    {"UnpackerMissing", "", "-", 0, RLIM_INFINITY, "Error: unpacking OLD.TAR failed, OLD.TAR retained",
     "unpacking failed"},
    // The packer leaves a whole archive behind, which must go too.
    {"PackerExitsNonZero", "zip -jq \"$@\"; exit 12", "", 0, RLIM_INFINITY,
     "Error: packing OLD.ZIP failed, OLD.TAR retained", "packing failed"},
    {"PackerKilled", "zip -jq \"$@\"; kill -TERM $$", "", 0, RLIM_INFINITY,
     "Error: packing OLD.ZIP failed, OLD.TAR retained", "packing failed"},
};

INSTANTIATE_TEST_SUITE_P(Yelk, CommandFails, testing::ValuesIn(FAILURE_CASES),
                         [](const testing::TestParamInfo<FailureCase>& i) { return i.param.name; });

// tar itself leaves in WORK_DIR what packing WORK_DIR\*.* would miss. The
// archive is retained, and everything in WORK_DIR goes: links (not
// followed), FIFOs, subdirectories with all they hold.
struct RepackCase {
    std::string name;
    std::function<std::vector<std::string>(const std::string&)> make;  // in the source tree; returns the tar entries
    std::string why;  // what keeps it
};
PRINTS_AS_NAME(RepackCase)

class CannotBeRepacked : public testing::TestWithParam<RepackCase> {};

TEST_P(CannotBeRepacked, RetainsTheArchiveAndEmptiesWorkDir)
{
    REQUIRE_ARCHIVERS();
    const RepackCase& c = GetParam();
    Scene s;
    s.config({TAR_TO_ZIP[0], TAR_TO_ZIP[1]});
    write_file(s.src + "/a.txt", text_file("seen", 2000));
    std::vector<std::string> entries = c.make(s.src);
    std::string old_tar = s.tar("OLD.TAR", entries);
    std::string linked = read_file(s.src + "/a.txt");

    ProcessResult r = s.yelk();

    std::string verb = c.why.rfind("not", 0) == 0 ? " was " : " ";
    expect_retained(s, r, old_tar, "Error: OLD.TAR" + verb + c.why + ", OLD.TAR retained", c.why);
    // A link's target outside is left alone.
    EXPECT_EQ(read_file(s.src + "/a.txt"), linked);
}

const RepackCase REPACK_CASES[] = {
    {"Subdirectory",
     [](const std::string& src) {
         mkdir((src + "/sub").c_str(), 0755);
         mkdir((src + "/sub/deeper").c_str(), 0755);
         write_file(src + "/sub/b.txt", "in a subdirectory");
         write_file(src + "/sub/deeper/c.txt", "deeper still");
         return std::vector<std::string>{"a.txt", "sub"};
     },
     "cannot be repacked (holds directories)"},
    {"SymbolicLink",
     [](const std::string& src) {
         EXPECT_EQ(symlink((src + "/a.txt").c_str(), (src + "/link.txt").c_str()), 0);
         return std::vector<std::string>{"a.txt", "link.txt"};
     },
     "cannot be repacked (holds a link)"},
    {"Fifo",
     [](const std::string& src) {
         EXPECT_EQ(mkfifo((src + "/pipe").c_str(), 0644), 0);
         return std::vector<std::string>{"a.txt", "pipe"};
     },
     "cannot be repacked (holds a device or special file)"},
    {"Nothing", [](const std::string&) { return std::vector<std::string>{}; }, "cannot be repacked (holds no files)"},
    // Extracted over the copy of the archive, where the copy's deletion
    // would take it.
    {"MemberNamedLikeTheArchive",
     [](const std::string& src) {
         write_file(src + "/OLD.TAR", "a member, not the archive");
         return std::vector<std::string>{"a.txt", "OLD.TAR"};
     },
     "cannot be repacked (holds a member of its own name)"},
};

INSTANTIATE_TEST_SUITE_P(Yelk, CannotBeRepacked, testing::ValuesIn(REPACK_CASES),
                         [](const testing::TestParamInfo<RepackCase>& i) { return i.param.name; });

// Something in WORK_DIR's place that is not a directory of the run: nothing
// is copied into it and nothing in it or beside it is deleted.
struct BlockedCase {
    std::string name;
    std::function<void(Scene&)> block;
};
PRINTS_AS_NAME(BlockedCase)

class WorkDirBlocked : public testing::TestWithParam<BlockedCase> {};

TEST_P(WorkDirBlocked, StopsTheRunAndDeletesNothing)
{
    REQUIRE_ARCHIVERS();
    const BlockedCase& c = GetParam();
    Scene s;
    s.config({TAR_TO_ZIP[0], TAR_TO_ZIP[1]});
    std::string old_tar = s.tar_of("OLD.TAR", OLD_MEMBERS);
    write_file(s.in_run("NOTE.TXT"), "a bystander");
    c.block(s);
    std::map<std::string, std::string> run_before = contents(s.dir);
    std::string elsewhere = s.tmp / "elsewhere";
    std::map<std::string, std::string> elsewhere_before = contents(elsewhere);

    ProcessResult r = s.yelk();

    EXPECT_EQ(r.exit_code, 1);
    std::string report = before_credits(r.err, "\n");
    EXPECT_TRUE(ends_with(report, fatal_report("Error: cannot enter WORK_DIR, OLD.TAR retained", 0, 0, 0))) << r.err;
    EXPECT_EQ(contents(s.dir), run_before);
    EXPECT_EQ(contents(elsewhere), elsewhere_before);
}

const BlockedCase BLOCKED_CASES[] = {
    {"AFileNamedWorkDir",
     [](Scene& s) { write_file(s.in_run("WORK_DIR"), "a file, not a directory"); }},
    {"ALinkToAnotherDirectory",
     [](Scene& s) {
         std::string elsewhere = s.tmp / "elsewhere";
         ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
         write_file(elsewhere + "/KEEP.TXT", "keep");
         ASSERT_EQ(symlink(elsewhere.c_str(), s.in_run("WORK_DIR").c_str()), 0);
     }},
};

INSTANTIATE_TEST_SUITE_P(Yelk, WorkDirBlocked, testing::ValuesIn(BLOCKED_CASES),
                         [](const testing::TestParamInfo<BlockedCase>& i) { return i.param.name; });

// ------------------------------------------- a format on several lines --

// Each line of a format tries what the lines before it kept; the summary
// names an archive once, for the reason that says most of it (an unpacker
// that failed says least), and not at all once a later line converted it.
TEST(FormatOnSeveralLines, LaterLineTriesWhatAnEarlierOneKept)
{
    REQUIRE_ARCHIVERS();
    Scene s;
    s.config({TAR_TO_ZIP[0], "TARfalse", TAR_TO_ZIP[1]});
    s.tar_of("OLD.TAR", OLD_MEMBERS);

    ProcessResult r = s.yelk();

    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("Error: unpacking OLD.TAR failed, OLD.TAR retained"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("retained: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("yelk converted 1 file(s)"), std::string::npos) << r.err;
    EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"OLD.ZIP", "Yelk.Cfg"}));
}

TEST(FormatOnSeveralLines, ArchiveKeptByEveryLineIsNamedOnceForTheReasonThatSaysMost)
{
    REQUIRE_ARCHIVERS();
    Scene s;
    s.config({TAR_TO_ZIP[0], "TARfalse", "TARtrue", "TARfalse"});
    std::string old_tar = s.tar_of("OLD.TAR", OLD_MEMBERS);

    ProcessResult r = s.yelk();

    EXPECT_EQ(r.exit_code, YELK_KEPT) << r.err;
    std::string summary = r.err.substr(r.err.rfind("Error: "));
    EXPECT_NE(summary.find("  OLD.TAR retained: not unpacked whole (the unpacker wrote nothing)\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(summary.find("retained: unpacking failed"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(s.in_run("OLD.TAR")), old_tar);
    EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"OLD.TAR", "Yelk.Cfg"}));
}

}  // namespace
