// Files: opening with sharing modes, reading and writing, deleting,
// renaming, times and the unique temporary name.
#include "dos_host.h"
#include "host_internal.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace host {

namespace {

// A sharing mode is an advisory lock: deny-write shared, deny-all exclusive.
int take_share_lock(int fd, Share share)
{
    if (share == Share::compat)
        return DOS_OK;
    int op = (share == Share::deny_all ? LOCK_EX : LOCK_SH) | LOCK_NB;
    while (flock(fd, op) != 0) {
        if (errno == EINTR)
            continue;
        return errno == EWOULDBLOCK ? DOS_SHARING_VIOLATION : dos_error_from_errno(errno);
    }
    return DOS_OK;
}

int open_existing(const std::string& dos_path, int flags, Share share, int& fd)
{
    std::string path;
    int err = resolve_path(dos_path, path);
    if (err != DOS_OK)
        return err;
    int f = open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    if (f < 0)
        return dos_error_from_errno(errno);
    struct stat st {};
    if (fstat(f, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(f);
        return DOS_ACCESS_DENIED;
    }
    err = take_share_lock(f, share);
    if (err != DOS_OK) {
        close(f);
        return err;
    }
    fd = f;
    return DOS_OK;
}

bool name_taken(const std::string& dos_path)
{
    std::string path;
    struct stat st {};
    return resolve_path(dos_path, path) == DOS_OK && lstat(path.c_str(), &st) == 0;
}

bool is_read_only_file(const struct stat& st)
{
    return S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0;
}

// A write past the file size limit must come back short, as one on a full
// disk does, instead of ending the process with SIGXFSZ and leaving its
// partial output behind.
void ignore_file_size_signal()
{
    static const bool ignored = [] {
        std::signal(SIGXFSZ, SIG_IGN);
        return true;
    }();
    (void)ignored;
}

}  // namespace

int dos_major_version()
{
    return 6;
}

int open_read(const std::string& dos_path, Share share, int& fd)
{
    return open_existing(dos_path, O_RDONLY, share, fd);
}

int open_read_write(const std::string& dos_path, int& fd)
{
    return open_existing(dos_path, O_RDWR, Share::compat, fd);
}

int create_new(const std::string& dos_path, Share share, int& fd)
{
    std::string path;
    int err = resolve_path(dos_path, path);
    if (err != DOS_OK)
        return err;
    int f = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (f < 0)
        return dos_error_from_errno(errno);
    err = take_share_lock(f, share);
    if (err != DOS_OK) {
        close(f);
        unlink(path.c_str());
        return err;
    }
    fd = f;
    return DOS_OK;
}

long long read_block(int fd, void* buffer, std::size_t count)
{
    std::size_t done = 0;
    while (done < count) {
        ssize_t n = read(fd, static_cast<char*>(buffer) + done, count - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return done > 0 ? static_cast<long long>(done) : -1;
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<long long>(done);
}

long long write_block(int fd, const void* buffer, std::size_t count)
{
    ignore_file_size_signal();
    std::size_t done = 0;
    while (done < count) {
        ssize_t n = write(fd, static_cast<const char*>(buffer) + done, count - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return done > 0 ? static_cast<long long>(done) : -1;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<long long>(done);
}

int flush_file(int fd)
{
    return fdatasync(fd) == 0 ? DOS_OK : dos_error_from_errno(errno);
}

int close_file(int fd)
{
    return close(fd) == 0 ? DOS_OK : dos_error_from_errno(errno);
}

std::string unique_name(const std::string& name_template)
{
    const std::size_t XS = 6;
    if (name_template.size() < XS || name_template.compare(name_template.size() - XS, XS, "XXXXXX") != 0)
        return name_template;
    char digits[16];
    std::snprintf(digits, sizeof digits, "%06ld", static_cast<long>(getpid() % 1000000));
    std::string base = name_template.substr(0, name_template.size() - XS);
    std::string candidate = base + digits;
    for (char first = 'a'; name_taken(candidate) && first <= 'z'; ++first)
        candidate = base + first + (digits + 1);
    return candidate;
}

int delete_file(const std::string& dos_path)
{
    std::string path;
    int err = resolve_path(dos_path, path);
    if (err != DOS_OK)
        return err;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? DOS_FILE_NOT_FOUND : dos_error_from_errno(errno);
    if (S_ISDIR(st.st_mode) || is_read_only_file(st))
        return DOS_ACCESS_DENIED;
    if (unlink(path.c_str()) != 0)
        return dos_error_from_errno(errno);
    return DOS_OK;
}

int rename_file(const std::string& from, const std::string& to)
{
    std::string src;
    std::string dst;
    int err = resolve_path(from, src);
    if (err == DOS_OK)
        err = resolve_path(to, dst);
    if (err != DOS_OK)
        return err;
    struct stat st {};
    if (lstat(src.c_str(), &st) != 0)
        return dos_error_from_errno(errno);
    if (lstat(dst.c_str(), &st) == 0)
        return DOS_FILE_EXISTS;
    if (renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0)
        return DOS_OK;
    if (errno != EINVAL && errno != ENOSYS)
        return dos_error_from_errno(errno);
    // A file system without no-replace renames: a hard link cannot replace.
    if (link(src.c_str(), dst.c_str()) != 0)
        return dos_error_from_errno(errno);
    unlink(src.c_str());
    return DOS_OK;
}

int replace_file(const std::string& from, const std::string& to)
{
    std::string src;
    std::string dst;
    int err = resolve_path(from, src);
    if (err == DOS_OK)
        err = resolve_path(to, dst);
    if (err != DOS_OK)
        return err;
    struct stat st {};
    if (lstat(dst.c_str(), &st) != 0)
        return dos_error_from_errno(errno);
    if (!S_ISREG(st.st_mode) || is_read_only_file(st))
        return DOS_ACCESS_DENIED;
    if (rename(src.c_str(), dst.c_str()) != 0)
        return dos_error_from_errno(errno);
    return DOS_OK;
}

int get_file_time(const std::string& dos_path, timespec& mtime)
{
    std::string path;
    int err = resolve_path(dos_path, path);
    if (err != DOS_OK)
        return err;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return dos_error_from_errno(errno);
    mtime = st.st_mtim;
    return DOS_OK;
}

int set_file_times(const std::string& dos_path, const timespec& atime, const timespec& mtime)
{
    std::string path;
    int err = resolve_path(dos_path, path);
    if (err != DOS_OK)
        return err;
    const timespec times[2] = {atime, mtime};
    if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        return dos_error_from_errno(errno);
    return DOS_OK;
}

int copy_file_mode(const std::string& from, const std::string& to)
{
    std::string src;
    std::string dst;
    int err = resolve_path(from, src);
    if (err == DOS_OK)
        err = resolve_path(to, dst);
    if (err != DOS_OK)
        return err;
    struct stat st {};
    if (lstat(src.c_str(), &st) != 0)
        return dos_error_from_errno(errno);
    // Owner and group only where this process may give them; the group alone
    // when the owner cannot be.
    if (lchown(dst.c_str(), st.st_uid, st.st_gid) != 0)
        if (lchown(dst.c_str(), static_cast<uid_t>(-1), st.st_gid) != 0) {
        }
    if (chmod(dst.c_str(), st.st_mode & 07777) != 0)
        return dos_error_from_errno(errno);
    return DOS_OK;
}

int get_open_file_stamp(int fd, uint32_t& packed)
{
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return dos_error_from_errno(errno);
    packed = packed_from_time(st.st_mtime);
    return DOS_OK;
}

int set_open_file_stamp(int fd, uint32_t packed)
{
    timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = time_from_packed(packed);
    times[1].tv_nsec = 0;
    if (futimens(fd, times) != 0)
        return dos_error_from_errno(errno);
    return DOS_OK;
}

int free_space(uint64_t& bytes)
{
    struct statvfs vfs {};
    if (statvfs(".", &vfs) != 0)
        return dos_error_from_errno(errno);
    bytes = static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
    return DOS_OK;
}

}  // namespace host
