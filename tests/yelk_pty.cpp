#include "yelk_pty.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace kit_test {

namespace {

// A run that takes longer than this is killed: yelk never waits for input.
constexpr int RUN_DEADLINE_MS = 50000;

[[noreturn]] void exec_child(const std::vector<std::string>& argv, const RunOptions& options, bool streams_to_null)
{
    if (streams_to_null) {
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, STDOUT_FILENO);
        dup2(null_fd, STDERR_FILENO);
        close(null_fd);
    }
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
        _exit(126);
    for (const auto& [name, value] : options.env) {
        if (value == "\x01unset")
            unsetenv(name.c_str());
        else
            setenv(name.c_str(), value.c_str(), 1);
    }
    kit_test::exec_words(argv);  // in the child: never returns
}

}  // namespace

ScreenResult run_on_terminal(const std::vector<std::string>& argv, const RunOptions& options, bool streams_to_null,
                             const std::string& trigger, int sig, bool to_group)
{
    ScreenResult result;
    termios mode {};
    cfmakeraw(&mode);  // no output processing: CR LF stays CR LF, LF stays LF
    winsize size {};
    size.ws_row = 25;
    size.ws_col = 80;
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, &mode, &size);
    if (pid < 0)
        std::abort();
    if (pid == 0)
        exec_child(argv, options, streams_to_null);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(RUN_DEADLINE_MS);
    bool killed = false;
    bool signalled = false;
    bool ended = false;
    int status = 0;
    char buf[4096];
    for (;;) {
        if (signalled && !ended) {
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            ended = true;
        }
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0 && !killed) {
            kill(pid, SIGKILL);
            killed = true;
        }
        pollfd p {master, POLLIN, 0};
        // After a signalled program has gone, the terminal may stay open in
        // a child it left: what the program wrote is already there to read.
        int ready = poll(&p, 1, ended ? 500 : left > 0 ? left : 1000);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            if (killed || ended)
                break;
            continue;
        }
        ssize_t n = read(master, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;  // EIO: every holder of the terminal has closed it
        result.screen.append(buf, static_cast<std::size_t>(n));
        if (!trigger.empty() && !signalled && result.screen.find(trigger) != std::string::npos) {
            kill(to_group ? -pid : pid, sig);
            signalled = true;
        }
    }
    kill(-pid, SIGKILL);  // the session's leftovers
    close(master);
    if (!ended) {
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    return result;
}

}  // namespace kit_test
