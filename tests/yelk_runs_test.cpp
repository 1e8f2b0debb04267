// yelk end to end: signals at its start, one run at a time, WORK_DIR.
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

// ---------------------------------------------------- signals at start --

// A console nobody reads any more is no reason to stop half way.
TEST(Signals, StandardErrorWithoutReaderDoesNotStopTheRun)
{
    REQUIRE_ARCHIVERS();
    Scene s;
    s.config({TAR_TO_ZIP[0], TAR_TO_ZIP[1]});
    s.tar_of("OLD.TAR", OLD_MEMBERS);

    Started r = start_yelk(s, false, true);

    ASSERT_TRUE(WIFEXITED(r.status)) << "ended by signal " << WTERMSIG(r.status);
    EXPECT_EQ(WEXITSTATUS(r.status), 0);
    EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"OLD.ZIP", "Yelk.Cfg"}));
    EXPECT_EQ(zip_member(s.in_run("OLD.ZIP"), "alpha.txt"), OLD_MEMBERS[0].bytes);
}

// With SIGCHLD ignored from the parent, every status is still collected:
// a damaged archive is retained, a whole one converts.
TEST(Signals, IgnoredSigchldStillGivesEveryStatus)
{
    REQUIRE_ARCHIVERS();
    Scene s;
    s.config({TAR_TO_ZIP[0], TAR_TO_ZIP[1]});
    s.sources({{"a.txt", text_file("first", 3000)}, {"b.txt", text_file("second", 3000)}});
    s.tar("A.TAR", {"a.txt", "b.txt"});
    std::string damaged = s.tar("B.TAR", {"a.txt", "b.txt"});
    ASSERT_EQ(truncate(s.in_run("B.TAR").c_str(), 5000), 0);
    damaged = read_file(s.in_run("B.TAR"));

    Started r = start_yelk(s, true, false);

    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), kit_test::YELK_KEPT) << r.err;
    EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"A.ZIP", "B.TAR", "Yelk.Cfg"})) << r.err;
    EXPECT_EQ(read_file(s.in_run("B.TAR")), damaged);
    EXPECT_NE(r.err.find("\n  B.TAR retained: unpacking failed\n"), std::string::npos) << r.err;
}

// ------------------------------------------------------------ one run at a time --

// A run that finds the directory locked by another stops at once and
// touches nothing, not even an empty WORK_DIR left from before.
TEST(RunLock, SecondRunStopsAndTouchesNothing)
{
    REQUIRE_ARCHIVERS();
    Scene s;
    s.config({TAR_TO_ZIP[0], TAR_TO_ZIP[1]});
    s.tar_of("OLD.TAR", OLD_MEMBERS);
    ASSERT_EQ(mkdir(s.in_run("WORK_DIR").c_str(), 0755), 0);
    std::map<std::string, std::string> before = contents(s.dir);
    int held = open(s.dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);

    ProcessResult r = s.yelk();
    close(held);

    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(before_credits(r.err, "\n"),
              fatal_report("Fatal Error : another yelk run is converting this directory, program halted!", 0, 0, 0));
    EXPECT_EQ(contents(s.dir), before);
    // Once the lock is gone, the run goes ahead.
    ProcessResult again = s.yelk();
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"OLD.ZIP", "Yelk.Cfg"}));
}

// --------------------------------------------------------------- WORK_DIR --

// WORK_DIR is owner-only while the commands run, whatever the umask.
TEST(WorkDir, IsOwnerOnly)
{
    REQUIRE_ARCHIVERS();
    Scene s;
    std::string seen = s.tmp / "mode";
    s.script("packer", "stat -c %a Work_Dir > '" + seen + "' && zip -jq \"$@\"");
    s.config({"ZIPpacker", TAR_TO_ZIP[1]});
    s.tar_of("OLD.TAR", OLD_MEMBERS);

    ProcessResult r = s.yelk();

    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(seen), "700\n");
}

// As root, tar restores a setuid file and a device node from an untrusted
// archive; whatever happens to the archive, nothing of it stays.
TEST(WorkDir, SetuidFileAndDeviceNodeLeaveNothingBehind)
{
    REQUIRE_ARCHIVERS();
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    Scene s;
    s.config({TAR_TO_ZIP[0], TAR_TO_ZIP[1]});
    write_file(s.src + "/shell", "#!/bin/sh\n");
    ASSERT_EQ(chmod((s.src + "/shell").c_str(), 04755), 0);
    ASSERT_EQ(mknod((s.src + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    std::string old_tar = s.tar("OLD.TAR", {"shell", "null"});

    ProcessResult r = s.yelk();

    expect_retained(s, r, old_tar, "Error: OLD.TAR cannot be repacked (holds a device or special file), OLD.TAR retained",
                    "cannot be repacked (holds a device or special file)");
}

// Something WORK_DIR holds that cannot be removed stops the run: the old
// archive stays, the new one goes.
TEST(WorkDir, ThatCannotBeEmptiedStopsTheRun)
{
    REQUIRE_ARCHIVERS();
    KIT_REQUIRE_TOOL("chattr");
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for chattr +i";
    Scene s;
    s.script("unpacker", "tar xf \"$1\" && chattr +i alpha.txt");
    s.config({TAR_TO_ZIP[0], "TARunpacker"});
    std::string old_tar = s.tar_of("OLD.TAR", OLD_MEMBERS);

    ProcessResult r = s.yelk();
    kit_test::run({"chattr", "-i", s.in_run("Work_Dir/alpha.txt")});

    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(ends_with(before_credits(r.err, "\n"),
                          fatal_report("Error: WORK_DIR cannot be emptied, program halted!", 0, 0, 0)))
        << r.err;
    EXPECT_EQ(read_file(s.in_run("OLD.TAR")), old_tar);
    // The journal stays: once the file can go, the next run settles it alone.
    EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"OLD.TAR", "Work_Dir", "Yelk.Cfg", "Yelk.Jnl"}));
    s.config({TAR_TO_ZIP[0], TAR_TO_ZIP[1]});
    ProcessResult again = s.yelk();
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_NE(again.err.find("The interrupted conversion of OLD.TAR was undone"), std::string::npos) << again.err;
    EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"OLD.ZIP", "Yelk.Cfg"}));
}

// Another directory put in WORK_DIR's place during a step: the run stops,
// the old archive stays, any new archive goes, and the impostor is not
// touched.
struct SwapCase {
    std::string name;
    std::string packer;    // fixture bodies ("" for zip -jq / tar xf)
    std::string unpacker;
};
PRINTS_AS_NAME(SwapCase)

class WorkDirSwapped : public testing::TestWithParam<SwapCase> {};

const std::string SWAP = "mv \"$R/Work_Dir\" \"$R/Gone\" && mkdir \"$R/Work_Dir\" && "
                         "printf 'decoy' > \"$R/Work_Dir/DECOY.TXT\"";

TEST_P(WorkDirSwapped, StopsTheRunAndKeepsTheOldArchive)
{
    REQUIRE_ARCHIVERS();
    const SwapCase& c = GetParam();
    Scene s;
    std::string target = TAR_TO_ZIP[0];
    std::string source = TAR_TO_ZIP[1];
    if (!c.packer.empty()) {
        s.script("packer", "R='" + s.dir + "'\n" + c.packer);
        target = "ZIPpacker";
    }
    if (!c.unpacker.empty()) {
        s.script("unpacker", "R='" + s.dir + "'\n" + c.unpacker);
        source = "TARunpacker";
    }
    s.config({target, source});
    std::string old_tar = s.tar_of("OLD.TAR", OLD_MEMBERS);

    ProcessResult r = s.yelk();

    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(ends_with(before_credits(r.err, "\n"),
                          fatal_report("Error: cannot enter WORK_DIR, OLD.TAR retained", 0, 0, 0)))
        << r.err;
    EXPECT_EQ(read_file(s.in_run("OLD.TAR")), old_tar);
    EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"Gone", "OLD.TAR", "Work_Dir", "Yelk.Cfg"}));
    EXPECT_EQ(list_dir(s.in_run("Work_Dir")), std::vector<std::string>{"DECOY.TXT"});
}

const SwapCase SWAP_CASES[] = {
    {"WhileUnpacking", "", "tar xf \"$1\" && " + SWAP},
    {"WhilePacking", "zip -jq \"$@\" && " + SWAP, ""},
};

INSTANTIATE_TEST_SUITE_P(Yelk, WorkDirSwapped, testing::ValuesIn(SWAP_CASES),
                         [](const testing::TestParamInfo<SwapCase>& i) { return i.param.name; });

}  // namespace
