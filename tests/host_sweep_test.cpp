// korvanel's rewrite run in-process once for every system call it makes,
// that call failing each time (EIO, ENOSPC, EINTR where the call can give
// it): after each run the archive is the old one or the stripped one, byte
// for byte, no temporary copy is left, no descriptor is leaked, and what
// was said and the status agree with what happened.
#include "fault_injection.h"
#include "strip_archive.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <set>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

namespace {

using kit_test::TempDir;

// An archive made by zip, and the same with a comment patched onto its end
// record (the last 22 bytes of an archive without one).
struct Archives {
    std::string plain;
    std::string commented;
    std::string stripped;  // `commented` as korvanel must leave it
};

const Archives& archives()
{
    static const Archives made = [] {
        Archives a;
        TempDir dir;
        kit_test::write_file(dir / "one.txt", "the first member\n");
        // Larger than the copy buffer, so that a copy through it takes
        // several blocks.
        kit_test::write_file(dir / "two.txt", kit_test::random_bytes(40000, 7));
        kit_test::must_run({"zip", "-q", "-X", "A.ZIP", "one.txt", "two.txt"}, dir.path);
        a.plain = kit_test::read_file(dir / "A.ZIP");
        const std::string comment = "a comment to strip";
        a.commented = a.plain;
        a.commented[a.commented.size() - 2] = static_cast<char>(comment.size());
        a.commented += comment;
        a.stripped = a.plain;
        return a;
    }();
    return made;
}

std::set<std::string> open_descriptors()
{
    std::set<std::string> fds;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return fds;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        char target[512] = {};
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::strncmp(target, "/proc/", 6) != 0)  // the listing's own
            fds.insert(std::string(e->d_name) + " " + target);
    }
    closedir(dir);
    return fds;
}

// Standard output of `work`, through a file put on descriptor 1 for it.
// Owner, group, mode, modification time and extended attribute, as put()
// gives them.
std::string metadata_of(const std::string& path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return "gone";
    char value[64] = {};
    ssize_t n = getxattr(path.c_str(), "user.kept", value, sizeof value - 1);
    return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " + std::to_string(st.st_mode & 07777) +
           " " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
           (n < 0 ? std::string("no attribute") : std::string(value, static_cast<std::size_t>(n)));
}

ino_t inode_of(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

struct Captured {
    int status = -1;
    std::string out;
};

Captured capture(const std::string& file, const std::function<int()>& work)
{
    std::fflush(stdout);
    int saved = dup(1);
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, 1);
    close(fd);
    Captured c;
    c.status = work();
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    c.out = kit_test::read_file(file);
    return c;
}

// What `out` says of the archive `path`, if it is of the form the program
// gives: "ZIP File: PATH" where the walk began, what was found, and at most
// one error message (with its blank line). `error` is the message, empty
// when there is none.
bool parse_report(std::string out, const std::string& path, std::string& found, std::string& error)
{
    found.clear();
    error.clear();
    auto take = [&](const std::string& head) {
        if (out.compare(0, head.size(), head) != 0)
            return false;
        out.erase(0, head.size());
        return true;
    };
    take("ZIP File: " + path);
    if (take("  striping comment\n"))
        found = "comment";
    else if (take("  no comment found\n"))
        found = "none";
    if (out.empty())
        return true;
    static const char* const MESSAGES[] = {
        "Disk Full\n\n",
        "Cannot read: %s\n\n",
        "Cannot replace: %s\n\n",
        "File is currently locked, cannot open: %s\n\n",
        "Cannot open: %s\n\n",
    };
    for (const char* m : MESSAGES) {
        std::string text = m;
        std::size_t at = text.find("%s");
        if (at != std::string::npos)
            text.replace(at, 2, path);
        if (out == text) {
            error = text.substr(0, text.size() - 2);
            return true;
        }
    }
    // The temporary name is the program's to choose; the ':' is its own.
    const std::string temp = "Can not open temp file: " + host::dos_directory_part(path);
    if (out.compare(0, temp.size(), temp) == 0 && out.size() > temp.size() + 3 &&
        out.compare(out.size() - 3, 3, "\n\n:") == 0 && out.find('\n') == out.size() - 3) {
        error = "Can not open temp file";
        return true;
    }
    return false;
}

// Which errnos a call can give for a failure that is not the caller's own
// doing. EIO fits every one; ENOSPC those that allocate room on the disk;
// EINTR those that a signal can interrupt.
bool applies(const std::string& entry, int err)
{
    static const std::set<std::string> ROOM = {"open", "openat", "write", "pwrite", "copy_file_range", "fdatasync",
                                               "mkdir", "fsetxattr", "lsetxattr", "rename", "renameat",
                                               "renameat2", "link"};
    static const std::set<std::string> SLOW = {"open", "openat", "read", "write", "pread", "pwrite",
                                               "copy_file_range", "flock", "close", "fdatasync", "waitpid"};
    if (err == EIO)
        return true;
    if (err == ENOSPC)
        return ROOM.count(entry) != 0;
    return SLOW.count(entry) != 0;
}

// An interrupted transfer or lock is retried: the run goes through.
bool retried(const std::string& entry)
{
    static const std::set<std::string> RETRIED = {"read", "write", "pread", "pwrite", "copy_file_range", "flock"};
    return RETRIED.count(entry) != 0;
}

// Nothing in `dir` but `names`; anything else is removed after it is
// reported, so that the next run starts clean. The removal of a temporary
// copy is a check that the name still holds it and an unlink: when one of
// those two is the call that fails, the copy stays (the program cannot
// tell that the name is its own, or cannot remove it).
void expect_only(const TempDir& dir, const std::vector<std::string>& names, const std::string& failed,
                 const std::string& at)
{
    std::vector<std::string> now = kit_test::list_dir(dir.path);
    if (now == names)
        return;
    if (failed != "fstatat" && failed != "unlinkat")
        ADD_FAILURE() << "left in the directory: " << ::testing::PrintToString(now) << "; " << at;
    for (const std::string& n : now)
        if (std::find(names.begin(), names.end(), n) == names.end())
            unlink((dir / n).c_str());
}

class HostSweep : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The drive table is read once, before any call is counted.
        (void)host::current_drive();
    }
    void SetUp() override
    {
        if (!kit_test::have_tool("zip")) {
            if (kit_test::under_ci())
                FAIL() << "required tool missing: zip";
            GTEST_SKIP() << "tool missing: zip";
        }
        (void)archives();
    }

    TempDir work;  // the archives' directory
    TempDir aside;  // standard output of each run
    fault::Injector injector;

    std::string capture_file() const { return aside / "out"; }

    // The archive `name` with `bytes`, owned (as root) by someone else, of
    // a mode and a time of its own: a replacement must carry all of them.
    void put(const std::string& name, const std::string& bytes)
    {
        const std::string path = work / name;
        kit_test::write_file(path, bytes);
        if (geteuid() == 0) {
            EXPECT_EQ(chown(path.c_str(), 4321, 4322), 0);
        }
        EXPECT_EQ(chmod(path.c_str(), 0640), 0);
        const char value[] = "carried over";
        EXPECT_EQ(setxattr(path.c_str(), "user.kept", value, sizeof value - 1, 0), 0);
        const timespec times[2] = {{1000000000, 0}, {1000000000, 123456789}};
        EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }

    // One archive through strip_archive, with the call `nth` failing with
    // `err` (0: none); the calls made come back in `trace` when asked.
    Captured strip_one(const std::string& name, unsigned long nth, int err, std::vector<std::string>* trace = nullptr)
    {
        const std::string path = work / name;
        injector.arm(nth, err);
        Captured c = capture(capture_file(), [&] { return strip_archive(path); });
        if (trace != nullptr)
            *trace = injector.trace();
        injector.disarm();
        return c;
    }

    void sweep_one(const std::string& old_bytes, const std::string& new_bytes, const char* found);
};

// Every call of one strip failed in turn, with every errno that it can give.
void HostSweep::sweep_one(const std::string& old_bytes, const std::string& new_bytes, const char* found)
{
    const std::string name = "A.ZIP";
    const std::string path = work / name;
    put(name, old_bytes);
    const std::set<std::string> fds = open_descriptors();
    std::vector<std::string> calls;
    Captured clean = strip_one(name, 0, 0, &calls);
    ASSERT_EQ(clean.status, STRIP_DONE) << clean.out;
    ASSERT_EQ(kit_test::read_file(path), new_bytes);
    ASSERT_GT(calls.size(), 5u);
    const std::string metadata = metadata_of(path);
    std::size_t runs = 0;
    for (int err : {EIO, ENOSPC, EINTR}) {
        for (std::size_t k = 1; k <= calls.size(); ++k) {
            const std::string& entry = calls[k - 1];
            if (!applies(entry, err))
                continue;
            ++runs;
            put(name, old_bytes);
            const ino_t inode = inode_of(path);
            Captured c = strip_one(name, k, err);
            const std::string at = "call " + std::to_string(k) + " (" + entry + ") failing with " +
                                   std::strerror(err) + "; said: " + c.out;
            ASSERT_TRUE(injector.fired()) << at;
            const std::string now = kit_test::read_file(path);
            EXPECT_TRUE(now == old_bytes || now == new_bytes) << at;
            EXPECT_EQ(metadata_of(path), metadata) << at;
            if (old_bytes == new_bytes) {
                EXPECT_EQ(inode_of(path), inode) << "an archive with nothing to strip is left as it is; " << at;
            }
            expect_only(work, {name}, entry, at);
            EXPECT_EQ(open_descriptors(), fds) << at;
            std::string said;
            std::string error;
            ASSERT_TRUE(parse_report(c.out, path, said, error)) << at;
            if (c.status == STRIP_DONE) {
                EXPECT_EQ(error, "") << at;
                EXPECT_EQ(said, found) << at;
                EXPECT_EQ(now, new_bytes) << at;
            } else {
                EXPECT_NE(error, "") << at;
                EXPECT_EQ(now, old_bytes) << at;
                EXPECT_EQ(c.status, error == "Disk Full" ? STRIP_DISK_FULL : STRIP_FAILED) << at;
            }
            if (err == EINTR && retried(entry)) {
                EXPECT_EQ(c.status, STRIP_DONE) << at;
            }
            // A read that fails is reported as one; a write or a flush that
            // finds no room is a full disk, which stops the run.
            if (err == EIO && entry == "pread") {
                EXPECT_EQ(error, "Cannot read: " + path) << at;
            }
            if (err == ENOSPC && (entry == "pwrite" || entry == "copy_file_range" || entry == "fdatasync")) {
                EXPECT_EQ(error, "Disk Full") << at;
            }
        }
    }
    RecordProperty("faulted_runs", static_cast<int>(runs));
    std::printf("%zu calls, %zu runs with a failed call\n", calls.size(), runs);
}

TEST_F(HostSweep, ArchiveWithCommentIsOldOrStrippedAfterAnyFailedCall)
{
    sweep_one(archives().commented, archives().stripped, "comment");
}

// Where the kernel cannot copy between the two files, the copy goes
// through a buffer: the same sweep over that path.
TEST_F(HostSweep, CopyThroughABufferIsOldOrStrippedAfterAnyFailedCall)
{
    injector.fail_always("copy_file_range", EXDEV);
    sweep_one(archives().commented, archives().stripped, "comment");
    injector.fail_always("", 0);
}

// A disk that takes nothing of one write and says nothing of why (a count
// of 0, as some file systems give): the chosen write at an offset, counted
// from 1, writes nothing; every other goes to the system.
std::atomic<unsigned long> writes_at{0};
std::atomic<unsigned long> write_taking_nothing{0};

ssize_t pwrite_that_may_take_nothing(int fd, const void* buffer, size_t count, off_t offset)
{
    if (++writes_at == write_taking_nothing.load())
        return 0;
    return host::default_system_calls().pwrite(fd, buffer, count, offset);
}

// Each write of the copy through a buffer taking nothing in turn, the
// last block's and the end record's too: a copy with a hole never takes the
// archive's place, the disk is full.
TEST_F(HostSweep, CopyThroughABufferWithAWriteTakenShortIsADiskFull)
{
    const std::string path = work / "A.ZIP";
    injector.fail_always("copy_file_range", EXDEV);
    host::system_calls().pwrite = pwrite_that_may_take_nothing;
    put("A.ZIP", archives().commented);
    writes_at = 0;
    write_taking_nothing = 0;
    Captured clean = capture(capture_file(), [&] { return strip_archive(path); });
    ASSERT_EQ(clean.status, STRIP_DONE) << clean.out;
    const unsigned long writes = writes_at.load();
    ASSERT_GT(writes, 3u) << "the copy takes several blocks, then the comment's length";
    for (unsigned long k = 1; k <= writes; ++k) {
        put("A.ZIP", archives().commented);
        writes_at = 0;
        write_taking_nothing = k;
        Captured c = capture(capture_file(), [&] { return strip_archive(path); });
        const std::string at = "write " + std::to_string(k) + " of " + std::to_string(writes) + "; said: " + c.out;
        EXPECT_TRUE(kit_test::read_file(path) == archives().commented) << "the archive was replaced; " << at;
        // The progress line comes once the archive is copied, before its
        // end record is written: the last write fails after it.
        const std::string progress = k == writes ? "  striping comment\n" : "";
        EXPECT_EQ(c.out, "ZIP File: " + path + progress + "Disk Full\n\n") << at;
        EXPECT_EQ(c.status, STRIP_DISK_FULL) << at;
        expect_only(work, {"A.ZIP"}, "", at);
    }
    write_taking_nothing = 0;
    injector.fail_always("", 0);
}

TEST_F(HostSweep, ArchiveWithoutCommentIsNeverTouched)
{
    sweep_one(archives().plain, archives().plain, "none");
}

// A copy whose flush failed never takes the archive's place; a flush that
// found no room is a full disk, which stops the run.
TEST_F(HostSweep, FailedFlushLeavesTheArchive)
{
    const std::string path = work / "A.ZIP";
    for (int err : {EIO, ENOSPC}) {
        put("A.ZIP", archives().commented);
        injector.arm(1, err, "fdatasync");
        Captured c = capture(capture_file(), [&] { return strip_archive(path); });
        injector.disarm();
        EXPECT_TRUE(injector.fired());
        EXPECT_EQ(kit_test::read_file(path), archives().commented);
        EXPECT_EQ(kit_test::list_dir(work.path), std::vector<std::string>{"A.ZIP"});
        const std::string message = err == EIO ? "Cannot replace: " + path + "\n\n" : "Disk Full\n\n";
        EXPECT_EQ(c.out, "ZIP File: " + path + "  striping comment\n" + message);
        EXPECT_EQ(c.status, err == EIO ? STRIP_FAILED : STRIP_DISK_FULL);
    }
}

// Several archives of one directory driven together, as a batch does: all
// begun, all copied, all flushed, then committed in order; a full disk stops
// the rest. One failed call fails at most the archive it belongs to.
TEST_F(HostSweep, ArchivesOfOneRunEachOldOrStripped)
{
    const std::vector<std::string> names = {"A.ZIP", "B.ZIP", "C.ZIP"};
    const std::vector<std::string> before = {archives().commented, archives().plain, archives().commented};
    const std::vector<std::string> after = {archives().stripped, archives().plain, archives().stripped};
    auto run = [&]() {
        int dir_fd = -1;
        if (host::open_directory(work.path, dir_fd) != host::DOS_OK)
            return -1;  // the directory itself could not be had: nothing was begun
        std::vector<Rewrite> rw(names.size());
        bool stop = false;
        auto step = [&](void (*f)(Rewrite&)) {
            for (Rewrite& r : rw) {
                if (stop)
                    return;
                f(r);
                stop = r.status == STRIP_DISK_FULL;
            }
        };
        for (std::size_t i = 0; i < names.size() && !stop; ++i) {
            rewrite_begin(rw[i], dir_fd, work / names[i], names[i]);
            stop = rw[i].status == STRIP_DISK_FULL;
        }
        step(rewrite_copy);
        step(rewrite_flush);
        step(rewrite_commit);
        int failed = 0;
        for (Rewrite& r : rw) {
            rewrite_end(r);
            failed += r.status != STRIP_DONE;
        }
        (void)host::close_file(dir_fd);
        return failed;
    };
    auto put_all = [&] {
        for (std::size_t i = 0; i < names.size(); ++i)
            put(names[i], before[i]);
    };
    put_all();
    const std::string metadata = metadata_of(work / names[0]);
    const std::set<std::string> fds = open_descriptors();
    injector.arm(0, 0);
    Captured clean = capture(capture_file(), run);
    std::vector<std::string> calls = injector.trace();
    injector.disarm();
    ASSERT_EQ(clean.status, 0) << clean.out;
    for (std::size_t i = 0; i < names.size(); ++i)
        ASSERT_EQ(kit_test::read_file(work / names[i]), after[i]);
    std::size_t runs = 0;
    for (int err : {EIO, ENOSPC, EINTR}) {
        for (std::size_t k = 1; k <= calls.size(); ++k) {
            if (!applies(calls[k - 1], err))
                continue;
            ++runs;
            put_all();
            injector.arm(k, err);
            Captured c = capture(capture_file(), run);
            injector.disarm();
            const std::string at = "call " + std::to_string(k) + " (" + calls[k - 1] + ") failing with " +
                                   std::strerror(err) + "; said: " + c.out;
            ASSERT_TRUE(injector.fired()) << at;
            EXPECT_LE(c.status, 1) << at;
            // One error message, with its blank line, for each archive failed.
            std::size_t messages = 0;
            for (std::size_t p = c.out.find("\n\n"); p != std::string::npos; p = c.out.find("\n\n", p + 2))
                ++messages;
            EXPECT_EQ(messages, c.status < 0 ? 0u : static_cast<std::size_t>(c.status)) << at;
            for (std::size_t i = 0; i < names.size(); ++i) {
                const std::string now = kit_test::read_file(work / names[i]);
                EXPECT_TRUE(now == before[i] || now == after[i]) << names[i] << ": " << at;
                EXPECT_EQ(metadata_of(work / names[i]), metadata) << names[i] << ": " << at;
            }
            expect_only(work, names, calls[k - 1], at);
            EXPECT_EQ(open_descriptors(), fds) << at;
            EXPECT_EQ(c.out.find("Invalid ZIP file format"), std::string::npos) << at;
            EXPECT_EQ(c.out.find("Not a ZIP file"), std::string::npos) << at;
        }
    }
    std::printf("%zu calls, %zu runs with a failed call\n", calls.size(), runs);
}

// Calls from several threads at once (a batch flushes from a pool) are
// each counted once, and the one chosen fails exactly once.
TEST_F(HostSweep, InjectorCountsCallsOfSeveralThreadsOnce)
{
    put("A.ZIP", archives().plain);
    int fd = -1;
    host::FileIdentity identity;
    int dir_fd = -1;
    ASSERT_EQ(host::open_directory(work.path, dir_fd), host::DOS_OK);
    ASSERT_EQ(host::open_read_at(dir_fd, "A.ZIP", host::Share::compat, fd, identity), host::DOS_OK);
    const int THREADS = 4;
    const int READS = 2000;
    std::atomic<int> failures{0};
    injector.arm(THREADS * READS / 2, EIO, "pread");
    std::vector<std::thread> pool;
    for (int t = 0; t < THREADS; ++t)
        pool.emplace_back([&] {
            unsigned char byte = 0;
            for (int i = 0; i < READS; ++i)
                if (host::read_at(fd, &byte, 1, static_cast<uint64_t>(i)) < 0)
                    ++failures;
        });
    for (std::thread& t : pool)
        t.join();
    injector.disarm();
    EXPECT_EQ(failures.load(), 1);
    EXPECT_EQ(injector.fired_entry(), "pread");
    EXPECT_EQ(injector.calls(), static_cast<unsigned long>(THREADS * READS));
    EXPECT_EQ(host::close_file(fd), host::DOS_OK);
    EXPECT_EQ(host::close_file(dir_fd), host::DOS_OK);
}

}  // namespace
