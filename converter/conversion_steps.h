// The steps of one archive's conversion, as the run's rooms share them:
// the one at a time of conversion_run.cpp, the several at once of
// at_once.cpp, the dry run of dry_run.cpp, the command lines and WORK_DIR
// of work_dir_steps.cpp and the names of archive_names.cpp. Only these
// include it.
#pragma once

#include "config.h"
#include "dos_host.h"
#include "journal.h"
#include "member_proof.h"
#include "messages.h"
#include "owned_file.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace steps {

// An archive is converted only when the drive has this many times its size free.
constexpr uint64_t DISK_SPACE_FACTOR = 5;
constexpr std::size_t COMPARE_BLOCK_SIZE = 65536;

// The command interpreter, as an absolute host path.
extern std::string interpreter;

// The interpreter is the kit's own comspec: the command lines it would be
// given are carried out here as it carries them out, without starting it.
// Its built-in copy of the old archive into WORK_DIR is made from the file
// held open, with the lines comspec would write; an archiver's words become
// its arguments by comspec's own rules, and the archiver is started as
// comspec would become it.
extern bool kit_interpreter;

// The archive being converted.
struct Conversion {
    host::FindState archive_search;
    host::FindResult archive;
    host::File old_file;              // the old archive, held open from the start
    host::FileIdentity old_identity;  // what it was when it was opened
    std::string unpack_command;
    std::string cur_name;   // the old archive's DOS name, as the screen shows it
    std::string cur_host;   // its name on the disk
    std::string new_name;   // the new archive's DOS name, as the screen shows it
    std::string new_host;   // the name it ends up with on the disk
    std::string pack_host;  // the name the packer writes it under
    bool packed = false;    // the new archive was moved to pack_host
    bool renamed = false;   // ... and has been moved to new_host
    bool taken_over = false;  // it has the old one's properties and is flushed already
    bool in_slot = false;     // converted in a slot of its own: the run's WORK_DIR was never used
    bool attributes_cleared = false;  // the old archive's, for its delete: put back if it stays
    std::size_t journal_index = 0;  // among the archives finished together
    Shape shape = Shape::flat;      // by the configuration's own lines, or by its tree lines
};

// A failure of one archive: shown, the archive retained, the run goes on.
struct ArchiveFailure {
    std::string message;  // as the screen shows it
    std::string reason;   // as the summary names it
    std::string names;    // a line below the message (the names on the disk), or empty
    ArchiveFailure(std::string shown, std::string why, std::string names_on_disk = std::string())
        : message(std::move(shown)), reason(std::move(why)), names(std::move(names_on_disk))
    {
    }
};

// What one step of a conversion came to: nothing when it went through.
using StepResult = std::optional<ArchiveFailure>;

// ------------------------------------------------------------ the steps --
// Each as the file that defines it describes it.
void begin_journal(const Conversion& c, bool durable = true);
bool blank(const std::string& text);
void check_work_dir(Conversion& c);
StepResult clean_and_verify(Conversion& c);
void clear_old_attributes(Conversion& c);
void clear_work_dir(Conversion& c);
void convert_one(Conversion& c);
StepResult copy_into(Conversion& c, const std::string& destination);
void delete_new_archive(Conversion& c);
void end_conversion(Conversion& c, const StepResult& failure);
int find_archives(const std::string& ext, Conversion& c);
void finish_one(Conversion& c, const StepResult& failure);
ArchiveInHand in_hand_of(const Conversion& c);
void name_archive(Conversion& c);
std::string named_in_plan(const std::string& dos_name, const std::string& host_name);
bool new_archive_name_taken(const Conversion& c);
StepResult new_name_taken(const Conversion& c);
StepResult open_old_archive(Conversion& c);
StepResult pack_and_prove(Conversion& c, bool (*take)(const Conversion&));
void prefer_tree_reason(const ArchiveListing& listing, Shape shape, ProofResult& proof, std::string& detail);
std::string retained(const Conversion& c);
bool room_for(uint64_t wanted);
Shape shape_of(const ArchiveListing& listing);
void show_converting(const Conversion& c);
[[noreturn]] void stop_run(Conversion& c, const std::string& message);
StepResult take_over_and_flush(Conversion& c, const std::string& name);
std::string trimmed(std::string text);
StepResult unpack_copy(Conversion& c);

std::string as_argument(const std::string& name);
std::string bounded(const std::string& text, std::size_t limit);
bool copy_is_old_archive(const Conversion& c);
bool copy_replaced(const Conversion& c);
void enter_work_dir(Conversion& c);
bool failed(const host::RunResult& r);
void interpreter_says(const std::string& lines);
ArchiveFailure kept_for(const Conversion& c, Message id, const std::string& why = std::string(), const std::string& names = std::string());
void leave_work_dir(Conversion& c);
host::RunResult run_command(const std::string& tail, const std::string& pattern = std::string());
bool shown_by_alias(const std::string& dos_name, const std::string& host_name);
std::string target_ext();
bool unpacked_files_repackable();
std::string work_dir_message(const Conversion& c, Message id);
// How many archives the searches found, and how many were shown so far.
extern int archives_found;
extern int archives_shown;

// Every archive of the search in hand, several at once (at_once.cpp).
void convert_at_once(Conversion& c);
// The names, upper-cased, that the new archive of `c` would take.
std::set<std::string> names_of_new(const Conversion& c);
// The source format whose search is in hand.
extern std::size_t format_in_hand;

}  // namespace steps
