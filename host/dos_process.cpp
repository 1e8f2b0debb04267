// Environment lookup and running programs: an argument vector, started
// directly, never through a shell.
#include "dos_host.h"

#include <cerrno>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

RunResult run_program(const std::string& program, const std::vector<std::string>& args, bool search_path)
{
    RunResult result;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The child starts with the signals that the host layer ignores for
    // itself (a write past a size limit comes back short) at their defaults.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGXFSZ);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    int err = search_path ? posix_spawnp(&pid, program.c_str(), nullptr, &attr, argv.data(), environ)
                          : posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (err != 0)
        return result;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return result;
    result.started = true;
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.status = 128 + WTERMSIG(status);
    return result;
}

RunResult run_program_tail(const std::string& program, const std::string& tail)
{
    std::string path;
    if (program.empty() || resolve_path(program, path) != DOS_OK || access(path.c_str(), X_OK) != 0)
        path = program;
    if (path.empty())
        return RunResult{};
    return run_program(path, split_tail(tail), false);
}

}  // namespace host
