// yelk's crash journal, in the manner of a database's hot journal: before
// anything is done to an archive that a crash could leave half done, a
// record of it is made durable in the run directory (the old archive's
// name and identity, the new archive's names, the scratch directories'
// identities); the new archive's identity is added once it exists, and
// once it is proven; the record goes when the archive is finished, either
// way. A run that finds a record, the run directory locked, settles the
// archive it names before anything else: the old archive still there, the
// new archive (only the file recorded) and the scratch directories go; the
// old archive gone and the new one the recorded, proven file, the
// conversion is finished. Either way the run then goes on as usual.
//
// The record files themselves (their framing, checksums, draft and
// rename, reading) are record_file's; the moves of a new archive that the
// records go before, new_archive's.
#pragma once

#include "dos_host.h"
#include "record_file.h"

#include <cstdint>
#include <string>
#include <vector>

// The record in the run directory.
inline const std::string JOURNAL_NAME = "Yelk.Jnl";

// The archive in hand, as the conversion run names it.
struct ArchiveInHand {
    std::string cur_name;   // the old archive's DOS name
    std::string cur_host;   // its name on the disk
    std::string new_name;   // the new archive's DOS name
    std::string new_host;   // the name it ends up with
    std::string pack_host;  // the name it has in the run directory before that
    uint32_t packed_time = 0;
    uint8_t attributes = 0;
    host::FileIdentity old_identity;  // the old archive as it was opened
};

// Before the old archive is copied: the record made, with the old
// archive's identity as it was opened. A record that cannot be made stops
// the run. Not `durable`: only held, for the next record to write, where
// nothing changes in the run directory before that record.
void journal_begin(const ArchiveInHand& archive, bool durable = true);

// The archive in hand, while a record of it is held; else null.
const ArchiveInHand* journal_in_hand();

// The new archive the packer wrote, as it is (`made`), recorded durable
// before it is moved into the run directory: packed, or (`proven`)
// proven, dated and flushed already, when journal_proven then only checks
// its name and flushes the run directory.
void journal_new_archive(const host::FileIdentity& made, bool proven);

// The run stopped, `archive` retained, when the pack directory is not the
// one made (the records are written there).
void stop_without_pack_dir(const ArchiveInHand& archive);

// Archives converted several at once, each packed, proven, dated and
// flushed in a scratch slot of its own (open as `slot_fd`), finished
// together in order: one record of them all made durable (the run stops
// when it cannot be), their new archives moved into the run directory and
// flushed there, then each one's old archive deleted in turn, and one
// flush of the deletes before the record goes, in place of a set of each
// for every archive.
struct ArchiveInSlot {
    ArchiveInHand archive;
    int slot_fd = -1;
};

// The record of as many from the front of `archives` as have their new
// archive in their slot (at most a record file's worth): that many.
std::size_t journal_begin_together(const std::vector<ArchiveInSlot>& archives);

// The first `moved` of those recorded together are in their places in
// the run directory (the rest stay in their slots and are not held): the
// run directory flushed, with their names and the record. Archive `i` of
// them is the record's `i` for journal_proven and journal_archive_done.
void journal_in_place(std::size_t moved);

// Right before the old archive is deleted: the new archive, proven and
// given its name and date, recorded as it is now. False, nothing recorded,
// when its name no longer holds the archive the packer made: the old
// archive must then stay. `which`: of the archives finished together.
bool journal_proven(std::size_t which = 0);

// The old archive of `which`, its attributes cleared for its delete, as it
// is now: the next record written knows it so.
void journal_old_archive_now(std::size_t which, const host::FileIdentity& now);

// Archive `which` finished, either way, while the record is still there:
// a stop counts and reports it as it was finished, not again.
void journal_archive_done(std::size_t which);

// The archive finished (converted or retained), or all those finished
// together: the record goes.
void journal_finish();

// The archive in hand settled from the record as a later run would settle
// it (for an interruption, or a stop of the run); the record goes when
// nothing of it is left. The old archive's DOS name, or "" when none was in hand.
std::string journal_settle_in_hand();

// In a process forked from the run (a worker): the records it holds are
// its parent's, dropped here unsettled, never settled by this process.
void journal_forget();

// At start-up, the run directory locked, before WORK_DIR is prepared: a
// record left by a run that ended early is settled.
void journal_recover();
