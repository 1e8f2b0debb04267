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
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/xattr.h>
#include <sys/syscall.h>
#include <unistd.h>

// Routes the host layer's system calls through a table of function pointers, each entry starting
// out as a thin wrapper over the C library. The wrappers have exactly the types of the SystemCalls
// members, and library_calls() binds them by name while compiling, giving the constant
// LIBRARY_CALLS. A second, writable copy, calls_in_use, is what system_calls() hands out, so a
// replaced entry takes effect at the next call made through the table. The constant stays as it
// was and serves to put the entries back.
extern char** environ;

namespace host {

namespace {

// One plain function per member, named as the member: the table below is
// filled from the list of names alone, so an entry can only be the
// function of its own name, and one of the wrong type does not compile.
// The C library's variadic and overloaded forms are called through them
// with fixed arguments.
namespace library {

// The leading `::` is needed here and in the wrappers below: a bare `open` would find this
// function and call itself without end. `mode` is passed on each call, but the C library uses it
// only when the flags can create a file (O_CREAT, O_TMPFILE).
int open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int openat(int dir_fd, const char* path, int flags, mode_t mode) { return ::openat(dir_fd, path, flags, mode); }
int close(int fd) { return ::close(fd); }
// The third argument is fixed as an int, so commands that take a pointer, such as F_SETLK with its
// struct flock, do not fit this entry. Commands without an argument ignore it.
int fcntl(int fd, int command, int argument) { return ::fcntl(fd, command, argument); }
off_t lseek(int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }
ssize_t read(int fd, void* buffer, size_t count) { return ::read(fd, buffer, count); }
ssize_t write(int fd, const void* buffer, size_t count) { return ::write(fd, buffer, count); }
ssize_t pread(int fd, void* buffer, size_t count, off_t offset) { return ::pread(fd, buffer, count, offset); }
ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset)
{
    return ::pwrite(fd, buffer, count, offset);
}
// A null offset pointer makes the call use and move that descriptor's own position; otherwise the
// pointed-to offset is advanced. Fewer bytes than `count` may be copied, so a caller has to loop
// on the result.
ssize_t copy_file_range(int in_fd, off_t* in_offset, int out_fd, off_t* out_offset, size_t count, unsigned flags)
{
    return ::copy_file_range(in_fd, in_offset, out_fd, out_offset, count, flags);
}
int flock(int fd, int operation) { return ::flock(fd, operation); }
int fdatasync(int fd) { return ::fdatasync(fd); }
int posix_fadvise(int fd, off_t offset, off_t length, int advice) { return ::posix_fadvise(fd, offset, length, advice); }
// The request's macro is declared with a long, yet Linux file systems store an int through the
// pointer, so `int*` is the right size here.
int get_inode_flags(int fd, int* flags) { return ::ioctl(fd, FS_IOC_GETFLAGS, flags); }
int get_inode_generation(int fd, int* generation) { return ::ioctl(fd, FS_IOC_GETVERSION, generation); }
int fsync(int fd) { return ::fsync(fd); }
// Made by number, so it needs no wrapper in the C library. `size` tells the kernel which layout of
// open_how the caller was built with; syscall() turns a failure into -1 and errno, like the other
// entries.
long openat2(int dir_fd, const char* path, struct open_how* how, size_t size)
{
    return ::syscall(SYS_openat2, dir_fd, path, how, size);
}
int fstat(int fd, struct stat* st) { return ::fstat(fd, st); }
int fstatat(int dir_fd, const char* path, struct stat* st, int flags) { return ::fstatat(dir_fd, path, st, flags); }
// The word `struct` in the parameter is required: a function named stat hides the plain type name.
int stat(const char* path, struct stat* st) { return ::stat(path, st); }
int lstat(const char* path, struct stat* st) { return ::lstat(path, st); }
int access(const char* path, int mode) { return ::access(path, mode); }
int faccessat(int dir_fd, const char* path, int mode, int flags) { return ::faccessat(dir_fd, path, mode, flags); }
ssize_t readlink(const char* path, char* buffer, size_t size) { return ::readlink(path, buffer, size); }
int statvfs(const char* path, struct statvfs* vfs) { return ::statvfs(path, vfs); }
int fstatfs(int fd, struct statfs* fs) { return ::fstatfs(fd, fs); }
int uname(struct utsname* name) { return ::uname(name); }
int inotify_init1(int flags) { return ::inotify_init1(flags); }
int inotify_add_watch(int fd, const char* path, uint32_t mask) { return ::inotify_add_watch(fd, path, mask); }
int inotify_rm_watch(int fd, int watch) { return ::inotify_rm_watch(fd, watch); }
DIR* opendir(const char* path) { return ::opendir(path); }
DIR* fdopendir(int fd) { return ::fdopendir(fd); }
// Null means both the end of the directory and a failure. Only errno tells them apart, so a caller
// sets it to 0 before the call.
struct dirent* readdir(DIR* dir) { return ::readdir(dir); }
int closedir(DIR* dir) { return ::closedir(dir); }
int mkdir(const char* path, mode_t mode) { return ::mkdir(path, mode); }
int mkdirat(int dir_fd, const char* path, mode_t mode) { return ::mkdirat(dir_fd, path, mode); }
int rmdir(const char* path) { return ::rmdir(path); }
int chdir(const char* path) { return ::chdir(path); }
int fchdir(int fd) { return ::fchdir(fd); }
char* getcwd(char* buffer, size_t size) { return ::getcwd(buffer, size); }
// With a null `resolved` the result is allocated by malloc and the caller must free it.
char* realpath(const char* path, char* resolved) { return ::realpath(path, resolved); }
int unlink(const char* path) { return ::unlink(path); }
int unlinkat(int dir_fd, const char* path, int flags) { return ::unlinkat(dir_fd, path, flags); }
int rename(const char* old_path, const char* new_path) { return ::rename(old_path, new_path); }
int renameat(int old_dir, const char* old_path, int new_dir, const char* new_path)
{
    return ::renameat(old_dir, old_path, new_dir, new_path);
}
// With `flags` 0 this acts as renameat. A flag such as RENAME_NOREPLACE fails with EINVAL where
// the file system does not support it.
int renameat2(int old_dir, const char* old_path, int new_dir, const char* new_path, unsigned flags)
{
    return ::renameat2(old_dir, old_path, new_dir, new_path, flags);
}
int link(const char* old_path, const char* new_path) { return ::link(old_path, new_path); }
int chmod(const char* path, mode_t mode) { return ::chmod(path, mode); }
int fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int fchmodat(int dir_fd, const char* path, mode_t mode, int flags) { return ::fchmodat(dir_fd, path, mode, flags); }
int lchown(const char* path, uid_t owner, gid_t group) { return ::lchown(path, owner, group); }
int fchown(int fd, uid_t owner, gid_t group) { return ::fchown(fd, owner, group); }
// `times[2]` is really a pointer: null sets both times to now.
int futimens(int fd, const struct timespec times[2]) { return ::futimens(fd, times); }
int utimensat(int dir_fd, const char* path, const struct timespec times[2], int flags)
{
    return ::utimensat(dir_fd, path, times, flags);
}
// A `size` of 0 returns the space needed without writing. The list can grow before the second
// call, which then fails with ERANGE.
ssize_t flistxattr(int fd, char* list, size_t size) { return ::flistxattr(fd, list, size); }
ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) { return ::fgetxattr(fd, name, value, size); }
ssize_t lgetxattr(const char* path, const char* name, void* value, size_t size)
{
    return ::lgetxattr(path, name, value, size);
}
int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags)
{
    return ::fsetxattr(fd, name, value, size, flags);
}
int fremovexattr(int fd, const char* name) { return ::fremovexattr(fd, name); }
int lsetxattr(const char* path, const char* name, const void* value, size_t size, int flags)
{
    return ::lsetxattr(path, name, value, size, flags);
}
int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions, const posix_spawnattr_t* attr,
                char* const argv[], char* const envp[])
{
    return ::posix_spawn(pid, path, actions, attr, argv, envp);
}
pid_t waitpid(pid_t pid, int* status, int options) { return ::waitpid(pid, status, options); }
int execve(const char* path, char* const argv[], char* const envp[]) { return ::execve(path, argv, envp); }
int kill(pid_t pid, int sig) { return ::kill(pid, sig); }
// glibc declares the resource as an enum for C++, and an int does not convert to one implicitly,
// hence the cast.
int getrlimit(int resource, struct rlimit* limit) { return ::getrlimit(static_cast<__rlimit_resource_t>(resource), limit); }
// The mask is swapped in atomically with the start of the wait, so a signal kept blocked until
// then cannot slip in between a caller's check and its sleep.
int ppoll(struct pollfd* fds, nfds_t count, const struct timespec* timeout, const sigset_t* mask)
{
    return ::ppoll(fds, count, timeout, mask);
}
// The child gets its own copy of calls_in_use: entries replaced before the fork stay replaced
// there, and later changes on either side do not reach the other.
pid_t fork() { return ::fork(); }
int socketpair(int domain, int type, int protocol, int ends[2]) { return ::socketpair(domain, type, protocol, ends); }
ssize_t sendmsg(int fd, const struct msghdr* message, int flags) { return ::sendmsg(fd, message, flags); }
ssize_t recvmsg(int fd, struct msghdr* message, int flags) { return ::recvmsg(fd, message, flags); }
int memfd_create(const char* name, unsigned flags) { return ::memfd_create(name, flags); }
int dup2(int fd, int new_fd) { return ::dup2(fd, new_fd); }
int sched_getaffinity(pid_t pid, size_t size, cpu_set_t* set) { return ::sched_getaffinity(pid, size, set); }

}  // namespace library

// Every member set from the function of its name.
constexpr SystemCalls library_calls()
{
    // The braces set the pointers to null first; before C++20 a constexpr function may not hold an
    // uninitialised variable.
    SystemCalls calls{};
#define HOST_BIND_ENTRY(name) calls.name = library::name;
    HOST_SYSTEM_CALL_NAMES(HOST_BIND_ENTRY)
#undef HOST_BIND_ENTRY
    return calls;
}

// Being constexpr, the table is complete before any run-time initialiser starts.
constexpr SystemCalls LIBRARY_CALLS = library_calls();

// The list of names covers the whole table: a member added to one and not
// to the other stops the build here.
#define HOST_COUNT_ENTRY(name) +1
// Each name expands to +1: three names would give 0 +1 +1 +1 = 3, or 24 bytes with 8-byte
// pointers. This holds only while the struct consists of function pointers alone.
static_assert(sizeof(SystemCalls) == (0 HOST_SYSTEM_CALL_NAMES(HOST_COUNT_ENTRY)) * sizeof(void (*)()),
              "HOST_SYSTEM_CALL_NAMES names every member of SystemCalls");
#undef HOST_COUNT_ENTRY

// And every member once: a name listed twice leaves another member unset.
#define HOST_ENTRY_SET(name) &&LIBRARY_CALLS.name != nullptr
static_assert(true HOST_SYSTEM_CALL_NAMES(HOST_ENTRY_SET), "HOST_SYSTEM_CALL_NAMES names each member once");
#undef HOST_ENTRY_SET

// A copy, so writes to it leave LIBRARY_CALLS intact. The entries are plain pointers without
// locking.
SystemCalls calls_in_use = LIBRARY_CALLS;

}  // namespace

// Because the reference is writable, one entry can be assigned alone, or the whole table restored
// with `system_calls() = default_system_calls()`. A pointer copied out earlier does not follow
// such a change.
SystemCalls& system_calls()
{
    return calls_in_use;
}

const SystemCalls& default_system_calls()
{
    return LIBRARY_CALLS;
}

}  // namespace host
