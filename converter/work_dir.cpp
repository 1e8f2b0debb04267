// The directory yelk converts and its scratch directory WORK_DIR. The run
// directory is locked (flock on the directory itself) for the whole run, so
// that two runs never share a WORK_DIR. WORK_DIR is made owner-only and held
// by a descriptor: every step that uses it by name first checks that the
// name still leads to that very directory, and it is emptied through the
// descriptor, never following a link. The pack directory beside it, where
// the packer writes, is made and held the same way.
#include "work_dir.h"

#include "dos_host.h"
#include "messages.h"
#include "owned_file.h"
#include "record_file.h"
#include "report.h"

#include <cctype>
#include <cstdio>
#include <sstream>

namespace {

host::File run_dir;
host::File work_dir;
host::FileIdentity work_identity;
host::File pack_dir;
host::FileIdentity pack_identity;
// Why WORK_DIR or the pack directory could not be made (DOS_OK when it was,
// or when something else has its name).
int work_dir_error = host::DOS_OK;
int pack_dir_error = host::DOS_OK;

// A scratch slot of a run that converts several archives at once: a
// directory of its own under the run directory, owner-only and held by a
// descriptor, with a WORK_DIR and a pack directory inside made the same way.
struct Slot {
    std::string name;
    host::File root;
    host::FileIdentity root_identity;
    host::File work;
    host::FileIdentity work_identity;
    host::File pack;
    host::FileIdentity pack_identity;
};
std::vector<Slot> slots;

// True when the leftover directory holds nothing but, at most, a version of
// the journal that a crash cut short before it took effect.
bool holds_nothing_but_a_draft(int dir_fd)
{
    std::vector<std::string> names;
    if (host::list_names_at(dir_fd, names) != host::DOS_OK)
        return false;
    if (names.empty())
        return true;
    host::EntryStatus status;
    return names.size() == 1 && names[0] == JOURNAL_DRAFT_NAME &&
           host::status_at(dir_fd, JOURNAL_DRAFT_NAME, status) == host::DOS_OK &&
           status.kind == host::EntryKind::regular;
}

}  // namespace

int lock_run_directory()
{
    int fd = -1;
    int err = host::lock_working_directory(fd);
    if (err == host::DOS_OK)
        run_dir.reset(fd);
    return err;
}

int look_at_run_directory()
{
    int fd = -1;
    int err = host::open_directory("", fd);
    if (err == host::DOS_OK)
        run_dir.reset(fd);
    return err;
}

int run_directory_fd()
{
    return run_dir.fd();
}

bool in_run_directory()
{
    return host::is_working_directory(run_dir.fd());
}

// What the DOS name WORK_DIR (as every command line names it) leads to in
// the run directory, as the host finds a name: its host name, or empty.
std::string work_dir_named()
{
    host::Listing listing;
    if (!run_dir.is_open() || host::listing_at(run_dir.fd(), listing) != host::DOS_OK)
        return std::string();
    return listing->host_name_of(WORK_DIR);
}

bool prepare_work_dir()
{
    // One left behind by an earlier run goes when it is empty.
    std::string leftover = work_dir_named();
    if (!leftover.empty() && host::remove_directory_at(run_dir.fd(), leftover) == host::DOS_ACCESS_DENIED)
        return false;
    if (!run_dir.is_open() || !work_dir_named().empty())
        return true;  // something else has the name: no WORK_DIR to use
    int fd = -1;
    work_dir_error = host::make_private_directory_at(run_dir.fd(), WORK_DIR_ON_DISK, fd, work_identity);
    if (work_dir_error == host::DOS_OK)
        work_dir.reset(fd);
    // Without it the run stops at its first archive, which the message names.
    return true;
}

// The name WORK_DIR still leads, in the run directory, to the very
// directory made: not to a twin of another case, nor to one put in its place.
bool work_dir_intact()
{
    host::EntryStatus status;
    return work_dir.is_open() && work_dir_named() == WORK_DIR_ON_DISK &&
           host::status_at(run_dir.fd(), WORK_DIR_ON_DISK, status) == host::DOS_OK &&
           status.kind == host::EntryKind::directory && host::is_same_file(status.identity, work_identity);
}

int work_dir_fd()
{
    return work_dir.fd();
}

bool in_work_dir()
{
    return host::is_working_directory(work_dir.fd());
}

bool empty_work_dir()
{
    return work_dir.is_open() && host::empty_directory_at(work_dir.fd()) == host::DOS_OK;
}

void remove_work_dir()
{
    if (pack_dir_intact() && holds_nothing_but_a_draft(pack_dir.fd()) &&
        host::empty_directory_at(pack_dir.fd()) == host::DOS_OK)
        (void)host::remove_directory_at(run_dir.fd(), PACK_DIR_ON_DISK);  // one still there is the next run's to settle
    pack_dir.reset();
    if (!work_dir_intact() || !in_run_directory())
        return;
    if (empty_work_dir())
        (void)host::remove_directory_at(run_dir.fd(), WORK_DIR_ON_DISK);  // one still there is the next run's to report
    work_dir.reset();
}

const host::FileIdentity& work_dir_identity()
{
    return work_identity;
}

bool prepare_pack_dir()
{
    if (!run_dir.is_open())
        return true;
    int fd = -1;
    host::FileIdentity leftover;
    if (host::open_directory_at(run_dir.fd(), PACK_DIR_ON_DISK, fd, leftover) == host::DOS_OK) {
        host::File old(fd);
        if (!holds_nothing_but_a_draft(old.fd()) || host::empty_directory_at(old.fd()) != host::DOS_OK)
            return false;
        (void)host::remove_directory_at(run_dir.fd(), PACK_DIR_ON_DISK);  // the make below tells
    }
    pack_dir_error = host::make_private_directory_at(run_dir.fd(), PACK_DIR_ON_DISK, fd, pack_identity);
    if (pack_dir_error == host::DOS_OK)
        pack_dir.reset(fd);
    // Without it the first archive stops the run, where the message names it.
    return true;
}

int pack_dir_fd()
{
    return pack_dir.fd();
}

const host::FileIdentity& pack_dir_identity()
{
    return pack_identity;
}

bool pack_dir_intact()
{
    host::EntryStatus status;
    return pack_dir.is_open() && host::status_at(run_dir.fd(), PACK_DIR_ON_DISK, status) == host::DOS_OK &&
           status.kind == host::EntryKind::directory && host::is_same_file(status.identity, pack_identity);
}

namespace {

// The run stopped by `id` at the directory or record `name`, which could
// not be made or written for the host's error `err`.
[[noreturn]] void stop_at(Message id, const std::string& name, int err, const std::string& cur_name = std::string())
{
    fatal_error(message_text(id, {{"NAME", name}, {"WHY", host::dos_error_text(err)}, {"OLD", cur_name}}));
}

[[noreturn]] void slot_unmade(const std::string& name, int err)
{
    stop_at(Message::slot_unmade, name, err);
}

}  // namespace

void stop_if_scratch_unmade(const std::string& cur_name)
{
    if (work_dir_error != host::DOS_OK)
        stop_at(Message::scratch_unmade, WORK_DIR, work_dir_error, cur_name);
    if (pack_dir_error != host::DOS_OK)
        stop_at(Message::scratch_unmade, PACK_DIR_ON_DISK, pack_dir_error, cur_name);
}

bool prepare_slots(int count, std::string& in_the_way)
{
    if (static_cast<int>(slots.size()) >= count)
        return true;
    remove_slots();
    std::vector<SlotInHand> record;
    for (int i = 1; i <= count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "Yelk_W%02d", i);
        Slot slot;
        slot.name = name;
        // One left behind empty goes; anything else of the name is not the kit's.
        (void)host::remove_directory_at(run_dir.fd(), slot.name);
        int fd = -1;
        int err = host::make_private_directory_at(run_dir.fd(), slot.name, fd, slot.root_identity);
        if (err != host::DOS_OK) {
            remove_slots();
            host::EntryStatus there;
            if (host::status_at(run_dir.fd(), slot.name, there) != host::DOS_OK)
                slot_unmade(slot.name, err);
            in_the_way = slot.name;
            return false;
        }
        slot.root.reset(fd);
        record.push_back(SlotInHand{slot.name, slot.root_identity});
        slots.push_back(std::move(slot));
    }
    // Recorded before anything goes in: after a crash the next run removes
    // these very directories, whatever they hold.
    int err = record_slots(record);
    if (err != host::DOS_OK)
        stop_at(Message::slots_unwritten, SLOTS_NAME, err);
    for (Slot& slot : slots) {
        int work = -1;
        int pack = -1;
        int err = host::make_private_directory_at(slot.root.fd(), WORK_DIR_ON_DISK, work, slot.work_identity);
        if (err != host::DOS_OK)
            slot_unmade(slot.name, err);
        slot.work.reset(work);
        err = host::make_private_directory_at(slot.root.fd(), PACK_DIR_ON_DISK, pack, slot.pack_identity);
        if (err != host::DOS_OK)
            slot_unmade(slot.name, err);
        slot.pack.reset(pack);
    }
    return true;
}

int slot_count()
{
    return static_cast<int>(slots.size());
}

const std::string& slot_name(int i)
{
    return slots[static_cast<std::size_t>(i)].name;
}

int slot_root_fd(int i)
{
    return slots[static_cast<std::size_t>(i)].root.fd();
}

bool clean_slot(int i)
{
    Slot& slot = slots[static_cast<std::size_t>(i)];
    if (host::empty_directory_at(slot.work.fd()) != host::DOS_OK ||
        host::empty_directory_at(slot.pack.fd()) != host::DOS_OK)
        return false;
    std::vector<std::string> names;
    if (host::list_names_at(slot.root.fd(), names) != host::DOS_OK)
        return false;
    bool clean = true;
    for (const std::string& name : names)
        if (name != WORK_DIR_ON_DISK && name != PACK_DIR_ON_DISK && host::delete_at(slot.root.fd(), name) != host::DOS_OK)
            clean = false;
    return clean;
}

void use_slot(int i)
{
    Slot& slot = slots[static_cast<std::size_t>(i)];
    run_dir = std::move(slot.root);
    work_dir = std::move(slot.work);
    work_identity = slot.work_identity;
    pack_dir = std::move(slot.pack);
    pack_identity = slot.pack_identity;
}

void remove_slots()
{
    if (slots.empty())
        return;
    bool all_gone = true;
    for (Slot& slot : slots) {
        // Emptied through its descriptor, never following a link; one that
        // is no longer under its name stays, for the record to name.
        host::EntryStatus status;
        if (slot.root.is_open() && host::empty_directory_at(slot.root.fd()) == host::DOS_OK &&
            host::status_at(run_dir.fd(), slot.name, status) == host::DOS_OK &&
            host::is_same_file(status.identity, slot.root_identity) &&
            host::remove_directory_at(run_dir.fd(), slot.name) == host::DOS_OK)
            continue;
        all_gone = false;
    }
    slots.clear();
    // The record goes with the last slot: one that stays is the next run's
    // to remove, by the record that names it.
    if (all_gone)
        remove_slots_record();
}

// ------------------------------------------------- the records' places --

namespace {

// The device of the run directory as it is mounted now: what a record
// names lies in it, whatever device the disk was mounted through before.
uint64_t run_device()
{
    host::EntryStatus run;
    return host::status_of_open(run_dir.fd(), run) == host::DOS_OK ? run.identity.device : 0;
}

}  // namespace

host::FileIdentity on_run_disk(const host::FileIdentity& recorded)
{
    host::FileIdentity here = recorded;
    here.device = run_device();
    return here;
}

bool recorded_here(const host::FileIdentity& recorded, const host::FileIdentity& now)
{
    return host::is_same_file(on_run_disk(recorded), now);
}

int write_in_run(const std::string& name, const std::string& text)
{
    if (!pack_dir_intact())
        return host::DOS_PATH_NOT_FOUND;
    return write_record_file(run_dir.fd(), pack_dir.fd(), name, text);
}

bool remove_recorded_dir(const std::string& name, const host::FileIdentity& recorded)
{
    int run = run_directory_fd();
    int fd = -1;
    host::FileIdentity found;
    if (host::open_directory_at(run, name, fd, found) != host::DOS_OK)
        return true;
    host::File dir(fd);
    host::read_generation(dir.fd(), found);
    host::FileOwnership owner;
    if (!recorded_here(recorded, found) || host::ownership_of_open(dir.fd(), owner) != host::DOS_OK ||
        !owner.owned_by_process)
        return true;
    if (host::empty_directory_at(dir.fd()) != host::DOS_OK)
        return false;
    (void)host::remove_directory_at(run, name);  // emptied: only a racing process could refill it
    return true;
}

namespace {

const std::string SLOTS_MAGIC = "yelk slots 2";
// A record of slots is a few hundred bytes; anything longer is not one.
constexpr std::size_t SLOTS_MAX_SIZE = 16384;
const std::string LEGACY_SLOTS_MAGIC = "yelk slots 1";

// A slot's name as this program makes them: Yelk_W and two digits.
bool is_slot_name(const std::string& name)
{
    return name.size() == 8 && name.compare(0, 6, "Yelk_W") == 0 && std::isdigit(static_cast<unsigned char>(name[6])) &&
           std::isdigit(static_cast<unsigned char>(name[7]));
}

// The slots that `text` records, or false when it is not such a record, whole.
bool decode_slots(const std::string& text, std::vector<SlotInHand>& slots)
{
    bool legacy = text.compare(0, LEGACY_SLOTS_MAGIC.size() + 1, LEGACY_SLOTS_MAGIC + "\n") == 0;
    std::string body;
    if (!checksum_holds(text, legacy ? LEGACY_SLOTS_MAGIC : SLOTS_MAGIC, body))
        return false;
    std::istringstream lines(body);
    std::istringstream in;
    while (lines.peek() != EOF) {
        SlotInHand slot;
        if (!next_line(lines, "slot", in) || !read_names(in, {&slot.host_name}) ||
            !read_identity(in, slot.identity, legacy))
            return false;
        // A name of no slot this program makes is no record of its own.
        if (!is_slot_name(slot.host_name))
            return false;
        slots.push_back(slot);
    }
    return true;
}

}  // namespace

int record_slots(const std::vector<SlotInHand>& slots)
{
    std::string text = SLOTS_MAGIC + "\n";
    for (const SlotInHand& slot : slots)
        text += "slot " + hex_of(slot.host_name) + " " + identity_text(slot.identity) + "\n";
    return write_in_run(SLOTS_NAME, with_checksum(text));
}

void remove_slots_record()
{
    // Not flushed: a record still there after a crash names directories
    // that are gone, or that are no longer the ones recorded.
    (void)host::delete_at(run_directory_fd(), SLOTS_NAME);
}

void recover_slots()
{
    std::string text;
    if (!read_record_file(run_directory_fd(), SLOTS_NAME, Message::slots_unread, SLOTS_MAX_SIZE, text))
        return;
    std::vector<SlotInHand> slots;
    if (text.size() > SLOTS_MAX_SIZE || !decode_slots(text, slots))
        stop_as_damaged(SLOTS_NAME, Message::slots_damaged);
    for (const SlotInHand& slot : slots)
        if (!remove_recorded_dir(slot.host_name, slot.identity))
            fatal_error(message_text(Message::slot_not_emptied, {{"NAME", slot.host_name}}));
    remove_slots_record();
}
