// What every program of the kit says about itself: --version in the form
// of the GNU conventions, and --help and --version written to standard
// output so that a failed write is the status, not lost.
#pragma once

#include <string>

namespace host {

// "NAME (archive kit) VERSION", then the copyright and the licence.
std::string version_text(const std::string& program);

// Writes `text` to standard output, whole and flushed: 0, or 1 with
// "PROGRAM: write error: REASON" on standard error when it could not be
// written (a full disk, a closed pipe).
int print_to_stdout(const std::string& program, const std::string& text);

// A command line the program cannot use: "PROGRAM: PROBLEM" and where to
// read how it is used, on standard error; the exit status for it, 2.
int complain_of_command_line(const std::string& program, const std::string& problem);

}  // namespace host
