// yelk's console: text, colours and the status line of the terminal, as
// the dos_console library writes them.
#pragma once

#include <string>

namespace host {

// -------------------------------------------------------------- console --

// yelk's screen: the controlling terminal, or standard error (plain text)
// when there is none.
void console_write(const std::string& text);
void console_line_end();
void console_bell();
// A 16-colour PC palette index (0 black ... 14 yellow, 15 white).
void console_set_color(int pc_color);
void console_clear();
// `text` in the terminal's status line (its title, on terminals that show
// one there), where its terminfo entry has one (hs, tsl, fsl); nothing
// anywhere else, and nothing on standard error. "" empties a status line
// that was written.
void console_status(const std::string& text);
// The terminal's attributes put back to normal now, when an escape sequence
// has gone out: for a process about to end by a signal.
void console_reset();

}  // namespace host
