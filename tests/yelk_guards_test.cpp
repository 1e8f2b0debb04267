// yelk end to end: the guards that stop a run before anything is lost.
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

// ---------------------------------------------------------------- guards --

// Guards that stop the run before anything is copied: every file stays as it
// was and nothing is counted.
struct EarlyGuardCase {
    // Becomes the suffix of the test's name, so it must be unique within its table and hold only
    // letters, digits or underscores, as GoogleTest demands.
    std::string name;
    // Lines for Yelk.Cfg, an extension with its command right behind it: "ZIPzip -jq" is ZIP and
    // "zip -jq". The first line sets the format to convert to, the second one to convert from.
    std::vector<std::string> config;
    std::string archive;
    std::string want;
};
PRINTS_AS_NAME(EarlyGuardCase)

class EarlyGuard : public testing::TestWithParam<EarlyGuardCase> {};

TEST_P(EarlyGuard, StopsBeforeAnythingIsCopied)
{
    REQUIRE_ARCHIVERS();
    const EarlyGuardCase& c = GetParam();
    Scene s;
    s.config(c.config);
    std::string archive = s.tar_of(c.archive, OLD_MEMBERS);
    // When the source is itself OLD.ZIP it already occupies the target's name; writing a second
    // file here would overwrite the archive under test.
    if (c.archive != "OLD.ZIP")
        write_file(s.in_run("OLD.ZIP"), "an archive of its own");
    // Taken after the last write to the scene, so the comparison at the end covers the
    // configuration and the archives as yelk found them.
    std::map<std::string, std::string> before = contents(s.dir);

    ProcessResult r = s.yelk();

    EXPECT_EQ(r.exit_code, 1);
    // Equality, not a search: a progress line printed ahead of the report would fail the test,
    // which shows that the guard came first.
    EXPECT_EQ(before_credits(r.err, "\n"), fatal_report(c.want, 0, 0, 0));
    EXPECT_EQ(contents(s.dir), before);
}

// The target's extension is spelled as in the configuration, yet it is matched without regard to
// case: "zip" gives OLD.zip in the message, and the OLD.ZIP on disk still counts as that file.
const EarlyGuardCase EARLY_GUARD_CASES[] = {
    {"TargetExists", {"ZIPzip -jq", "TARtar xf"}, "OLD.TAR", "OLD.ZIP already exists! OLD.TAR retained."},
    {"SourceExtensionIsTheTarget", {"ZIPzip -jq", "ZIPtar xf"}, "OLD.ZIP", "OLD.ZIP already exists! OLD.ZIP retained."},
    {"LowerCaseTargetExtension", {"zipzip -jq", "TARtar xf"}, "OLD.TAR", "OLD.zip already exists! OLD.TAR retained."},
};

INSTANTIATE_TEST_SUITE_P(Yelk, EarlyGuard, testing::ValuesIn(EARLY_GUARD_CASES),
                         [](const testing::TestParamInfo<EarlyGuardCase>& i) { return i.param.name; });

struct DiskCase {
    std::string name;
    std::string disk_size;
    off_t sparse_size;  // 0: a real tar of 20000 bytes
};
PRINTS_AS_NAME(DiskCase)

class DiskSpace : public testing::TestWithParam<DiskCase> {};

TEST_P(DiskSpace, BelowFiveTimesTheArchiveStopsTheRun)
{
    KIT_REQUIRE_TOOL("tar");
    const DiskCase& c = GetParam();
    Scene s;
    // Mounted before the configuration and the archive are written, since a mount hides what the
    // directory held earlier. Being declared after the scene, it is also destroyed before it.
    kit_test::TmpfsMount disk(s.dir, "size=" + c.disk_size);
    KIT_REQUIRE_MOUNTED(disk);
    s.config({TAR_TO_ZIP[0], TAR_TO_ZIP[1]});
    std::string archive;
    if (c.sparse_size == 0) {
        archive = s.tar_of("OLD.TAR", {{"big.txt", text_file("big", 20000)}});
    } else {
        int fd = open(s.in_run("OLD.TAR").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        // Sets the length without writing data, so the archive looks 900 MiB long while the
        // mount's space stays almost entirely free.
        ASSERT_EQ(ftruncate(fd, c.sparse_size), 0);
        close(fd);
    }
    struct statvfs vfs {};
    ASSERT_EQ(statvfs(s.dir.c_str(), &vfs), 0);
    // Widened before the multiplication, so the product is computed in 64 bits; f_bavail counts
    // units of f_frsize bytes.
    unsigned long long free_bytes = static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
    unsigned long long size = c.sparse_size == 0 ? archive.size() : static_cast<unsigned long long>(c.sparse_size);
    // The archive would fit (a small one twice over); five times it would not.
    ASSERT_GT(free_bytes, c.sparse_size == 0 ? 2 * size : size);
    ASSERT_LT(free_bytes, 5 * size);
    if (c.sparse_size != 0) {  // five times the size wraps in 32 bits to less than is free
        // With 900 MiB, five times the size is 4718592000, which wraps to 423624704. That is less
        // than the 1 GiB mount has free, so a 32-bit check would let the run go on.
        ASSERT_LT(static_cast<uint32_t>(5 * size), free_bytes);
    }

    ProcessResult r = s.yelk();

    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(before_credits(r.err, "\n"), fatal_report("Error : Insufficient disk space.", 0, 0, 0));
    EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"OLD.TAR", "Yelk.Cfg"}));
    // In the sparse case `archive` was never filled, so there are no bytes to compare with; the
    // listing above has to do.
    if (c.sparse_size == 0) {
        EXPECT_EQ(read_file(s.in_run("OLD.TAR")), archive);
    }
}

// For the small case, 20000 bytes in a tar padded to records of 10240 make 30720; five times that
// is 153600, more than the whole 131072 bytes of the mount.
const DiskCase DISK_CASES[] = {
    {"FreeSpaceBelowFiveTimes", "128k", 0},
    {"ArchiveAbove859MBDoesNotWrap", "1g", 900LL << 20},
};

INSTANTIATE_TEST_SUITE_P(Yelk, DiskSpace, testing::ValuesIn(DISK_CASES),
                         [](const testing::TestParamInfo<DiskCase>& i) { return i.param.name; });

struct MissingResultCase {
    std::string name;
    std::string packer;  // fixture script body, "" for zip itself
    std::map<std::string, std::string> env;
};
PRINTS_AS_NAME(MissingResultCase)

class ResultMissing : public testing::TestWithParam<MissingResultCase> {};

// This guard acts later than the ones above: the packer has already run, so what the run made
// along the way must be gone again.
TEST_P(ResultMissing, KeepsTheOldArchiveAndCountsNothing)
{
    REQUIRE_ARCHIVERS();
    const MissingResultCase& c = GetParam();
    Scene s;
    if (c.packer.empty()) {
        s.config({TAR_TO_ZIP[0], TAR_TO_ZIP[1]});
    } else {
        s.script("packer", c.packer);
        s.config({"ZIPpacker", "TARtar xf"});
    }
    std::string old_tar = s.tar_of("OLD.TAR", OLD_MEMBERS);

    ProcessResult r = s.yelk({}, c.env);

    EXPECT_EQ(r.exit_code, 1);
    std::string report = before_credits(r.err, "\n");
    // Only the end is compared, because lines from the steps before the packer's failure may
    // precede the report.
    EXPECT_TRUE(ends_with(report, fatal_report("Error: OLD.ZIP not found, OLD.TAR retained", 0, 0, 0))) << r.err;
    EXPECT_EQ(old_tar.size(), static_cast<std::size_t>(TAR_RECORD));
    // The exact listing also proves that no working directory and no stray output of the packer is
    // left.
    EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"OLD.TAR", "Yelk.Cfg"}));
    EXPECT_EQ(read_file(s.in_run("OLD.TAR")), old_tar);
}

// $1 is the archive the packer was asked to make. The second script deletes its differently named
// file itself, so the exact listing holds for both cases.
const MissingResultCase MISSING_RESULT_CASES[] = {
    {"PackerWritesNothing", "exit 0", {}},
    // The packer writes its archive under another name.
    {"PackerWritesElsewhere", "zip -jq \"$1.part\" \"$@\" && rm -f \"$1.part\"", {}},
};

INSTANTIATE_TEST_SUITE_P(Yelk, ResultMissing, testing::ValuesIn(MISSING_RESULT_CASES),
                         [](const testing::TestParamInfo<MissingResultCase>& i) { return i.param.name; });

struct LeftoverCase {
    std::string name;
    // Called once the directory exists, with its path; it must put something in, or there would be
    // nothing for the guard to find.
    std::function<void(const std::string&)> fill;  // the WORK_DIR left behind, host path
    // The spelling on the host's file system. The message says WORK_DIR whichever case the
    // directory uses.
    std::string host_name;
};
PRINTS_AS_NAME(LeftoverCase)

class LeftoverWorkDir : public testing::TestWithParam<LeftoverCase> {};

TEST_P(LeftoverWorkDir, HoldingAnythingHaltsTheRun)
{
    const LeftoverCase& c = GetParam();
    Scene s;
    s.config({TAR_TO_ZIP[0], TAR_TO_ZIP[1]});
    // No real tar is needed, since the run has to halt before an unpacker would read it.
    write_file(s.in_run("OLD.TAR"), "untouched");
    std::string work = s.in_run(c.host_name);
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    c.fill(work);
    std::vector<std::string> inside = list_dir(work);

    ProcessResult r = s.yelk();

    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(before_credits(r.err, "\n"), fatal_report("WORK_DIR not empty, program halted!", 0, 0, 0));
    EXPECT_EQ(list_dir(work), inside);
    EXPECT_EQ(read_file(s.in_run("OLD.TAR")), "untouched");
}

// The second case holds no file at all, so a check that looked for files only would miss it; its
// lower-case name also shows that the directory is found in any case.
const LeftoverCase LEFTOVER_CASES[] = {
    {"HoldsAFile", [](const std::string& w) { write_file(w + "/KEEP.TXT", "keep"); }, "WORK_DIR"},
    {"HoldsASubdirectoryOnly", [](const std::string& w) { mkdir((w + "/SUB").c_str(), 0755); }, "work_dir"},
};

INSTANTIATE_TEST_SUITE_P(Yelk, LeftoverWorkDir, testing::ValuesIn(LEFTOVER_CASES),
                         [](const testing::TestParamInfo<LeftoverCase>& i) { return i.param.name; });

}  // namespace
