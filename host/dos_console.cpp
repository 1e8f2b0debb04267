// yelk's screen: the controlling terminal with ANSI colours, or plain text on
// standard error when there is none.
//
// On a terminal the console follows what the terminal and the user ask for:
// TERM unset, empty or "dumb" means no escape sequence at all (no colour, no
// clear; line ends stay CR LF and the bell stays, as a dumb terminal has
// both); NO_COLOR set to a non-empty value means no colour, while the screen
// is still cleared and attributes still reset. Every line that yelk writes
// begins with ESC[0m or ESC[0;<colour>m, so whatever an archiver left on the
// terminal (hidden text, a colour) ends there. Once an escape sequence has
// been sent, the attributes are put back to normal when yelk ends: at exit,
// and on SIGINT, SIGTERM, SIGHUP and SIGQUIT (where those have their default
// action) before the signal ends the process as it would have.
#include "dos_host.h"
#include "host_internal.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace host {

namespace {

constexpr char RESET[] = "\x1b[0m";
constexpr int NO_COLOR_SET = -1;

struct Console {
    bool opened = false;
    int fd = -1;
    bool terminal = false;
    bool escapes = false;   // escape sequences may be written
    bool colours = false;   // and colour ones among them
    int color_code = NO_COLOR_SET;  // the ANSI code of the current colour
    bool line_start = true;
    bool reset_owed = false;  // an escape sequence went out
};

Console the_console;

// Read by the signal handler: the terminal's descriptor once an escape
// sequence has gone to it, else -1.
volatile sig_atomic_t reset_fd = -1;

bool non_empty_env(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0';
}

Console& console()
{
    Console& c = the_console;
    if (!c.opened) {
        c.opened = true;
        c.fd = sys().open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC, 0);
        c.terminal = c.fd >= 0;
        if (!c.terminal)
            c.fd = STDERR_FILENO;
        const char* term = std::getenv("TERM");
        c.escapes = c.terminal && term != nullptr && term[0] != '\0' && std::strcmp(term, "dumb") != 0;
        c.colours = c.escapes && !non_empty_env("NO_COLOR");
    }
    return c;
}

void reset_at_exit()
{
    int fd = reset_fd;
    if (fd >= 0)
        (void)write_block(fd, RESET, sizeof RESET - 1);  // a console that cannot be written is ignored
}

extern "C" void reset_on_signal(int sig)
{
    int saved_errno = errno;
    int fd = reset_fd;
    if (fd >= 0) {
        ssize_t ignored = write(fd, RESET, sizeof RESET - 1);
        (void)ignored;
    }
    errno = saved_errno;
    // SA_RESETHAND has put the default action back; the signal stays
    // blocked until the handler returns, and then ends the process.
    raise(sig);
}

// The first escape sequence: from now on the end of the process owes the
// terminal a reset. A signal that is ignored or already handled is left so.
void owe_reset(Console& c)
{
    if (c.reset_owed)
        return;
    c.reset_owed = true;
    reset_fd = c.fd;
    std::atexit(reset_at_exit);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL)
            continue;
        struct sigaction act {};
        act.sa_handler = reset_on_signal;
        sigemptyset(&act.sa_mask);
        act.sa_flags = SA_RESETHAND;
        sigaction(sig, &act, nullptr);
    }
}

// Writes `sequence` (an escape sequence) ahead of `text` in one write.
void put(Console& c, const std::string& sequence, const std::string& text)
{
    if (!sequence.empty())
        owe_reset(c);
    std::string out = sequence + text;
    (void)write_block(c.fd, out.data(), out.size());  // a console that cannot be written is ignored
}

// What begins a line: normal attributes, then the current colour.
std::string line_attributes(const Console& c)
{
    if (!c.escapes)
        return {};
    if (c.colours && c.color_code != NO_COLOR_SET)
        return "\x1b[0;" + std::to_string(c.color_code) + "m";
    return RESET;
}

}  // namespace

void console_write(const std::string& text)
{
    Console& c = console();
    if (text.empty())
        return;
    put(c, c.line_start ? line_attributes(c) : std::string(), text);
    c.line_start = false;
}

void console_line_end()
{
    Console& c = console();
    put(c, {}, c.terminal ? "\r\n" : "\n");
    c.line_start = true;
}

void console_bell()
{
    Console& c = console();
    if (c.terminal)
        put(c, {}, "\a");
}

void console_set_color(int pc_color)
{
    // PC palette order (black, blue, green, cyan, red, magenta, brown, grey)
    // to ANSI order (black, red, green, yellow, blue, magenta, cyan, white).
    static const int ANSI_OF_PC[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    Console& c = console();
    int index = pc_color & 0x0F;
    c.color_code = (index < 8 ? 30 : 90) + ANSI_OF_PC[index & 7];
    // At a line's start the colour goes out with the line's first text.
    if (!c.line_start && c.colours)
        put(c, line_attributes(c), {});
}

void console_reset()
{
    reset_at_exit();
}

void console_clear()
{
    Console& c = console();
    if (c.escapes)
        put(c, "\x1b[2J\x1b[H", {});
    c.line_start = true;
}

}  // namespace host
