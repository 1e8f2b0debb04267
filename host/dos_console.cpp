// yelk's screen: the controlling terminal, written as its terminfo entry
// describes it, or plain text on standard error when there is none.
//
// On a terminal the console follows what the terminal and the user ask for:
// the escape sequences are those of the terminal's terminfo entry (TERM), so
// a terminal that has no colours gets none, one that cannot clear is not
// cleared, and TERM unset, empty or unknown to terminfo means no escape
// sequence at all (line ends stay CR LF and the bell stays, as every
// terminal has both). NO_COLOR set to a non-empty value means no colour,
// while the screen is still cleared and attributes still reset. Every line
// that yelk writes begins with the terminal's reset of attributes (sgr0)
// and its current colour, so whatever an archiver left on the terminal
// (hidden text, a colour) ends there. Once a reset has been sent, the
// attributes are put back to normal when yelk ends: at exit, and on SIGINT,
// SIGTERM, SIGHUP and SIGQUIT (where those have their default action)
// before the signal ends the process as it would have.
#include "dos_host.h"
#include "host_internal.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
// Last: it defines macros for every capability name.
#include <term.h>

namespace host {

namespace {

constexpr int NO_COLOR_SET = -1;
constexpr int PC_COLOURS = 16;
constexpr std::size_t RESET_MAX = 64;

struct Console {
    bool opened = false;
    int fd = -1;
    bool terminal = false;
    // The terminal's sequences, padding applied; empty where it has none.
    std::string clear;
    std::string reset;
    // Into and out of the terminal's status line (its title, on terminals
    // that show one there); both empty where terminfo gives it none.
    std::string to_status;
    std::string from_status;
    bool status_shown = false;
    std::string colour_of[PC_COLOURS];  // empty when no colour is written
    int color = NO_COLOR_SET;           // the PC colour in force
    bool line_start = true;
    bool reset_owed = false;  // an escape sequence went out
};

Console the_console;

// Read by the signal handler: the terminal's descriptor once an escape
// sequence has gone to it, else -1, and the reset it owes.
volatile sig_atomic_t reset_fd = -1;
char reset_bytes[RESET_MAX];
std::size_t reset_length = 0;

bool non_empty_env(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0';
}

// A string capability of the terminal set up, or null when it has none.
const char* capability(const char* name)
{
    char* value = tigetstr(name);
    return value == nullptr || value == reinterpret_cast<char*>(-1) ? nullptr : value;
}

// What tputs writes for `sequence`: the sequence with its padding.
std::string expanded_bytes;
int collect(int ch)
{
    expanded_bytes += static_cast<char>(ch);
    return ch;
}

std::string expanded(const char* sequence)
{
    expanded_bytes.clear();
    if (sequence != nullptr)
        (void)tputs(sequence, 1, collect);  // a malformed entry gives what it gives
    return expanded_bytes;
}

// The sequences of the terminal that TERM names, through terminfo. Nothing
// is set for a terminal that terminfo does not know.
void describe_terminal(Console& c)
{
    const char* term = std::getenv("TERM");
    int error = 0;
    if (term == nullptr || term[0] == '\0' || setupterm(term, c.fd, &error) != 0)
        return;
    c.clear = expanded(capability("clear"));
    c.reset = expanded(capability("sgr0"));
    if (tigetflag("hs") > 0 && capability("tsl") != nullptr && capability("fsl") != nullptr) {
        c.to_status = expanded(tiparm(capability("tsl"), 0));
        c.from_status = expanded(capability("fsl"));
    }
    // Colour only where it can be taken back again.
    const char* setaf = capability("setaf");
    int colours = tigetnum("colors");
    if (non_empty_env("NO_COLOR") || setaf == nullptr || colours < 8 || c.reset.empty() ||
        c.reset.size() > RESET_MAX)
        return;
    // PC palette order (black, blue, green, cyan, red, magenta, brown, grey)
    // to ANSI order (black, red, green, yellow, blue, magenta, cyan, white);
    // the bright half as the terminal's colours 8 to 15, or bold on a
    // terminal of eight.
    static const int ANSI_OF_PC[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    std::string bold = expanded(capability("bold"));
    for (int pc = 0; pc < PC_COLOURS; ++pc) {
        int ansi = ANSI_OF_PC[pc & 7];
        bool bright = pc >= 8;
        if (bright && colours >= 16)
            c.colour_of[pc] = expanded(tiparm(setaf, ansi + 8));
        else
            c.colour_of[pc] = (bright ? bold : std::string()) + expanded(tiparm(setaf, ansi));
    }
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
        else
            describe_terminal(c);
    }
    return c;
}

void reset_at_exit()
{
    int fd = reset_fd;
    if (fd >= 0)
        (void)write_block(fd, reset_bytes, reset_length);  // a console that cannot be written is ignored
}

extern "C" void reset_on_signal(int sig)
{
    int saved_errno = errno;
    int fd = reset_fd;
    if (fd >= 0) {
        ssize_t ignored = write(fd, reset_bytes, reset_length);
        (void)ignored;
    }
    errno = saved_errno;
    // SA_RESETHAND has put the default action back; the signal stays
    // blocked until the handler returns, and then ends the process.
    raise(sig);
}

// The first escape sequence: from now on the end of the process owes the
// terminal a reset, when it has one. A signal that is ignored or already
// handled is left so.
void owe_reset(Console& c)
{
    if (c.reset_owed || c.reset.empty() || c.reset.size() > RESET_MAX)
        return;
    c.reset_owed = true;
    std::memcpy(reset_bytes, c.reset.data(), c.reset.size());
    reset_length = c.reset.size();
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

// Writes `sequence` (escape sequences) ahead of `text` in one write.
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
    if (c.color == NO_COLOR_SET)
        return c.reset;
    return c.reset + c.colour_of[c.color];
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
    Console& c = console();
    c.color = pc_color & 0x0F;
    // At a line's start the colour goes out with the line's first text.
    if (!c.line_start && !c.colour_of[c.color].empty())
        put(c, line_attributes(c), {});
}

void console_reset()
{
    reset_at_exit();
}

void console_status(const std::string& text)
{
    Console& c = console();
    if (c.to_status.empty() || (text.empty() && !c.status_shown))
        return;
    std::string shown;
    for (char ch : text)
        if (static_cast<unsigned char>(ch) >= 32 && ch != 127)
            shown += ch;  // nothing that could end the status line early
    put(c, c.to_status, shown + c.from_status);
    c.status_shown = !text.empty();
}

void console_clear()
{
    Console& c = console();
    if (!c.clear.empty())
        put(c, c.clear, {});
    c.line_start = true;
}

}  // namespace host
