// Environment lookup, interruptions, and running programs: an argument
// vector, started directly, never through a shell.
#include "dos_host.h"
#include "host_internal.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <ctime>
#include <poll.h>
#include <cstdlib>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace host {

bool get_environment(const std::string& name, std::string& value)
{
    auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        // NAME=value, the name compared ignoring ASCII case, as DOS does.
        const char* entry = *e;
        std::size_t i = 0;
        while (i < name.size() && entry[i] != '\0' && entry[i] != '=' && upper(entry[i]) == upper(name[i]))
            ++i;
        if (i == name.size() && entry[i] == '=') {
            value = entry + i + 1;
            return true;
        }
    }
    return false;
}

std::vector<std::string> split_tail(const std::string& tail)
{
    std::vector<std::string> words;
    std::string word;
    for (char c : tail) {
        if (c == ' ' || c == '\t') {
            if (!word.empty())
                words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty())
        words.push_back(word);
    return words;
}

namespace {

// The argument vector of `program` and its arguments, as exec takes it: the
// strings stay owned by the caller.
std::vector<char*> argument_vector(const std::string& program, const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

}  // namespace

namespace {

// The interruption noted by the handler: the first signal, whether the
// terminal sent it (to the whole foreground group, the child included), and
// how many have come.
volatile sig_atomic_t interrupted_by = 0;
volatile sig_atomic_t interrupt_from_terminal = 0;
volatile sig_atomic_t interrupt_count = 0;

const int INTERRUPT_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void note_interrupt(int sig, siginfo_t* info, void*)
{
    if (interrupted_by == 0) {
        interrupt_from_terminal = info != nullptr && info->si_code == SI_KERNEL;
        interrupted_by = sig;
    }
    interrupt_count = interrupt_count + 1;
}

// Only there to end the wait of ppoll when a child ends.
extern "C" void note_child(int) {}

long long milliseconds_now()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Until the child has ended: an interruption passed on to it, and a child
// that outlives it by CHILD_GRACE_MS (or a second one) killed. `wait_mask`
// lets the interruptions and SIGCHLD through, which are held back outside
// the wait, so that none comes between a look and the wait.
bool wait_for_child(pid_t pid, const sigset_t& wait_mask, int& status)
{
    int passed_on = 0;  // 0: nothing yet, 1: the signal, 2: SIGKILL
    long long deadline = 0;
    for (;;) {
        pid_t got = retry_interrupted([&] { return sys().waitpid(pid, &status, WNOHANG); });
        if (got == pid)
            return true;
        if (got < 0)
            return false;
        if (interrupted_by != 0 && passed_on == 0) {
            if (!interrupt_from_terminal)
                (void)sys().kill(pid, interrupted_by);  // not reaped yet: still our child
            passed_on = 1;
            deadline = milliseconds_now() + CHILD_GRACE_MS;
        }
        if (passed_on == 1 && (interrupt_count > 1 || milliseconds_now() >= deadline)) {
            (void)sys().kill(pid, SIGKILL);
            passed_on = 2;
        }
        timespec left {};
        if (passed_on == 1) {
            long long ms = deadline - milliseconds_now();
            ms = ms < 0 ? 0 : ms;
            left.tv_sec = static_cast<time_t>(ms / 1000);
            left.tv_nsec = static_cast<long>(ms % 1000) * 1000000;
        }
        (void)sys().ppoll(nullptr, 0, passed_on == 1 ? &left : nullptr, &wait_mask);  // EINTR: look again
    }
}

}  // namespace

void catch_interrupts()
{
    for (int sig : INTERRUPT_SIGNALS) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) == 0 && (old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler == SIG_IGN)
            continue;  // nohup and the like: it stays ignored
        struct sigaction sa {};
        sa.sa_sigaction = note_interrupt;
        sigemptyset(&sa.sa_mask);
        for (int held : INTERRUPT_SIGNALS)
            sigaddset(&sa.sa_mask, held);
        sa.sa_flags = SA_SIGINFO | SA_RESTART;
        sigaction(sig, &sa, nullptr);
    }
}

void add_interrupt_signals(sigset_t& set)
{
    for (int sig : INTERRUPT_SIGNALS)
        sigaddset(&set, sig);
}

void set_program_signals()
{
    std::signal(SIGCHLD, SIG_DFL);
    std::signal(SIGPIPE, SIG_IGN);
}

int interrupt_signal()
{
    return interrupted_by;
}

int interruptions()
{
    return interrupt_count;
}

void end_by_signal(int sig)
{
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    _exit(128 + sig);  // a signal that could not end the process
}

namespace {

// Errors after which a PATH search goes on to the next directory: this one
// holds no such program, or none this process may run.
bool try_next_directory(int err)
{
    return err == ENOENT || err == ENOTDIR || err == EACCES || err == ENAMETOOLONG || err == ELOOP ||
           err == ESTALE || err == ENODEV || err == ETIMEDOUT;
}

// The places a program is looked for: itself when it holds a '/', else
// PATH's directories in order (an empty one is the current directory), the
// C library's default without PATH.
std::vector<std::string> program_candidates(const std::string& program)
{
    if (program.find('/') != std::string::npos)
        return {program};
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/bin:/usr/bin";
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = dirs.find(':', start);
        std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        out.push_back((dir.empty() ? std::string(".") : dir) + "/" + program);
        if (end == std::string::npos)
            return out;
        start = end + 1;
    }
}

// The program started from the first of `candidates` that can be run, as
// exec_program would reach it (a candidate that is not there is passed over
// without an attempt, as the exec would fail on it), then waited for.
RunResult spawn_and_wait(const std::string& program, const std::vector<std::string>& candidates,
                         const std::vector<std::string>& args)
{
    RunResult result;
    if (interrupted_by != 0)
        return result;  // an interrupted process starts nothing more
    std::vector<char*> argv = argument_vector(program, args);
    // The interruptions and SIGCHLD are held back from here to the wait;
    // the child starts with the mask as it was.
    sigset_t held;
    sigemptyset(&held);
    for (int sig : INTERRUPT_SIGNALS)
        sigaddset(&held, sig);
    sigaddset(&held, SIGCHLD);
    sigset_t old_mask;
    sigprocmask(SIG_BLOCK, &held, &old_mask);
    sigset_t wait_mask = old_mask;
    for (int sig : INTERRUPT_SIGNALS)
        sigdelset(&wait_mask, sig);
    sigdelset(&wait_mask, SIGCHLD);
    struct sigaction child_action {};
    child_action.sa_handler = note_child;
    sigemptyset(&child_action.sa_mask);
    child_action.sa_flags = SA_NOCLDSTOP | SA_RESTART;
    struct sigaction old_child {};
    sigaction(SIGCHLD, &child_action, &old_child);
    // The child starts with the signals that the host layer ignores for
    // itself (a write past a size limit comes back short) at their defaults.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGXFSZ);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &old_mask);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    int err = ENOENT;
    bool denied = false;
    for (const std::string& candidate : candidates) {
        struct stat st {};
        if (candidates.size() > 1 && sys().stat(candidate.c_str(), &st) != 0 && try_next_directory(errno)) {
            denied = denied || errno == EACCES;
            continue;
        }
        err = sys().posix_spawn(&pid, candidate.c_str(), nullptr, &attr, argv.data(), environ);
        if (err == 0 || !try_next_directory(err) || candidates.size() == 1)
            break;
        denied = denied || err == EACCES;
    }
    if (err != 0 && candidates.size() > 1 && try_next_directory(err))
        err = denied ? EACCES : ENOENT;
    posix_spawnattr_destroy(&attr);
    if (err != 0)
        result.start_error = dos_error_from_errno(err, FailedStep::exec);
    if (err == 0) {
        // From here on the program ran: a status that cannot be collected
        // (the child reaped behind our back) is a failure, never a pass.
        result.started = true;
        result.status = STATUS_UNKNOWN;
        int status = 0;
        if (wait_for_child(pid, wait_mask, status)) {
            if (WIFEXITED(status))
                result.status = WEXITSTATUS(status);
            else if (WIFSIGNALED(status))
                result.status = 128 + WTERMSIG(status);
        }
    }
    sigaction(SIGCHLD, &old_child, nullptr);
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    return result;
}

}  // namespace

RunResult run_program(const std::string& program, const std::vector<std::string>& args, bool search_path)
{
    if (program.empty()) {
        RunResult result;
        result.start_error = DOS_FILE_NOT_FOUND;
        return result;
    }
    return spawn_and_wait(program, search_path ? program_candidates(program) : std::vector<std::string>{program}, args);
}

namespace {

bool is_executable_file(const std::string& path)
{
    struct stat st {};
    return sys().stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && sys().access(path.c_str(), X_OK) == 0;
}

// The directory of the running program, from the kernel's own link.
std::string program_directory()
{
    char buffer[PATH_MAX];
    ssize_t got = sys().readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (got <= 0)
        return std::string();
    std::string exe(buffer, static_cast<std::size_t>(got));
    std::size_t slash = exe.find_last_of('/');
    return slash == std::string::npos ? std::string() : exe.substr(0, slash);
}

}  // namespace

int command_interpreter(const std::vector<std::string>& defaults, std::string& host_path)
{
    std::string named;
    if (get_environment("COMSPEC", named) && !named.empty()) {
        // A DOS path first; a host path as it stands (C: need not be '/'),
        // made absolute so that it names the same file from any directory.
        std::string path;
        if (resolve_path(named, path) == DOS_OK && is_executable_file(path)) {
            host_path = path;
            return DOS_OK;
        }
        char cwd[PATH_MAX];
        std::string raw = named;
        if (raw[0] != '/' && sys().getcwd(cwd, sizeof cwd) != nullptr)
            raw = std::string(cwd) + "/" + raw;
        if (is_executable_file(raw)) {
            host_path = raw;
            return DOS_OK;
        }
        return sys().access(path.c_str(), F_OK) == 0 || sys().access(raw.c_str(), F_OK) == 0 ? DOS_ACCESS_DENIED
                                                                               : DOS_FILE_NOT_FOUND;
    }
    return interpreter_in_places(defaults, host_path);
}

int interpreter_in_places(const std::vector<std::string>& places, std::string& host_path)
{
    // A relative place is taken from the running program's own directory
    // (and skipped when the system does not tell it).
    const std::string dir = program_directory();
    for (const std::string& place : places) {
        if (place.empty() || (place[0] != '/' && dir.empty()))
            continue;
        std::string candidate = place[0] == '/' ? place : dir + "/" + place;
        if (is_executable_file(candidate)) {
            host_path = candidate;
            return DOS_OK;
        }
    }
    return DOS_FILE_NOT_FOUND;
}

}  // namespace host

// ------------------------------------------------- becoming a program --

namespace host {

int exec_program(const std::string& program, const std::vector<std::string>& args, bool search_path)
{
    if (program.empty())
        return DOS_FILE_NOT_FOUND;
    std::vector<char*> argv = argument_vector(program, args);
    // The program starts with the signals that the host layer ignores for
    // itself at their defaults, and with SIGCHLD at its default whatever
    // this process inherited, so that its own waits work.
    for (int sig : {SIGXFSZ, SIGPIPE, SIGCHLD})
        std::signal(sig, SIG_DFL);
    // The search execvp would make, without its fall-back of handing a file
    // that is not an executable to /bin/sh.
    const std::vector<std::string> candidates =
        search_path ? program_candidates(program) : std::vector<std::string>{program};
    bool denied = false;
    for (const std::string& candidate : candidates) {
        sys().execve(candidate.c_str(), argv.data(), environ);
        int err = errno;
        if (!try_next_directory(err) || candidates.size() == 1)
            return dos_error_from_errno(err, FailedStep::exec);
        denied = denied || err == EACCES;
    }
    return denied ? DOS_ACCESS_DENIED : DOS_FILE_NOT_FOUND;
}

}  // namespace host
