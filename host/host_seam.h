// The host layer's one door to the C library: every call of the DOS view
// that reaches the system goes through this table, so that a test can put
// its own function in the place of any of them (the Nth call of a run
// failing with a chosen errno, say) and reach error paths that a real disk
// seldom takes. Production code never changes the table. Signal handlers
// alone call the system directly: nothing may stand between them and it.
#pragma once

#include <dirent.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <cstdint>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/utsname.h>

namespace host {

struct SystemCalls {
    // Descriptors and data.
    int (*open)(const char* path, int flags, mode_t mode);
    int (*openat)(int dir_fd, const char* path, int flags, mode_t mode);
    int (*close)(int fd);
    int (*fcntl)(int fd, int command, int argument);
    off_t (*lseek)(int fd, off_t offset, int whence);
    ssize_t (*read)(int fd, void* buffer, size_t count);
    ssize_t (*write)(int fd, const void* buffer, size_t count);
    ssize_t (*pread)(int fd, void* buffer, size_t count, off_t offset);
    ssize_t (*pwrite)(int fd, const void* buffer, size_t count, off_t offset);
    ssize_t (*copy_file_range)(int in_fd, off_t* in_offset, int out_fd, off_t* out_offset, size_t count,
                               unsigned flags);
    int (*flock)(int fd, int operation);
    int (*fdatasync)(int fd);
    // Returns an error number, as the C library's does.
    int (*posix_fadvise)(int fd, off_t offset, off_t length, int advice);
    // The inode flags of a file (FS_IOC_GETFLAGS): append-only, immutable.
    int (*get_inode_flags)(int fd, int* flags);
    // The inode's generation (FS_IOC_GETVERSION), where the file system keeps one.
    int (*get_inode_generation)(int fd, int* generation);
    int (*fsync)(int fd);
    // open_how as the kernel's openat2 takes it; ENOSYS where it has none.
    long (*openat2)(int dir_fd, const char* path, struct open_how* how, size_t size);
    // What a name or a descriptor holds.
    int (*fstat)(int fd, struct stat* st);
    int (*fstatat)(int dir_fd, const char* path, struct stat* st, int flags);
    int (*stat)(const char* path, struct stat* st);
    int (*lstat)(const char* path, struct stat* st);
    int (*access)(const char* path, int mode);
    int (*faccessat)(int dir_fd, const char* path, int mode, int flags);
    ssize_t (*readlink)(const char* path, char* buffer, size_t size);
    int (*statvfs)(const char* path, struct statvfs* vfs);
    int (*fstatfs)(int fd, struct statfs* fs);
    int (*uname)(struct utsname* name);
    // Watches on directories: their changes read as events from the instance.
    int (*inotify_init1)(int flags);
    int (*inotify_add_watch)(int fd, const char* path, uint32_t mask);
    int (*inotify_rm_watch)(int fd, int watch);
    // Directories.
    DIR* (*opendir)(const char* path);
    DIR* (*fdopendir)(int fd);
    struct dirent* (*readdir)(DIR* dir);
    int (*closedir)(DIR* dir);
    int (*mkdir)(const char* path, mode_t mode);
    int (*mkdirat)(int dir_fd, const char* path, mode_t mode);
    int (*rmdir)(const char* path);
    int (*chdir)(const char* path);
    int (*fchdir)(int fd);
    char* (*getcwd)(char* buffer, size_t size);
    char* (*realpath)(const char* path, char* resolved);
    // Names.
    int (*unlink)(const char* path);
    int (*unlinkat)(int dir_fd, const char* path, int flags);
    int (*rename)(const char* old_path, const char* new_path);
    int (*renameat)(int old_dir, const char* old_path, int new_dir, const char* new_path);
    int (*renameat2)(int old_dir, const char* old_path, int new_dir, const char* new_path, unsigned flags);
    int (*link)(const char* old_path, const char* new_path);
    // Metadata.
    int (*chmod)(const char* path, mode_t mode);
    int (*fchmod)(int fd, mode_t mode);
    int (*fchmodat)(int dir_fd, const char* path, mode_t mode, int flags);
    int (*lchown)(const char* path, uid_t owner, gid_t group);
    int (*fchown)(int fd, uid_t owner, gid_t group);
    int (*futimens)(int fd, const struct timespec times[2]);
    int (*utimensat)(int dir_fd, const char* path, const struct timespec times[2], int flags);
    ssize_t (*flistxattr)(int fd, char* list, size_t size);
    ssize_t (*fgetxattr)(int fd, const char* name, void* value, size_t size);
    ssize_t (*lgetxattr)(const char* path, const char* name, void* value, size_t size);
    int (*fsetxattr)(int fd, const char* name, const void* value, size_t size, int flags);
    int (*fremovexattr)(int fd, const char* name);
    int (*lsetxattr)(const char* path, const char* name, const void* value, size_t size, int flags);
    // Processes. The spawn returns an error number, as the C library's does.
    int (*posix_spawn)(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                       const posix_spawnattr_t* attr, char* const argv[], char* const envp[]);
    pid_t (*waitpid)(pid_t pid, int* status, int options);
    int (*execve)(const char* path, char* const argv[], char* const envp[]);
    int (*kill)(pid_t pid, int sig);
    // Waits for a descriptor, a signal of those `mask` lets through, or the timeout.
    int (*ppoll)(struct pollfd* fds, nfds_t count, const struct timespec* timeout, const sigset_t* mask);
    // Workers: forked processes, each with a channel of messages that can
    // carry descriptors, and memory files that catch what they write.
    pid_t (*fork)();
    int (*socketpair)(int domain, int type, int protocol, int ends[2]);
    ssize_t (*sendmsg)(int fd, const struct msghdr* message, int flags);
    ssize_t (*recvmsg)(int fd, struct msghdr* message, int flags);
    int (*memfd_create)(const char* name, unsigned flags);
    int (*dup2)(int fd, int new_fd);
    // The process's limits, and the processors it may run on.
    int (*getrlimit)(int resource, struct rlimit* limit);
    int (*sched_getaffinity)(pid_t pid, size_t size, cpu_set_t* set);
};

// Every member's name, X(name) once per member: the C library's table is
// filled from it, each entry by the function of its own name
// (host_seam.cpp), and code that walks the table (a test wrapping each
// entry) uses it too.
#define HOST_SYSTEM_CALL_NAMES(X)                                                                           \
    X(open) X(openat) X(close) X(fcntl) X(lseek) X(read) X(write) X(pread) X(pwrite) X(copy_file_range)     \
    X(flock) X(fdatasync) X(posix_fadvise) X(get_inode_flags) X(get_inode_generation) X(fsync) X(openat2) X(fstat) X(fstatat)     \
    X(stat) X(lstat) X(access) X(faccessat) X(readlink)                                                    \
    X(statvfs) X(fstatfs) X(uname) X(inotify_init1) X(inotify_add_watch) X(inotify_rm_watch) X(opendir) X(fdopendir) X(readdir) X(closedir) X(mkdir) X(mkdirat) X(rmdir) X(chdir)         \
    X(fchdir) X(getcwd) X(realpath) X(unlink) X(unlinkat) X(rename) X(renameat) X(renameat2) X(link)        \
    X(chmod) X(fchmod) X(fchmodat) X(lchown) X(fchown) X(futimens) X(utimensat) X(flistxattr) X(fgetxattr)  \
    X(lgetxattr) X(fsetxattr) X(fremovexattr) X(lsetxattr) X(posix_spawn) X(waitpid) X(execve) \
    X(kill) X(ppoll) X(fork) X(socketpair) X(sendmsg) X(recvmsg) X(memfd_create) X(dup2) X(getrlimit)      \
    X(sched_getaffinity)

// The table in use, and the C library's own. A test that changes the table
// does so while no other thread calls into the host layer, and puts the
// C library's back when it is done.
SystemCalls& system_calls();
const SystemCalls& default_system_calls();

}  // namespace host
