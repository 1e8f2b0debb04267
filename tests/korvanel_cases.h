// What korvanel's end-to-end test files share: the archives they start
// from, the file times and modes they check, and the wait for a spawned run.
#pragma once

#include "korvanel_run.h"
#include "test_support.h"
#include "zip_builder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kit_test {

inline const std::string& BANNER = KORVANEL_BANNER;

// ------------------------------------------------------ archives by hand --

inline std::string small_zip(const std::string& comment = "an archive comment")
{
    return build_zip({{"readme.txt", "hello, world\n", "", ""}}, comment);
}

// The copy test calls this once to write the archive and again to work out the expected result, so
// the fixed arguments to random_bytes matter: both calls must give the same bytes.
inline std::string big_zip(const std::string& comment = "an archive comment")
{
    return build_zip({{"data.bin", random_bytes(40000, 7), "", ""}, {"note.txt", "note\n", "", ""}}, comment);
}

// ------------------------------------------------------------- plumbing --

inline std::string canonical(const std::string& path)
{
    // realpath writes up to PATH_MAX bytes into a buffer supplied by its caller. If it fails, as
    // for a path that does not exist, the path comes back unchanged.
    char buffer[PATH_MAX];
    return realpath(path.c_str(), buffer) != nullptr ? buffer : path;
}

inline std::string upper(std::string s)
{
    // Plain ASCII arithmetic keeps the result independent of the locale: 'x' is 120 - 97 + 65 =
    // 88, 'X'. Digits, dots and bytes above 127 pass through.
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// The nanoseconds use all nine digits, so a time cut to microseconds (987654000) no longer matches
// in has_mtime.
inline const timespec OLD_TIME{1600000000, 987654321};

inline void set_mtime(const std::string& path, const timespec& t = OLD_TIME)
{
    const timespec times[2] = {t, t};
    // Sets the access time as well. A failed ASSERT returns from this helper only; the calling
    // test goes on unless it checks for fatal failures.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

inline ::testing::AssertionResult has_mtime(const std::string& path, const timespec& want = OLD_TIME)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return ::testing::AssertionFailure() << path << " is gone";
    if (st.st_mtim.tv_sec != want.tv_sec || st.st_mtim.tv_nsec != want.tv_nsec)
        return ::testing::AssertionFailure()
               << path << " mtime " << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec << ", want " << want.tv_sec
               << "." << want.tv_nsec;
    return ::testing::AssertionSuccess();
}

inline mode_t mode_of(const std::string& path)
{
    struct stat st {};
    // The mask drops the file type but keeps setuid, setgid and sticky: 0100644 gives 0644. A
    // failed stat gives 0, the same as a file with no permissions.
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// ----------------------------------------------------- a spawned run --

// True once the run's temporary copy is beside the archive; false when the
// run ended first.
inline bool wait_for_temporary(const std::string& dir, pid_t pid)
{
    // 1000 rounds of 10 ms bound the wait to roughly ten seconds of sleep.
    for (int i = 0; i < 1000; ++i) {
        if (!temporaries(dir).empty())
            return true;
        int status = 0;
        // With WNOHANG, waitpid returns 0 while the run is alive. A match reaps the child and
        // drops its status, so the pid must not be waited for again.
        if (waitpid(pid, &status, WNOHANG) == pid)
            return false;
        usleep(10000);
    }
    // Timed out: the child has not been reaped here and may still be running.
    return false;
}

// The exit code or the signal that ended a spawned run.
struct Ended {
    // Exit codes run from 0 to 255, so -1 means no normal exit; SIGKILL gives {-1, 9}.
    int exit_code = -1;
    int signal = 0;
};

inline Ended wait_for_end(pid_t pid)
{
    int status = 0;
    // A signal caught by the test process can interrupt the wait, which is then restarted.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    Ended e;
    if (WIFEXITED(status))
        e.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        e.signal = WTERMSIG(status);
    return e;
}

}  // namespace kit_test

// The names the test files use, as their own.
using kit_test::ProcessResult;
using kit_test::RunOptions;
using kit_test::TempDir;
using kit_test::TmpfsMount;
using kit_test::random_bytes;
using kit_test::list_dir;
using kit_test::read_file;
using kit_test::write_file;
using kit_test::korvanel;
using kit_test::spawn_korvanel;
using kit_test::sanitizer_options_under_strace;
using kit_test::loader_calls;
using kit_test::stripped;
using kit_test::temporaries;
using kit_test::BANNER;
using kit_test::big_zip;
using kit_test::small_zip;
using kit_test::canonical;
using kit_test::upper;
using kit_test::set_mtime;
using kit_test::has_mtime;
using kit_test::mode_of;
using kit_test::build_zip;
using kit_test::le16;
using kit_test::le32;
using kit_test::Ended;
using kit_test::wait_for_end;
using kit_test::wait_for_temporary;
