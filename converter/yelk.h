// yelk: converts every archive of up to ten source formats in the current
// directory into one target format, through the configured archivers.
#pragma once

#include "dos_host.h"

#include <cstdint>
#include <string>
#include <vector>

// Bounds of yelk's texts: file names, configured commands, the fatal message.
constexpr std::size_t NAME_MAX_LEN = 13;
constexpr std::size_t EXT_MAX_LEN = 3;
constexpr std::size_t COMMAND_MAX_LEN = 25;
constexpr std::size_t MESSAGE_MAX_LEN = 255;
constexpr int SOURCE_COUNT = 10;

// The scratch directory. Commands and searches name it WORK_DIR, as they
// always have; on the disk it is made as Work_Dir, the spelling this program
// has always created it with. The host's names ignore case: the two are one
// directory.
inline const std::string WORK_DIR = "WORK_DIR";
inline const std::string WORK_DIR_ON_DISK = "Work_Dir";
// Every file of a directory, as the packer's command line names them and
// as the search and the proof take them.
inline const std::string ALL_FILES = "*.*";
inline const std::string PACK_PATTERN = WORK_DIR + "\\" + ALL_FILES;
// The directory the packer writes the new archive in, so that whatever it
// leaves behind (its temporary files, a new archive cut short) lies in a
// directory of yelk's own; the archive is moved out once it is whole.
// Commands name it as it is on the disk.
inline const std::string PACK_DIR_ON_DISK = "Pack_Dir";

// yelk's colours, as indexes of the PC text console's palette.
constexpr int COLOR_GREEN = 2;    // the credits
constexpr int COLOR_RED = 4;      // errors, and the archives retained
constexpr int COLOR_YELLOW = 14;  // the archive being converted, the totals

// What the run has done so far; zero at start. An archive counts once its
// conversion is complete (the old archive deleted), with the sizes of the
// old and the new archive at that moment.
struct RunTotals {
    int32_t converted_count = 0;
    int64_t old_bytes = 0;
    int64_t new_bytes = 0;
};
extern RunTotals run_totals;

// An archive that the run kept because its conversion failed, and why
// ("unpacking failed"): by its DOS name and, where that is an alias, by
// the name the user finds on the disk.
struct RetainedArchive {
    std::string name;
    std::string reason;
    std::string host_name;  // empty: the same as `name`
};
extern std::vector<RetainedArchive> retained_archives;

struct FormatEntry {
    std::string ext;      // up to 3 characters
    std::string command;  // up to 25 characters
};

struct ConverterConfig {
    FormatEntry target;
    FormatEntry sources[SOURCE_COUNT];
};
extern ConverterConfig converter_config;

// The screen report: the retained archives, totals and credits, then
// WORK_DIR removed (when this run made it).
void print_summary();

// Red message with the bell; the run goes on.
void show_error(const std::string& message);

// Red message with the bell, the summary, exit status 1.
[[noreturn]] void fatal_error(const std::string& message);

// yelk's exit statuses. A run that went through but kept archives it could
// not convert has a status of its own, so that a script can go on to the
// next directory and still tell it from a run that a fault or a guard
// stopped. 3, not 2: shells and many programs exit 2 for a command line
// they cannot use, which a script would take for this.
constexpr int EXIT_ALL_CONVERTED = 0;
constexpr int EXIT_STOPPED = 1;
constexpr int EXIT_ARCHIVES_KEPT = 3;

// "Yelk.Cfg", or the first parameter and ".cfg"; cut to 13 characters.
std::string choose_config_name(int argc, char** argv);

// Fill converter_config from the named file, found in the YELK directory or
// the current one, or else in the system configuration directory; a missing
// file is fatal. The current directory never changes.
void read_config(const std::string& name);

// ------------------------------------------------------------- the run --
// Defined in conversion_run.cpp.

// Converts every archive of every configured source format in the run
// directory (locked, WORK_DIR prepared) through the command interpreter at
// the host path `interpreter`. Running out of memory leaves the archive in
// progress as it was, its new archive and WORK_DIR's files removed.
void convert_directory(const std::string& interpreter);

// During convert_directory, the archives that a stop now would leave untried:
// the rest of the search in hand and those of the later source formats. 0
// outside a run.
int untried_archives();

// ------------------------------------------------------------- WORK_DIR --
// The directory being converted, locked for the whole run, and the scratch
// directory WORK_DIR inside it, held by a descriptor. Defined in work_dir.cpp.

// Opens and locks the current directory: a DOS error code
// (DOS_SHARING_VIOLATION when another run holds it).
[[nodiscard]] int lock_run_directory();
// A descriptor of the run directory (valid once locked).
int run_directory_fd();
// True when the current directory is the run directory.
bool in_run_directory();

// Removes a leftover empty WORK_DIR and makes a new one, owner-only. Returns
// false when one holding entries is in the way.
bool prepare_work_dir();
// True when WORK_DIR was made by this run and its name still leads to it.
bool work_dir_intact();
// A descriptor of WORK_DIR as made (-1 when it could not be made).
int work_dir_fd();
// True when the current directory is WORK_DIR as made.
bool in_work_dir();
// Removes everything inside WORK_DIR through its descriptor, never following
// a link; false when something stays.
bool empty_work_dir();
// Removes WORK_DIR itself, when it is this run's and empty; and the pack
// directory, when it is this run's and holds nothing.
void remove_work_dir();
// WORK_DIR as made by this run.
const host::FileIdentity& work_dir_identity();

// Removes a leftover empty pack directory (or one holding only a journal
// cut short) and makes a new one, owner-only. Returns false when one
// holding entries is in the way.
bool prepare_pack_dir();
// A descriptor of the pack directory as made (-1 when it could not be made),
// and its identity.
int pack_dir_fd();
const host::FileIdentity& pack_dir_identity();
// True when its name still leads to the pack directory as made.
bool pack_dir_intact();

// The scratch slots of a run that converts several archives at once
// (Yelk_W01 and on, each holding a WORK_DIR and a pack directory of its
// own), made once, recorded before anything goes in. False, with the name,
// when something not the kit's is in the way.
bool prepare_slots(int count, std::string& in_the_way);
int slot_count();
const std::string& slot_name(int slot);
int slot_root_fd(int slot);
// Its WORK_DIR and pack directory emptied, and whatever else it holds
// removed; false when something stays.
bool clean_slot(int slot);
// In a worker process: the slot's directories become its run directory,
// WORK_DIR and pack directory.
void use_slot(int slot);
// The workers stopped, the slots removed, then their record.
void remove_slots();

// ---------------------------------------------------- several at once --

// How many archives the run converts at once: YELK_JOBS, else the
// processors this process may run on. 1 is one at a time.
extern int run_jobs;
constexpr int MAX_JOBS = 64;
// Every worker in flight ended and waited for; their slots emptied.
void stop_workers();
// Set in a worker process: a fatal stop or an interruption ends the worker
// through it, with the message (empty for an interruption), instead of
// ending the run.
extern void (*worker_stop)(const std::string& message);
