// Shared plumbing of the kit's tests: scratch directories, files, and the
// built programs run as processes.
#pragma once

#include <map>
#include <string>
#include <sys/types.h>
#include <sys/resource.h>
#include <vector>

namespace kit_test {

// A fresh directory under the test temporary area, removed with everything
// in it when the object goes away.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);
// Names in a directory, sorted, without "." and "..".
std::vector<std::string> list_dir(const std::string& path);
// Every entry of a directory with the bytes it reads as (a link's target's).
std::map<std::string, std::string> contents(const std::string& dir);
// How often `what` occurs in `text`, occurrences not overlapping.
int count_of(const std::string& text, const std::string& what);

struct RunOptions {
    std::string cwd;
    std::map<std::string, std::string> env;  // set (or, with value "\x01unset", removed)
    std::string stdin_data;
    rlim_t file_size_limit = RLIM_INFINITY;
};

struct ProcessResult {
    int exit_code = -1;   // -1 when a signal ended it
    int signal = 0;
    std::string out;      // standard output
    std::string err;      // standard error
};

// The wait status of a forked child, waited for through interruptions.
int wait_for(pid_t pid);

// In a forked child: become the program of an argument vector (argv[0]
// included, found through PATH), or end with status 127.
[[noreturn]] void exec_words(const std::vector<std::string>& argv);

// Run a program with an argument vector (argv[0] included), never a shell.
ProcessResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// Run a shell-free command made of words, requiring it to succeed; for
// building fixtures with real archivers. Fails the test when it does not.
void must_run(const std::vector<std::string>& argv, const std::string& cwd);

// `n` pseudo-random bytes, the same for the same seed.
std::string random_bytes(std::size_t n, unsigned seed);

// True when the tests run under CI=true, where nothing may be skipped.
bool under_ci();

// A tmpfs of its own on `where` (made when missing), unmounted when the
// object goes (before the TempDir that holds its mount point goes).
// `options` as for mount(8), e.g. "size=64k". Needs root.
struct TmpfsMount {
    std::string path;
    bool mounted = false;
    std::string error;
    TmpfsMount(const std::string& where, const std::string& options);
    ~TmpfsMount();
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;
    bool remount_read_only();
};

// The built programs as another user can run them, wherever the source
// tree is (a tree under a 0700 home is out of that user's reach): copied,
// in the build tree's layout so that yelk finds comspec beside it, into a
// directory that every user may search, made on first use and removed when
// the test process ends. `problem` is empty, or says why no such directory
// could be made (the test then skips with it).
struct ProgramsForOthers {
    std::string korvanel;
    std::string yelk;
    std::string comspec;
    std::string problem;
};
const ProgramsForOthers& programs_for_other_users();

// True when a program is on PATH. Under CI=true a missing tool is a failure,
// not a skip: see KIT_REQUIRE_TOOL.
bool have_tool(const std::string& name);

}  // namespace kit_test

// Skip the test when `tool` is missing, except under CI=true, where it fails.
#define KIT_REQUIRE_TOOL(tool)                                                   \
    do {                                                                         \
        if (!kit_test::have_tool(tool)) {                                        \
            if (kit_test::under_ci())                                           \
                FAIL() << "required tool missing: " << (tool);                  \
            GTEST_SKIP() << "tool missing: " << (tool);                         \
        }                                                                        \
    } while (0)

// Skip the test, saying why, when the built programs cannot be put where
// another user reaches them.
#define KIT_REQUIRE_PROGRAMS_FOR_OTHERS()                                        \
    do {                                                                         \
        if (!kit_test::programs_for_other_users().problem.empty())              \
            GTEST_SKIP() << "cannot run the programs as another user: "         \
                         << kit_test::programs_for_other_users().problem;       \
    } while (0)

// Skip the test when its tmpfs could not be mounted (not root), except
// under CI=true, where it fails.
#define KIT_REQUIRE_MOUNTED(mount)                                               \
    do {                                                                         \
        if (!(mount).mounted) {                                                  \
            if (kit_test::under_ci())                                           \
                FAIL() << "cannot mount a tmpfs: " << (mount).error;            \
            GTEST_SKIP() << "cannot mount a tmpfs: " << (mount).error;          \
        }                                                                        \
    } while (0)
