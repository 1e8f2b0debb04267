// Files: opening with sharing modes, reading and writing, deleting, times,
// and the directories that hold them opened. The temporary copy that takes
// a file's place is replace_in_place.cpp's.
#include "dos_host.h"
#include "host_internal.h"
#include "owned_file.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace host {

// DOS sharing modes as flock locks: deny_all takes the exclusive lock, compat none, and every
// other mode the shared one, so such opens can coexist while a deny_all open excludes them. The
// lock belongs to the open file, so it lasts until the last descriptor for it is closed.
int take_share_lock(int fd, Share share)
{
    if (share == Share::compat)
        return DOS_OK;
    // LOCK_NB makes a clash fail at once, as a DOS open does, rather than wait for the other
    // holder.
    int op = (share == Share::deny_all ? LOCK_EX : LOCK_SH) | LOCK_NB;
    if (retry_interrupted([&] { return sys().flock(fd, op); }) != 0)
        return dos_error_from_errno(errno);  // EWOULDBLOCK: DOS_SHARING_VIOLATION
    return DOS_OK;
}

int open_regular(int dir_fd, const std::string& path, int flags, int& fd, struct stat* st_out)
{
    // Without O_NONBLOCK, opening a FIFO that has no peer would hang before its type could be
    // checked. O_NOFOLLOW refuses a link only as the last part of the path.
    File f(sys().openat(dir_fd, path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0));
    if (!f.is_open())
        return dos_error_from_errno(errno);
    struct stat st {};
    int fl = -1;
    // The order matters: the type is checked first, then the flags are read and written back
    // without O_NONBLOCK, so the caller gets an ordinary blocking descriptor. A failure of any of
    // these steps is reported as DOS_ACCESS_DENIED, whatever errno says.
    if (sys().fstat(f.fd(), &st) != 0 || !S_ISREG(st.st_mode) || (fl = sys().fcntl(f.fd(), F_GETFL, 0)) < 0 ||
        sys().fcntl(f.fd(), F_SETFL, fl & ~O_NONBLOCK) != 0)
        return DOS_ACCESS_DENIED;
    if (st_out != nullptr)
        *st_out = st;
    fd = f.release();
    return DOS_OK;
}

namespace {

int open_existing(const std::string& dos_path, int flags, Share share, int& fd)
{
    std::string path;
    int err = resolve_path(dos_path, path);
    if (err != DOS_OK)
        return err;
    int opened = -1;
    err = open_regular(AT_FDCWD, path, flags, opened);
    if (err != DOS_OK)
        return err;
    File f(opened);
    err = take_share_lock(f.fd(), share);
    if (err != DOS_OK)
        return err;
    // Handed over only once the lock is held, so `fd` is untouched on every failure.
    fd = f.release();
    return DOS_OK;
}

// Create `path` exclusively and take its sharing lock.
int create_exclusive(const std::string& path, Share share, int& fd)
{
    // O_EXCL fails if the name exists in any form, even as a dangling link, so a success means
    // that this call made the file. The umask narrows 0666.
    File f(sys().open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!f.is_open())
        return dos_error_from_errno(errno);
    int err = take_share_lock(f.fd(), share);
    if (err != DOS_OK) {
        f.reset();
        (void)sys().unlink(path.c_str());  // just made by us; the lock's failure is what counts
        return err;
    }
    fd = f.release();
    return DOS_OK;
}

}  // namespace

bool is_read_only_file(const struct stat& st)
{
    // The owner's write bit alone decides: 0444 and 0464 are read-only, 0644 is not. Directories
    // and links never count as read-only.
    return S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0;
}

void ignore_file_size_signal()
{
    // A static's initialiser runs once, so write_block can call this for every block at little
    // cost. By default SIGXFSZ ends a process that writes past its file size limit; ignored, it
    // lets the write fail with EFBIG instead.
    static const bool ignored = [] {
        std::signal(SIGXFSZ, SIG_IGN);
        return true;
    }();
    (void)ignored;
}

FileIdentity identity_of(const struct stat& st)
{
    FileIdentity id;
    id.device = static_cast<uint64_t>(st.st_dev);
    id.inode = static_cast<uint64_t>(st.st_ino);
    id.size = static_cast<uint64_t>(st.st_size);
    id.atime = st.st_atim;
    id.mtime = st.st_mtim;
    id.ctime = st.st_ctim;
    return id;
}

bool same_file(const struct stat& a, const struct stat& b)
{
    return is_same_file(identity_of(a), identity_of(b));
}

bool may_not_give_owner(int err)
{
    // ENOSYS and EOPNOTSUPP: a file system that keeps no owners (FUSE's
    // FAT, for one); what it shows is the same for every file.
    return err == EPERM || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP;
}

int dos_major_version()
{
    return 6;
}

int open_read(const std::string& dos_path, Share share, int& fd)
{
    return open_existing(dos_path, O_RDONLY, share, fd);
}

int create_new(const std::string& dos_path, Share share, int& fd)
{
    std::string path;
    int err = resolve_path(dos_path, path);
    if (err != DOS_OK)
        return err;
    return create_exclusive(path, share, fd);
}

// Reads on from the file's position until `count` bytes or the end of the file. An error after
// some bytes gives the short count: with 100 asked for and a failure after 60, the result is 60.
// Only an error before the first byte gives -1.
long long read_block(int fd, void* buffer, std::size_t count)
{
    std::size_t done = 0;
    while (done < count) {
        ssize_t n = retry_interrupted([&] { return sys().read(fd, static_cast<char*>(buffer) + done, count - done); });
        if (n < 0)
            return done > 0 ? static_cast<long long>(done) : -1;
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<long long>(done);
}

// A short count means failure, so callers must compare the result with `count`, as copy_data does:
// 40000 written of 65536 returns 40000. A `count` of 0 returns 0 without writing.
long long write_block(int fd, const void* buffer, std::size_t count)
{
    ignore_file_size_signal();
    std::size_t done = 0;
    while (done < count) {
        ssize_t n =
            retry_interrupted([&] { return sys().write(fd, static_cast<const char*>(buffer) + done, count - done); });
        if (n <= 0)
            return done > 0 ? static_cast<long long>(done) : -1;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<long long>(done);
}

int flush_file(int fd)
{
    // fdatasync waits for the data and whatever is needed to read it back, such as a new size, but
    // may leave the file's times unwritten.
    return sys().fdatasync(fd) == 0 ? DOS_OK : dos_error_from_errno(errno);
}

int close_file(int fd)
{
    // Not retried when interrupted: Linux has freed the descriptor by then, and its number may
    // already belong to another file. A delayed write error can also first show here.
    return sys().close(fd) == 0 ? DOS_OK : dos_error_from_errno(errno);
}

int delete_file(const std::string& dos_path)
{
    std::string path;
    int err = resolve_path(dos_path, path);
    if (err != DOS_OK)
        return err;
    struct stat st {};
    if (sys().lstat(path.c_str(), &st) != 0)
        return dos_error_from_errno(errno);
    // unlink asks for write permission on the directory, not on the file, so the refusal DOS gives
    // for a read-only file has to be made here.
    if (S_ISDIR(st.st_mode) || is_read_only_file(st))
        return DOS_ACCESS_DENIED;
    if (sys().unlink(path.c_str()) != 0)
        return dos_error_from_errno(errno);
    return DOS_OK;
}

int get_file_time(const std::string& dos_path, timespec& mtime)
{
    EntryStatus status;
    int err = get_status(dos_path, status);
    if (err == DOS_OK)
        mtime = status.identity.mtime;
    return err;
}

int set_file_times(const std::string& dos_path, const timespec& atime, const timespec& mtime)
{
    std::string path;
    int err = resolve_path(dos_path, path);
    if (err != DOS_OK)
        return err;
    const timespec times[2] = {atime, mtime};
    // For a link, the times of the link itself are set, not those of its target.
    if (sys().utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        return dos_error_from_errno(errno);
    return DOS_OK;
}

int set_open_file_stamp(int fd, uint32_t packed)
{
    timespec times[2];
    times[0].tv_sec = 0;
    // Entry 0 is the access time, which UTIME_OMIT leaves as it is; entry 1 is the modification
    // time.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = time_from_packed(packed);
    times[1].tv_nsec = 0;
    if (sys().futimens(fd, times) != 0)
        return dos_error_from_errno(errno);
    return DOS_OK;
}

// Only a hint to the kernel, so its result is dropped. A `length` of 0 means up to the end of the
// file.
void read_ahead(int fd, uint64_t offset, uint64_t length)
{
    (void)sys().posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_WILLNEED);
}

int free_space(uint64_t& bytes)
{
    struct statvfs vfs {};
    if (sys().statvfs(".", &vfs) != 0)
        return dos_error_from_errno(errno);
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks of
    // 4096 give 4096000 bytes. Widening before the multiplication keeps large disks from
    // overflowing.
    bytes = static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
    return DOS_OK;
}

int open_directory(const std::string& dos_dir, int& dir_fd)
{
    std::string path;
    int err = resolve_path(dos_dir, path);
    if (err != DOS_OK)
        return err;
    int f = sys().open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    // A directory that may be searched but not read still opens with O_PATH. Such a descriptor
    // serves to reach entries by name, but cannot be listed, locked or flushed.
    if (f < 0 && errno == EACCES)
        f = sys().open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);  // enough for the *at calls
    if (f < 0)
        return dos_error_from_errno(errno);
    dir_fd = f;
    return DOS_OK;
}

int open_parent_directory(const std::string& dos_path, int& dir_fd, std::string& host_name)
{
    std::string path;
    int err = resolve_path(dos_path, path);
    if (err != DOS_OK)
        return err;
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 == path.size())
        return DOS_FILE_NOT_FOUND;
    // For "/NAME" the slash is at 0 and the part before it is empty, so the root is named
    // outright. "/a/b/NAME" gives "/a/b" and "NAME".
    std::string dir = slash == 0 ? std::string("/") : path.substr(0, slash);
    int f = sys().open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (f < 0 && errno == EACCES)
        f = sys().open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    if (f < 0)
        return dos_error_from_errno(errno);
    dir_fd = f;
    host_name = path.substr(slash + 1);
    return DOS_OK;
}

int open_read_at(int dir_fd, const std::string& host_name, Share share, int& fd, FileIdentity& identity)
{
    struct stat st {};
    int opened = -1;
    int err = open_regular(dir_fd, host_name, O_RDONLY, opened, &st);
    if (err != DOS_OK)
        return err;
    File f(opened);
    err = take_share_lock(f.fd(), share);
    if (err != DOS_OK)
        return err;
    // Taken from the descriptor's own fstat, so it describes the file that was opened even if the
    // name has since passed to another.
    identity = identity_of(st);
    fd = f.release();
    return DOS_OK;
}

// Leaves the file's position alone. Unlike read_block, any error gives -1, even after some bytes
// were read, so a short count always means the end of the file.
long long read_at(int fd, void* buffer, std::size_t count, uint64_t offset)
{
    std::size_t done = 0;
    while (done < count) {
        ssize_t n = retry_interrupted([&] {
            return sys().pread(fd, static_cast<char*>(buffer) + done, count - done, static_cast<off_t>(offset + done));
        });
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<long long>(done);
}

// The counterpart of read_at: any error gives -1, though earlier bytes may already be in the file.
long long write_at(int fd, const void* buffer, std::size_t count, uint64_t offset)
{
    std::size_t done = 0;
    while (done < count) {
        ssize_t n = retry_interrupted([&] {
            return sys().pwrite(fd, static_cast<const char*>(buffer) + done, count - done,
                                static_cast<off_t>(offset + done));
        });
        if (n < 0)
            return -1;
        if (n == 0)
            break;  // nothing written and no reason given: no room
        done += static_cast<std::size_t>(n);
    }
    return static_cast<long long>(done);
}

}  // namespace host
