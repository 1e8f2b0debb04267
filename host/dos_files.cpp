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
#include <vector>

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

// A name with at most this many letters is looked up in each of its case
// spellings (2 to the power of its letters) instead of by reading the
// directory, which for a large directory costs far more than a few lookups.
constexpr std::size_t MAX_SPELLED_LETTERS = 4;

// True when `name` is taken in `host_dir` in any case.
bool taken_in_any_case(const std::string& host_dir, const std::string& name)
{
    std::vector<std::size_t> letters;
    for (std::size_t i = 0; i < name.size(); ++i)
        if ((name[i] >= 'a' && name[i] <= 'z') || (name[i] >= 'A' && name[i] <= 'Z'))
            letters.push_back(i);
    if (letters.size() > MAX_SPELLED_LETTERS)
        return !lookup_name(host_dir, name).empty();
    struct stat st {};
    for (unsigned spelling = 0; spelling < (1u << letters.size()); ++spelling) {
        std::string spelled = name;
        for (std::size_t j = 0; j < letters.size(); ++j) {
            char c = spelled[letters[j]] | 0x20;
            spelled[letters[j]] = (spelling >> j & 1u) != 0 ? static_cast<char>(c - 0x20) : c;
        }
        if (lstat((host_dir + "/" + spelled).c_str(), &st) == 0)
            return true;
    }
    return false;
}

// The name unique_name gives: `base` and the six digits of the process,
// then the first digit replaced by a..z while `taken` says the name is.
template <typename Taken>
std::string first_free_name(const std::string& base, Taken taken)
{
    char digits[16];
    std::snprintf(digits, sizeof digits, "%06ld", static_cast<long>(getpid() % 1000000));
    std::string candidate = base + digits;
    for (char first = 'a'; taken(candidate) && first <= 'z'; ++first)
        candidate = base + first + (digits + 1);
    return candidate;
}

// Create `path` exclusively and take its sharing lock.
int create_exclusive(const std::string& path, Share share, int& fd)
{
    int f = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (f < 0)
        return dos_error_from_errno(errno);
    int err = take_share_lock(f, share);
    if (err != DOS_OK) {
        close(f);
        unlink(path.c_str());
        return err;
    }
    fd = f;
    return DOS_OK;
}

// The host paths of two DOS paths, or the error of the first that fails.
int resolve_pair(const std::string& from, const std::string& to, std::string& src, std::string& dst)
{
    int err = resolve_path(from, src);
    return err != DOS_OK ? err : resolve_path(to, dst);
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
    return create_exclusive(path, share, fd);
}

int create_unique(const std::string& name_template, Share share, int& fd, std::string& dos_path)
{
    const std::size_t XS = 6;
    if (name_template.size() < XS || name_template.compare(name_template.size() - XS, XS, "XXXXXX") != 0)
        return create_new(dos_path = name_template, share, fd);
    std::string host_dir;
    std::string last;
    int err = resolve_parent(name_template, host_dir, last);
    if (err == DOS_OK && last.size() < XS)
        err = DOS_PATH_NOT_FOUND;
    if (err != DOS_OK) {
        dos_path = first_free_name(name_template.substr(0, name_template.size() - XS),
                                   [](const std::string&) { return false; });
        return err;
    }
    std::string name = first_free_name(last.substr(0, last.size() - XS),
                                       [&](const std::string& n) { return taken_in_any_case(host_dir, n); });
    dos_path = name_template.substr(0, name_template.size() - last.size()) + name;
    if (taken_in_any_case(host_dir, name))
        return DOS_FILE_EXISTS;  // every candidate is taken
    return create_exclusive((host_dir == "/" ? std::string() : host_dir) + "/" + name, share, fd);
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

int start_writeback(int fd, uint64_t offset, uint64_t length)
{
    if (sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE) != 0)
        return dos_error_from_errno(errno);
    return DOS_OK;
}

int wait_writeback(int fd, uint64_t offset, uint64_t length)
{
    const unsigned int WRITE_AND_WAIT =
        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
    if (sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length), WRITE_AND_WAIT) != 0)
        return dos_error_from_errno(errno);
    return DOS_OK;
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
    return first_free_name(name_template.substr(0, name_template.size() - XS), name_taken);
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
    int err = resolve_pair(from, to, src, dst);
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
    int err = resolve_pair(from, to, src, dst);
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
    int err = resolve_pair(from, to, src, dst);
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
