// Environment lookup and running programs: an argument vector, started
// directly, never through a shell.
#include "dos_host.h"
#include "host_internal.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef KIT_INSTALLED_COMSPEC
#error "KIT_INSTALLED_COMSPEC, KIT_COMSPEC_FROM_BINDIR: where comspec is installed, set by the build"
#endif

extern char** environ;

namespace host {

bool get_environment(const std::string& name, std::string& value)
{
    std::string want = dos_upper(name);
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string entry = *e;
        std::size_t eq = entry.find('=');
        if (eq != std::string::npos && dos_upper(entry.substr(0, eq)) == want) {
            value = entry.substr(eq + 1);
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

RunResult run_program(const std::string& program, const std::vector<std::string>& args, bool search_path)
{
    RunResult result;
    std::vector<char*> argv = argument_vector(program, args);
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
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    int err = search_path ? sys().posix_spawnp(&pid, program.c_str(), nullptr, &attr, argv.data(), environ)
                          : sys().posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (err != 0)
        return result;
    // From here on the program ran: a status that cannot be collected (the
    // child reaped behind our back, as with SIGCHLD ignored) is a failure,
    // never a pass.
    result.started = true;
    result.status = STATUS_UNKNOWN;
    int status = 0;
    while (sys().waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return result;
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.status = 128 + WTERMSIG(status);
    return result;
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

int command_interpreter(std::string& host_path)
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
    // Installed, comspec lies in the kit's libexec directory, found from the
    // program's own directory (bin) and else by its full path; in the build
    // tree the programs live in sibling directories (converter/,
    // interpreter/), and the build tree's comes before any installed one.
    std::string dir = program_directory();
    std::vector<std::string> candidates;
    if (!dir.empty()) {
        candidates.push_back(dir + "/" KIT_COMSPEC_FROM_BINDIR);
        candidates.push_back(dir + "/../interpreter/comspec");
    }
    candidates.push_back(KIT_INSTALLED_COMSPEC);
    for (const std::string& candidate : candidates)
        if (is_executable_file(candidate)) {
            host_path = candidate;
            return DOS_OK;
        }
    return DOS_FILE_NOT_FOUND;
}

}  // namespace host

// ------------------------------------------------- becoming a program --

namespace host {

namespace {

// What an exec failure means to a DOS caller. E2BIG is the host's form of
// DOS's "too much to hand the program" (its environment block then).
int dos_error_from_exec_errno(int err)
{
    switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
        return DOS_FILE_NOT_FOUND;
    case E2BIG:
        return DOS_BAD_ENVIRONMENT;
    case ENOMEM:
        return DOS_OUT_OF_MEMORY;
    default:
        return DOS_ACCESS_DENIED;
    }
}

// Errors after which a PATH search goes on to the next directory: this one
// holds no such program, or none this process may run.
bool try_next_directory(int err)
{
    return err == ENOENT || err == ENOTDIR || err == EACCES || err == ENAMETOOLONG || err == ELOOP ||
           err == ESTALE || err == ENODEV || err == ETIMEDOUT;
}

}  // namespace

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
    if (!search_path || program.find('/') != std::string::npos) {
        sys().execve(program.c_str(), argv.data(), environ);
        return dos_error_from_exec_errno(errno);
    }
    // The search execvp would make, without its fall-back of handing a file
    // that is not an executable to /bin/sh: PATH's directories in order (an
    // empty one is the current directory), the C library's default without
    // PATH.
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/bin:/usr/bin";
    bool denied = false;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = dirs.find(':', start);
        std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
        sys().execve(candidate.c_str(), argv.data(), environ);
        int err = errno;
        if (!try_next_directory(err))
            return dos_error_from_exec_errno(err);
        denied = denied || err == EACCES;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return denied ? DOS_ACCESS_DENIED : DOS_FILE_NOT_FOUND;
}

}  // namespace host
