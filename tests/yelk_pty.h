// A program run on a pseudo-terminal of its own, so that what it writes to
// its controlling terminal (/dev/tty) can be read back byte for byte.
#pragma once

#include "test_support.h"

#include <string>
#include <vector>

namespace kit_test {

struct ScreenResult {
    int exit_code = -1;  // -1 when a signal ended it
    int signal = 0;
    std::string screen;  // every byte written to the terminal, in order
};

// Run a program (argv[0] included, looked up through PATH) with the
// pseudo-terminal as its controlling terminal and standard streams. Output
// processing is off, so a line end arrives as the program wrote it. With
// `streams_to_null`, standard output and standard error go to /dev/null and
// only what is written to /dev/tty reaches the screen. `options.stdin_data`
// and `options.file_size_limit` are not used. When `trigger` appears on the
// screen, `sig` is sent to the program alone (or, with `to_group`, to its
// process group, as the terminal sends Ctrl-C); once it has ended, what it
// wrote before is read to the end. Whatever it leaves running on the
// terminal is killed.
ScreenResult run_on_terminal(const std::vector<std::string>& argv, const RunOptions& options,
                             bool streams_to_null = false, const std::string& trigger = "", int sig = 0,
                             bool to_group = false);

}  // namespace kit_test
