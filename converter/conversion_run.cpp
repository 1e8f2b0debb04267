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
// finished here in the search's order (at_once.cpp). The steps they share
// are declared in conversion_steps.h.
#include "config.h"
#include "conversion_run.h"
#include "conversion_steps.h"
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

namespace steps {

std::string interpreter;
bool kit_interpreter = false;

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
ArchiveFailure kept_for(const Conversion& c, Message id, const std::string& why, const std::string& names)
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

void begin_journal(const Conversion& c, bool durable)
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

}  // namespace steps

using namespace steps;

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
