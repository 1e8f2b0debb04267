// Every message that yelk shows in red, in one table: for a reason to keep
// an archive, also the words the summary names it with. README.md's table
// of messages and yelk(1)'s DIAGNOSTICS list each row once.
//
// A message's pattern is its text with its variable parts as placeholders:
// %OLD% the old archive's DOS name, %NEW% the new archive's, %NAME% the
// file, directory or command named, %VALUE% a setting's value, %WHY% the
// reason in parentheses, and the fields of a configuration's line where
// the message is of one.
#pragma once

#include <string>
#include <utility>
#include <vector>

// id, pattern, and the summary's reason (empty for a message that stops
// the run, whose archive is not in the summary's list).
#define YELK_MESSAGES(X)                                                                                              \
    /* An archive kept: the run goes on with the next. */                                                             \
    X(cannot_be_read, "Error: %OLD% cannot be read, %OLD% retained", "cannot be read")                                \
    X(name_taken, "%NEW% already exists! %OLD% retained.", "%NEW% already exists")                                    \
    X(copying_failed, "Error: copying %OLD% failed, %OLD% retained", "copying failed")                                \
    X(changed, "Error: %OLD% changed while it was converted, %OLD% retained", "changed while it was converted")       \
    X(compressed_file, "Error: %OLD% is a compressed file, not an archive, %OLD% retained",                           \
      "a compressed file, not an archive")                                                                            \
    X(unpacking_failed, "Error: unpacking %OLD% failed, %OLD% retained", "unpacking failed")                          \
    X(cannot_be_proven, "Error: %OLD% cannot be proven (%WHY%), %OLD% retained", "cannot be proven (%WHY%)")          \
    X(cannot_be_repacked, "Error: %OLD% cannot be repacked (%WHY%), %OLD% retained", "cannot be repacked (%WHY%)")    \
    X(not_unpacked_whole, "Error: %OLD% was not unpacked whole (%WHY%), %OLD% retained",                              \
      "not unpacked whole (%WHY%)")                                                                                   \
    X(packing_failed, "Error: packing %NEW% failed, %OLD% retained", "packing failed")                                \
    X(not_all_held, "Error: %NEW% does not hold all of %OLD%, %OLD% retained",                                        \
      "the new archive does not hold all of it")                                                                      \
    X(new_cannot_take_name, "Error: %NEW% cannot take its name, %OLD% retained",                                      \
      "the new archive cannot take its name")                                                                         \
    X(new_cannot_be_opened, "Error: %NEW% cannot be opened, %OLD% retained", "the new archive cannot be opened")      \
    X(new_not_flushed, "Error: %NEW% cannot be flushed to the disk, %OLD% retained",                                  \
      "the new archive cannot be flushed to the disk")                                                                \
    X(new_replaced, "Error: %NEW% is no longer the archive packed, %OLD% retained",                                   \
      "the new archive is no longer the one packed")                                                                  \
    X(cannot_be_deleted, "Error: %OLD% cannot be deleted, %OLD% retained", "cannot be deleted")                       \
    /* The run stopped, at an archive. */                                                                             \
    X(new_not_found, "Error: %NEW% not found, %OLD% retained", "")                                                    \
    X(no_disk_space, "Error : Insufficient disk space.", "")                                                          \
    X(scratch_unmade, "Error: %NAME% cannot be made (%WHY%), %OLD% retained", "")                                     \
    X(cannot_enter, "Error: cannot enter %NAME%, %OLD% retained", "")                                                 \
    X(cannot_leave, "Error: cannot leave %NAME%, %OLD% retained", "")                                                 \
    X(journal_unwritten, "Error: the journal %NAME% cannot be written (%WHY%), %OLD% retained", "")                   \
    X(ended_early, "Error: the conversion of %OLD% ended early, %OLD% retained", "")                                  \
    X(interrupted_at, "Interrupted, %OLD% retained", "")                                                              \
    /* The run stopped, between archives or before the first. */                                                      \
    X(interrupted, "Interrupted, program halted!", "")                                                                \
    X(config_not_found, "Fatal Error : %NAME% not found", "")                                                         \
    X(not_trusted, "Fatal Error : %NAME% is not trusted (%WHY%), program halted!", "")                                \
    X(tree_line_of_another,                                                                                           \
      "Fatal Error : %NAME% line %LINE% names %EXT%, not %ITS_EXT% as its line %ITS_LINE%, program halted!", "")      \
    X(bad_jobs, "Fatal Error : YELK_JOBS must be a whole number from 1, not \"%VALUE%\", program halted!", "")        \
    X(comspec_unrunnable, "Fatal Error : COMSPEC %NAME% cannot be run", "")                                           \
    X(no_comspec, "Fatal Error : COMSPEC is not set and the kit's comspec is not installed", "")                      \
    X(no_current_directory, "Fatal Error : No current directory (%WHY%), program halted!", "")                        \
    X(directory_unreadable, "Fatal Error : this directory cannot be read (%WHY%), program halted!", "")               \
    X(directory_locked, "Fatal Error : another yelk run is converting this directory, program halted!", "")           \
    X(directory_unlockable, "Fatal Error : this directory cannot be locked (%WHY%), program halted!", "")             \
    X(journal_unread, "Fatal Error : the journal %NAME% cannot be read (%WHY%), program halted!", "")                 \
    X(journal_damaged, "Fatal Error : the journal %NAME% of an interrupted run is damaged, program halted!", "")      \
    X(old_gone,                                                                                                       \
      "Fatal Error : %OLD% is gone, its interrupted conversion cannot be finished (see %NAME%), program halted!", "") \
    X(slots_unread, "Fatal Error : the record %NAME% cannot be read (%WHY%), program halted!", "")                    \
    X(slots_damaged, "Fatal Error : the record %NAME% of an interrupted run is damaged, program halted!", "")         \
    X(slots_unwritten, "Error: the record %NAME% cannot be written (%WHY%), program halted!", "")                     \
    X(slot_unmade, "Error: %NAME% cannot be made (%WHY%), program halted!", "")                                       \
    X(not_empty, "%NAME% not empty, program halted!", "")                                                             \
    X(scratch_not_emptied, "Error: %NAME% cannot be emptied, program halted!", "")                                    \
    X(slot_not_emptied, "%NAME% cannot be emptied, program halted!", "")                                              \
    X(out_of_memory, "Out of memory", "")

enum class Message {
#define YELK_MESSAGE_ID(id, pattern, reason) id,
    YELK_MESSAGES(YELK_MESSAGE_ID)
#undef YELK_MESSAGE_ID
};

struct MessageRow {
    Message id;
    const char* name;     // the id as written
    const char* pattern;  // as the screen shows it, the variable parts as placeholders
    const char* reason;   // as the summary names the archive kept; empty for a stop
};

// Every row, in the order of the list above.
const std::vector<MessageRow>& message_table();

// The variable parts of one message: each placeholder's name, without its
// percent signs, and its text. One it does not name is empty.
using MessageParts = std::vector<std::pair<std::string, std::string>>;

// The message of `id` with its placeholders filled. A placeholder in
// parentheses with nothing to fill goes with them and the blank before
// them ("cannot be proven, OLD.TAR retained").
std::string message_text(Message id, const MessageParts& parts);
// The summary's reason, filled as the message is.
std::string reason_text(Message id, const MessageParts& parts);
