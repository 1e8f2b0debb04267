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
#include <cstdio>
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

// The archive's reads of one run, counted through strace after the
// dynamic loader's own, and each of them failed in turn.
class ArchiveReads {
public:
    ArchiveReads() : loader_(loader_calls("pread64")) {}

    // The reads of the archive when korvanel strips `archive` (x.zip) with
    // `injections`; the run must strip it.
    std::size_t count(const std::string& archive, const std::vector<std::string>& injections) const
    {
        TempDir dir;
        write_file(dir / "x.zip", archive);
        const std::size_t all = preads_of({"x"}, dir.path, injections);
        EXPECT_EQ(read_file(dir / "x.zip"), stripped(archive));
        return all - loader_;
    }

    // The `n`th read of the archive failing: the injection for it.
    std::string failing(std::size_t n) const { return "pread64:error=EIO:when=" + std::to_string(loader_ + n); }

private:
    static std::size_t preads_of(const std::vector<std::string>& args, const std::string& cwd,
                                 const std::vector<std::string>& injections)
    {
        TempDir logs;
        // A call is injected only where it is traced.
        std::string traced_calls = "pread64";
        for (const std::string& inject : injections)
            traced_calls += "," + inject.substr(0, inject.find(':'));
        std::vector<std::string> argv = {"strace", "-qq", "-o", logs / "trace", "-e", "trace=" + traced_calls};
        for (const std::string& inject : injections)
            argv.insert(argv.end(), {"-e", "inject=" + inject});
        argv.push_back(KORVANEL_PATH);
        argv.insert(argv.end(), args.begin(), args.end());
        RunOptions traced;
        traced.cwd = cwd;
        traced.env["ASAN_OPTIONS"] = sanitizer_options_under_strace();
        EXPECT_EQ(kit_test::run(argv, traced).exit_code, 0);
        const std::string trace = read_file(logs / "trace");
        std::size_t n = 0;
        for (std::size_t at = 0; (at = trace.find("pread64(", at)) != std::string::npos; ++at)
            ++n;
        return n;
    }

    const std::size_t loader_;
};

// Each page of the archive is read once, however many records share it: an
// archive of a few kilobytes in one read with its end, members far apart a
// page each (their local headers kept for the central directory's look
// back), small members close together many to a read.
TEST(KorvanelCopy, EachPageIsReadOnce)
{
    KIT_REQUIRE_TOOL("strace");
    const ArchiveReads reads;
    kit_test::ZipBuilder spread;
    for (int i = 0; i < 24; ++i)
        spread.add("far" + std::to_string(i), random_bytes(30000, static_cast<unsigned>(i)));
    kit_test::ZipBuilder close;
    for (int i = 0; i < 4000; ++i)
        close.add("near" + std::to_string(i), random_bytes(100, static_cast<unsigned>(i)));
    const std::string close_zip = close.finish("close together");
    EXPECT_EQ(reads.count(small_zip() + "trailing bytes", {}), 1u);
    // The last two headers lie in the end of the file, read whole.
    EXPECT_LE(reads.count(spread.finish("far apart"), {}), 24u - 2 + 1);
    EXPECT_LT(reads.count(close_zip, {}), close_zip.size() / 4096 / 4);
}

// A read that fails is a read fault, wherever it falls: in the end of the
// file read before the walk, in a page the walk reads, in the central
// directory, in the buffer copy; every read of each run is failed in turn.
TEST(KorvanelCopy, ReadFaultIsNotAMalformedArchive)
{
    KIT_REQUIRE_TOOL("strace");
    const ArchiveReads reads;
    kit_test::ZipBuilder spread;
    for (int i = 0; i < 6; ++i)
        spread.add("far" + std::to_string(i), random_bytes(30000, static_cast<unsigned>(i)));
    const std::string far_apart = spread.finish("far apart");
    kit_test::ZipBuilder many;
    for (int i = 0; i < 3000; ++i)
        many.add("entry" + std::to_string(i), "");
    struct Case {
        const char* name;
        std::string archive;
        std::vector<std::string> injections;
    };
    const Case cases[] = {
        {"a small archive", small_zip() + "trailing bytes", {}},
        {"members far apart", far_apart, {}},
        {"a central directory larger than the end read with it", many.finish("many"), {}},
        {"a small archive, through the buffer copy", small_zip() + "trailing bytes", {"copy_file_range:error=EXDEV"}},
        {"members far apart, through the buffer copy", far_apart, {"copy_file_range:error=EXDEV"}},
        {"the kernel copy failing and the buffer copy", far_apart, {"copy_file_range:error=EIO"}},
    };
    for (const Case& c : cases) {
        const std::size_t n = reads.count(c.archive, c.injections);
        ASSERT_GT(n, 0u) << c.name;
        std::printf("%s: %zu reads, each failed in turn\n", c.name, n);
        for (std::size_t k = 1; k <= n; ++k) {
            const std::string at = std::string(c.name) + ", read " + std::to_string(k) + " of " + std::to_string(n);
            TempDir dir;
            write_file(dir / "x.zip", c.archive);
            std::vector<std::string> injections = c.injections;
            injections.push_back(reads.failing(k));
            ProcessResult r = korvanel_failing(injections, {"x"}, dir.path);
            EXPECT_EQ(r.out, BANNER + "ZIP File: X.ZIPCannot read: X.ZIP\n\n") << at;
            EXPECT_EQ(r.exit_code, 1) << at;
            EXPECT_EQ(read_file(dir / "x.zip"), c.archive) << at;
            EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"x.zip"}) << at;
        }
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
