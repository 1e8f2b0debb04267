#!/bin/sh
# The programs reach the system through host/ alone: no object of
# converter/, stripper/ or interpreter/ calls a system call of the C library
# itself, which would put a failure beyond the host's table of calls and so
# beyond every fault a test can inject there. Each object's undefined symbols
# (nm -u) are matched against the C library's wrappers of system calls,
# listed below; the host's own objects must show some of them, or the check
# would see nothing at all.
#
#   sh system_calls_test.sh NM 'HOST_OBJECTS' 'PROGRAM_OBJECTS'...
#
# Each objects argument is a list separated by ';', as CMake gives it.
set -u

nm_tool=$1
host_objects=$2
shift 2

# The wrappers of system calls (the manual's section 2, as the C library
# names them, with its 64-bit, fortified and older stat names), and the
# library calls that reach the file system or other processes without one
# of their own names: directories, opened streams, programs started, sleeps,
# signals raised, terminals asked. Not listed: the standard streams' stdio
# (a program's own output, written as the C library buffers it), exit (the
# C library's exit handlers, then _exit), the threads' functions but for
# their signal masks, and what only fills a signal set.
FORBIDDEN='
_Exit _exit accept accept4 access acct adjtimex alarm arch_prctl bdflush bind brk capget capset chdir chmod chown
chroot clock_adjtime clock_getres clock_gettime clock_nanosleep clock_settime clone close close_range connect
copy_file_range creat creat64 delete_module dup dup2 dup3 epoll_create epoll_create1 epoll_ctl epoll_pwait
epoll_pwait2 epoll_wait eventfd execve execveat faccessat fallocate fallocate64 fanotify_init fanotify_mark
fchdir fchmod fchmodat fchown fchownat fcntl fcntl64 fdatasync fgetxattr flistxattr flock fork fremovexattr
fsetxattr fstat fstat64 fstatat fstatat64 fstatfs fstatfs64 fstatvfs fstatvfs64 fsync ftruncate ftruncate64
futimens futimes futimesat getcpu getcwd getdents64 getdomainname getegid geteuid getgid getgroups
gethostname getitimer getpagesize getpeername getpgid getpgrp getpid getppid getpriority getrandom getresgid
getresuid getrlimit getrlimit64 getrusage getsid getsockname getsockopt gettid gettimeofday getuid getxattr
init_module inotify_add_watch inotify_init inotify_init1 inotify_rm_watch ioctl ioperm iopl kill lchown
lgetxattr link linkat listen listxattr llistxattr llseek lremovexattr lseek lseek64 lsetxattr lstat lstat64
madvise memfd_create mincore mkdir mkdirat mknod mknodat mlock mlock2 mlockall mmap mmap64 modify_ldt mount
mount_setattr mprotect mq_notify mq_open mq_timedreceive mq_timedsend mq_unlink mremap msgctl msgget msgrcv
msgsnd msync munlock munlockall munmap name_to_handle_at nanosleep nice open open64 open_by_handle_at openat
openat64 pause personality pidfd_getfd pidfd_open pidfd_send_signal pipe pipe2 pivot_root pkey_alloc pkey_free
pkey_mprotect poll posix_fadvise posix_fadvise64 posix_fallocate posix_fallocate64 ppoll prctl pread pread64
preadv preadv2 preadv64 prlimit prlimit64 process_madvise process_vm_readv process_vm_writev pselect ptrace
pwrite pwrite64 pwritev pwritev2 pwritev64 quotactl read readahead readlink readlinkat readv reboot recv
recvfrom recvmmsg recvmsg remap_file_pages removexattr rename renameat renameat2 rmdir sbrk
sched_get_priority_max sched_get_priority_min sched_getaffinity sched_getparam sched_getscheduler
sched_rr_get_interval sched_setaffinity sched_setparam sched_setscheduler sched_yield select semctl semget
semop semtimedop send sendfile sendfile64 sendmmsg sendmsg sendto setdomainname setegid seteuid setfsgid
setfsuid setgid setgroups sethostname setitimer setns setpgid setpgrp setpriority setregid setresgid
setresuid setreuid setrlimit setrlimit64 setsid setsockopt settimeofday setuid setxattr shmat shmctl shmdt
shmget shutdown sigaction sigaltstack signal signalfd sigpending sigprocmask sigreturn sigsuspend
sigtimedwait sigwaitinfo socket socketpair splice stat stat64 statfs statfs64 statvfs statvfs64 statx stime
swapoff swapon symlink symlinkat sync sync_file_range syncfs syscall sysctl sysinfo syslog tee tgkill time
timer_create timer_delete timer_getoverrun timer_gettime timer_settime timerfd_create timerfd_gettime
timerfd_settime times truncate truncate64 umask umount umount2 uname unlink unlinkat unshare utime utimensat
utimes vfork vhangup vmsplice wait wait3 wait4 waitid waitpid write writev
__open_2 __open64_2 __openat_2 __openat64_2 __read_chk __pread_chk __pread64_chk __recv_chk __recvfrom_chk
__readlink_chk __readlinkat_chk __getcwd_chk __poll_chk __ppoll_chk __xstat __xstat64 __fxstat __fxstat64
__lxstat __lxstat64 __fxstatat __fxstatat64
opendir fdopendir closedir readdir readdir64 readdir_r scandir scandirat rewinddir seekdir
fopen fopen64 freopen freopen64 fdopen tmpfile tmpfile64 mkstemp mkstemp64 mkostemp mkdtemp remove realpath
canonicalize_file_name posix_spawn posix_spawnp system popen pclose execl execle execlp execv execvp execvpe
fexecve daemon sleep usleep raise isatty ttyname ttyname_r tcgetattr tcsetattr sysconf get_nprocs
get_nprocs_conf pthread_sigmask pthread_kill
'

# Calls that another part of the kit still makes itself, each named by its
# object, with why: the check fails when one is no longer made, so that the
# list only ever shrinks.
ALLOWED='
'

forbidden=$(echo $FORBIDDEN)

# "OBJECT SYMBOL" for each forbidden call that an object of `$1` (a list
# separated by ';') makes; "MISSING OBJECT" for one that is not there.
calls_in() {
    echo "$1" | tr ';' '\n' | while IFS= read -r object; do
        [ -n "$object" ] || continue
        if [ ! -f "$object" ]; then
            echo "MISSING $object"
            continue
        fi
        "$nm_tool" -u -P "$object" |
            awk -v list="$forbidden" -v object="$(basename "$object")" '
                BEGIN { n = split(list, names, " "); for (i = 1; i <= n; i++) listed[names[i]] = 1 }
                $1 in listed { print object " " $1 }'
    done
}

status=0

# What a look found, if anything, said, and the check failed for it.
fail_on() {
    if [ -n "$1" ]; then
        echo "$1"
        status=1
    fi
}

host_calls=$(calls_in "$host_objects")
for expected in open fork sendmsg; do
    echo "$host_calls" | grep -q " $expected\$" ||
        fail_on "the host's objects are not seen calling $expected: the check would see no call"
done

found=$(for objects in "$@"; do calls_in "$objects"; done | sort -u)
fail_on "$(echo "$found" | grep '^MISSING ')"

fail_on "$(echo "$found" | grep -v '^MISSING ' | while read -r object symbol; do
    [ -n "$object" ] || continue
    echo "$ALLOWED" | grep -qx "$object $symbol" || echo "$object calls $symbol itself, not through host/"
done)"

fail_on "$(echo "$ALLOWED" | while read -r object symbol; do
    [ -n "$object" ] || continue
    echo "$found" | grep -qx "$object $symbol" || echo "$object no longer calls $symbol: take it off the allowed list"
done)"

exit $status
