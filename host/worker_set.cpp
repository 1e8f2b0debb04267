// Worker processes and their channels: forked, sent messages with
// descriptors, waited for, stopped.
#include "worker_set.h"
#include "host_internal.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace host {

namespace {

// Room for the most descriptors a message may carry.
constexpr std::size_t CONTROL_SIZE = CMSG_SPACE(MESSAGE_MAX_DESCRIPTORS * sizeof(int));

// How often a stop looks whether its workers have ended.
constexpr long STOP_STEP_MS = 10;

// One message read from `channel` (recvmsg's `flags` added): its size, 0 at
// the channel's end, -1 on an error (errno set; EMSGSIZE for a message that
// did not fit whole). The descriptors that came are in `fds` either way,
// held there to be closed.
ssize_t receive_one(int channel, int flags, std::string& bytes, std::vector<File>& fds)
{
    std::vector<char> buffer(MESSAGE_MAX_SIZE);
    iovec part{buffer.data(), buffer.size()};
    alignas(cmsghdr) char control[CONTROL_SIZE] = {};
    msghdr msg{};
    msg.msg_iov = &part;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // Descriptors arrive close-on-exec already, leaving no moment in which another program could
    // inherit them.
    ssize_t got = retry_interrupted([&] { return sys().recvmsg(channel, &msg, flags | MSG_CMSG_CLOEXEC); });
    fds.clear();
    if (got < 0)
        return got;
    for (cmsghdr* h = CMSG_FIRSTHDR(&msg); h != nullptr; h = CMSG_NXTHDR(&msg, h)) {
        if (h->cmsg_level != SOL_SOCKET || h->cmsg_type != SCM_RIGHTS)
            continue;
        // The length counts the header too: two descriptors give CMSG_LEN(8), and 8 / 4 is 2.
        std::size_t count = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(h) + i * sizeof(int), sizeof fd);
            fds.emplace_back(fd);
        }
    }
    // A packet socket discards what did not fit, so the rest cannot be read later; the descriptors
    // that did come are dropped with it.
    if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
        fds.clear();
        errno = EMSGSIZE;
        return -1;
    }
    bytes.assign(buffer.data(), static_cast<std::size_t>(got));
    return got;
}

// Looks without blocking. A waitpid result of 0 means a child that has not ended; any other result
// marks the worker ended, so its pid, which the system may give away again, is not signalled
// later.
bool still_running(Worker& worker)
{
    if (worker.ended || worker.pid <= 0)
        return false;
    int status = 0;
    if (retry_interrupted([&] { return sys().waitpid(worker.pid, &status, WNOHANG); }) == 0)
        return true;
    worker.ended = true;  // ended, or no child of ours to wait for
    return false;
}

void ask_to_stop(std::vector<Worker>& workers, const std::vector<bool>& busy)
{
    // `busy` goes by the workers' index; a worker past its end is not signalled.
    for (std::size_t i = 0; i < workers.size() && i < busy.size(); ++i)
        if (busy[i] && !workers[i].ended && workers[i].pid > 0)
            (void)sys().kill(workers[i].pid, SIGTERM);  // not waited for yet: still our child
}

}  // namespace

int start_worker(Worker& worker, const std::function<void(int channel)>& body)
{
    int ends[2] = {-1, -1};
    if (sys().socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
        return dos_error_from_errno(errno);
    File parent_end(ends[0]);
    // The parent's copy of this end closes on return, so the worker's exit can show as the end of
    // the channel.
    File worker_end(ends[1]);
    // Output still buffered would be copied into the child by the fork and could be written twice.
    std::fflush(nullptr);
    pid_t pid = sys().fork();
    if (pid < 0)
        return dos_error_from_errno(errno);
    if (pid == 0) {
        // Whatever way `body` leaves, the worker ends there: nothing of its
        // parent's work goes on in it.
        parent_end.reset();
        // An exception is swallowed and the exit status is 0 all the same: a failure has to be
        // told over the channel.
        try {
            body(worker_end.fd());
        } catch (...) {
        }
        end_worker();
    }
    worker.pid = pid;
    worker.channel = std::move(parent_end);
    worker.ended = false;
    return DOS_OK;
}

int send_message(int channel, const std::string& bytes, const std::vector<int>& fds)
{
    // An empty message would read as the end of the channel at the receiver. The descriptor limit
    // also keeps the copy below within `control`.
    if (bytes.empty() || bytes.size() > MESSAGE_MAX_SIZE || fds.size() > MESSAGE_MAX_DESCRIPTORS)
        return DOS_INVALID_FUNCTION;
    iovec part{const_cast<char*>(bytes.data()), bytes.size()};
    alignas(cmsghdr) char control[CONTROL_SIZE] = {};
    msghdr msg{};
    msg.msg_iov = &part;
    msg.msg_iovlen = 1;
    if (!fds.empty()) {
        msg.msg_control = control;
        // The buffer length includes the padding after the data, cmsg_len does not: for one
        // descriptor on 64-bit Linux, 24 and 20.
        msg.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
        cmsghdr* header = CMSG_FIRSTHDR(&msg);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
        std::memcpy(CMSG_DATA(header), fds.data(), fds.size() * sizeof(int));
    }
    // With MSG_NOSIGNAL a worker that has gone gives an EPIPE error here instead of a SIGPIPE that
    // could end the process.
    ssize_t sent = retry_interrupted([&] { return sys().sendmsg(channel, &msg, MSG_NOSIGNAL); });
    if (sent < 0)
        return dos_error_from_errno(errno, FailedStep::write);
    return static_cast<std::size_t>(sent) == bytes.size() ? DOS_OK : DOS_WRITE_FAULT;
}

// Blocks until something comes; false stands for the channel's end and for an error alike.
bool receive_message(int channel, std::string& bytes, std::vector<File>& fds)
{
    return receive_one(channel, 0, bytes, fds) > 0;
}

Heard wait_for_message(Worker& worker, std::string& bytes)
{
    sigset_t held;
    sigemptyset(&held);
    add_interrupt_signals(held);
    sigset_t old_mask;
    // Held back from before the check of interrupt_signal() and let in only by ppoll, which swaps
    // the mask atomically: a signal arriving between the two cannot be missed and leave the wait
    // sleeping.
    sigprocmask(SIG_BLOCK, &held, &old_mask);
    Heard heard = Heard::ended;
    for (;;) {
        if (interrupt_signal() != 0) {
            heard = Heard::interrupted;
            break;
        }
        if (!worker.channel.is_open())
            break;
        pollfd pfd{worker.channel.fd(), POLLIN, 0};
        if (sys().ppoll(&pfd, 1, nullptr, &old_mask) < 0) {
            if (errno == EINTR)
                continue;  // a signal: look again
            worker.channel.reset();  // it cannot be followed: it ends at its next look, the stop sees to the rest
            break;
        }
        std::vector<File> none;
        // Without blocking, because the interrupt signals are held back here; a wakeup with
        // nothing to read goes back to ppoll. Descriptors a worker sends are dropped with `none`.
        ssize_t got = receive_one(worker.channel.fd(), MSG_DONTWAIT, bytes, none);
        if (got > 0) {
            heard = Heard::message;
            break;
        }
        if (got < 0 && errno == EAGAIN)
            continue;
        // Only the channel's end leads to a wait for the process. After an error the worker may
        // still be running, so it stays unreaped, for stop_workers to deal with.
        if (got == 0)
            reap_worker(worker);  // its end of the channel closed: it has ended, or is ending
        else
            worker.channel.reset();
        break;
    }
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    return heard;
}

// Takes a message already waiting. False does not tell an empty channel from an ended one, and the
// worker is neither reaped nor closed.
bool message_now(Worker& worker, std::string& bytes)
{
    if (!worker.channel.is_open())
        return false;
    std::vector<File> none;
    return receive_one(worker.channel.fd(), MSG_DONTWAIT, bytes, none) > 0;
}

void reap_worker(Worker& worker)
{
    // Closed before the blocking wait, so that a worker reading its channel can see the end and
    // leave.
    worker.channel.reset();
    if (worker.ended || worker.pid <= 0)
        return;
    int status = 0;
    (void)retry_interrupted([&] { return sys().waitpid(worker.pid, &status, 0); });
    worker.ended = true;
}

void stop_workers(std::vector<Worker>& workers, const std::vector<bool>& busy, int grace_ms)
{
    // An idle worker gets no SIGTERM; the closed channel is what tells it to finish.
    for (Worker& w : workers)
        w.channel.reset();
    ask_to_stop(workers, busy);
    const int interruptions_before = interruptions();
    bool asked_again = false;
    // Counts steps, not clock time: a grace of 25 ms is looked at for 0, 10, 20 and 30, and the
    // kill comes at 30. A sleep cut short counts as a whole step.
    for (long waited = 0;; waited += STOP_STEP_MS) {
        // An interruption during the wait repeats the SIGTERM, once at most.
        if (!asked_again && interruptions() > interruptions_before) {
            asked_again = true;
            ask_to_stop(workers, busy);
        }
        bool running = false;
        // still_running stands first so that each worker is looked at and reaped, even when one is
        // already known to run.
        for (Worker& w : workers)
            running = still_running(w) || running;
        if (!running)
            return;
        // Busy or not, those left are killed; SIGKILL cannot be caught, so the blocking waits that
        // follow come to an end.
        if (waited >= grace_ms) {
            for (Worker& w : workers)
                if (!w.ended && w.pid > 0)
                    (void)sys().kill(w.pid, SIGKILL);
            for (Worker& w : workers)
                reap_worker(w);
            return;
        }
        timespec step{0, STOP_STEP_MS * 1000000L};
        (void)sys().ppoll(nullptr, 0, &step, nullptr);  // cut short by a signal: looked at sooner
    }
}

// The file has no directory entry and goes with its last descriptor; `fd` is set only on success.
int make_memory_file(const std::string& name, int& fd)
{
    int made = sys().memfd_create(name.c_str(), MFD_CLOEXEC);
    if (made < 0)
        return dos_error_from_errno(errno);
    fd = made;
    return DOS_OK;
}

// The duplicates made by dup2 are not close-on-exec, and the descriptors passed in stay open.
int take_standard_output(int out_fd, int err_fd)
{
    if (retry_interrupted([&] { return sys().dup2(out_fd, STDOUT_FILENO); }) < 0 ||
        retry_interrupted([&] { return sys().dup2(err_fd, STDERR_FILENO); }) < 0)
        return dos_error_from_errno(errno);
    return DOS_OK;
}

int reopen_directory(int dir_fd, int& fd)
{
    // Opened anew rather than duplicated: a duplicate, or a descriptor inherited through fork,
    // shares its directory read position.
    int opened = sys().openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (opened < 0)
        return dos_error_from_errno(errno);
    fd = opened;
    return DOS_OK;
}

void end_worker()
{
    // Not exit(): the atexit handlers and static destructors copied from the parent do not run,
    // and stdio is not flushed, so `body` must flush what it printed.
    _exit(0);
}

int processors_available()
{
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    // Counts the processors this process may run on, not those of the machine; a failed call gives
    // 1, so the result is at least 1.
    if (sys().sched_getaffinity(0, sizeof cpus, &cpus) != 0)
        return 1;
    int count = CPU_COUNT(&cpus);
    return count < 1 ? 1 : count;
}

}  // namespace host
