// yelk's run, once yelk.cpp has locked the run directory and prepared
// WORK_DIR: every archive of every configured source format converted, one
// at a time, through the command interpreter: copy into WORK_DIR, unpack
// there, pack from there, prove, empty WORK_DIR, give the new archive the
// old one's name, date and permissions, flush it to the disk, and only then
// delete the old archive.
//
// Each old archive is opened once, by its name on the disk at the run
// directory's descriptor, and held: the copy is compared with that file,
// the proof reads it, its attributes are changed through it, and it is
// deleted only while its name still holds it unchanged (device, inode,
// size, modification and change time). Nothing is done to it by its DOS
// name after it was found.
//
// A failure that belongs to one archive retains it as it was, deletes any
// new archive, empties WORK_DIR and goes on with the next; the summary names
// every archive retained. A fault of the run itself stops it.
//
// With more than one job, the archives of a search are converted several at
// once, each in a worker process and a scratch slot of its own, and
// finished here in the search's order (see "several at once" below).
#include "config.h"
#include "conversion_run.h"
#include "dos_command.h"
#include "dos_copy.h"
#include "dos_host.h"
#include "interrupt.h"
#include "journal.h"
#include "new_archive.h"
#include "member_proof.h"
#include "messages.h"
#include "owned_file.h"
#include "report.h"
#include "work_dir.h"
#include "worker_set.h"
#include "zip_check.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <functional>
#include <optional>
#include <set>
#include <type_traits>
#include <unistd.h>
#include <vector>

namespace {

// An archive is converted only when the drive has this many times its size free.
constexpr uint64_t DISK_SPACE_FACTOR = 5;
constexpr std::size_t COMPARE_BLOCK_SIZE = 65536;

// The command interpreter, as an absolute host path.
std::string interpreter;

// The interpreter is the kit's own comspec: the command lines it would be
// given are carried out here as it carries them out, without starting it.
// Its built-in copy of the old archive into WORK_DIR is made from the file
// held open, with the lines comspec would write; an archiver's words become
// its arguments by comspec's own rules, and the archiver is started as
// comspec would become it.
bool kit_interpreter = false;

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

std::string bounded(const std::string& text, std::size_t limit)
{
    return text.substr(0, limit);
}

std::string retained(const Conversion& c)
{
    return c.cur_name + " retained";
}

// The variable parts of a message of `c`: its names, and why.
MessageParts parts_of(const Conversion& c, const std::string& why = std::string())
{
    return {{"OLD", c.cur_name}, {"NEW", c.new_name}, {"WHY", why}};
}

// The archive kept for `id` (and what the proof said of it, `why`).
ArchiveFailure kept_for(const Conversion& c, Message id, const std::string& why = std::string(),
                        const std::string& names = std::string())
{
    const MessageParts parts = parts_of(c, why);
    return ArchiveFailure{message_text(id, parts), reason_text(id, parts), names};
}

// A stop of `c` at WORK_DIR.
std::string work_dir_message(const Conversion& c, Message id)
{
    MessageParts parts = parts_of(c);
    parts.emplace_back("NAME", WORK_DIR);
    return message_text(id, parts);
}

// A name as written into a command line: one that starts with '-' would be
// taken for an option, so it goes as .\NAME.
std::string as_argument(const std::string& name)
{
    return !name.empty() && name[0] == '-' ? ".\\" + name : name;
}

// Lines the kit's interpreter would have written, written where it would
// have: on standard output, lost when nobody reads them.
void interpreter_says(const std::string& lines)
{
    (void)host::write_block(STDOUT_FILENO, lines.data(), lines.size());
}

host::RunResult run_in_parts(const std::string& program, const std::vector<std::string>& leading,
                             const std::vector<std::string>& files, std::size_t from, std::size_t to);

// The interpreter is already a host path: it is run as it stands, given
// `tail` and then `pattern`, when there is one. A run interrupted meanwhile
// stops once the command has ended. Where the kit's interpreter is carried
// out here, the files the pattern matches go in as many calls as one line
// cannot hold (run_in_parts).
host::RunResult run_command(const std::string& tail, const std::string& pattern = std::string())
{
    std::vector<std::string> words = host::split_tail(tail);
    host::RunResult result;
    // A configured command that is the built-in copy itself goes to comspec.
    if (!kit_interpreter || words.size() < 2 || host::dos_upper(words[1]) == "COPY") {
        if (!pattern.empty())
            words.push_back(pattern);
        result = host::run_program(interpreter, words, false);
    } else {
        // "/c PROGRAM WORDS...": what comspec would become, started here.
        std::vector<std::string> args;
        for (std::size_t i = 2; i < words.size(); ++i)
            host::expand_argument(words[i], args);
        std::vector<std::string> files;
        if (!pattern.empty())
            host::expand_argument(pattern, files);
        result = run_in_parts(host::command_program(words[1]), args, files, 0, files.size());
        if (!result.started && result.start_error != host::DOS_OK) {
            // As comspec says it, and ends: with status 1.
            interpreter_says(host::not_started_text(result.start_error) + "\n");
            result.started = true;
            result.status = 1;
        }
    }
    stop_if_interrupted();
    return result;
}

// The files of `files[from, to)` given to `program` after `leading`, in as
// many calls as the host needs: when one line cannot hold them all (the
// host refuses the arguments), each half goes in a call of its own, and so
// on. A packer that adds to the archive it is given packs them all; one
// that would start it anew leaves an archive its proof finds short.
host::RunResult run_in_parts(const std::string& program, const std::vector<std::string>& leading,
                             const std::vector<std::string>& files, std::size_t from, std::size_t to)
{
    std::vector<std::string> args = leading;
    args.insert(args.end(), files.begin() + static_cast<std::ptrdiff_t>(from),
                files.begin() + static_cast<std::ptrdiff_t>(to));
    host::RunResult result = host::run_program(program, args, true);
    if (result.started || result.start_error != host::DOS_BAD_ENVIRONMENT || to - from < 2)
        return result;
    std::size_t half = from + (to - from) / 2;
    result = run_in_parts(program, leading, files, from, half);
    if (result.started && result.status == 0 && host::interrupt_signal() == 0)
        result = run_in_parts(program, leading, files, half, to);
    return result;
}

// A command that could not be started, or whose status is unknown, failed.
bool failed(const host::RunResult& r)
{
    return !r.started || r.status != 0;
}

void delete_new_archive(Conversion& c)
{
    if (c.packed)
        (void)host::delete_at(run_directory_fd(), c.renamed ? c.new_host : c.pack_host);  // none written is as good
    c.packed = false;
}

// A fault of the run: any new archive goes, the old one stays, the run stops.
[[noreturn]] void stop_run(Conversion& c, const std::string& message)
{
    delete_new_archive(c);
    fatal_error(message);
}

void clear_work_dir(Conversion& c)
{
    if (!work_dir_intact())
        stop_run(c, work_dir_message(c, Message::cannot_enter));
    if (!empty_work_dir())
        stop_run(c, work_dir_message(c, Message::scratch_not_emptied));
}

void check_work_dir(Conversion& c)
{
    if (!work_dir_intact())
        stop_run(c, work_dir_message(c, Message::cannot_enter));
}

void enter_work_dir(Conversion& c)
{
    check_work_dir(c);
    if (host::change_directory(WORK_DIR) != host::DOS_OK || !in_work_dir()) {
        // The run stops either way: going back is the best it can do.
        if (!in_run_directory())
            (void)host::return_to_directory(run_directory_fd());
        stop_run(c, work_dir_message(c, Message::cannot_enter));
    }
}

void leave_work_dir(Conversion& c)
{
    if (host::change_directory("..") != host::DOS_OK || !in_run_directory())
        stop_run(c, work_dir_message(c, Message::cannot_leave));
}

// What the unpacker left must be what packing WORK_DIR's files takes: at least
// one file, and nothing that the host's search does not see (a
// subdirectory, a link, a special file).
bool unpacked_files_repackable()
{
    std::vector<std::string> on_disk;
    if (host::list_names_at(work_dir_fd(), on_disk) != host::DOS_OK || on_disk.empty())
        return false;
    for (const std::string& name : on_disk) {
        host::EntryStatus status;
        if (host::status_at(work_dir_fd(), name, status) != host::DOS_OK || status.kind != host::EntryKind::regular)
            return false;
    }
    return true;
}

// True when the file open on `fd` holds the same bytes as the old archive
// held open.
bool same_bytes_as_old(const Conversion& c, int fd)
{
    std::vector<unsigned char> block_a(COMPARE_BLOCK_SIZE);
    std::vector<unsigned char> block_b(COMPARE_BLOCK_SIZE);
    for (uint64_t at = 0;; at += COMPARE_BLOCK_SIZE) {
        long long got_a = host::read_at(c.old_file.fd(), block_a.data(), block_a.size(), at);
        long long got_b = host::read_at(fd, block_b.data(), block_b.size(), at);
        if (got_a != got_b || got_a < 0 ||
            std::memcmp(block_a.data(), block_b.data(), static_cast<std::size_t>(got_a)) != 0)
            return false;
        if (got_a == 0)
            return true;
    }
}

// The copy in WORK_DIR, under the DOS name that the interpreter's copy
// gives it, is the old archive byte for byte.
bool copy_is_old_archive(const Conversion& c)
{
    int fd = -1;
    host::FileIdentity identity;
    if (host::open_read_at(work_dir_fd(), c.cur_name, host::Share::compat, fd, identity) != host::DOS_OK)
        return false;
    host::File copy(fd);
    return same_bytes_as_old(c, copy.fd());  // only read: its close has nothing to report
}

// Inside WORK_DIR, after unpacking: an archive may hold a member of its own
// name, which the unpacker writes over the copy. Deleting "the copy" would
// then lose that member, so anything under the copy's name that is not the
// copy stops the conversion.
bool copy_replaced(const Conversion& c)
{
    host::EntryStatus status;
    return host::status_at(work_dir_fd(), c.cur_name, status) == host::DOS_OK && !copy_is_old_archive(c);
}

// The target extension as a name takes it: blanks that pad a short one in
// the configuration's three columns are no part of a name.
// A configured field as it reads, without the blanks that fill its columns.
std::string trimmed(std::string text)
{
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

std::string target_ext()
{
    return trimmed(converter_config.target.ext);
}

// The name up to and including its last dot (a dot added when there is none).
std::string stem_of(const std::string& name)
{
    std::size_t dot = name.find_last_of('.');
    return dot == std::string::npos ? name + "." : name.substr(0, dot + 1);
}

// The extensions of the compressors that a TAR archive goes through, as in
// x.tar.gz: the new archive of such a name drops the ".tar" too.
bool compression_ext(const std::string& ext)
{
    static const char* const COMPRESSIONS[] = {"GZ", "BZ2", "XZ", "Z", "LZ", "LZMA", "ZST"};
    std::string upper = host::dos_upper(ext);
    for (const char* known : COMPRESSIONS)
        if (upper == known)
            return true;
    return false;
}

// The part of a host name that the new archive keeps: its stem (up to and
// including the last dot), or, for a compressed TAR, what comes before ".tar".
std::string archive_stem(const std::string& name)
{
    static const std::string TAR_PART = ".tar.";
    std::string stem = stem_of(name);
    if (stem.size() >= name.size() || !compression_ext(name.substr(stem.size())) || stem.size() <= TAR_PART.size())
        return stem;
    std::string tail = stem.substr(stem.size() - TAR_PART.size());
    return host::dos_upper(tail) == host::dos_upper(TAR_PART) ? stem.substr(0, stem.size() - TAR_PART.size() + 1)
                                                              : stem;
}

bool has_upper(const std::string& text)
{
    for (char ch : text)
        if (std::isupper(static_cast<unsigned char>(ch)))
            return true;
    return false;
}

std::string lower(std::string text)
{
    for (char& ch : text)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return text;
}

// A host name that goes through the interpreter's command line as it stands:
// no blank or tab (which split it), no wildcard, no '\' (which becomes '/').
bool command_safe(const std::string& name)
{
    return name.find_first_of(" \t*?\\") == std::string::npos;
}

// True when the run directory holds an entry of the name, regardless of case.
// A directory that cannot be read is taken as holding it. Its listing is
// read again only when the directory changed since it was last read.
bool host_name_taken(const std::string& name)
{
    host::Listing listing;
    return host::listing_at(run_directory_fd(), listing) != host::DOS_OK || listing->holds_ignoring_case(name);
}

bool dos_name_taken(const std::string& name)
{
    host::FindState check;
    host::FindResult found;
    return host::find_first(name, host::ATTR_ANY_FILE, check, found) == host::DOS_OK;
}

void name_archive(Conversion& c)
{
    c.cur_name = bounded(c.archive.name, NAME_MAX_LEN);
    c.cur_host = c.archive.host_name.empty() ? c.cur_name : c.archive.host_name;
    std::string ext = target_ext();
    std::string host_stem = archive_stem(c.cur_host);
    std::string old_ext = c.cur_host.substr(host_stem.size() <= c.cur_host.size() ? host_stem.size() : c.cur_host.size());
    c.new_host = host_stem + (has_upper(old_ext) ? ext : lower(ext));
    // The screen shows the name the new archive will be seen under: the old
    // DOS name with the target extension as configured, or, where the old
    // name was an alias, the new host name's own DOS name.
    std::string dos_stem_name = bounded(stem_of(c.cur_name) + ext, NAME_MAX_LEN);
    if (!host::is_dos_name(c.new_host))
        c.new_name = host::dos_alias(c.new_host);
    else if (c.cur_name == host::dos_upper(c.cur_host))
        c.new_name = dos_stem_name;
    else
        c.new_name = host::dos_upper(c.new_host);
    // A packer whose command line cannot hold the host name writes under the
    // old archive's DOS name with the target extension, an 8.3 name.
    c.pack_host = command_safe(c.new_host) ? c.new_host : dos_stem_name;
    c.packed = false;
    c.renamed = false;
}

// Before the conversion: is any name the new archive will have taken,
// under its DOS name or its name on the disk?
bool new_archive_name_taken(const Conversion& c)
{
    return dos_name_taken(c.new_name) || host_name_taken(c.new_host) || dos_name_taken(c.pack_host) ||
           host_name_taken(c.pack_host);
}

// The old archive, opened once by its name on the disk: what the search
// found, if that name still holds a regular file.
StepResult open_old_archive(Conversion& c)
{
    int fd = -1;
    c.old_file.reset();
    if (host::open_read_at(run_directory_fd(), c.cur_host, host::Share::compat, fd, c.old_identity) != host::DOS_OK)
        return kept_for(c, Message::cannot_be_read);
    c.old_file.reset(fd);
    host::read_generation(c.old_file.fd(), c.old_identity);  // for the record, which must know this very file again
    return std::nullopt;
}

std::set<std::string> names_of_new(const Conversion& c);

// How far the run is, for the terminal's status line: the archives shown
// so far, of those the searches found at the start, and the format in hand.
int archives_shown = 0;
int archives_found = 0;
extern std::size_t format_in_hand;

void show_progress()
{
    ++archives_shown;
    archives_found = std::max(archives_found, archives_shown);
    host::console_status("yelk: archive " + std::to_string(archives_shown) + " of " + std::to_string(archives_found) +
                         " (" + trimmed(converter_config.sources[format_in_hand].ext) + "), " + std::to_string(run_totals.converted_count) + " converted");
}

// A name the screen shows by its alias: the name on the disk is another.
bool shown_by_alias(const std::string& dos_name, const std::string& host_name)
{
    return host::dos_upper(host_name) != host::dos_upper(dos_name);
}

// The names on the disk of an archive and its new archive, where the
// screen shows either by its alias: on a line of its own, below the line
// that names them so.
std::string names_on_disk(const Conversion& c, const std::string& between)
{
    if (!shown_by_alias(c.cur_name, c.cur_host) && !shown_by_alias(c.new_name, c.new_host))
        return std::string();
    return "  " + c.cur_host + between + c.new_host;
}

void show_converting(const Conversion& c)
{
    host::console_clear();
    host::console_set_color(COLOR_YELLOW);
    host::console_write("Converting " + c.cur_name + " to " + c.new_name);
    host::console_line_end();
    std::string names = names_on_disk(c, " to ");
    if (!names.empty()) {
        host::console_write(names);
        host::console_line_end();
    }
    host::console_line_end();
    show_progress();
}

// The guard, target taken: the run stops there, the archive kept; with
// keep_going (yelk -k) the archive alone is kept and the run goes on.
StepResult new_name_taken(const Conversion& c)
{
    ArchiveFailure kept = kept_for(c, Message::name_taken, std::string(),
                                   names_on_disk(c, " retained: its new name is taken by "));
    if (!keep_going)
        fatal_error(kept.message, kept.names);
    return kept;
}

// The disk-space guard: the drive has DISK_SPACE_FACTOR times `wanted`
// free. Old archives deleted before are still being closed meanwhile (see
// finish_one); where what is free now falls short, the room they give back
// is waited for and counted, as it would be had each been closed in place.
bool room_for(uint64_t wanted)
{
    uint64_t free_bytes = 0;
    if (host::free_space(free_bytes) == host::DOS_OK && free_bytes / DISK_SPACE_FACTOR >= wanted)
        return true;
    host::finish_background_closes();
    return host::free_space(free_bytes) == host::DOS_OK && free_bytes / DISK_SPACE_FACTOR >= wanted;
}

StepResult prepare_archive(Conversion& c)
{
    name_archive(c);
    if (new_archive_name_taken(c))
        return new_name_taken(c);
    if (StepResult failure = open_old_archive(c))
        return failure;
    if (!room_for(c.old_identity.size))
        fatal_error(message_text(Message::no_disk_space, {}));
    show_converting(c);
    return std::nullopt;
}

// The name's extension, after its last dot; empty without one.
std::string extension_of(const std::string& name)
{
    std::size_t dot = name.find_last_of('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

bool target_is_zip()
{
    return host::dos_upper(target_ext()) == "ZIP";
}

// After packing: does the new archive exist, moved out of the pack
// directory, a regular file under the name the packer wrote it under?
bool new_archive_exists(const Conversion& c)
{
    host::EntryStatus status;
    return c.packed && host::status_at(run_directory_fd(), c.pack_host, status) == host::DOS_OK &&
           status.kind == host::EntryKind::regular;
}

// The new archive holds every file of WORK_DIR: a ZIP archive by libzip,
// another target by the kit's readers. A new archive of a format the readers
// know by its extension but cannot read is not what the packer was asked for.
bool new_archive_holds_work_dir(const Conversion& c)
{
    int fd = -1;
    host::FileIdentity identity;
    if (host::open_read_at(run_directory_fd(), c.pack_host, host::Share::compat, fd, identity) != host::DOS_OK)
        return false;
    host::File archive(fd);
    if (target_is_zip())
        return zip_holds_directory(archive.fd(), work_dir_fd(), c.shape);
    ProofResult proof = prove_packed(archive.fd(), work_dir_fd(), c.shape);
    if (proof == ProofResult::unknown_format)
        return !format_known_by_extension(target_ext());
    return !proof_failed(proof);
}

// The new archive, under `name`, gets the old one's owner and group where
// the process may set them, its permission bits, and its packed date and
// time; then it is flushed to the disk. The properties are no reason to
// keep the old archive (the data is what was proved); a flush that fails
// is: the old archive goes only once the new one is on the disk. Its name
// is made durable by the journal's next record, which flushes the run
// directory before the old archive is deleted.
StepResult take_over_and_flush(Conversion& c, const std::string& name)
{
    int fd = -1;
    if (host::open_read_write_at(run_directory_fd(), name, fd) != host::DOS_OK)
        return kept_for(c, Message::new_cannot_be_opened);
    host::File archive(fd);
    (void)host::copy_owner_and_mode(c.old_file.fd(), archive.fd());  // as far as allowed
    // The date is the last touch of a proven archive: a file system that
    // cannot keep it loses the date, not the archive.
    (void)host::set_open_file_stamp(archive.fd(), c.archive.packed_time);
    if (host::sync_file(archive.fd()) != host::DOS_OK || archive.close() != host::DOS_OK)
        return kept_for(c, Message::new_not_flushed);
    return std::nullopt;
}

int64_t size_in_run(const std::string& host_name)
{
    host::EntryStatus status;
    if (host::status_at(run_directory_fd(), host_name, status) != host::DOS_OK)
        return 0;
    return static_cast<int64_t>(status.identity.size);
}

// The old archive's attributes cleared for its delete, before the record
// that lets a later run finish the conversion is made: that record knows
// the old archive as it is after the clearing (its change time moves), so
// that a later run can tell it, unchanged, from any other file. Nothing is
// done to an archive without attributes, or to one that changed since it
// was opened (its delete reports that). They are put back when it stays.
void clear_old_attributes(Conversion& c)
{
    if (c.attributes_cleared || c.archive.attributes == 0 ||
        !host::name_holds_unchanged(run_directory_fd(), c.cur_host, c.old_file.fd(), c.old_identity))
        return;
    (void)host::set_open_file_attributes(c.old_file.fd(), 0);  // a delete that this stops is reported there
    c.attributes_cleared = true;
    host::EntryStatus now;
    if (host::status_of_open(c.old_file.fd(), now) != host::DOS_OK)
        return;  // the delete's own look at it tells
    c.old_identity = now.identity;
    host::read_generation(c.old_file.fd(), c.old_identity);
    journal_old_archive_now(c.journal_index, c.old_identity);
}

// The old archive goes last, and only while its name on the disk still
// holds the very file that was opened, unchanged: a new version put in its
// place, or one that grew while it was converted, is not what was proved.
// One that cannot be deleted keeps its attributes, and the conversion did
// not happen.
StepResult delete_old_archive(Conversion& c)
{
    int64_t new_size = size_in_run(c.new_host);
    if (!host::name_holds_unchanged(run_directory_fd(), c.cur_host, c.old_file.fd(), c.old_identity))
        return kept_for(c, Message::changed);
    // Read-only still (another user's file), it cannot be deleted, as on DOS.
    host::EntryStatus now;
    host::EntryStatus named;
    if (host::status_of_open(c.old_file.fd(), now) != host::DOS_OK || now.read_only ||
        host::status_at(run_directory_fd(), c.cur_host, named) != host::DOS_OK ||
        !host::is_same_file(named.identity, now.identity) ||
        host::delete_at(run_directory_fd(), c.cur_host) != host::DOS_OK) {
        return kept_for(c, Message::cannot_be_deleted);
    }
    c.packed = false;
    // The delete is made durable by the journal's last flush, before the
    // record goes; the conversion is done either way.
    run_totals.converted_count += 1;
    run_totals.old_bytes += static_cast<int64_t>(c.old_identity.size);
    run_totals.new_bytes += new_size;
    return std::nullopt;
}

// The interpreter's copy of the old archive into `destination`, a WORK_DIR
// (the one open as work_dir_fd() when the copy is made here).
StepResult copy_into(Conversion& c, const std::string& destination)
{
    const ArchiveFailure copying_failed = kept_for(c, Message::copying_failed);
    if (!kit_interpreter)
        return failed(run_command("/c copy " + as_argument(c.cur_name) + " " + destination)) ? StepResult(copying_failed)
                                                                                             : std::nullopt;
    host::CopyOutcome outcome = host::copy_open_file_into(c.old_file.fd(), c.cur_name, work_dir_fd(), c.cur_name,
                                                          destination + "\\" + c.cur_name);
    stop_if_interrupted();  // as the interpreter would have been: ended, with nothing more to show
    interpreter_says((outcome.copied ? std::string() : outcome.message + "\n") +
                     host::files_copied_line(outcome.copied ? 1 : 0) + "\n");
    return outcome.copied ? std::nullopt : StepResult(copying_failed);
}

const FormatEntry& source_in_hand();

// How the archive goes through WORK_DIR: as a tree when only its folders
// keep it from flat files and both the source's line and the target's
// have tree lines; any other as the configuration's own lines have it.
bool tree_lines_in_hand()
{
    return !source_in_hand().tree_command.empty() && !converter_config.target.tree_command.empty();
}

Shape shape_of(const ArchiveListing& listing)
{
    return only_folders_keep(listing) && tree_lines_in_hand() ? Shape::tree : Shape::flat;
}

// An archive kept from WORK_DIR's flat files where there are tree lines:
// what keeps it from them too says most: "holds a link", not "holds
// directories"; or, where nothing but its folders holds it, what follows
// its end ("a second compressed stream"), which nothing proves.
void prefer_tree_reason(const ArchiveListing& listing, Shape shape, ProofResult& proof, std::string& detail)
{
    if (proof != ProofResult::not_flat || shape != Shape::flat || !tree_lines_in_hand())
        return;
    if (!listing.not_tree.empty()) {
        detail = listing.not_tree;
    } else if (listing.result == ListResult::listed && !listing.leftover.empty()) {
        proof = ProofResult::not_accounted;
        detail = listing.leftover;
    }
}

// The copy in WORK_DIR proven and unpacked there, its members proven.
StepResult unpack_copy(Conversion& c)
{
    // The interpreter copied what the DOS name holds: it must be the file
    // that was opened, or another was converted than is to be deleted. A
    // copy made here was made from that file.
    check_work_dir(c);
    if (!kit_interpreter && !copy_is_old_archive(c))
        return kept_for(c, Message::changed);
    // Listed before it is unpacked: what it holds decides the lines.
    const ArchiveListing listing = list_archive(c.old_file.fd());
    c.shape = shape_of(listing);
    const std::string& unpacker_line = c.shape == Shape::tree ? source_in_hand().tree_command : c.unpack_command;
    enter_work_dir(c);
    host::RunResult unpacker = run_command("/c " + unpacker_line + " " + as_argument(c.cur_name));
    bool replaced = copy_replaced(c);
    if (!replaced)
        (void)host::delete_at(work_dir_fd(), c.cur_name);  // a copy left behind is removed with WORK_DIR's contents
    bool repackable = !replaced && unpacked_files_repackable();
    leave_work_dir(c);
    // What an unpacker of compressed TAR archives makes of a plain x.gz:
    // an error, or nothing at all.
    if ((failed(unpacker) || !repackable) && !replaced && plain_compressed_file(c.old_file.fd()))
        return kept_for(c, Message::compressed_file);
    // An archive of folders, links or encrypted members, or one too large
    // to read, is kept for that, whatever its unpacker made of it.
    std::string detail;
    ProofResult proof =
        replaced || failed(unpacker) ? archive_kept_anyway(listing, c.shape, detail) : ProofResult::proven;
    if (proof == ProofResult::proven && replaced) {
        proof = ProofResult::not_flat;
        detail = "holds a member of its own name";
    }
    if (proof == ProofResult::proven && failed(unpacker))
        return kept_for(c, Message::unpacking_failed);
    if (proof == ProofResult::proven)
        proof = prove_unpacked(listing, work_dir_fd(), c.shape, detail);
    prefer_tree_reason(listing, c.shape, proof, detail);
    switch (proof) {
    case ProofResult::proven:
        return std::nullopt;
    case ProofResult::unknown_format:
        // An archive named as a format the proof reads, which it cannot
        // read (junk in front that an unpacker skips, say), is not
        // converted unproven.
        return format_known_by_extension(extension_of(c.cur_name))
                   ? StepResult(kept_for(c, Message::cannot_be_proven, detail))
                   : std::nullopt;
    case ProofResult::not_accounted:  // a second archive after the first, which the unpacker stopped short of
    case ProofResult::unreadable:     // the proof's side failed, not the unpacker's
        return kept_for(c, Message::cannot_be_proven, detail);
    case ProofResult::not_flat:
        return kept_for(c, Message::cannot_be_repacked, detail);
    case ProofResult::not_whole:
        break;
    }
    return kept_for(c, Message::not_unpacked_whole, detail);
}

StepResult unpack(Conversion& c)
{
    check_work_dir(c);
    if (StepResult failure = copy_into(c, WORK_DIR))
        return failure;
    return unpack_copy(c);
}

// The packer run in the current directory, what it wrote taken out of the
// pack directory by `take`, then proven against WORK_DIR.
StepResult pack_and_prove(Conversion& c, bool (*take)(const Conversion&))
{
    // The packer writes in the pack directory: a file of the new name in
    // the run directory is the kit's only once the archive was moved there.
    // A tree's packer runs inside WORK_DIR and is given it as ".", so that
    // every path it stores starts there.
    host::RunResult packer;
    if (c.shape == Shape::tree) {
        enter_work_dir(c);
        packer = run_command("/c " + converter_config.target.tree_command + " ..\\" + packing_argument(c.pack_host) + " .");
        leave_work_dir(c);
    } else {
        packer = run_command("/c " + converter_config.target.command + " " + packing_argument(c.pack_host), PACK_PATTERN);
    }
    c.packed = take(c);
    if (failed(packer))
        return kept_for(c, Message::packing_failed);
    check_work_dir(c);
    // A packer that wrote nothing is for the "not found" guard to report.
    if (new_archive_exists(c) && !new_archive_holds_work_dir(c))
        return kept_for(c, Message::not_all_held);
    return std::nullopt;
}

StepResult repack(Conversion& c)
{
    check_work_dir(c);
    // The guard again, right before the packer: a file that has come to hold
    // the new name meanwhile is someone else's, and is neither added to nor
    // deleted.
    if (new_archive_name_taken(c))
        return new_name_taken(c);
    return pack_and_prove(c, [](const Conversion&) { return take_packed_archive(); });
}

StepResult clean_and_verify(Conversion& c)
{
    if (!c.in_slot)
        clear_work_dir(c);
    if (!new_archive_exists(c)) {
        c.packed = false;
        fatal_error(message_text(Message::new_not_found, parts_of(c)));
    }
    // A name the packer's command line could not hold is given now, never
    // over a file that has come to hold it.
    if (c.pack_host != c.new_host) {
        if (host::rename_at(run_directory_fd(), c.pack_host, c.new_host) != host::DOS_OK)
            return kept_for(c, Message::new_cannot_take_name);
        c.renamed = true;
    }
    if (!c.taken_over)
        if (StepResult flushed = take_over_and_flush(c, c.new_host))
            return flushed;
    clear_old_attributes(c);
    // The name must still hold the archive the packer made, which was
    // proven: another file put in its place is no replacement, and is its
    // owner's to keep.
    if (!journal_proven(c.journal_index)) {
        c.packed = false;
        return kept_for(c, Message::new_replaced);
    }
    return delete_old_archive(c);
}

// How much a reason kept for says of the archive: an unpacker's or the
// copy's failure least, for another line's unpacker may not fail on it.
int weight_of(const std::string& reason)
{
    return reason == reason_text(Message::unpacking_failed, {}) || reason == reason_text(Message::copying_failed, {})
               ? 0
               : 1;
}

// A format named on several lines is tried by each in turn: an archive
// that one line kept is tried again by the next. The summary names each
// archive once, with the reason that says most of it (the last of those
// that say as much), and not at all once a later line converted it.
void note_outcome(const Conversion& c, const StepResult& failure)
{
    auto earlier = std::find_if(retained_archives.begin(), retained_archives.end(),
                                [&](const RetainedArchive& r) { return r.host_name == c.cur_host; });
    if (!failure) {
        if (earlier != retained_archives.end())
            retained_archives.erase(earlier);
    } else if (earlier != retained_archives.end()) {
        if (weight_of(failure->reason) >= weight_of(earlier->reason))
            earlier->reason = failure->reason;
    } else {
        retained_archives.push_back(RetainedArchive{c.cur_name, failure->reason, c.cur_host});
    }
}

ArchiveInHand in_hand_of(const Conversion& c)
{
    return ArchiveInHand{c.cur_name,          c.cur_host,          c.new_name,    c.new_host,
                         c.pack_host,         c.archive.packed_time, c.archive.attributes, c.old_identity};
}

void begin_journal(const Conversion& c, bool durable = true)
{
    journal_begin(in_hand_of(c), durable);
}

void finish_one(Conversion& c, const StepResult& failure);
void end_conversion(Conversion& c, const StepResult& failure);

void convert_one(Conversion& c)
{
    StepResult failure = prepare_archive(c);
    if (!failure) {
        begin_journal(c);
        failure = unpack(c);
    }
    if (!failure)
        failure = repack(c);
    if (!failure)
        failure = clean_and_verify(c);
    finish_one(c, failure);
}

// The end of an archive's conversion, either way: a failure shown and
// undone, the outcome noted, the record gone.
void finish_one(Conversion& c, const StepResult& failure)
{
    end_conversion(c, failure);
    journal_finish();
    // Only read: its close has nothing to report. The last one of a
    // deleted archive gives its blocks back, made meanwhile.
    host::close_in_background(std::move(c.old_file));
}

// All of that but the record's end, which archives finished together share.
void end_conversion(Conversion& c, const StepResult& failure)
{
    if (failure) {
        show_error(failure->message, failure->names);
        delete_new_archive(c);
        if (c.attributes_cleared)
            (void)host::set_open_file_attributes(c.old_file.fd(), c.archive.attributes & host::ATTR_ANY_FILE);  // as far as it goes back
        c.attributes_cleared = false;
        if (!c.in_slot)
            clear_work_dir(c);
    }
    note_outcome(c, failure);
    journal_archive_done(c.journal_index);
}

// The search in hand and the source format it is of, for a stop to count
// what the run leaves untried.
const Conversion* conversion_in_hand = nullptr;
std::size_t format_in_hand = 0;

// The source format of the search in hand (a worker's too: it was forked
// in that search).
const FormatEntry& source_in_hand()
{
    return converter_config.sources[format_in_hand];
}


void convert_all(Conversion& c)
{
    int err = host::DOS_OK;
    while (err == host::DOS_OK) {
        convert_one(c);
        err = host::find_next(c.archive_search, c.archive);
    }
}

bool blank(const std::string& text)
{
    return text.find_first_not_of(' ') == std::string::npos;
}

// A run stopped by running out of memory: the old archive is still there,
// only the new one and WORK_DIR's files go.
void abandon(Conversion& c)
{
    delete_new_archive(c);
    if (work_dir_intact())
        (void)empty_work_dir();  // the run stops on what brought us here, whatever is left
}


// ------------------------------------------------------ several at once --
//
// With more than one job and more than one archive found, the part of each
// conversion that changes nothing in the run directory (the copy, the
// unpacker, the proof, the packer and the proof of the new archive) runs
// in a worker process of its own, forked from this one, in a scratch slot
// of its own (Yelk_W01 and on). The archives are finished here, one at a
// time and in the search's order, each once those before it are: its
// report shown whole, then the same steps as one at a time (the name's
// guard, the journal, the new archive moved into place, proven, the old
// archive deleted). An archive that cannot start at once (a guard that
// fails, a new name that meets one in flight) waits until it is the next
// to finish, and is then converted here, one at a time, so that a guard
// stops the run where it would one at a time. A stop ends every worker
// still in flight and empties its slot: its old archive is untouched.

// What a worker came to, sent to the parent over its channel.
enum WorkerKind : char { WORKER_CONVERTED = 'c', WORKER_KEPT = 'k', WORKER_STOPPED = 's', WORKER_INTERRUPTED = 'i' };

struct WorkerResult {
    char kind = 0;  // 0: nothing came
    bool packed = false;
    std::string message;
    std::string reason;
};

// An archive in flight: converted by a worker in a slot, its old archive
// held open here, its archivers' output caught in memory files.
struct Flight {
    Conversion c;
    std::size_t index = 0;  // in the search
    int slot = -1;          // and so its worker
    host::File out;  // the archivers' standard output, and their error output too when both are one file
    host::File err;  // their error output, when it is a file of its own
    std::optional<WorkerResult> result;  // once its worker has sent it
    bool shown = false;                  // its report
};

std::vector<std::unique_ptr<Flight>> in_flight;  // in the search's order
std::vector<bool> slot_busy;
// A worker for each slot: forked once, on the slot's first archive of a
// search, it converts one archive after another as they are sent, each
// with its old archive and its output files passed along, and ends with
// its channel (archives out, results in, one message each).
std::vector<host::Worker> workers;

// In a worker: where the result goes.
int worker_result_fd = -1;

// A result that cannot be sent ends the worker: its parent, waiting for
// it, sees the channel end and stops the run.
void send_result(char kind, bool packed, const std::string& message, const std::string& reason)
{
    std::string bytes(1, kind);
    bytes += packed ? '1' : '0';
    bytes += message;
    bytes += '\0';
    bytes += reason;
    if (host::send_message(worker_result_fd, bytes, {}) != host::DOS_OK)
        host::end_worker();
}

[[noreturn]] void worker_stopped(const std::string& message)
{
    // Whatever the worker left in its slot, the parent removes. An
    // interruption goes with its signal, which may reach the parent later.
    if (message.empty())
        send_result(WORKER_INTERRUPTED, false, message, std::to_string(host::interrupt_signal()));
    else
        send_result(WORKER_STOPPED, false, message, std::string());
    host::end_worker();
}

// In a worker, after the packer: the archive it wrote moved from the slot's
// pack directory to the slot itself, the packer's leftovers removed.
bool take_packed_in_slot(const Conversion& c)
{
    stop_if_interrupted();
    host::EntryStatus made;
    bool moved = false;
    if (host::status_at(pack_dir_fd(), c.pack_host, made) == host::DOS_OK && made.kind == host::EntryKind::regular) {
        if (host::move_at(pack_dir_fd(), c.pack_host, run_directory_fd(), c.pack_host, false) != host::DOS_OK)
            fatal_error("Error: " + c.new_name + " cannot take its name, " + retained(c));
        moved = true;
    }
    if (host::empty_directory_at(pack_dir_fd()) != host::DOS_OK)
        fatal_error("Error: " + PACK_DIR_ON_DISK + " cannot be emptied, program halted!");
    return moved;
}

// One archive as the parent sends it to a worker: its place in the search
// and the identity its old archive had when opened, with the descriptors
// of the old archive and of the output files (SCM_RIGHTS).
struct Task {
    uint64_t index = 0;
    host::FileIdentity old_identity;
};
static_assert(std::is_trivially_copyable<Task>::value, "a task goes as bytes");

bool send_task(int channel, const Task& task, const std::vector<int>& fds)
{
    return host::send_message(channel, std::string(reinterpret_cast<const char*>(&task), sizeof task), fds) ==
           host::DOS_OK;
}

// The next archive for this worker; false at the end of its channel.
bool receive_task(int channel, Task& task, std::vector<host::File>& fds)
{
    std::string bytes;
    if (!host::receive_message(channel, bytes, fds) || bytes.size() != sizeof task || fds.size() < 2 || fds.size() > 3)
        return false;
    std::memcpy(&task, bytes.data(), sizeof task);
    return true;
}

// One archive in a worker, as one at a time converts it but for what
// changes the run directory, which its parent does: the result sent.
void convert_in_worker(Conversion& c, int slot, bool in_slot, int run_dir)
{
    // The interpreter's copy runs in the run directory, into the slot's
    // WORK_DIR; one made here goes to the slot's WORK_DIR held open.
    const std::string destination = slot_name(slot) + "\\" + WORK_DIR;
    // Still in the slot it entered, for every archive it is sent.
    if (!in_slot || !in_run_directory())
        stop_run(c, "Error: cannot enter WORK_DIR, " + retained(c));
    StepResult failure;
    if (kit_interpreter) {
        failure = copy_into(c, destination);
    } else {
        if (host::return_to_directory(run_dir) != host::DOS_OK)
            stop_run(c, "Error: cannot enter WORK_DIR, " + retained(c));
        failure = copy_into(c, destination);
        // The rest runs in the slot, as one at a time runs it in the run
        // directory: the unpacker in its WORK_DIR, the packer in the slot.
        if (host::return_to_directory(run_directory_fd()) != host::DOS_OK || !in_run_directory())
            stop_run(c, "Error: cannot enter WORK_DIR, " + retained(c));
    }
    if (!failure)
        failure = unpack_copy(c);
    if (!failure) {
        check_work_dir(c);
        failure = pack_and_prove(c, take_packed_in_slot);
    }
    if (!failure && c.packed) {
        failure = take_over_and_flush(c, c.pack_host);
        c.taken_over = !failure;
    }
    if (failure)
        delete_new_archive(c);
    clear_work_dir(c);
    send_result(failure ? WORKER_KEPT : WORKER_CONVERTED, c.packed, failure ? failure->message : std::string(),
                failure ? failure->reason : std::string());
}

// A worker's life, from its fork: the slot entered once, then each archive
// sent converted in it, until the channel ends or the run is interrupted.
void run_worker(const std::vector<host::FindResult>& entries, const std::string& unpack_command, int slot,
                int channel)
{
    // Nothing of the other flights and workers stays open here: an old
    // archive the parent deletes keeps no blocks, a channel ends when its
    // parent closes it.
    in_flight.clear();
    workers.clear();
    journal_forget();  // the parent's records, the parent's to settle
    worker_result_fd = channel;
    try {
        // The run directory opened anew, not the descriptor that holds the
        // run's lock (use_slot lets go of that one): a worker never keeps
        // the directory locked after its parent has gone.
        int reopened = -1;
        host::File run_dir(host::reopen_directory(run_directory_fd(), reopened) == host::DOS_OK ? reopened : -1);
        int entered = host::change_directory(slot_name(slot));
        use_slot(slot);
        const bool in_slot = entered == host::DOS_OK && in_run_directory() && run_dir.is_open();
        for (;;) {
            Task task;
            std::vector<host::File> fds;
            if (!receive_task(channel, task, fds) || task.index >= entries.size())
                return;
            stop_if_interrupted();
            Conversion c;
            c.archive = entries[task.index];
            c.unpack_command = unpack_command;
            name_archive(c);
            c.old_file = std::move(fds[0]);
            c.old_identity = task.old_identity;
            // Its archivers write where the parent shows their output from.
            int caught = host::take_standard_output(fds[1].fd(), fds.size() > 2 ? fds[2].fd() : fds[1].fd());
            if (caught != host::DOS_OK)
                worker_stopped("Error: the output of " + c.cur_name + " cannot be caught (" +
                               host::dos_error_text(caught) + "), " + retained(c));
            fds.clear();
            convert_in_worker(c, slot, in_slot, run_dir.fd());
            stop_if_interrupted();
        }
    } catch (const RunStop& stop) {
        // A worker's stop ends the worker, and tells its parent, which
        // undoes and reports: the message, or the signal of an interruption.
        worker_stopped(stop.signal != 0 ? std::string() : stop.message);
    } catch (...) {
        send_result(WORKER_STOPPED, false, "Out of memory", std::string());
    }
}

std::set<std::string> names_of_new(const Conversion& c)
{
    return {host::dos_upper(c.new_name), host::dos_upper(c.new_host), host::dos_upper(c.pack_host)};
}

// A new name of `c` that meets one of an archive in flight: the two are
// converted one after the other.
bool meets_one_in_flight(const Conversion& c)
{
    std::set<std::string> mine = names_of_new(c);
    for (const auto& f : in_flight)
        for (const std::string& name : names_of_new(f->c))
            if (mine.count(name) != 0)
                return true;
    return false;
}

// The disk-space guard with the archives in flight counted: each may take
// as much again as one at a time.
bool space_for(const Conversion& c)
{
    uint64_t wanted = c.old_identity.size;
    for (const auto& f : in_flight)
        wanted += f->c.old_identity.size;
    return room_for(wanted);
}

int free_slot()
{
    for (std::size_t i = 0; i < slot_busy.size(); ++i)
        if (!slot_busy[i])
            return static_cast<int>(i);
    return -1;
}

// The output file a worker's archivers write in place of this process's
// standard output or error: a memory file.
host::File capture_file()
{
    int fd = -1;
    return host::File(host::make_memory_file("yelk-output", fd) == host::DOS_OK ? fd : -1);
}

bool same_open_file(int a, int b)
{
    host::EntryStatus sa;
    host::EntryStatus sb;
    return host::status_of_open(a, sa) == host::DOS_OK && host::status_of_open(b, sb) == host::DOS_OK &&
           host::is_same_file(sa.identity, sb.identity);
}

// The worker of slot `slot`, forked on the slot's first archive of the
// search; false when none could be.
bool worker_ready(int slot, const Conversion& search)
{
    host::Worker& w = workers[static_cast<std::size_t>(slot)];
    if (w.pid > 0 && !w.ended)
        return w.channel.is_open();
    return host::start_worker(w, [&](int channel) {
               run_worker(search.archive_search.entries, search.unpack_command, slot, channel);
           }) == host::DOS_OK;
}

// The archive started in a worker, when its guards hold now with those in
// flight counted; false, nothing started, when it is to wait its turn.
bool launched(Flight& f, const Conversion& search)
{
    name_archive(f.c);
    if (new_archive_name_taken(f.c) || meets_one_in_flight(f.c))
        return false;
    // The worker first: forked while this archive has nothing open yet.
    f.slot = free_slot();
    if (f.slot < 0 || !worker_ready(f.slot, search) || open_old_archive(f.c) || !space_for(f.c))
        return false;
    f.out = capture_file();
    if (!same_open_file(STDOUT_FILENO, STDERR_FILENO))
        f.err = capture_file();
    if (!f.out.is_open() || (!f.err.is_open() && !same_open_file(STDOUT_FILENO, STDERR_FILENO)))
        return false;
    std::vector<int> fds = {f.c.old_file.fd(), f.out.fd()};
    if (f.err.is_open())
        fds.push_back(f.err.fd());
    Task task;
    task.index = f.index;
    task.old_identity = f.c.old_identity;
    host::Worker& w = workers[static_cast<std::size_t>(f.slot)];
    if (!send_task(w.channel.fd(), task, fds)) {
        // Idle, or gone: it ends, and the slot's next archive forks another.
        host::reap_worker(w);
        return false;
    }
    slot_busy[static_cast<std::size_t>(f.slot)] = true;
    return true;
}

// The bytes of a memory file, written to `fd` as they were caught.
void replay(const host::File& caught, int fd)
{
    if (!caught.is_open())
        return;
    std::vector<char> block(COMPARE_BLOCK_SIZE);
    uint64_t at = 0;
    for (long long got; (got = host::read_at(caught.fd(), block.data(), block.size(), at)) > 0;
         at += static_cast<uint64_t>(got))
        (void)host::write_block(fd, block.data(), static_cast<std::size_t>(got));  // a console that cannot be written is ignored
}


// The head of the flights' report shown whole: its "Converting" block,
// then what its archivers wrote.
void show_flight(const Flight& f)
{
    show_converting(f.c);
    replay(f.out, STDOUT_FILENO);
    replay(f.err, STDERR_FILENO);
}

// A run interrupted while archives were in flight: every worker ended, the
// first archive's report shown as far as it went, and the run stopped as
// one at a time stops there.
[[noreturn]] void stop_interrupted_in_flight(Flight& head, int sig)
{
    stop_workers();
    if (!head.shown)
        show_flight(head);
    RunStop stop;
    stop.message = message_text(Message::interrupted_at, {{"OLD", head.c.cur_name}});
    stop.signal = sig;
    throw stop;
}

WorkerResult result_in(const std::string& bytes);

// The worker's result, once it has sent it; nothing (a result of no kind)
// when it ended without a word or cannot be followed.
WorkerResult result_of(Flight& f)
{
    std::string bytes;
    host::Heard heard = host::wait_for_message(workers[static_cast<std::size_t>(f.slot)], bytes);
    if (heard == host::Heard::interrupted)
        stop_interrupted_in_flight(f, host::interrupt_signal());
    return result_in(heard == host::Heard::message ? bytes : std::string());
}

// The result of a flight after the head, when its worker has sent it
// already; false, nothing taken, while it has not (or has ended without a
// word, which the wait for it as the head sees to).
bool answered_now(Flight& f)
{
    if (f.result)
        return true;
    std::string bytes;
    if (!host::message_now(workers[static_cast<std::size_t>(f.slot)], bytes))
        return false;
    f.result = result_in(bytes);
    return true;
}

WorkerResult result_in(const std::string& bytes)
{
    WorkerResult r;
    std::size_t cut = bytes.find('\0');
    if (bytes.size() < 2 || cut == std::string::npos)
        return r;
    r.kind = bytes[0];
    r.packed = bytes[1] == '1';
    r.message = bytes.substr(2, cut - 2);
    r.reason = bytes.substr(cut + 1);
    return r;
}

// The head of the flights finished: what its worker did, reported, then
// the rest of its conversion done here, as one at a time does it.
void finish_flight(Flight& f)
{
    WorkerResult r = f.result ? *f.result : result_of(f);
    // A worker interrupted: the whole run is, as its signal says.
    if (r.kind == WORKER_INTERRUPTED) {
        int sig = host::interrupt_signal() != 0 ? host::interrupt_signal() : std::atoi(r.reason.c_str());
        stop_interrupted_in_flight(f, sig > 0 ? sig : SIGTERM);
    }
    if (!f.shown)
        show_flight(f);
    if (r.kind == WORKER_STOPPED)
        fatal_error(r.message);
    if (r.kind != WORKER_CONVERTED && r.kind != WORKER_KEPT)
        fatal_error("Error: the conversion of " + f.c.cur_name + " ended early, " + retained(f.c));
    StepResult failure;
    if (r.kind == WORKER_KEPT)
        failure = ArchiveFailure{r.message, r.reason};
    // A new archive that the worker packed and proved, it gave the old
    // one's properties and flushed.
    f.c.taken_over = r.kind == WORKER_CONVERTED && r.packed;
    f.c.in_slot = true;      // its slot is emptied below
    f.c.journal_index = 0;   // its record alone, even when it was to be finished with others
    if (!failure) {
        if (new_archive_name_taken(f.c))
            failure = new_name_taken(f.c);
    }
    if (!failure) {
        // Nothing in the run directory changes before the new archive is
        // moved there, which its own record comes before: the first record
        // need not be on the disk.
        begin_journal(f.c, false);
        if (f.c.taken_over)
            clear_old_attributes(f.c);  // before the record that says it is proven
        f.c.packed = take_packed_archive(slot_root_fd(f.slot), f.c.taken_over);
        failure = clean_and_verify(f.c);
    }
    finish_one(f.c, failure);
    if (!clean_slot(f.slot))
        fatal_error(slot_name(f.slot) + " cannot be emptied, program halted!");
    slot_busy[static_cast<std::size_t>(f.slot)] = false;
}

// How many flights from the head on can be finished together: each one's
// worker done (the head's waited for), the archive converted, packed under
// its own name, and that name still free.
std::size_t finishable_together()
{
    std::size_t count = 0;
    for (; count < in_flight.size(); ++count) {
        Flight& f = *in_flight[count];
        if (count > 0 && !answered_now(f))
            break;
        const WorkerResult& r = *f.result;
        if (r.kind != WORKER_CONVERTED || !r.packed || f.c.pack_host != f.c.new_host || new_archive_name_taken(f.c))
            break;
    }
    return count;
}

// The first `count` flights finished together, as finish_flight finishes
// each, but under one record and with one flush of the run directory for
// their new archives' names and one for their old archives' deletes. Each
// report is still shown whole and in order, before its old archive goes;
// a stop on the way settles those not yet finished as it settles one. An
// archive that cannot be moved into place stays in flight, for
// finish_flight to report as one at a time would. Once their archives are
// out of their slots, the slots take the next archives (`launch_more`),
// whose workers so go on while the old archives are deleted here.
// How many were finished: none when even the head could not be moved.
std::size_t finish_together(Conversion& search, std::size_t count, const std::function<void()>& launch_more)
{
    std::vector<ArchiveInSlot> archives;
    for (std::size_t i = 0; i < count; ++i) {
        Flight& f = *in_flight[i];
        // Packed, proven, given the old one's properties and flushed by its worker.
        f.c.taken_over = true;
        f.c.in_slot = true;
        f.c.journal_index = i;
        clear_old_attributes(f.c);  // before the record, which says it is proven
        archives.push_back(ArchiveInSlot{in_hand_of(f.c), slot_root_fd(f.slot)});
    }
    Flight& head = *in_flight.front();
    show_flight(head);
    head.shown = true;
    archives.resize(journal_begin_together(archives));
    std::size_t moved = take_archives_together(archives);
    std::vector<bool> emptied(moved);
    for (std::size_t i = 0; i < moved; ++i) {
        Flight& f = *in_flight[i];
        emptied[i] = clean_slot(f.slot);
        if (emptied[i])
            slot_busy[static_cast<std::size_t>(f.slot)] = false;
    }
    launch_more();
    for (std::size_t i = 0; i < moved; ++i) {
        Flight& f = *in_flight[i];
        search.archive_search.next = f.index + 1;
        search.cur_host = f.c.cur_host;
        if (!f.shown)
            show_flight(f);
        f.shown = true;
        f.c.packed = true;
        end_conversion(f.c, clean_and_verify(f.c));
        // Where one at a time stops: after this archive, before the next;
        // those after it in the record are undone by the stop.
        if (!emptied[i])
            fatal_error(slot_name(f.slot) + " cannot be emptied, program halted!");
    }
    journal_finish();
    for (std::size_t i = 0; i < moved; ++i) {
        Flight& f = *in_flight[i];
        host::close_in_background(std::move(f.c.old_file));  // as finish_one closes it
        host::close_in_background(std::move(f.out));
        host::close_in_background(std::move(f.err));
    }
    in_flight.erase(in_flight.begin(), in_flight.begin() + static_cast<std::ptrdiff_t>(moved));
    return moved;
}

// Once no archive of the search is left to send, an idle worker ends at
// once, rather than with the search: a run stopped now leaves none behind.
void retire_idle_workers()
{
    for (std::size_t i = 0; i < workers.size(); ++i)
        if (!slot_busy[i])
            workers[i].channel.reset();
}

// Every archive of the search in hand, several at once; `c` stands for the
// archive being finished, for a stop to count what is left untried.
void convert_at_once(Conversion& c)
{
    std::vector<host::FindResult>& entries = c.archive_search.entries;
    std::size_t next = c.archive_search.next - 1;  // the first, found already
    std::string in_the_way;
    stop_if_scratch_unmade(entries[next].name);  // as the first archive would one at a time
    if (!prepare_slots(std::min<int>(run_jobs, static_cast<int>(entries.size())), in_the_way))
        fatal_error(in_the_way + " not empty, program halted!");
    slot_busy.assign(static_cast<std::size_t>(slot_count()), false);
    workers.resize(slot_busy.size());
    // As many of the next archives started as there is room for.
    auto launch_more = [&]() {
        while (next < entries.size() && host::interrupt_signal() == 0) {
            auto f = std::make_unique<Flight>();
            f->index = next;
            f->c.archive = entries[next];
            f->c.unpack_command = c.unpack_command;
            if (!launched(*f, c))
                break;
            in_flight.push_back(std::move(f));
            ++next;
        }
    };
    while (next < entries.size() || !in_flight.empty()) {
        launch_more();
        if (in_flight.empty()) {
            // The next one waited its turn: converted here, one at a time.
            c.archive = entries[next];
            c.archive_search.next = ++next;
            convert_one(c);
            continue;
        }
        if (next >= entries.size())
            retire_idle_workers();
        Flight& head = *in_flight.front();
        c.archive_search.next = head.index + 1;
        c.cur_host = head.c.cur_host;
        if (!head.result)
            head.result = result_of(head);
        std::size_t together = finishable_together();
        if (together == 0 || finish_together(c, together, launch_more) == 0) {
            finish_flight(head);
            in_flight.erase(in_flight.begin());
        }
        if (next >= entries.size())
            retire_idle_workers();
    }
    c.archive_search.next = entries.size();
    // Each worker, idle now, ends with its channel: the next search forks its own.
    for (host::Worker& w : workers)
        w.channel.reset();
    for (host::Worker& w : workers)
        host::reap_worker(w);
    workers.clear();
}

// yelk's own files in the run directory (its records, whatever the case
// of their names), which no format's search takes for an archive. Its own
// directories are no files, which the search never takes.
bool is_own_file(const host::FindResult& found)
{
    for (const std::string& own : {JOURNAL_NAME, JOURNAL_DRAFT_NAME, SLOTS_NAME})
        if (host::dos_upper(found.host_name) == host::dos_upper(own))
            return true;
    return false;
}

// The search of one source format started, yelk's own files left out:
// DOS_OK with the first archive, or why there is none.
int find_archives(const std::string& ext, Conversion& c)
{
    int err = host::find_first("*." + ext, host::ATTR_ANY_FILE, c.archive_search, c.archive);
    if (err != host::DOS_OK)
        return err;
    std::vector<host::FindResult>& entries = c.archive_search.entries;
    entries.erase(std::remove_if(entries.begin(), entries.end(), is_own_file), entries.end());
    if (entries.empty())
        return host::DOS_NO_MORE_FILES;
    c.archive = entries.front();
    c.archive_search.next = 1;
    return host::DOS_OK;
}

// The names on the disk of the archives that the searches of the source
// formats from `from` on find now, added to `names`.
void add_archives_found(std::size_t from, std::set<std::string>& names)
{
    for (std::size_t f = from; f < SOURCE_COUNT; ++f) {
        Conversion c;
        if (!blank(converter_config.sources[f].ext) && find_archives(converter_config.sources[f].ext, c) == host::DOS_OK)
            for (const host::FindResult& r : c.archive_search.entries)
                names.insert(r.host_name);
    }
}

// Every archive the searches find now, each once.
int archives_to_convert()
{
    std::set<std::string> found;
    add_archives_found(0, found);
    return static_cast<int>(found.size());
}

// The line of the plan for `c`, named as the screen names it (and by its
// name on the disk where that is an alias).
std::string named_in_plan(const std::string& dos_name, const std::string& host_name)
{
    return dos_name + (shown_by_alias(dos_name, host_name) ? " (" + host_name + ")" : std::string());
}

}  // namespace

std::string planned_conversions()
{
    std::string plan;
    host::EntryStatus journal;
    if (host::status_at(run_directory_fd(), JOURNAL_NAME, journal) == host::DOS_OK)
        plan += JOURNAL_NAME + ": the record of an interrupted run, settled first\n";
    std::set<std::string> taken_by_a_line;  // the archives a format's line takes, by their names on the disk
    std::set<std::string> new_names;        // the names the new archives would take, in upper case
    bool stopped = false;
    int converted = 0;
    int kept = 0;
    for (std::size_t f = 0; f < SOURCE_COUNT; ++f) {
        const FormatEntry& source = converter_config.sources[f];
        Conversion c;
        format_in_hand = f;
        if (blank(source.ext) || find_archives(source.ext, c) != host::DOS_OK)
            continue;
        for (const host::FindResult& found : c.archive_search.entries) {
            if (!taken_by_a_line.insert(host::dos_upper(found.host_name)).second)
                continue;  // a later line tries it only when an earlier one kept it
            c.archive = found;
            name_archive(c);
            std::string line = named_in_plan(c.cur_name, c.cur_host) + ": ";
            std::set<std::string> mine = names_of_new(c);
            bool clash = new_archive_name_taken(c) ||
                         std::any_of(mine.begin(), mine.end(), [&](const std::string& n) { return new_names.count(n) != 0; });
            if (stopped) {
                line += "not tried";
            } else if (clash) {
                line += "kept, " + c.new_name + " already exists";
                if (!keep_going)
                    line += " (the run stops here; yelk -k goes on)";
                stopped = !keep_going;
                ++kept;
            } else if (open_old_archive(c)) {
                line += "kept, cannot be read";
                ++kept;
            } else if (!room_for(c.old_identity.size)) {
                line += "not converted, the disk lacks five times its size (the run stops here)";
                stopped = true;
            } else {
                // What the archive holds decides its lines, or keeps it.
                ArchiveListing listing = list_archive(c.old_file.fd());
                Shape shape = shape_of(listing);
                std::string kept_for;
                ProofResult held = archive_kept_anyway(listing, shape, kept_for);
                prefer_tree_reason(listing, shape, held, kept_for);
                if (held != ProofResult::proven) {
                    line += "kept, cannot be " + std::string(held == ProofResult::not_flat ? "repacked" : "proven") +
                            " (" + kept_for + ")";
                    ++kept;
                } else {
                    line += "converted to " + named_in_plan(c.new_name, c.new_host) +
                            (shape == Shape::tree ? " with its folders by " + trimmed(source.tree_command)
                                                  : " by " + trimmed(source.command));
                    new_names.insert(mine.begin(), mine.end());
                    ++converted;
                }
            }
            c.old_file.reset();
            plan += line + "\n";
        }
    }
    return plan + std::to_string(converted) + " archive(s) to convert, " + std::to_string(kept) +
           " to keep; the archivers are not run, so one that fails keeps its archive\n";
}

void convert_directory(const std::string& command_interpreter, bool is_kit_interpreter)
{
    interpreter = command_interpreter;
    kit_interpreter = is_kit_interpreter;
    archives_found = archives_to_convert();
    for (std::size_t f = 0; f < SOURCE_COUNT; ++f) {
        const FormatEntry& source = converter_config.sources[f];
        // An empty extension would make "*." take every file without one.
        if (blank(source.ext))
            continue;
        Conversion c;
        c.unpack_command = source.command;
        conversion_in_hand = &c;
        format_in_hand = f;
        try {
            if (find_archives(source.ext, c) != host::DOS_OK)
                ;
            else if (run_jobs > 1 && c.archive_search.entries.size() > 1)
                convert_at_once(c);
            else
                convert_all(c);
        } catch (RunStop& stop) {
            // Counted while the search is in hand: what the stop leaves untried.
            stop.untried = untried_archives();
            conversion_in_hand = nullptr;
            throw;
        } catch (const std::bad_alloc&) {
            conversion_in_hand = nullptr;
            abandon(c);
            throw;
        }
        conversion_in_hand = nullptr;
    }
}

int untried_archives()
{
    const Conversion* c = conversion_in_hand;
    if (c == nullptr)
        return 0;
    // The rest of the search in hand, then what the later formats' searches
    // find now; an archive that two formats match counts once, the one in
    // hand not at all.
    std::set<std::string> untried;
    for (std::size_t i = c->archive_search.next; i < c->archive_search.entries.size(); ++i)
        untried.insert(c->archive_search.entries[i].host_name);
    if (in_run_directory() || host::return_to_directory(run_directory_fd()) == host::DOS_OK)
        add_archives_found(format_in_hand + 1, untried);
    untried.erase(c->cur_host);
    return static_cast<int>(untried.size());
}

int run_jobs = 1;
bool keep_going = false;

void stop_workers()
{
    // An idle worker ends with its channel. One converting is asked first
    // (it passes the signal on to the interpreter, which passes it on to
    // the archiver, each killing the next once its grace is out), then,
    // past both graces, made to. An interruption that comes meanwhile (a
    // second Ctrl-C) is passed on as well: a worker that gets a second
    // signal kills what it runs at once, as one at a time does.
    constexpr int GRACE_MS = 2 * host::CHILD_GRACE_MS + 2000;
    std::vector<bool> converting(workers.size(), false);
    for (const auto& f : in_flight)
        if (f->slot >= 0 && static_cast<std::size_t>(f->slot) < converting.size())
            converting[static_cast<std::size_t>(f->slot)] = true;
    host::stop_workers(workers, converting, GRACE_MS);
    workers.clear();
    for (const auto& f : in_flight)
        if (f->slot >= 0)
            (void)clean_slot(f->slot);  // one that stays is removed with the slots, or by the next run
}
