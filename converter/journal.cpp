// yelk's crash journal: the record of the archive in hand, made durable
// before each step a crash could leave half done, and how a record is
// settled, by this run when it stops early or by the next one after a crash.
//
// The record is text, one field per line, names in hexadecimal (a name on
// the disk may hold any byte but '/' and NUL), closed by a CRC-32 of all
// that comes before it:
//
//   yelk journal 2
//   state 1|2|3                 begun, packed, proven
//   old NAME IDENTITY           the old archive's name on the disk and identity
//   names DOS NEW_DOS NEW PACK  the old DOS name, the new DOS name, the new
//                               archive's final name and its name before that
//   stamp PACKED ATTRIBUTES     the old archive's date and DOS attributes
//   work IDENTITY               WORK_DIR as this run made it
//   pack IDENTITY               the pack directory as this run made it
//   new IDENTITY                the new archive (zeros until packed)
//   crc XXXXXXXX
//
// where IDENTITY is device, inode, size, modification and change time as
// seconds and nanoseconds, then the inode's generation ("-" where the file
// system keeps none). Archives finished together (several at once) share
// one file: their records one after the other, each whole under its own
// checksum; the file closes with a line that says how many it holds, under
// a CRC-32 of everything before it:
//
//   end COUNT XXXXXXXX
//
// so that a file cut between two records is as damaged as one cut inside
// one. A file of version 1 records (no generation, no closing line), left
// by an earlier yelk, is still read.
//
// A record decides what is deleted, so it is read only when this run's
// user (or root) owns it and nobody else may write it, as a configuration
// is; a file it names is taken for the one recorded only when every field
// recorded agrees and it lies on the disk of the run directory.
#include "journal.h"

#include "dos_host.h"
#include "interrupt.h"
#include "messages.h"
#include "owned_file.h"
#include "record_file.h"
#include "report.h"
#include "work_dir.h"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <vector>

namespace {

const std::string JOURNAL_MAGIC = "yelk journal 2";
const std::string LEGACY_JOURNAL_MAGIC = "yelk journal 1";
// A record is a few hundred bytes; anything longer is not one.
constexpr std::size_t JOURNAL_MAX_SIZE = 16384;
// Archives finished together under one file of records, at most.
constexpr std::size_t JOURNAL_MAX_RECORDS = 16;

enum : int { STATE_BEGUN = 1, STATE_PACKED = 2, STATE_PROVEN = 3 };

struct JournalRecord {
    int state = STATE_BEGUN;
    ArchiveInHand archive;
    host::FileIdentity old_file;
    host::FileIdentity work;
    host::FileIdentity pack;
    host::FileIdentity new_file;
};

// A record this run holds: as last written, whether the new archive's
// name is on the disk already (moved and flushed with others), and whether
// its archive is finished, either way, while the record is still there.
struct Held {
    JournalRecord record;
    bool in_place = false;
    bool done = false;
};

// This run's records: one while an archive is in hand, or those of the
// archives being finished together.
std::vector<Held> held;

JournalRecord& in_hand()
{
    return held.front().record;
}

std::string encode(const JournalRecord& r)
{
    const ArchiveInHand& a = r.archive;
    std::string text = JOURNAL_MAGIC + "\n";
    text += "state " + std::to_string(r.state) + "\n";
    text += "old " + hex_of(a.cur_host) + " " + identity_text(r.old_file) + "\n";
    text += "names " + hex_of(a.cur_name) + " " + hex_of(a.new_name) + " " + hex_of(a.new_host) + " " +
            hex_of(a.pack_host) + "\n";
    text += "stamp " + std::to_string(a.packed_time) + " " + std::to_string(a.attributes) + "\n";
    text += "work " + identity_text(r.work) + "\n";
    text += "pack " + identity_text(r.pack) + "\n";
    text += "new " + identity_text(r.new_file) + "\n";
    return with_checksum(text);
}

// The record that `text` holds, or false when it is not one, whole, of
// version 2 (or 1, when `legacy`).
bool decode(const std::string& text, JournalRecord& r, bool legacy)
{
    std::string body;
    if (!checksum_holds(text, legacy ? LEGACY_JOURNAL_MAGIC : JOURNAL_MAGIC, body))
        return false;
    std::istringstream lines(body);
    std::istringstream in;
    ArchiveInHand& a = r.archive;
    unsigned packed = 0;
    unsigned attributes = 0;
    bool whole = next_line(lines, "state", in) && (in >> r.state) && r.state >= STATE_BEGUN &&
                 r.state <= STATE_PROVEN && next_line(lines, "old", in) && read_names(in, {&a.cur_host}) &&
                 read_identity(in, r.old_file, legacy) && next_line(lines, "names", in) &&
                 read_names(in, {&a.cur_name, &a.new_name, &a.new_host, &a.pack_host}) &&
                 next_line(lines, "stamp", in) && (in >> packed >> attributes) && next_line(lines, "work", in) &&
                 read_identity(in, r.work, legacy) && next_line(lines, "pack", in) &&
                 read_identity(in, r.pack, legacy) && next_line(lines, "new", in) &&
                 read_identity(in, r.new_file, legacy) && lines.peek() == EOF;
    a.packed_time = static_cast<uint32_t>(packed);
    a.attributes = static_cast<uint8_t>(attributes);
    // A name that would reach outside the run directory is no name of this kit's.
    for (const std::string* name : {&a.cur_host, &a.new_host, &a.pack_host})
        if (name->empty() || name->find('/') != std::string::npos || *name == "." || *name == "..")
            whole = false;
    return whole;
}

// The records that a journal file holds, or false when it is not such a
// file, whole: every record whole and as many as its closing line says
// (version 1 files, of no closing line, read as they were written).
bool decode_all(const std::string& text, std::vector<JournalRecord>& records)
{
    const bool legacy = text.compare(0, LEGACY_JOURNAL_MAGIC.size() + 1, LEGACY_JOURNAL_MAGIC + "\n") == 0;
    std::vector<std::string> texts;
    if (legacy ? !split_records(text, JOURNAL_MAX_RECORDS, texts)
               : !split_closed_records(text, JOURNAL_MAX_RECORDS, texts))
        return false;
    records.clear();
    for (const std::string& one : texts) {
        JournalRecord r;
        if (!decode(one, r, legacy))
            return false;
        records.push_back(r);
    }
    return true;
}

int write_record(const JournalRecord& r)
{
    return write_in_run(JOURNAL_NAME, closed_records(encode(r), 1));
}

// The run stopped, `a` retained, where the journal could not be made durable.
[[noreturn]] void stop_unwritten(const ArchiveInHand& a, int err)
{
    fatal_error(message_text(Message::journal_unwritten,
                             {{"NAME", JOURNAL_NAME}, {"WHY", host::dos_error_text(err)}, {"OLD", a.cur_name}}));
}

void write_or_stop(const JournalRecord& r)
{
    int err = write_record(r);
    if (err != host::DOS_OK)
        stop_unwritten(r.archive, err);
}

// The record goes. Not flushed: one still there after a crash is settled
// again, the same way, and the next record's flush takes this removal along.
bool remove_record()
{
    int err = host::delete_at(run_directory_fd(), JOURNAL_NAME);
    return err == host::DOS_OK || err == host::DOS_FILE_NOT_FOUND;
}

// What `name` in the run directory holds, when it is a regular file.
bool regular_file_at(const std::string& name, host::FileIdentity& identity)
{
    host::EntryStatus status;
    if (host::identify_at(run_directory_fd(), name, status) != host::DOS_OK ||
        status.kind != host::EntryKind::regular)
        return false;
    identity = status.identity;
    return true;
}

// True when `name` in the run directory is the new archive recorded: the
// same file and size, and (when `exact`) the same modification time. Its
// change time is not asked: the settling sets its date again.
bool is_recorded_new_archive(const JournalRecord& r, const std::string& name, bool exact)
{
    host::FileIdentity id;
    if (r.state < STATE_PACKED || !regular_file_at(name, id))
        return false;
    return exact ? host::same_data(on_run_disk(r.new_file), id)
                 : recorded_here(r.new_file, id) && id.size == r.new_file.size;
}

enum class Settled { rolled_back, finished, old_missing };

// The old archive's name holds the very file recorded, unchanged since in
// every field recorded: its conversion may be undone though the new
// archive, proven, is the only other copy.
bool old_archive_unchanged(const JournalRecord& r)
{
    host::FileIdentity now;
    return regular_file_at(r.archive.cur_host, now) && host::unchanged(on_run_disk(r.old_file), now);
}

// The old archive's name holds the file recorded, its data as they were
// (size and modification time), whatever became of its attributes: enough
// to undo a conversion whose new archive was never proven, or is gone.
bool old_archive_there(const JournalRecord& r)
{
    host::FileIdentity now;
    return regular_file_at(r.archive.cur_host, now) && host::same_data(on_run_disk(r.old_file), now);
}

// Which way the archive a record names goes. With the new archive there,
// proven as recorded: back only while the old archive is the recorded file
// unchanged, else forward, whatever file has come to hold the old name (a
// new file on the old archive's freed inode is no old archive, and is left
// alone for the run to treat as any other). Without it: back while the old
// archive is there, else it cannot be settled. Nothing is changed.
Settled way_of(const JournalRecord& r)
{
    if (r.state == STATE_PROVEN && is_recorded_new_archive(r, r.archive.new_host, true))
        return old_archive_unchanged(r) ? Settled::rolled_back : Settled::finished;
    return old_archive_there(r) ? Settled::rolled_back : Settled::old_missing;
}

// The archive a record names settled the way it goes (never old_missing:
// that stops before anything is settled).
void settle_archive(const JournalRecord& r, Settled way)
{
    int run = run_directory_fd();
    const ArchiveInHand& a = r.archive;
    if (way == Settled::rolled_back) {
        for (const std::string& name : {a.pack_host, a.new_host})
            if (is_recorded_new_archive(r, name, false))
                (void)host::delete_at(run, name);  // one still there stops the run at its name's guard
        // The attributes, cleared (at most) for the delete, put back on the
        // very file recorded, never on whatever its name holds.
        int fd = -1;
        host::FileIdentity opened;
        if (a.attributes != 0 &&
            host::open_read_at(run, a.cur_host, host::Share::compat, fd, opened) == host::DOS_OK) {
            host::File old_file(fd);
            host::read_generation(old_file.fd(), opened);
            if (recorded_here(r.old_file, opened))
                (void)host::set_open_file_attributes(old_file.fd(), a.attributes & host::ATTR_ANY_FILE);  // as far as it goes back
        }
    } else {
        int fd = -1;
        if (host::open_read_write_at(run, a.new_host, fd) == host::DOS_OK) {
            host::File archive(fd);
            (void)host::set_open_file_stamp(archive.fd(), a.packed_time);  // set already before the delete
        }
    }
}

// Every record's archive settled the way it goes, in order: `ways` says
// which. False, nothing settled, when one cannot be (`missing`).
bool settle_archives(const std::vector<JournalRecord>& records, std::vector<Settled>& ways,
                     const JournalRecord*& missing)
{
    ways.clear();
    for (const JournalRecord& r : records) {
        ways.push_back(way_of(r));
        if (ways.back() == Settled::old_missing) {
            missing = &r;
            return false;
        }
    }
    for (std::size_t i = 0; i < records.size(); ++i)
        settle_archive(records[i], ways[i]);
    return true;
}

// A conversion finished by its settling, counted as converted.
void count_finished(const JournalRecord& r)
{
    run_totals.converted_count += 1;
    run_totals.old_bytes += static_cast<int64_t>(r.old_file.size);
    run_totals.new_bytes += static_cast<int64_t>(r.new_file.size);
}

// The record of `archive` as it begins: its old archive, and the scratch
// directories as this run made them.
JournalRecord begun_record(const ArchiveInHand& archive)
{
    JournalRecord r;
    r.archive = archive;
    r.old_file = archive.old_identity;
    r.work = work_dir_identity();
    r.pack = pack_dir_identity();
    return r;
}

// Once every archive of the records is settled: the scratch directories
// they name emptied and removed, then the record. False when one cannot be
// emptied, the record left.
bool settle_rest(const std::vector<JournalRecord>& records)
{
    for (const JournalRecord& r : records)
        if (!remove_recorded_dir(WORK_DIR_ON_DISK, r.work) || !remove_recorded_dir(PACK_DIR_ON_DISK, r.pack))
            return false;
    // What the settling deleted, durable before the record goes: a new
    // archive left beside its old one would stop every later run.
    (void)host::flush_directory(run_directory_fd());
    return remove_record();
}

}  // namespace

void stop_without_pack_dir(const ArchiveInHand& archive)
{
    if (!pack_dir_intact())
        fatal_error(message_text(Message::cannot_enter, {{"NAME", PACK_DIR_ON_DISK}, {"OLD", archive.cur_name}}));
}

void journal_begin(const ArchiveInHand& archive, bool durable)
{
    stop_if_interrupted();
    held.clear();
    JournalRecord r = begun_record(archive);
    stop_if_scratch_unmade(archive.cur_name);
    stop_without_pack_dir(archive);
    // Held before it is written: a record that took its name but could not
    // be flushed is settled, and removed, by the stop it brings.
    held.push_back(Held{r});
    if (durable)
        write_or_stop(r);
}

const ArchiveInHand* journal_in_hand()
{
    return held.empty() ? nullptr : &in_hand().archive;
}

void journal_new_archive(const host::FileIdentity& made, bool proven)
{
    if (held.empty())
        return;
    JournalRecord r = in_hand();
    r.state = proven ? STATE_PROVEN : STATE_PACKED;
    r.new_file = made;
    write_or_stop(r);
    in_hand() = r;
}

std::size_t journal_begin_together(const std::vector<ArchiveInSlot>& archives)
{
    stop_if_interrupted();
    held.clear();
    if (archives.empty())
        return 0;
    stop_without_pack_dir(archives.front().archive);
    std::string text;
    for (const ArchiveInSlot& in_slot : archives) {
        host::EntryStatus made;
        if (held.size() == JOURNAL_MAX_RECORDS ||
            host::identify_at(in_slot.slot_fd, in_slot.archive.pack_host, made) != host::DOS_OK ||
            made.kind != host::EntryKind::regular)
            break;
        JournalRecord r = begun_record(in_slot.archive);
        r.state = STATE_PROVEN;
        r.new_file = made.identity;
        held.push_back(Held{r});
        text += encode(r);
    }
    if (held.empty())
        return 0;
    int err = write_in_run(JOURNAL_NAME, closed_records(text, held.size()));
    if (err != host::DOS_OK)
        stop_unwritten(in_hand().archive, err);
    return held.size();
}

void journal_in_place(std::size_t moved)
{
    // Those that stay in their slots are finished one at a time, their
    // failure reported there: nothing of them is in the run directory.
    held.resize(std::min(moved, held.size()));
    if (held.empty())
        return;
    // The new archives' names, and the record, durable before any old archive goes.
    int err = host::flush_directory(run_directory_fd());
    if (err != host::DOS_OK)
        stop_unwritten(in_hand().archive, err);
    for (Held& h : held)
        h.in_place = true;
}

bool journal_proven(std::size_t which)
{
    stop_if_interrupted();
    if (which >= held.size())
        return false;
    Held& h = held[which];
    JournalRecord r = h.record;
    host::EntryStatus now;
    if (r.state < STATE_PACKED || host::identify_at(run_directory_fd(), r.archive.new_host, now) != host::DOS_OK ||
        now.kind != host::EntryKind::regular || !host::is_same_file(now.identity, r.new_file))
        return false;
    if (r.state == STATE_PROVEN) {
        if (h.in_place)
            return true;
        // Recorded as proven before it was moved: its name, and the record,
        // made durable before the old archive goes.
        int err = host::flush_directory(run_directory_fd());
        if (err != host::DOS_OK)
            stop_unwritten(r.archive, err);
        return true;
    }
    r.state = STATE_PROVEN;
    r.new_file = now.identity;
    write_or_stop(r);
    h.record = r;
    return true;
}

void journal_old_archive_now(std::size_t which, const host::FileIdentity& now)
{
    if (which < held.size())
        held[which].record.old_file = now;
}

void journal_archive_done(std::size_t which)
{
    if (which < held.size())
        held[which].done = true;
}

void journal_finish()
{
    if (!held.empty()) {
        if (pack_dir_intact())
            (void)host::empty_directory_at(pack_dir_fd());  // what stays is settled with the directory at the end
        // The old archives' deletes, or the new ones', durable before the record goes.
        (void)host::flush_directory(run_directory_fd());
        if (remove_record())
            held.clear();
    }
    stop_if_interrupted();
}

std::string journal_settle_in_hand()
{
    if (held.empty())
        return std::string();
    std::vector<Held> in_hand_now = std::move(held);
    held.clear();
    std::vector<JournalRecord> records;
    for (const Held& h : in_hand_now)
        records.push_back(h.record);
    std::vector<Settled> ways;
    const JournalRecord* missing = nullptr;
    if (!settle_archives(records, ways, missing))
        return missing->archive.cur_name;  // left for the next run, which stops on it
    std::string retained;
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (in_hand_now[i].done)
            continue;  // counted, or reported, as it was finished
        if (ways[i] == Settled::finished)
            count_finished(records[i]);  // stopped after the old archive was deleted: the conversion is done
        else if (retained.empty())
            retained = records[i].archive.cur_name;
    }
    (void)settle_rest(records);  // what stays is the next run's to settle
    return retained;
}

void journal_forget()
{
    held.clear();
}

void journal_recover()
{
    constexpr std::size_t MAX_FILE = JOURNAL_MAX_RECORDS * JOURNAL_MAX_SIZE;
    std::string text;
    if (!read_record_file(run_directory_fd(), JOURNAL_NAME, Message::journal_unread, MAX_FILE, text))
        return;
    std::vector<JournalRecord> records;
    if (text.size() > MAX_FILE || !decode_all(text, records))
        stop_as_damaged(JOURNAL_NAME, Message::journal_damaged);
    // An archive that cannot be settled stops the run before any is.
    std::vector<Settled> ways;
    const JournalRecord* missing = nullptr;
    if (!settle_archives(records, ways, missing))
        fatal_error(message_text(Message::old_gone, {{"OLD", missing->archive.cur_name}, {"NAME", JOURNAL_NAME}}));
    for (std::size_t i = 0; i < records.size(); ++i) {
        const ArchiveInHand& a = records[i].archive;
        host::console_set_color(COLOR_YELLOW);
        if (ways[i] == Settled::finished) {
            count_finished(records[i]);
            host::console_write("The interrupted conversion of " + a.cur_name + " to " + a.new_name + " was finished");
        } else {
            host::console_write("The interrupted conversion of " + a.cur_name + " was undone");
        }
        host::console_line_end();
    }
    if (!settle_rest(records))
        fatal_error(message_text(Message::scratch_not_emptied, {{"NAME", WORK_DIR}}));
}
