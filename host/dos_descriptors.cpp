// Work through descriptors: a directory held open and its entries, reached
// through it by their names on the disk, links never followed; and the few
// descriptors that are opened by host path or handed on to a library.
#include "dos_host.h"
#include "host_internal.h"
#include "owned_file.h"

#include <cerrno>
#include <cstdio>  // renameat2
#include <fcntl.h>
#include <climits>
#include <cstdint>
#include <dirent.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace host {

namespace {

// Deeper trees than this are not followed down: emptying stops instead.
constexpr int MAX_EMPTY_DEPTH = 512;

EntryStatus status_from(const struct stat& st)
{
    EntryStatus status;
    status.kind = S_ISREG(st.st_mode)   ? EntryKind::regular
                  : S_ISDIR(st.st_mode) ? EntryKind::directory
                                        : EntryKind::other;
    status.identity = identity_of(st);
    status.read_only = is_read_only_file(st);
    return status;
}

// The first failure is the one reported; later ones only add to it.
void keep_first(int& result, int err)
{
    if (result == DOS_OK)
        result = err;
}

// The names of an open directory, read through a descriptor of their own so
// that `dir_fd` itself is never moved or closed. The names read before a
// failure are kept.
int read_names_at(int dir_fd, std::vector<std::string>& names)
{
    names.clear();
    File listing(sys().openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (!listing.is_open())
        return dos_error_from_errno(errno);
    DIR* dir = sys().fdopendir(listing.fd());
    if (dir == nullptr)
        return dos_error_from_errno(errno);
    (void)listing.release();  // closedir closes it from now on
    int err = read_names(dir, names);  // a name missed would read as absent
    (void)sys().closedir(dir);  // a listing only read: nothing to lose
    return err;
}

// Everything inside `dir_fd` removed, on the file system `device` alone.
int empty_tree(int dir_fd, dev_t device, int depth)
{
    if (depth > MAX_EMPTY_DEPTH)
        return DOS_ACCESS_DENIED;
    std::vector<std::string> names;
    int result = read_names_at(dir_fd, names);
    for (const std::string& name : names) {
        struct stat st {};
        if (sys().fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT)
                keep_first(result, dos_error_from_errno(errno));
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            if (sys().unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT)
                keep_first(result, dos_error_from_errno(errno));
            continue;
        }
        // Another file system mounted here is not ours to empty.
        if (st.st_dev != device) {
            keep_first(result, DOS_ACCESS_DENIED);
            continue;
        }
        // An unpacker may leave a directory that its owner cannot open or
        // write; whoever may empty this tree may open it up again.
        if ((st.st_mode & S_IRWXU) != S_IRWXU)
            (void)sys().fchmodat(dir_fd, name.c_str(), S_IRWXU, 0);  // the open below tells whether it helped
        File sub(sys().openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
        struct stat sub_st {};
        if (!sub.is_open() || sys().fstat(sub.fd(), &sub_st) != 0 || !same_file(sub_st, st)) {
            keep_first(result, DOS_ACCESS_DENIED);
            continue;
        }
        keep_first(result, empty_tree(sub.fd(), device, depth + 1));
        (void)sub.close();  // only read: nothing to lose
        if (sys().unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0)
            keep_first(result, dos_error_from_errno(errno));
    }
    return result;
}

}  // namespace

int descriptor_room()
{
    struct rlimit limit {};
    if (sys().getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    long long open_now = 0;
    DIR* fds = sys().opendir("/proc/self/fd");
    if (fds != nullptr) {
        while (dirent* e = sys().readdir(fds))
            open_now += e->d_name[0] != '.' ? 1 : 0;
        (void)sys().closedir(fds);
        open_now -= 1;  // the listing's own
    }
    long long room = limit.rlim_cur == RLIM_INFINITY ? INT32_MAX : static_cast<long long>(limit.rlim_cur) - open_now;
    return room < 0 ? 0 : room > INT32_MAX ? INT32_MAX : static_cast<int>(room);
}

int status_at(int dir_fd, const std::string& host_name, EntryStatus& status)
{
    struct stat st {};
    if (sys().fstatat(dir_fd, host_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return dos_error_from_errno(errno);
    status = status_from(st);
    return DOS_OK;
}

int get_status(const std::string& dos_path, EntryStatus& status)
{
    std::string path;
    int err = resolve_path(dos_path, path);
    if (err != DOS_OK)
        return err;
    struct stat st {};
    if (sys().lstat(path.c_str(), &st) != 0)
        return dos_error_from_errno(errno);
    status = status_from(st);
    return DOS_OK;
}

int status_of_open(int fd, EntryStatus& status)
{
    struct stat st {};
    if (sys().fstat(fd, &st) != 0)
        return dos_error_from_errno(errno);
    status = status_from(st);
    return DOS_OK;
}

int lock_working_directory(int& dir_fd)
{
    File dir(sys().open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (!dir.is_open())
        return dos_error_from_errno(errno);
    if (retry_interrupted([&] { return sys().flock(dir.fd(), LOCK_EX | LOCK_NB); }) != 0)
        return dos_error_from_errno(errno);  // EWOULDBLOCK: DOS_SHARING_VIOLATION
    dir_fd = dir.release();
    return DOS_OK;
}

bool is_working_directory(int dir_fd)
{
    struct stat here {};
    struct stat want {};
    return dir_fd >= 0 && sys().stat(".", &here) == 0 && sys().fstat(dir_fd, &want) == 0 && same_file(here, want);
}

int return_to_directory(int dir_fd)
{
    return sys().fchdir(dir_fd) == 0 ? DOS_OK : dos_error_from_errno(errno);
}

int make_private_directory_at(int dir_fd, const std::string& host_name, int& sub_fd, FileIdentity& identity)
{
    if (sys().mkdirat(dir_fd, host_name.c_str(), S_IRWXU) != 0)
        return dos_error_from_errno(errno);
    File sub(sys().openat(dir_fd, host_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
    struct stat st {};
    if (!sub.is_open() || sys().fstat(sub.fd(), &st) != 0) {
        int err = dos_error_from_errno(errno);
        (void)sys().unlinkat(dir_fd, host_name.c_str(), AT_REMOVEDIR);  // made, and still empty: not left behind
        return err;
    }
    if (st.st_uid != geteuid())
        return DOS_ACCESS_DENIED;  // not the directory just made: another put its own in its place
    // The umask may have taken bits of the mode asked for.
    if (sys().fchmod(sub.fd(), S_IRWXU) != 0)
        return dos_error_from_errno(errno);
    identity = status_from(st).identity;
    read_generation(sub.fd(), identity);
    sub_fd = sub.release();
    return DOS_OK;
}

int empty_directory_at(int dir_fd)
{
    struct stat st {};
    if (sys().fstat(dir_fd, &st) != 0)
        return dos_error_from_errno(errno);
    return empty_tree(dir_fd, st.st_dev, 0);
}

int list_names_at(int dir_fd, std::vector<std::string>& names)
{
    Listing listing;
    int err = listing_at(dir_fd, listing);
    if (err == DOS_OK)
        names = listing->host_names();
    else
        names.clear();
    return err;
}

int delete_at(int dir_fd, const std::string& host_name)
{
    return sys().unlinkat(dir_fd, host_name.c_str(), 0) == 0 ? DOS_OK : dos_error_from_errno(errno);
}

int remove_directory_at(int dir_fd, const std::string& host_name)
{
    if (sys().unlinkat(dir_fd, host_name.c_str(), AT_REMOVEDIR) == 0)
        return DOS_OK;
    return dos_error_from_errno(errno, FailedStep::remove_directory);
}

int rename_at(int dir_fd, const std::string& from, const std::string& to)
{
    if (sys().renameat2(dir_fd, from.c_str(), dir_fd, to.c_str(), RENAME_NOREPLACE) != 0)
        return dos_error_from_errno(errno);
    return DOS_OK;
}

int open_read_write_at(int dir_fd, const std::string& host_name, int& fd)
{
    return open_regular(dir_fd, host_name, O_RDWR, fd);
}

int open_read_host(const std::string& host_path, int& fd)
{
    int opened = sys().open(host_path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (opened < 0)
        return dos_error_from_errno(errno);
    fd = opened;
    return DOS_OK;
}

int duplicate_file(int fd, int& copy)
{
    int second = sys().fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (second < 0)
        return dos_error_from_errno(errno);
    copy = second;
    return DOS_OK;
}

int rewind_file(int fd)
{
    return sys().lseek(fd, 0, SEEK_SET) == 0 ? DOS_OK : dos_error_from_errno(errno);
}

}  // namespace host

namespace host {

int open_directory_at(int dir_fd, const std::string& host_name, int& sub_fd, FileIdentity& identity)
{
    File sub(sys().openat(dir_fd, host_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
    if (!sub.is_open())
        return dos_error_from_errno(errno, FailedStep::beneath);
    struct stat st {};
    if (sys().fstat(sub.fd(), &st) != 0)
        return dos_error_from_errno(errno);
    if (st.st_uid != geteuid())
        return DOS_ACCESS_DENIED;
    identity = status_from(st).identity;
    sub_fd = sub.release();
    return DOS_OK;
}

int open_folder_at(int dir_fd, const std::string& host_name, int& sub_fd)
{
    int opened = sys().openat(dir_fd, host_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (opened < 0)
        return dos_error_from_errno(errno, FailedStep::beneath);
    sub_fd = opened;
    return DOS_OK;
}

int create_file_at(int dir_fd, const std::string& host_name, int& fd)
{
    int made = sys().openat(dir_fd, host_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (made < 0)
        return dos_error_from_errno(errno);
    fd = made;
    return DOS_OK;
}

int flush_directory(int dir_fd)
{
    if (sys().fdatasync(dir_fd) == 0 || errno == EINVAL)
        return DOS_OK;
    return dos_error_from_errno(errno);
}

int move_at(int from_dir, const std::string& from, int to_dir, const std::string& to, bool replace)
{
    int moved = replace ? sys().renameat(from_dir, from.c_str(), to_dir, to.c_str())
                        : sys().renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE);
    return moved == 0 ? DOS_OK : dos_error_from_errno(errno);
}

}  // namespace host
