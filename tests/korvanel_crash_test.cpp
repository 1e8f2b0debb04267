// korvanel killed with SIGKILL at many points while it rewrites an archive of
// a few hundred megabytes: whenever it dies, the archive's name must hold the
// old archive or the whole stripped one, byte for byte, and nothing else.
#include "test_support.h"
#include "zip_builder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <random>
#include <regex>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using kit_test::TempDir;
using kit_test::wait_for;

namespace {

// 75 stored entries of 4 MiB: about 315 MB of real data, so that a rewrite
// takes long enough to be killed in the middle of its copying, its flushing
// and its rename.
constexpr std::size_t ENTRY_SIZE = std::size_t{4} << 20;
constexpr int ENTRY_COUNT = 75;
// Kill points of two kinds, spaced by an unkilled run. Timed ones spread
// from the start of a rewrite to past its duration (durations vary by a
// third from run to run). Late ones fall after the copy has reached its full
// size, at fractions of the time the unkilled run took from there to its
// end: into the flush, the dating and the rename.
constexpr int TIMED_KILL_COUNT = 12;
constexpr double TIMED_KILL_SPAN = 1.3;
constexpr double LATE_KILL_FRACTIONS[] = {0, 0.1, 0.3, 0.5, 0.7, 0.8, 0.9, 0.95, 1.0, 1.05, 1.2};
const std::string COMMENT = "This archive comment is all that korvanel may take away.";
const std::string ARCHIVE = "BIG.ZIP";

// The archive, held in memory as the reference it is compared with. Every
// entry stores the same pseudo-random block under a name of its own; `end`
// is the offset of the end record.
struct BigArchive {
    std::string bytes;
    std::size_t end = 0;
};

BigArchive build_big_archive()
{
    std::string block(ENTRY_SIZE, '\0');
    std::mt19937_64 gen(20240601);
    for (std::size_t i = 0; i < block.size(); i += 8) {
        uint64_t v = gen();
        std::memcpy(&block[i], &v, 8);
    }
    BigArchive a;
    kit_test::ZipBuilder zip;
    zip.reserve(ENTRY_COUNT * (ENTRY_SIZE + 200) + COMMENT.size());
    for (int i = 0; i < ENTRY_COUNT; ++i)
        zip.add("part" + std::to_string(100 + i) + ".bin", block);
    a.bytes = zip.finish(COMMENT, &a.end);
    return a;
}

void write_whole(const std::string& path, const std::string& bytes)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        ASSERT_GT(n, 0) << path;
        done += static_cast<std::size_t>(n);
    }
    ASSERT_EQ(close(fd), 0);
}

enum class State { original, stripped, missing, other };

const char* name_of(State s)
{
    switch (s) {
    case State::original:
        return "original";
    case State::stripped:
        return "stripped";
    case State::missing:
        return "missing";
    default:
        return "neither original nor stripped";
    }
}

// What the file holds, read back block by block against the reference: the
// original, or the original up to its end record with a zero comment length.
State state_of(const std::string& path, const BigArchive& a)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return State::missing;
    struct stat st {};
    fstat(fd, &st);
    const std::size_t stripped_size = a.end + 22;
    const std::size_t size = static_cast<std::size_t>(st.st_size);
    State state = size == a.bytes.size() ? State::original : size == stripped_size ? State::stripped : State::other;
    std::string block(std::size_t{1} << 20, '\0');
    std::size_t offset = 0;
    while (state != State::other && offset < size) {
        ssize_t n = read(fd, &block[0], block.size());
        if (n <= 0) {
            state = State::other;
            break;
        }
        std::size_t got = static_cast<std::size_t>(n);
        // In the stripped form the last two bytes, the comment length, are zero.
        std::size_t same = state == State::stripped ? std::min(got, (size - 2) > offset ? size - 2 - offset : 0) : got;
        if (std::memcmp(block.data(), a.bytes.data() + offset, same) != 0)
            state = State::other;
        for (std::size_t i = same; i < got && state != State::other; ++i)
            if (block[i] != '\0')
                state = State::other;
        offset += got;
    }
    close(fd);
    return state;
}

// Starts korvanel on the archive, standard streams on /dev/null.
pid_t start_korvanel(const std::string& dir)
{
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        if (chdir(dir.c_str()) != 0)
            _exit(126);
        for (char letter = 'A'; letter <= 'Z'; ++letter)
            unsetenv((std::string("DOS_DRIVE_") + letter).c_str());
        execl(KORVANEL_PATH, "korvanel", "/B", ARCHIVE.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

// Names beside the archive other than itself: a temporary file that a kill
// left ("tm" and six characters), or anything else.
std::vector<std::string> leftovers(const std::string& dir)
{
    std::vector<std::string> names;
    for (const std::string& name : kit_test::list_dir(dir))
        if (name != ARCHIVE)
            names.push_back(name);
    return names;
}

// Waits until a file beside the archive has `size` bytes, or korvanel has
// ended; true in the first case.
bool wait_for_copy(const std::string& dir, std::size_t size, pid_t pid)
{
    for (;;) {
        for (const std::string& name : leftovers(dir)) {
            struct stat st {};
            if (stat((dir + "/" + name).c_str(), &st) == 0 && static_cast<std::size_t>(st.st_size) >= size)
                return true;
        }
        siginfo_t info {};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

struct KillPoint {
    std::string name;
    double delay_s;  // from the start, or from the full copy
    bool after_full_copy;
};

TEST(KorvanelCrash, SigkillAtAnyPointLeavesTheOriginalOrTheStrippedArchive)
{
    TempDir tmp;
    const std::string path = tmp / ARCHIVE;
    const BigArchive a = build_big_archive();
    const std::size_t stripped_size = a.end + 22;
    ASSERT_NO_FATAL_FAILURE(write_whole(path, a.bytes));

    // A round of kills spaced by an unkilled run's durations; on a machine
    // so loaded that the unkilled run was slow and fewer than half of the
    // timed kills fell inside a rewrite, the round proved too little, and
    // another one is made (every kill of every round must leave the
    // original or the stripped archive).
    int original_count = 0;
    for (int round = 1; round <= 3 && original_count < TIMED_KILL_COUNT / 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round > 1) {
            ASSERT_NO_FATAL_FAILURE(write_whole(path, a.bytes));
        }
        // An unkilled run: its durations space the kill points, its result is
        // the stripped reference.
        using clock = std::chrono::steady_clock;
        auto started = clock::now();
        pid_t pid = start_korvanel(tmp.path);
        ASSERT_TRUE(wait_for_copy(tmp.path, stripped_size, pid)) << "the copy was never seen at its full size";
        auto copied = clock::now();
        int status = wait_for(pid);
        const double duration = std::chrono::duration<double>(clock::now() - started).count();
        const double final_steps = std::chrono::duration<double>(clock::now() - copied).count();
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        ASSERT_EQ(state_of(path, a), State::stripped);
        ASSERT_EQ(leftovers(tmp.path), std::vector<std::string>{});
        std::cout << "unkilled rewrite of " << a.bytes.size() << " bytes: " << duration << " s, the last "
                  << final_steps << " s after the full copy\n";

        std::vector<KillPoint> points;
        for (int i = 0; i < TIMED_KILL_COUNT; ++i) {
            double delay = duration * TIMED_KILL_SPAN * i / (TIMED_KILL_COUNT - 1);
            points.push_back({"after " + std::to_string(delay) + " s", delay, false});
        }
        for (double fraction : LATE_KILL_FRACTIONS) {
            double delay = final_steps * fraction;
            points.push_back({std::to_string(delay) + " s after the full copy", delay, true});
        }

        const std::regex temp_name("tm[0-9a-z][0-9]{5}");
        original_count = 0;
        int stripped_count = 0;
        int temp_left_count = 0;
        State state = State::stripped;
        for (const KillPoint& point : points) {
            SCOPED_TRACE("kill " + point.name);
            if (state != State::original) {
                ASSERT_NO_FATAL_FAILURE(write_whole(path, a.bytes));
            }
            pid = start_korvanel(tmp.path);
            bool copy_seen = point.after_full_copy && wait_for_copy(tmp.path, stripped_size, pid);
            std::this_thread::sleep_for(std::chrono::duration<double>(point.delay_s));
            kill(pid, SIGKILL);
            status = wait_for(pid);

            state = state_of(path, a);
            ASSERT_TRUE(state == State::original || state == State::stripped) << name_of(state);
            (state == State::original ? original_count : stripped_count) += 1;
            // A kill may leave the temporary copy beside the archive, nothing else.
            int temps = 0;
            for (const std::string& name : leftovers(tmp.path)) {
                ASSERT_TRUE(std::regex_match(name, temp_name)) << name;
                ASSERT_EQ(unlink((tmp / name).c_str()), 0);
                ++temps;
            }
            temp_left_count += temps;
            std::cout << "kill " << point.name << ": " << name_of(state) << (temps > 0 ? ", copy left" : "")
                      << (WIFSIGNALED(status) ? "" : ", had already ended")
                      << (point.after_full_copy && !copy_seen ? ", full copy not seen" : "") << "\n";
        }
        std::cout << original_count << " original, " << stripped_count << " stripped, " << temp_left_count
                  << " temporary copies left by the kills\n";
    }
    // Most timed kills fall inside a rewrite, else the test proved nothing.
    EXPECT_GE(original_count, TIMED_KILL_COUNT / 2);
}

}  // namespace
