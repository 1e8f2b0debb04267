// The host's work at an open directory: emptying a tree that never leaves
// it (links, another file system, every call failed in turn), the exclusive
// lock, the owner-only directory, renames that never replace, and opens that
// neither follow a link nor wait on a FIFO; the seam's entries, and a
// failure that gives no reason.
#include "dos_host.h"
#include "fault_injection.h"
#include "host_seam.h"
#include "owned_file.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using kit_test::TempDir;
using kit_test::file_exists;
using kit_test::list_dir;
using kit_test::read_file;
using kit_test::write_file;

namespace {

host::File open_dir(const std::string& path)
{
    return host::File(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// A tree to empty, with links that lead out of it to `outside`.
void make_tree(const TempDir& tree, const TempDir& outside)
{
    write_file(outside / "keep.txt", "outside");
    write_file(tree / "a.txt", "a");
    ASSERT_EQ(mkdir((tree / "sub").c_str(), 0755), 0);
    write_file(tree / "sub/b.txt", "b");
    ASSERT_EQ(mkdir((tree / "sub/locked").c_str(), 0755), 0);
    write_file(tree / "sub/locked/c.txt", "c");
    ASSERT_EQ(chmod((tree / "sub/locked").c_str(), 0), 0);  // as an unpacker may leave it
    ASSERT_EQ(symlink(outside.path.c_str(), (tree / "to_dir").c_str()), 0);
    ASSERT_EQ(symlink((outside / "keep.txt").c_str(), (tree / "to_file").c_str()), 0);
}

void expect_outside_untouched(const TempDir& outside)
{
    EXPECT_EQ(list_dir(outside.path), std::vector<std::string>{"keep.txt"});
    EXPECT_EQ(read_file(outside / "keep.txt"), "outside");
}

TEST(HostEmptyDirectoryAt, RemovesTheWholeTreeAndNothingALinkLeadsTo)
{
    TempDir tree;
    TempDir outside;
    make_tree(tree, outside);
    host::File dir = open_dir(tree.path);
    ASSERT_TRUE(dir.is_open());
    EXPECT_EQ(host::empty_directory_at(dir.fd()), host::DOS_OK);
    EXPECT_TRUE(list_dir(tree.path).empty());
    expect_outside_untouched(outside);
}

TEST(HostEmptyDirectoryAt, LeavesAnotherFileSystemAloneAndSaysSo)
{
    TempDir tree;
    write_file(tree / "a.txt", "a");
    kit_test::TmpfsMount mount(tree / "mnt", "size=64k");
    KIT_REQUIRE_MOUNTED(mount);
    write_file(mount.path + "/theirs.txt", "theirs");
    host::File dir = open_dir(tree.path);
    EXPECT_NE(host::empty_directory_at(dir.fd()), host::DOS_OK);
    EXPECT_EQ(read_file(mount.path + "/theirs.txt"), "theirs");
    EXPECT_FALSE(file_exists(tree / "a.txt"));
}

// Whichever call fails, the result is DOS_OK only when the tree is empty
// (a failed chmod that the open then does without is no failure), and
// nothing outside it is touched.
TEST(HostEmptyDirectoryAt, EachFailedCallIsReportedNeverAnEmptiedTree)
{
    (void)host::current_drive();  // the drive table is read before counting starts
    for (unsigned long nth = 1;; ++nth) {
        TempDir tree;
        TempDir outside;
        make_tree(tree, outside);
        host::File dir = open_dir(tree.path);
        ASSERT_TRUE(dir.is_open());
        int err = host::DOS_OK;
        bool fired = false;
        std::string entry;
        {
            fault::Injector injector;
            injector.arm(nth, EIO);
            err = host::empty_directory_at(dir.fd());
            fired = injector.fired();
            entry = injector.fired_entry();
        }
        if (err == host::DOS_OK) {
            EXPECT_TRUE(list_dir(tree.path).empty()) << "call " << nth << " (" << entry << ") failed unreported";
        }
        expect_outside_untouched(outside);
        (void)chmod((tree / "sub/locked").c_str(), 0755);  // so that the TempDir can go; gone is as good
        if (!fired)
            break;
    }
}

TEST(HostLockWorkingDirectory, ASecondLockIsASharingViolation)
{
    TempDir dir;
    char before[4096];
    ASSERT_NE(getcwd(before, sizeof before), nullptr);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    int first = -1;
    int second = -1;
    int got_first = host::lock_working_directory(first);
    int got_second = host::lock_working_directory(second);
    host::File held(first);
    EXPECT_TRUE(host::is_working_directory(held.fd()));
    ASSERT_EQ(chdir(before), 0);
    EXPECT_FALSE(host::is_working_directory(held.fd()));
    EXPECT_EQ(got_first, host::DOS_OK);
    EXPECT_EQ(got_second, host::DOS_SHARING_VIOLATION);
}

TEST(HostMakePrivateDirectoryAt, OwnerOnlyWhateverTheUmaskAndNeverOverAName)
{
    TempDir parent;
    host::File dir = open_dir(parent.path);
    mode_t old_mask = umask(0277);
    int fd = -1;
    host::FileIdentity made;
    int err = host::make_private_directory_at(dir.fd(), "Work_Dir", fd, made);
    umask(old_mask);
    ASSERT_EQ(err, host::DOS_OK);
    host::File held(fd);
    struct stat st {};
    ASSERT_EQ(stat((parent / "Work_Dir").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    host::EntryStatus status;
    ASSERT_EQ(host::status_at(dir.fd(), "Work_Dir", status), host::DOS_OK);
    EXPECT_EQ(status.kind, host::EntryKind::directory);
    EXPECT_TRUE(host::is_same_file(status.identity, made));

    int again = -1;
    host::FileIdentity other;
    EXPECT_EQ(host::make_private_directory_at(dir.fd(), "Work_Dir", again, other), host::DOS_FILE_EXISTS);
    EXPECT_EQ(again, -1);
}

TEST(HostRenameAt, NeverReplaces)
{
    TempDir parent;
    write_file(parent / "new.zip", "new");
    write_file(parent / "taken.zip", "taken");
    host::File dir = open_dir(parent.path);
    EXPECT_EQ(host::rename_at(dir.fd(), "new.zip", "taken.zip"), host::DOS_FILE_EXISTS);
    EXPECT_EQ(read_file(parent / "new.zip"), "new");
    EXPECT_EQ(read_file(parent / "taken.zip"), "taken");
    EXPECT_EQ(host::rename_at(dir.fd(), "new.zip", "free.zip"), host::DOS_OK);
    EXPECT_EQ(read_file(parent / "free.zip"), "new");
    EXPECT_FALSE(file_exists(parent / "new.zip"));
}

// What the open for writing refuses: a link (not followed) and a FIFO (not
// waited on), each where a regular file was expected.
TEST(HostOpenReadWriteAt, OnlyARegularFileNeverThroughALinkNorAFifo)
{
    TempDir parent;
    write_file(parent / "plain.zip", "zip");
    ASSERT_EQ(symlink((parent / "plain.zip").c_str(), (parent / "link.zip").c_str()), 0);
    ASSERT_EQ(mkfifo((parent / "fifo.zip").c_str(), 0600), 0);
    host::File dir = open_dir(parent.path);
    struct Case {
        const char* name;
        bool opens;
    };
    for (const Case& c : {Case{"plain.zip", true}, Case{"link.zip", false}, Case{"fifo.zip", false}}) {
        int fd = -1;
        int err = host::open_read_write_at(dir.fd(), c.name, fd);
        host::File opened(fd);
        EXPECT_EQ(err == host::DOS_OK, c.opens) << c.name;
        EXPECT_EQ(opened.is_open(), c.opens) << c.name;
    }
}


// A call that fails and leaves errno 0 has still failed: whatever step it
// was, the DOS code it comes to is a failure of its own, never DOS_OK.
TEST(HostErrors, AFailureThatGivesNoReasonIsStillAFailure)
{
    (void)host::current_drive();  // the drive table is read before the failure is armed
    TempDir d;
    write_file(d / "a.txt", "a");
    ASSERT_EQ(mkdir((d / "sub").c_str(), 0755), 0);
    host::File dir = open_dir(d.path);
    ASSERT_TRUE(dir.is_open());
    struct Case {
        const char* name;
        const char* entry;
        std::function<int()> step;
    };
    const Case cases[] = {
        {"open by DOS path", "openat",
         [&] {
             int fd = -1;
             return host::open_read(d / "A.TXT", host::Share::compat, fd);
         }},
        {"open of a directory at another", "openat",
         [&] {
             int fd = -1;
             host::FileIdentity identity;
             return host::open_directory_at(dir.fd(), "sub", fd, identity);
         }},
        {"flush", "fsync", [&] { return host::sync_file(dir.fd()); }},
        {"directory removed", "unlinkat", [&] { return host::remove_directory_at(dir.fd(), "sub"); }},
    };
    for (const Case& c : cases) {
        int err = host::DOS_OK;
        {
            fault::Injector injector;
            injector.arm(1, fault::NO_REASON, c.entry);
            err = c.step();
            EXPECT_TRUE(injector.fired()) << c.name;
        }
        EXPECT_EQ(err, host::DOS_GENERAL_FAILURE) << c.name;
    }
    EXPECT_EQ(host::dos_error_text(host::DOS_GENERAL_FAILURE), "General failure");
    EXPECT_TRUE(file_exists(d / "a.txt"));
    EXPECT_TRUE(file_exists(d / "sub"));
}

// The C library's table: an entry of the same type as another still does
// what its name says (a link told from its target, a directory from a
// file, a move from a second name).
TEST(HostSeam, EachEntryIsTheCallOfItsName)
{
    const host::SystemCalls& calls = host::default_system_calls();
    TempDir d;
    write_file(d / "file", "f");
    ASSERT_EQ(symlink("file", (d / "link").c_str()), 0);
    ASSERT_EQ(mkdir((d / "dir").c_str(), 0755), 0);
    struct stat st {};
    ASSERT_EQ(calls.stat((d / "link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    ASSERT_EQ(calls.lstat((d / "link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_NE(calls.unlink((d / "dir").c_str()), 0);
    EXPECT_NE(calls.rmdir((d / "file").c_str()), 0);
    ASSERT_EQ(calls.link((d / "file").c_str(), (d / "second").c_str()), 0);
    EXPECT_TRUE(file_exists(d / "file"));
    ASSERT_EQ(calls.rename((d / "second").c_str(), (d / "moved").c_str()), 0);
    EXPECT_FALSE(file_exists(d / "second"));
    EXPECT_EQ(read_file(d / "moved"), "f");
    EXPECT_EQ(calls.rmdir((d / "dir").c_str()), 0);
    EXPECT_EQ(calls.unlink((d / "link").c_str()), 0);
    EXPECT_TRUE(file_exists(d / "file"));
}

// ------------------------------------------------- closes made meanwhile --

// The host's close, slowed down as the last close of a deleted file on a
// disk with online discard is, while it lives.
class SlowCloses {
public:
    // `after`: the descriptor is released first and the call returns late,
    // as when the thread is slow to come back from a close already made.
    explicit SlowCloses(bool after = false) : saved_(host::system_calls())
    {
        host::system_calls().close = after ? close_then_wait : slow_close;
    }
    ~SlowCloses() { host::system_calls() = saved_; }
    SlowCloses(const SlowCloses&) = delete;
    SlowCloses& operator=(const SlowCloses&) = delete;

private:
    static int slow_close(int fd)
    {
        usleep(150 * 1000);
        return host::default_system_calls().close(fd);
    }
    static int close_then_wait(int fd)
    {
        int result = host::default_system_calls().close(fd);
        usleep(150 * 1000);
        return result;
    }
    host::SystemCalls saved_;
};

bool still_open(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

// Files written, opened and deleted: each open descriptor is the last
// reference to its file.
std::vector<int> deleted_files(const TempDir& dir, int count)
{
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        std::string path = dir / ("f" + std::to_string(i));
        write_file(path, std::string(4096, 'x'));
        fds.push_back(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_GE(fds.back(), 0);
        EXPECT_EQ(unlink(path.c_str()), 0);
    }
    return fds;
}

TEST(BackgroundCloses, TheCallerGoesOnAndTheWaitEndsOnlyWhenAllAreMade)
{
    TempDir dir;
    std::vector<int> fds = deleted_files(dir, 3);
    SlowCloses slow;
    auto handed = std::chrono::steady_clock::now();
    for (int fd : fds)
        host::close_in_background(host::File(fd));
    EXPECT_LT(std::chrono::steady_clock::now() - handed, std::chrono::milliseconds(100));
    host::finish_background_closes();
    EXPECT_GE(std::chrono::steady_clock::now() - handed, std::chrono::milliseconds(3 * 150));
    for (int fd : fds)
        EXPECT_FALSE(still_open(fd)) << fd;
}

// A process forked while closes are pending or under way holds no copy of
// those files: its parent's close is the last, and gives the blocks back.
TEST(BackgroundCloses, AForkedChildKeepsNoneOfTheFilesBeingClosed)
{
    TempDir dir;
    std::vector<int> fds = deleted_files(dir, 2);
    SlowCloses slow;
    for (int fd : fds)
        host::close_in_background(host::File(fd));
    usleep(50 * 1000);  // the first one being closed, the second waiting
    pid_t child = fork();
    if (child == 0) {
        bool none = true;
        for (int fd : fds)
            none = none && !still_open(fd);
        _exit(none ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    host::finish_background_closes();
}

// A descriptor number the thread has given back may be given out again at
// once: a child forked then keeps the file its parent opened under it.
TEST(BackgroundCloses, AForkedChildKeepsWhatItsParentOpenedSinceUnderTheSameNumber)
{
    TempDir dir;
    std::vector<int> fds = deleted_files(dir, 1);
    SlowCloses slow(true);
    host::close_in_background(host::File(fds[0]));
    usleep(50 * 1000);  // closed, the thread not back yet
    write_file(dir / "new", "new");
    int reused = open((dir / "new").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(reused, fds[0]);
    pid_t child = fork();
    if (child == 0)
        _exit(still_open(reused) ? 0 : 1);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(still_open(reused));
    host::finish_background_closes();
    close(reused);
}

}  // namespace
