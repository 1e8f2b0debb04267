// The table of system calls that the host layer makes, filled with the
// C library's own functions.
#include "host_seam.h"

#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <poll.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <linux/fs.h>
#include <sys/xattr.h>
#include <sys/syscall.h>
#include <unistd.h>

extern char** environ;

namespace host {

namespace {

// Each entry is a plain function of the table's type; the C library's
// variadic and overloaded forms are called through it with fixed arguments.
constexpr SystemCalls LIBRARY_CALLS = {
    [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); },
    [](int dir_fd, const char* path, int flags, mode_t mode) { return ::openat(dir_fd, path, flags, mode); },
    [](int fd) { return ::close(fd); },
    [](int fd, int command, int argument) { return ::fcntl(fd, command, argument); },
    [](int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); },
    [](int fd, void* buffer, size_t count) { return ::read(fd, buffer, count); },
    [](int fd, const void* buffer, size_t count) { return ::write(fd, buffer, count); },
    [](int fd, void* buffer, size_t count, off_t offset) { return ::pread(fd, buffer, count, offset); },
    [](int fd, const void* buffer, size_t count, off_t offset) { return ::pwrite(fd, buffer, count, offset); },
    [](int in_fd, off_t* in_offset, int out_fd, off_t* out_offset, size_t count, unsigned flags) {
        return ::copy_file_range(in_fd, in_offset, out_fd, out_offset, count, flags);
    },
    [](int fd, int operation) { return ::flock(fd, operation); },
    [](int fd) { return ::fdatasync(fd); },
    [](int fd, off_t offset, off_t length, int advice) { return ::posix_fadvise(fd, offset, length, advice); },
    [](int fd, int* flags) { return ::ioctl(fd, FS_IOC_GETFLAGS, flags); },
    [](int fd) { return ::fsync(fd); },
    [](int dir_fd, const char* path, struct open_how* how, size_t size) {
        return ::syscall(SYS_openat2, dir_fd, path, how, size);
    },
    [](int fd, struct stat* st) { return ::fstat(fd, st); },
    [](int dir_fd, const char* path, struct stat* st, int flags) { return ::fstatat(dir_fd, path, st, flags); },
    [](const char* path, struct stat* st) { return ::stat(path, st); },
    [](const char* path, struct stat* st) { return ::lstat(path, st); },
    [](const char* path, int mode) { return ::access(path, mode); },
    [](int dir_fd, const char* path, int mode, int flags) { return ::faccessat(dir_fd, path, mode, flags); },
    [](const char* path, char* buffer, size_t size) { return ::readlink(path, buffer, size); },
    [](const char* path, struct statvfs* vfs) { return ::statvfs(path, vfs); },
    [](int fd, struct statfs* fs) { return ::fstatfs(fd, fs); },
    [](struct utsname* name) { return ::uname(name); },
    [](const char* path) { return ::opendir(path); },
    [](int fd) { return ::fdopendir(fd); },
    [](DIR* dir) { return ::readdir(dir); },
    [](DIR* dir) { return ::closedir(dir); },
    [](const char* path, mode_t mode) { return ::mkdir(path, mode); },
    [](int dir_fd, const char* path, mode_t mode) { return ::mkdirat(dir_fd, path, mode); },
    [](const char* path) { return ::rmdir(path); },
    [](const char* path) { return ::chdir(path); },
    [](int fd) { return ::fchdir(fd); },
    [](char* buffer, size_t size) { return ::getcwd(buffer, size); },
    [](const char* path, char* resolved) { return ::realpath(path, resolved); },
    [](const char* path) { return ::unlink(path); },
    [](int dir_fd, const char* path, int flags) { return ::unlinkat(dir_fd, path, flags); },
    [](const char* old_path, const char* new_path) { return ::rename(old_path, new_path); },
    [](int old_dir, const char* old_path, int new_dir, const char* new_path) {
        return ::renameat(old_dir, old_path, new_dir, new_path);
    },
    [](int old_dir, const char* old_path, int new_dir, const char* new_path, unsigned flags) {
        return ::renameat2(old_dir, old_path, new_dir, new_path, flags);
    },
    [](const char* old_path, const char* new_path) { return ::link(old_path, new_path); },
    [](const char* path, mode_t mode) { return ::chmod(path, mode); },
    [](int fd, mode_t mode) { return ::fchmod(fd, mode); },
    [](int dir_fd, const char* path, mode_t mode, int flags) { return ::fchmodat(dir_fd, path, mode, flags); },
    [](const char* path, uid_t owner, gid_t group) { return ::lchown(path, owner, group); },
    [](int fd, uid_t owner, gid_t group) { return ::fchown(fd, owner, group); },
    [](int fd, const struct timespec times[2]) { return ::futimens(fd, times); },
    [](int dir_fd, const char* path, const struct timespec times[2], int flags) {
        return ::utimensat(dir_fd, path, times, flags);
    },
    [](int fd, char* list, size_t size) { return ::flistxattr(fd, list, size); },
    [](int fd, const char* name, void* value, size_t size) { return ::fgetxattr(fd, name, value, size); },
    [](const char* path, const char* name, void* value, size_t size) {
        return ::lgetxattr(path, name, value, size);
    },
    [](int fd, const char* name, const void* value, size_t size, int flags) {
        return ::fsetxattr(fd, name, value, size, flags);
    },
    [](int fd, const char* name) { return ::fremovexattr(fd, name); },
    [](const char* path, const char* name, const void* value, size_t size, int flags) {
        return ::lsetxattr(path, name, value, size, flags);
    },
    [](pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions, const posix_spawnattr_t* attr,
       char* const argv[], char* const envp[]) { return ::posix_spawn(pid, path, actions, attr, argv, envp); },
    [](pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions, const posix_spawnattr_t* attr,
       char* const argv[], char* const envp[]) { return ::posix_spawnp(pid, file, actions, attr, argv, envp); },
    [](pid_t pid, int* status, int options) { return ::waitpid(pid, status, options); },
    [](const char* path, char* const argv[], char* const envp[]) { return ::execve(path, argv, envp); },
    [](pid_t pid, int sig) { return ::kill(pid, sig); },
    [](struct pollfd* fds, nfds_t count, const struct timespec* timeout, const sigset_t* mask) {
        return ::ppoll(fds, count, timeout, mask);
    },
};

// The list of names covers the whole table: a member added to one and not
// to the other stops the build here.
#define HOST_COUNT_ENTRY(name) +1
static_assert(sizeof(SystemCalls) == (0 HOST_SYSTEM_CALL_NAMES(HOST_COUNT_ENTRY)) * sizeof(void (*)()),
              "HOST_SYSTEM_CALL_NAMES names every member of SystemCalls");
#undef HOST_COUNT_ENTRY

SystemCalls calls_in_use = LIBRARY_CALLS;

}  // namespace

SystemCalls& system_calls()
{
    return calls_in_use;
}

const SystemCalls& default_system_calls()
{
    return LIBRARY_CALLS;
}

}  // namespace host
