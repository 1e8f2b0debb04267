// The directory being converted, locked for the whole run, and the scratch
// directories inside it (WORK_DIR, the pack directory, the slots of a run
// of several archives at once), each held by a descriptor.
#pragma once

#include "dos_host.h"

#include <string>
#include <vector>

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

// Opens and locks the current directory: a DOS error code
// (DOS_SHARING_VIOLATION when another run holds it).
[[nodiscard]] int lock_run_directory();
// Opens the current directory as the run directory without locking it,
// for a run that only looks (yelk -n): a DOS error code.
[[nodiscard]] int look_at_run_directory();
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

// The run stopped, naming `cur_name` as retained, when WORK_DIR or the pack
// directory could not be made at the start (a directory this user may not
// write, say): no archive can be converted.
void stop_if_scratch_unmade(const std::string& cur_name);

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
// The slots removed (their workers stopped first: conversion_run's
// stop_workers), then, when every one is gone, their record.
void remove_slots();

// The records' places. A recorded identity as its file shows it now, on
// the run directory's disk (never a mount or a file bound over the name):
// a record knows its files by what they are, not by the device they lay on
// when it was made; and whether `now` is that file (the same inode, the
// same generation where both know one).
host::FileIdentity on_run_disk(const host::FileIdentity& recorded);
bool recorded_here(const host::FileIdentity& recorded, const host::FileIdentity& now);

// A record file's version written durable under `name` in the run
// directory, its draft in the pack directory: a DOS error code
// (DOS_PATH_NOT_FOUND when the pack directory is not the one made).
[[nodiscard]] int write_in_run(const std::string& name, const std::string& text);

// A scratch directory of the run directory emptied and removed when it is
// the one recorded, and this user's; another of its name is left for the
// start-up to judge. False when the recorded one cannot be emptied.
bool remove_recorded_dir(const std::string& name, const host::FileIdentity& recorded);

// The scratch slots of a run that converts several archives at once, by
// name and identity, recorded in the run directory (SLOTS_NAME, written and
// checked as the journal is) before anything goes into them; a later run
// removes the very directories recorded, through descriptors.
inline const std::string SLOTS_NAME = "Yelk.Slt";
struct SlotInHand {
    std::string host_name;
    host::FileIdentity identity;
};
// The record made durable: a DOS error code.
[[nodiscard]] int record_slots(const std::vector<SlotInHand>& slots);
// The record gone, once the slots are.
void remove_slots_record();
// At start-up, after the journal's recovery: the slots that a record names
// emptied and removed, then the record.
void recover_slots();
