// The closes that a thread of the host's own makes for yelk: the room a
// deleted old archive gives back at its last close is there once the wait
// for the closes returns, however long that close takes (the disk-space
// guard counts on it), and a process forked while such a close is still
// queued (a worker) holds no descriptor of the archive.
#include "host_seam.h"
#include "owned_file.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <sched.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using kit_test::TempDir;
using kit_test::TmpfsMount;

constexpr std::size_t ARCHIVE_SIZE = std::size_t{4} << 20;

uint64_t free_bytes(const std::string& path)
{
    struct statvfs vfs {};
    EXPECT_EQ(statvfs(path.c_str(), &vfs), 0) << path;
    return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

// An old archive as yelk leaves it for the closing thread: deleted, its
// blocks held by the one descriptor returned.
int deleted_archive(const std::string& dir)
{
    const std::string path = dir + "/OLD.TAR";
    kit_test::write_file(path, kit_test::random_bytes(ARCHIVE_SIZE, 3));
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(unlink(path.c_str()), 0) << path;
    return fd;
}

// The last close of a deleted file that waits for the disk (online
// discard): the chosen descriptor is closed only after a pause.
std::atomic<int> slow_fd{-1};
std::atomic<bool> slow_close_began{false};

int slow_close(int fd)
{
    if (fd == slow_fd.load()) {
        slow_close_began = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return host::default_system_calls().close(fd);
}

struct SlowClose {
    explicit SlowClose(int fd)
    {
        slow_fd = fd;
        slow_close_began = false;
        host::system_calls().close = slow_close;
    }
    ~SlowClose()
    {
        host::system_calls().close = host::default_system_calls().close;
        slow_fd = -1;
    }
    SlowClose(const SlowClose&) = delete;
    SlowClose& operator=(const SlowClose&) = delete;
};

// The guard's wait begins while the thread is in the middle of the
// archive's close (nothing else queued): it returns once the room is back.
TEST(BackgroundClose, TheWaitCountsTheCloseInProgress)
{
    TempDir dir;
    TmpfsMount disk(dir / "disk", "size=16m");
    KIT_REQUIRE_MOUNTED(disk);
    int fd = deleted_archive(disk.path);
    const uint64_t held = free_bytes(disk.path);
    SlowClose slow(fd);

    host::close_in_background(host::File(fd));
    for (int i = 0; i < 1000 && !slow_close_began; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(slow_close_began) << "the closing thread never took the archive";
    host::finish_background_closes();

    EXPECT_GE(free_bytes(disk.path), held + ARCHIVE_SIZE) << "the wait returned before the archive's room came back";
}

// In a process of its own: an archive's close queued, then a fork, as a
// worker is forked for a later search. One processor and a real-time
// policy make the fork come before the closing thread (which inherits
// both) has run at all, so that the close is still queued when the child
// is made. The exit status: 0 when the archive's room came back once this
// process had made its closes, 1 when it did not (the child held it), 77
// when the scheduling cannot be had.
int fork_while_a_close_is_queued(const std::string& dir)
{
    alarm(20);  // a process that hangs ends, and fails the test
    int fd = deleted_archive(dir);
    const uint64_t held = free_bytes(dir);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    sched_param realtime {};
    realtime.sched_priority = 1;
    if (sched_setaffinity(0, sizeof one, &one) != 0 || sched_setscheduler(0, SCHED_FIFO, &realtime) != 0)
        return 77;
    int ready[2];
    int hold[2];
    if (pipe(ready) != 0 || pipe(hold) != 0)
        return 2;
    host::close_in_background(host::File(fd));
    pid_t worker = fork();
    if (worker == 0) {
        alarm(20);
        close(ready[0]);
        close(hold[1]);
        char byte = 'r';
        (void)!write(ready[1], &byte, 1);
        (void)!read(hold[0], &byte, 1);  // until its parent has looked
        _exit(0);
    }
    sched_param normal {};
    (void)sched_setscheduler(0, SCHED_OTHER, &normal);
    close(ready[1]);
    close(hold[0]);
    char byte = 0;
    if (worker < 0 || read(ready[0], &byte, 1) != 1)
        return 2;
    host::finish_background_closes();
    const bool back = free_bytes(dir) >= held + ARCHIVE_SIZE;
    close(hold[1]);
    kit_test::wait_for(worker);
    return back ? 0 : 1;
}

TEST(BackgroundClose, AProcessForkedWhileACloseIsQueuedHoldsNoneOfIt)
{
    TempDir dir;
    TmpfsMount disk(dir / "disk", "size=16m");
    KIT_REQUIRE_MOUNTED(disk);

    pid_t pid = fork();
    if (pid == 0)
        _exit(fork_while_a_close_is_queued(disk.path));
    ASSERT_GT(pid, 0);
    int status = kit_test::wait_for(pid);

    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "cannot run on one processor under a real-time policy";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the forked process kept the deleted archive's blocks";
}

}  // namespace
