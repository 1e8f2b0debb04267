// yelk's screen: the controlling terminal with ANSI colours, or plain text on
// standard error when there is none.
#include "dos_host.h"

#include <fcntl.h>
#include <unistd.h>

namespace host {

namespace {

struct Console {
    int fd = -1;
    bool terminal = false;
};

Console& console()
{
    static Console c;
    if (c.fd < 0) {
        c.fd = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
        c.terminal = c.fd >= 0;
        if (!c.terminal)
            c.fd = STDERR_FILENO;
    }
    return c;
}

void put(const std::string& text)
{
    write_block(console().fd, text.data(), text.size());
}

void put_control(const std::string& sequence)
{
    if (console().terminal)
        put(sequence);
}

}  // namespace

void console_write(const std::string& text)
{
    put(text);
}

void console_line_end()
{
    put(console().terminal ? "\r\n" : "\n");
}

void console_bell()
{
    put_control("\a");
}

void console_set_color(int pc_color)
{
    // PC palette order (black, blue, green, cyan, red, magenta, brown, grey)
    // to ANSI order (black, red, green, yellow, blue, magenta, cyan, white).
    static const int ANSI_OF_PC[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    int index = pc_color & 0x0F;
    int code = (index < 8 ? 30 : 90) + ANSI_OF_PC[index & 7];
    put_control("\x1b[" + std::to_string(code) + "m");
}

void console_clear()
{
    put_control("\x1b[2J\x1b[H");
}

}  // namespace host
