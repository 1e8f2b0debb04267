// The built-in copy of the kit's command interpreter, one file at a time:
// comspec's "copy", and yelk's copy of an archive into WORK_DIR, which yelk
// makes itself when COMSPEC names the kit's own interpreter.
#pragma once

#include <string>

namespace host {

// What one copy wrote on the screen, in DOS copy's words: empty when it
// went through.
struct CopyOutcome {
    bool copied = false;
    std::string message;
};

// Every byte of the regular file open on `in_fd`, from its start, written
// to `out_fd`; `from` names the source in a read error. A process that
// caught an interruption (catch_interrupts) stops between two blocks, with
// no message.
CopyOutcome copy_data(int in_fd, int out_fd, const std::string& from);

// The file open on `in_fd` (named `from` on the screen) copied into the
// directory open on `dir_fd` as `name`, every step at the descriptor and
// never through a link, its date and time kept. A file there of that name
// in any case is replaced, unless it is read-only, no regular file, or the
// source itself; a partial copy is removed. `shown` is the destination as
// the messages name it (DEST\NAME).
CopyOutcome copy_open_file_into(int in_fd, const std::string& from, int dir_fd, const std::string& name,
                                const std::string& shown);

// The line DOS copy ends with: how many files it copied.
std::string files_copied_line(int copied);

}  // namespace host
