// The kernel copy of korvanel's rewrite: the buffer copy where it is
// refused, a read fault, and a clone on XFS.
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

// ------------------------------------------------------- the kernel copy --

// korvanel with the Nth call of a system call failing, through strace.
ProcessResult korvanel_failing(const std::vector<std::string>& injections, const std::vector<std::string>& args,
                               const std::string& cwd)
{
    std::vector<std::string> wrapper = {"strace", "-f", "-qq", "-o", "/dev/null"};
    for (const std::string& inject : injections) {
        wrapper.push_back("-e");
        wrapper.push_back("inject=" + inject);
    }
    return korvanel(args, cwd, {}, wrapper);
}

TEST(KorvanelCopy, BufferCopyWhereTheKernelCopyIsRefused)
{
    KIT_REQUIRE_TOOL("strace");
    for (const char* err : {"EXDEV", "EOPNOTSUPP", "ENOSYS", "EINVAL", "EIO"}) {
        TempDir dir;
        write_file(dir / "x.zip", big_zip());
        set_mtime(dir / "x.zip");
        ProcessResult r = korvanel_failing({std::string("copy_file_range:error=") + err}, {"x"}, dir.path);
        EXPECT_EQ(r.out, BANNER + "ZIP File: X.ZIP  striping comment\n") << err;
        EXPECT_EQ(r.exit_code, 0) << err;
        EXPECT_EQ(read_file(dir / "x.zip"), stripped(big_zip())) << err;
        EXPECT_TRUE(has_mtime(dir / "x.zip")) << err;
        EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"x.zip"}) << err;
    }
}

// A read that fails is a read fault, wherever it falls: in the walk, in the
// search for a later end record, in the buffer copy.
TEST(KorvanelCopy, ReadFaultIsNotAMalformedArchive)
{
    KIT_REQUIRE_TOOL("strace");
    struct Case {
        const char* name;
        std::vector<std::string> injections;
    };
    // The dynamic loader reads the libraries with pread64 first: korvanel's
    // own reads are counted from after those, which a run that reads no
    // archive shows.
    TempDir logs;
    RunOptions traced;
    traced.cwd = logs.path;
    traced.env["ASAN_OPTIONS"] = sanitizer_options_under_strace();
    ASSERT_EQ(kit_test::run({"strace", "-qq", "-o", logs / "trace", "-e", "trace=pread64", KORVANEL_PATH, "--version"},
                            traced)
                  .exit_code,
              0);
    std::size_t loader = 0;
    const std::string trace = read_file(logs / "trace");
    for (std::size_t at = 0; (at = trace.find("pread64(", at)) != std::string::npos; ++at)
        ++loader;
    auto nth = [&](std::size_t n) { return "pread64:error=EIO:when=" + std::to_string(loader + n); };
    const Case cases[] = {
        {"the end of the file, before the walk", {nth(1)}},
        {"the central directory, before the walk", {nth(2)}},
        {"the first local header", {nth(3)}},
        {"a central header", {nth(4)}},
        {"a central header's name and the record after it", {nth(5)}},
        {"the local header read again for the central header", {nth(6)}},
        {"the end record", {nth(7)}},
        {"bytes after the end record", {nth(8)}},
        {"the buffer copy", {"copy_file_range:error=EXDEV", nth(9)}},
        {"the kernel copy and the buffer copy", {"copy_file_range:error=EIO", nth(9)}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string archive = small_zip() + "trailing bytes";
        write_file(dir / "x.zip", archive);
        ProcessResult r = korvanel_failing(c.injections, {"x"}, dir.path);
        EXPECT_EQ(r.out, BANNER + "ZIP File: X.ZIPCannot read: X.ZIP\n\n") << c.name;
        EXPECT_EQ(r.exit_code, 1) << c.name;
        EXPECT_EQ(read_file(dir / "x.zip"), archive) << c.name;
        EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"x.zip"}) << c.name;
    }
}

// On a file system that shares extents the kernel copy is a clone; what
// comes out is the same as anywhere else.
TEST(KorvanelCopy, CloneOnXfsGivesTheSameBytes)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a file system image needs root";
    KIT_REQUIRE_TOOL("mkfs.xfs");
    TempDir dir;
    const std::string image = dir / "xfs.img";
    ASSERT_EQ(truncate((write_file(image, ""), image).c_str(), off_t{320} << 20), 0);
    kit_test::must_run({"mkfs.xfs", "-q", "-m", "reflink=1", image}, dir.path);
    ASSERT_EQ(mkdir((dir / "mnt").c_str(), 0755), 0);
    ProcessResult m = kit_test::run({"mount", "-o", "loop", image, dir / "mnt"});
    if (m.exit_code != 0)
        GTEST_SKIP() << "cannot mount the image: " << m.err;
    const std::string archive = build_zip({{"data.bin", random_bytes(6 << 20, 5), "", ""}}, "comment on XFS");
    write_file(dir / "mnt/x.zip", archive);
    set_mtime(dir / "mnt/x.zip");
    ProcessResult r = korvanel({"x"}, dir / "mnt");
    EXPECT_EQ(r.out, BANNER + "ZIP File: X.ZIP  striping comment\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(read_file(dir / "mnt/x.zip"), stripped(archive));
    EXPECT_TRUE(has_mtime(dir / "mnt/x.zip"));
    EXPECT_EQ(list_dir(dir / "mnt"), std::vector<std::string>{"x.zip"});
    kit_test::run({"umount", dir / "mnt"});
}

}  // namespace
