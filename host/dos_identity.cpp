// A file held by its identity: flushed, compared, given another's owner and
// times through its descriptor; and directories reached beneath the current
// one without passing through a link, so that a name swapped for a link
// while a program works never leads it elsewhere.
#include "dos_host.h"
#include "host_internal.h"
#include "owned_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace host {

namespace {

// Equal only to the nanosecond, so two writes within the same second still count as a change where
// the file system records them apart.
bool same_time(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// One component of a path in `dir_fd`, a directory, opened without
// following a link: openat2 confined beneath `dir_fd` where the kernel has
// it, else openat with O_NOFOLLOW. A link, a mount point or a file in its
// place is DOS_ACCESS_DENIED.
int open_component_beneath(int dir_fd, const std::string& name, int& fd)
{
    // Zeroed first, because the kernel refuses an open_how with stray values in fields it checks.
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long opened = sys().openat2(dir_fd, name.c_str(), &how, sizeof how);
    // The fallback confines as well only because `name` is a single component: O_NOFOLLOW guards
    // just the last part of a path, so a name with separators must not be passed here.
    if (opened < 0 && (errno == ENOSYS || errno == EPERM))  // EPERM: a seccomp filter that forbids it
        opened = sys().openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (opened < 0)
        return dos_error_from_errno(errno, FailedStep::beneath);
    fd = static_cast<int>(opened);
    return DOS_OK;
}

// The host name in `dir_fd` that the DOS name `name` stands for: itself,
// else regardless of case, else the name whose DOS name (alias) it is.
bool lookup_at(int dir_fd, const std::string& name, std::string& host_name)
{
    Listing listing;
    if (listing_at(dir_fd, listing) != DOS_OK)
        return false;
    // `host_name` is overwritten even when nothing matches; it is then empty, which is how a miss
    // is told.
    host_name = listing->host_name_of(name);
    return !host_name.empty();
}

}  // namespace

void read_generation(int fd, FileIdentity& identity)
{
    int generation = 0;
    // A failed query is no error to the caller: the number is reset to 0 and the flag to false, so
    // a value left from an earlier call cannot linger.
    identity.has_generation = sys().get_inode_generation(fd, &generation) == 0;
    identity.generation = identity.has_generation ? static_cast<uint32_t>(generation) : 0;
}

// An unknown generation on either side matches any other, so the relation does not carry over:
// with one device and inode, generation 5 equals unknown and unknown equals 9, yet 5 and 9 differ.
// Keep the identity that knows its generation for comparing.
bool is_same_file(const FileIdentity& a, const FileIdentity& b)
{
    return a.device == b.device && a.inode == b.inode &&
           (!a.has_generation || !b.has_generation || a.generation == b.generation);
}

bool same_data(const FileIdentity& recorded, const FileIdentity& now)
{
    return is_same_file(recorded, now) && recorded.size == now.size && same_time(recorded.mtime, now.mtime);
}

bool unchanged(const FileIdentity& recorded, const FileIdentity& now)
{
    return same_data(recorded, now) && same_time(recorded.ctime, now.ctime);
}

// A path that cannot be looked up gives false, so two missing files are not the same file.
bool same_host_file(const std::string& a, const std::string& b)
{
    struct stat sa {};
    struct stat sb {};
    return sys().stat(a.c_str(), &sa) == 0 && sys().stat(b.c_str(), &sb) == 0 && same_file(sa, sb);
}

// Positioned reads leave both descriptors' offsets alone. Two equal files of 100,000 bytes give
// 65,536 bytes at 0, 34,464 at 65,536 and 0 at 131,072, which ends the loop with true.
bool same_contents(int a, int b)
{
    constexpr std::size_t BLOCK = 64 * 1024;
    std::vector<unsigned char> block_a(BLOCK);
    std::vector<unsigned char> block_b(BLOCK);
    for (uint64_t at = 0;; at += BLOCK) {
        long long got_a = read_at(a, block_a.data(), BLOCK, at);
        long long got_b = read_at(b, block_b.data(), BLOCK, at);
        // Two failed reads both return -1 and would pass as equal, so the sign is tested too,
        // before the count is cast to an unsigned length for memcmp.
        if (got_a != got_b || got_a < 0 ||
            std::memcmp(block_a.data(), block_b.data(), static_cast<std::size_t>(got_a)) != 0)
            return false;
        if (got_a == 0)
            return true;
    }
}

bool same_host_contents(const std::string& a, const std::string& b)
{
    if (same_host_file(a, b))
        return true;
    File fa(sys().open(a.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC, 0));
    File fb(sys().open(b.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC, 0));
    struct stat sa {};
    struct stat sb {};
    // The size test comes before the reading, so files of different length cost no more than their
    // status.
    return fa.is_open() && fb.is_open() && sys().fstat(fa.fd(), &sa) == 0 && sys().fstat(fb.fd(), &sb) == 0 &&
           S_ISREG(sa.st_mode) && S_ISREG(sb.st_mode) && sa.st_size == sb.st_size && same_contents(fa.fd(), fb.fd());
}

// The generation is an extra: when the entry cannot be opened, the result is still DOS_OK and the
// identity simply lacks it.
int identify_at(int dir_fd, const std::string& host_name, EntryStatus& status)
{
    int err = status_at(dir_fd, host_name, status);
    if (err != DOS_OK || status.kind == EntryKind::other)
        return err;
    // O_NONBLOCK keeps the open from waiting if a FIFO has taken the name since the status was
    // read. Device and inode are then compared, so that another file's generation is never joined
    // to this identity.
    File entry(sys().openat(dir_fd, host_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0));
    struct stat st {};
    if (entry.is_open() && sys().fstat(entry.fd(), &st) == 0 && static_cast<uint64_t>(st.st_dev) == status.identity.device &&
        static_cast<uint64_t>(st.st_ino) == status.identity.inode)
        read_generation(entry.fd(), status.identity);
    (void)entry.close();  // only looked at
    return DOS_OK;
}

int sync_file(int fd)
{
    if (retry_interrupted([&] { return sys().fsync(fd); }) == 0)
        return DOS_OK;
    return dos_error_from_errno(errno, FailedStep::flush);
}

// Two links are checked: the name still leads to the file open on `fd`, and that file is still as
// `identity` recorded it. Either alone would miss a swapped name or a file changed in place.
bool name_holds_unchanged(int dir_fd, const std::string& host_name, int fd, const FileIdentity& identity)
{
    EntryStatus named;
    EntryStatus held;
    if (status_at(dir_fd, host_name, named) != DOS_OK || status_of_open(fd, held) != DOS_OK)
        return false;
    return named.kind == EntryKind::regular && is_same_file(named.identity, held.identity) &&
           unchanged(identity, held.identity);
}

int copy_owner_and_mode(int from_fd, int to_fd)
{
    struct stat from {};
    if (sys().fstat(from_fd, &from) != 0)
        return dos_error_from_errno(errno);
    int result = DOS_OK;
    // When owner and group cannot be given together, the group is tried alone (-1 leaves the owner
    // as it is). A refusal that may_not_give_owner recognises is tolerated; another error is kept,
    // and the mode is still set.
    if (sys().fchown(to_fd, from.st_uid, from.st_gid) != 0 &&
        sys().fchown(to_fd, static_cast<uid_t>(-1), from.st_gid) != 0 && !may_not_give_owner(errno))
        result = dos_error_from_errno(errno);
    // Only the nine permission bits are carried over; set-user-ID, set-group-ID and sticky are
    // left out.
    if (sys().fchmod(to_fd, from.st_mode & (S_IRWXU | S_IRWXG | S_IRWXO)) != 0 && result == DOS_OK)
        result = dos_error_from_errno(errno);
    return result;
}

int ownership_of_open(int fd, FileOwnership& ownership)
{
    struct stat st {};
    if (sys().fstat(fd, &st) != 0)
        return dos_error_from_errno(errno);
    ownership.owner = static_cast<uint32_t>(st.st_uid);
    // The effective user is compared, the one whose rights count when files are opened.
    ownership.owned_by_process = st.st_uid == geteuid();
    ownership.group_writable = (st.st_mode & S_IWGRP) != 0;
    ownership.other_writable = (st.st_mode & S_IWOTH) != 0;
    return DOS_OK;
}

int set_open_file_times(int fd, const timespec& atime, const timespec& mtime)
{
    // futimens takes the access time first, then the modification time.
    const timespec times[2] = {atime, mtime};
    return sys().futimens(fd, times) == 0 ? DOS_OK : dos_error_from_errno(errno);
}

// Walks down one component at a time, each looked up in and opened from the directory before it,
// so renaming a directory already passed does not divert the walk. `dir_fd` is set only on
// success, and the caller then owns it.
int open_directory_beneath(const std::string& dos_dir, int& dir_fd)
{
    if (dos_dir.empty() || dos_dir[0] == '\\' || dos_dir[0] == '/' || (dos_dir.size() >= 2 && dos_dir[1] == ':'))
        return DOS_PATH_NOT_FOUND;
    if (!working_directory_problem().empty())
        return DOS_PATH_NOT_FOUND;
    File dir(sys().open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (!dir.is_open())
        return dos_error_from_errno(errno);
    std::string component;
    // The added separator makes the loop handle the last component like the others: "a\.\b"
    // becomes "a\.\b\", which opens a, skips the dot and opens b.
    std::string path = dos_dir + "\\";
    for (char c : path) {
        if (c != '\\' && c != '/') {
            component += c;
            continue;
        }
        if (component.empty() || component == ".") {
            component.clear();
            continue;
        }
        std::string host_name;
        // ".." is refused outright, even where it would stay beneath the start, as in "a\..\b".
        if (component == ".." || !lookup_at(dir.fd(), component, host_name))
            return DOS_PATH_NOT_FOUND;
        int next = -1;
        int err = open_component_beneath(dir.fd(), host_name, next);
        if (err != DOS_OK)
            return err;
        dir = File(next);
        component.clear();
    }
    dir_fd = dir.release();
    return DOS_OK;
}

int create_new_at(int dir_fd, const std::string& host_name, int& fd)
{
    // O_EXCL makes the check and the creation one step, and a link already at the name, even a
    // dangling one, counts as taken. The umask narrows mode 0666.
    int made = sys().openat(dir_fd, host_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (made < 0)
        return dos_error_from_errno(errno);
    fd = made;
    return DOS_OK;
}

}  // namespace host
