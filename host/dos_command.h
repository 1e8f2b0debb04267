// The kit's command interpreter's reading of a command line: how its words
// become a program's arguments, where the program is found, and what the
// interpreter says of one it cannot start. comspec runs command lines so;
// yelk, given the kit's own comspec as COMSPEC, carries out the command
// lines it would hand it in the same way, without starting it.
#pragma once

#include <string>
#include <vector>

namespace host {

// One word of a command line as the program gets it. A word with
// wildcards becomes the host paths of its matches (the directory part as
// written, then each name as it is on the disk), or itself when none
// matches. A word that names an existing file or directory, by its DOS
// name in any case, becomes that one's host path. A word starting with '-'
// is an option, never a name (a name that starts so is written ".\-NAME"),
// so a file called "-JQMM" cannot turn an option into another. '\' becomes
// '/' in every word.
void expand_argument(const std::string& word, std::vector<std::string>& out);

// The program a command names, '\' written as '/'.
std::string command_program(const std::string& command);

// What the interpreter shows for a program it could not start, by the DOS
// error of the start.
std::string not_started_text(int start_error);

}  // namespace host
