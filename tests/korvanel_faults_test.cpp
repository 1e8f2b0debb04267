// korvanel meeting real faults: a full disk, a read-only or locked archive,
// a directory where no copy can be made; nothing lost, nothing left behind.
#include "korvanel_cases.h"
#include "korvanel_run.h"
#include "test_support.h"
#include "zip_builder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// ---------------------------------------------------------------- faults --

// A.ZIP does not fit in what is left of the disk; B.ZIP and C.ZIP would.
void expect_disk_full(const std::string& dir, RunOptions options, std::vector<std::string> wrapper = {})
{
    write_file(dir + "/a.zip", big_zip());
    write_file(dir + "/b.zip", small_zip());
    write_file(dir + "/c.zip", small_zip());
    set_mtime(dir + "/a.zip");
    ProcessResult r = korvanel({"*.zip", "c"}, dir, options, std::move(wrapper));
    EXPECT_EQ(r.out, BANNER + "ZIP File: A.ZIPDisk Full\n\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(read_file(dir + "/a.zip"), big_zip());
    EXPECT_TRUE(has_mtime(dir + "/a.zip"));
    EXPECT_EQ(read_file(dir + "/b.zip"), small_zip());
    EXPECT_EQ(read_file(dir + "/c.zip"), small_zip());
    EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"a.zip", "b.zip", "c.zip"}));
}

TEST(KorvanelFaults, DiskFullOnATinyTmpfs)
{
    TempDir dir;
    // 16 pages: the three archives take 12, the copy of A.ZIP needs 10.
    TmpfsMount disk(dir / "disk", "size=64k");
    if (!disk.mounted)
        GTEST_SKIP() << disk.error << " (the file size limit case covers Disk Full)";
    expect_disk_full(disk.path, {});
}

TEST(KorvanelFaults, DiskFullThroughTheFileSizeLimit)
{
    TempDir dir;
    RunOptions options;
    options.file_size_limit = 20000;  // A.ZIP is twice that
    expect_disk_full(dir.path, options);
}

// The limit reached exactly where the end record is to be written: the
// entries and the central directory fit, the end record does not. What was
// found is said when the end record is reached, before its write fails; the
// archive before it is stripped, the one after it never tried.
TEST(KorvanelFaults, DiskFullAtTheEndRecord)
{
    const std::string c = big_zip();
    const std::size_t end = c.rfind(std::string("PK\x05\x06", 4));
    for (const bool alone : {true, false}) {
        SCOPED_TRACE(alone ? "named alone" : "in a batch");
        TempDir dir;
        write_file(dir / "a.zip", small_zip());
        write_file(dir / "c.zip", c);
        write_file(dir / "d.zip", small_zip());
        RunOptions options;
        options.file_size_limit = end;
        ProcessResult r = korvanel(alone ? std::vector<std::string>{"a", "c", "d"} : std::vector<std::string>{"*.zip"},
                                   dir.path, options);
        EXPECT_EQ(r.out, BANNER +
                             "ZIP File: A.ZIP  striping comment\n"
                             "ZIP File: C.ZIP  striping comment\nDisk Full\n\n");
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(read_file(dir / "a.zip"), stripped(small_zip()));
        EXPECT_EQ(read_file(dir / "c.zip"), c);
        EXPECT_EQ(read_file(dir / "d.zip"), small_zip());
        EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"a.zip", "c.zip", "d.zip"}));
    }
}

// An archive alone whose end looks whole is copied before its walk: when
// the walk then refuses it, nothing that the copy met is said, a full disk
// among it, and the run goes on with the copy's room given back. Here the
// second local header of A.ZIP is a record of no known kind, its central
// directory whole.
TEST(KorvanelFaults, WhatACopyMetIsNotSaidOfAnArchiveTheWalkRefuses)
{
    std::string refused = big_zip();
    refused.replace(30 + std::string("data.bin").size() + 40000, 4, "PK\x07\x08");
    for (const bool room : {true, false}) {
        SCOPED_TRACE(room ? "room for the copy" : "no room for the copy");
        TempDir dir;
        write_file(dir / "a.zip", refused);
        write_file(dir / "b.zip", small_zip());
        RunOptions options;
        if (!room)
            options.file_size_limit = 20000;  // A.ZIP is twice that; B.ZIP fits
        ProcessResult r = korvanel({"a", "b"}, dir.path, options);
        EXPECT_EQ(r.out, BANNER + "ZIP File: A.ZIPNot a ZIP file\n\nZIP File: B.ZIP  striping comment\n");
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(read_file(dir / "a.zip"), refused);
        EXPECT_EQ(read_file(dir / "b.zip"), stripped(small_zip()));
        EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"a.zip", "b.zip"}));
    }
}

// As a shell's "ulimit -f" leaves it: SIGXFSZ at its default, which would end
// the process in the middle of the copy.
TEST(KorvanelFaults, DiskFullThroughTheFileSizeLimitWithItsSignal)
{
    KIT_REQUIRE_TOOL("prlimit");
    TempDir dir;
    expect_disk_full(dir.path, {}, {"prlimit", "--fsize=20000"});
}

TEST(KorvanelFaults, ReadOnlyArchiveIsNotReplaced)
{
    TempDir dir;
    write_file(dir / "ro.zip", small_zip());
    ASSERT_EQ(chmod((dir / "ro.zip").c_str(), 0444), 0);
    set_mtime(dir / "ro.zip");
    ProcessResult r = korvanel({"*.zip"}, dir.path);  // read-only files are found
    EXPECT_EQ(r.out, BANNER + "ZIP File: RO.ZIP  striping comment\nCannot replace: RO.ZIP\n\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(read_file(dir / "ro.zip"), small_zip());
    EXPECT_EQ(mode_of(dir / "ro.zip"), 0444u);
    EXPECT_TRUE(has_mtime(dir / "ro.zip"));
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"ro.zip"});
}

TEST(KorvanelFaults, LockedArchiveIsSkipped)
{
    TempDir dir;
    write_file(dir / "held.zip", small_zip());
    write_file(dir / "next.zip", small_zip());
    int fd = open((dir / "held.zip").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    ProcessResult r = korvanel({"next", "held"}, dir.path);
    close(fd);
    EXPECT_EQ(r.out, BANNER +
                         "ZIP File: NEXT.ZIP  striping comment\n"
                         "File is currently locked, cannot open: HELD.ZIP\n\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(read_file(dir / "held.zip"), small_zip());
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"held.zip", "next.zip"}));
}

// A directory without write permission, where the archive itself may be
// written: the copy cannot be made. Root is kept to the permission bits by
// dropping the capability that overrides them.
TEST(KorvanelFaults, TempFileCannotBeCreated)
{
    std::vector<std::string> wrapper;
    if (geteuid() == 0) {
        KIT_REQUIRE_TOOL("setpriv");
        wrapper = {"setpriv", "--bounding-set=-dac_override", "--"};
    }
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    write_file(dir / "sub/x.zip", small_zip());
    write_file(dir / "sub/y.zip", small_zip(""));
    ASSERT_EQ(chmod((dir / "sub").c_str(), 0555), 0);
    ProcessResult r = korvanel({"sub/x", "sub/x", "sub/y"}, dir.path, {}, wrapper);
    chmod((dir / "sub").c_str(), 0755);
    const std::string once = "ZIP File: SUB/X.ZIPCan not open temp file: SUB/tm[0-9a-z][0-9]{5}\n\n:";
    ASSERT_EQ(r.out.substr(0, BANNER.size()), BANNER);
    EXPECT_TRUE(std::regex_match(r.out.substr(BANNER.size()),
                                 std::regex(once + once + "ZIP File: SUB/Y.ZIP  no comment found\n")))
        << r.out;
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(read_file(dir / "sub/x.zip"), small_zip());
    EXPECT_EQ(list_dir(dir / "sub"), (std::vector<std::string>{"x.zip", "y.zip"}));
}

// Both times of the archive are kept, as cp -p and touch -r keep them: the
// access time as it was before korvanel read the archive (older than the
// modification time, so that the read itself moves it on a relatime mount).
TEST(KorvanelFaults, AccessTimeKept)
{
    TempDir dir;
    const std::string path = dir / "seen.zip";
    write_file(path, small_zip());
    const timespec accessed{1500000000, 123456789};
    const timespec times[2] = {accessed, kit_test::OLD_TIME};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    ProcessResult r = korvanel({"seen"}, dir.path);
    EXPECT_EQ(r.out, BANNER + "ZIP File: SEEN.ZIP  striping comment\n");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);  // before the test's own read moves it
    EXPECT_EQ(st.st_atim.tv_sec, accessed.tv_sec);
    EXPECT_EQ(st.st_atim.tv_nsec, accessed.tv_nsec);
    EXPECT_TRUE(has_mtime(path));
    EXPECT_EQ(read_file(path), stripped(small_zip()));
}

TEST(KorvanelFaults, PermissionsAndOwnerKept)
{
    TempDir dir;
    write_file(dir / "perm.zip", small_zip());
    ASSERT_EQ(chmod((dir / "perm.zip").c_str(), 0640), 0);
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown((dir / "perm.zip").c_str(), 1234, 2345), 0);
    }
    ProcessResult r = korvanel({"perm"}, dir.path);
    EXPECT_EQ(r.out, BANNER + "ZIP File: PERM.ZIP  striping comment\n");
    EXPECT_EQ(read_file(dir / "perm.zip"), stripped(small_zip()));
    EXPECT_EQ(mode_of(dir / "perm.zip"), 0640u);
    if (root) {
        struct stat st {};
        ASSERT_EQ(stat((dir / "perm.zip").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 2345u);
    }
}

}  // namespace
