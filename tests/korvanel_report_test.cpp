// What a korvanel run reports: failed writes to standard output, help and
// version, unreadable and unnamable directories, many matches.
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

// --------------------------------------------------- what a run reports --

TEST(KorvanelOutput, FailedWritesToStandardOutputFailTheRun)
{
    TempDir dir;
    write_file(dir / "b.zip", small_zip());
    ProcessResult r = kit_test::run({"sh", "-c", "exec \"$0\" \"$@\" >/dev/full", KORVANEL_PATH, "b"}, [&] {
        RunOptions o;
        o.cwd = dir.path;
        return o;
    }());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("korvanel: write error"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(dir / "b.zip"), stripped(small_zip()));
}

TEST(KorvanelCommandLine, HelpAndVersionAlone)
{
    TempDir dir;
    ProcessResult help = korvanel({"--help"}, dir.path);
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(help.out.find("Usage: korvanel"), 0u) << help.out;
    for (const char* word : {"FILESPEC", "/B", "--help", "--version", "Exit status"})
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
    ProcessResult version = korvanel({"--version"}, dir.path);
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out.find(std::string("korvanel (archive kit) ") + KIT_VERSION + "\nCopyright (C) "), 0u)
        << version.out;
    // Not alone: a file specification as any other.
    ProcessResult with = korvanel({"--help", "x"}, dir.path);
    EXPECT_EQ(with.out, BANNER + "File not found: --HELP.ZIP\n\nFile not found: X.ZIP\n\n");
    EXPECT_EQ(with.exit_code, 1);
}

// A directory that exists but cannot be read is not a search without
// matches. Root is kept out of it by dropping the capabilities that let it
// read any directory.
TEST(KorvanelOutput, UnreadableDirectoryIsReported)
{
    std::vector<std::string> wrapper;
    if (geteuid() == 0) {
        KIT_REQUIRE_TOOL("setpriv");
        wrapper = {"setpriv", "--bounding-set=-dac_override,-dac_read_search", "--"};
    }
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "shut").c_str(), 0755), 0);
    write_file(dir / "shut/b.zip", small_zip());
    ASSERT_EQ(chmod((dir / "shut").c_str(), 0), 0);
    for (const char* spec : {"shut/*.zip", "shut/b"}) {
        ProcessResult r = korvanel({spec}, dir.path, {}, wrapper);
        EXPECT_EQ(r.out, BANNER + "Cannot read directory: " + upper(spec) + (std::strchr(spec, '.') ? "" : ".ZIP") +
                             "\n\n")
            << spec;
        EXPECT_EQ(r.exit_code, 1) << spec;
    }
    chmod((dir / "shut").c_str(), 0755);
    EXPECT_EQ(read_file(dir / "shut/b.zip"), small_zip());
}

// A working directory that cannot be named or lies on no drive is never
// replaced by another one: relative names fail, names with a drive work.
TEST(KorvanelNames, WorkingDirectoryWithoutAPlaceOnTheDrives)
{
    struct Case {
        const char* name;
        bool removed;  // else outside the drive
        std::vector<std::string> args;
        std::string want_out;
        int want_status;
        bool root_stripped;
    };
    const std::string REMOVED = "the working directory cannot be named (removed, or its path too long)";
    const Case cases[] = {
        {"removed", true, {"x"}, "No current directory (" + REMOVED + "): X.ZIP\n\n", 1, false},
        {"removed, wildcard", true, {"*.zip"}, "No current directory (" + REMOVED + "): *.ZIP\n\n", 1, false},
        // The parent of a directory that is not known is not known either:
        // ".." must not climb from nowhere to the drive's root.
        {"removed, its parent", true, {"..\\x"}, "No current directory (" + REMOVED + "): ..\\X\n\n", 1, false},
        {"removed, itself", true, {".\\x"}, "No current directory (" + REMOVED + "): .\\X\n\n", 1, false},
        {"outside the drive, its parent", false, {"../x"},
         "No current directory (the working directory @ lies on no drive): ../X\n\n", 1, false},
        {"outside the drive", false, {"x"}, "No current directory (the working directory @ lies on no drive): X.ZIP\n\n",
         1, false},
        {"outside the drive, root of the current drive", false, {"\\x"}, "ZIP File: \\X.ZIP  striping comment\n", 0,
         true},
        {"outside the drive, a drive named", false, {"c:\\x"}, "ZIP File: C:\\X.ZIP  striping comment\n", 0, true},
    };
    for (const Case& c : cases) {
        TempDir root;
        TempDir elsewhere;
        write_file(root / "x.zip", small_zip());
        write_file(elsewhere / "x.zip", small_zip());
        RunOptions options;
        options.env["DOS_DRIVE_C"] = root.path;
        std::vector<std::string> wrapper;
        std::string cwd = elsewhere.path;
        if (c.removed) {
            ASSERT_EQ(mkdir((root / "gone").c_str(), 0755), 0);
            cwd = root / "gone";
            wrapper = {"sh", "-c", "rmdir \"$0\" && exec \"$@\"", cwd};
        }
        ProcessResult r = korvanel(c.args, cwd, options, wrapper);
        std::string want = c.want_out;
        std::size_t at = want.find('@');
        if (at != std::string::npos)
            want.replace(at, 1, canonical(elsewhere.path));
        EXPECT_EQ(r.out, BANNER + want) << c.name;
        EXPECT_EQ(r.exit_code, c.want_status) << c.name;
        EXPECT_EQ(read_file(root / "x.zip"), c.root_stripped ? stripped(small_zip()) : small_zip()) << c.name;
        EXPECT_EQ(read_file(elsewhere / "x.zip"), small_zip()) << c.name;
    }
}

// A working directory deeper than a path can name is not replaced by the
// drive's root either.
TEST(KorvanelNames, WorkingDirectoryTooDeepToName)
{
    TempDir root;
    write_file(root / "x.zip", small_zip());
    const std::string component(250, 'd');
    const int DEPTH = 20;  // 5000 bytes and more
    int fd = open(root.path.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    std::string deep = root.path;
    for (int i = 0; i < DEPTH; ++i) {
        ASSERT_EQ(mkdirat(fd, component.c_str(), 0755), 0);
        int next = openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        ASSERT_GE(next, 0);
        fd = next;
        deep += "/" + component;
    }
    close(fd);
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    pid_t pid = spawn_korvanel({KORVANEL_PATH, "x"}, deep, p[1], {{"DOS_DRIVE_C", root.path}});
    close(p[1]);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = read(p[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<std::size_t>(n));
    close(p[0]);
    Ended e = wait_for_end(pid);
    EXPECT_EQ(out, BANNER +
                       "No current directory (the working directory cannot be named (removed, or its path too "
                       "long)): X.ZIP\n\n");
    EXPECT_EQ(e.exit_code, 1);
    EXPECT_EQ(read_file(root / "x.zip"), small_zip());
    // Taken down from the bottom, through descriptors.
    for (int depth = DEPTH; depth > 0; --depth) {
        int dir = open(root.path.c_str(), O_RDONLY | O_DIRECTORY);
        for (int i = 0; i < depth - 1 && dir >= 0; ++i) {
            int next = openat(dir, component.c_str(), O_RDONLY | O_DIRECTORY);
            close(dir);
            dir = next;
        }
        ASSERT_GE(dir, 0);
        EXPECT_EQ(unlinkat(dir, component.c_str(), AT_REMOVEDIR), 0);
        close(dir);
    }
}

// Any number of matches: the list is not torn down by recursion, here with
// a stack of 256 KiB.
TEST(KorvanelScale, ManyMatchesWithASmallStack)
{
    KIT_REQUIRE_TOOL("prlimit");
    TempDir dir;
    const int COUNT = 40000;
    for (int i = 0; i < COUNT; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "/f%05d.zip", i);
        int fd = open((dir.path + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    ProcessResult r = korvanel({"/B", "*.zip"}, dir.path, {}, {"prlimit", "--stack=262144"});
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_code, 1);  // every one of them is no archive
    std::size_t reported = 0;
    for (std::size_t at = 0; (at = r.out.find("Not a ZIP file\n\n", at)) != std::string::npos; ++at)
        ++reported;
    EXPECT_EQ(reported, static_cast<std::size_t>(COUNT));
}

}  // namespace
