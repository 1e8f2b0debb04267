// The files in which yelk keeps what a crash must not lose (the journal
// Yelk.Jnl, the slots' record Yelk.Slt): text, one field a line, names in
// hexadecimal (a name on the disk may hold any byte but '/' and NUL), each
// record closed by a CRC-32 of what comes before it; each version written
// whole in the pack directory, flushed and renamed over the last, so that
// a crash leaves the old version or the new, never part of one; read back
// whole, and only when it is trusted as a configuration is.
#pragma once

#include "dos_host.h"
#include "messages.h"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

// The name each new version is written under in the pack directory.
inline const std::string JOURNAL_DRAFT_NAME = "Yelk.Jn~";

// The CRC-32 of `text`.
uint32_t record_checksum(const std::string& text);

// A name as a record writes it: hexadecimal, "-" for none; and back.
std::string hex_of(const std::string& name);
bool name_of(const std::string& hex, std::string& name);

// An identity as a record writes it: device, inode, size, modification and
// change time as seconds and nanoseconds, then the inode's generation ("-"
// where the file system keeps none); and back, without the generation
// when `legacy` (version 1 records).
std::string identity_text(const host::FileIdentity& id);
bool read_identity(std::istringstream& in, host::FileIdentity& id, bool legacy = false);

// One line of a record: its key, then the rest as a stream.
bool next_line(std::istringstream& text, const std::string& key, std::istringstream& rest);
// Names in hexadecimal, one after the other on a line.
bool read_names(std::istringstream& in, std::vector<std::string*> names);

// `text` closed by its checksum line ("crc XXXXXXXX").
std::string with_checksum(const std::string& text);
// The lines between the first (`magic`) and the checksum line of a record
// closed by with_checksum, when it is one, whole, under its checksum.
bool checksum_holds(const std::string& text, const std::string& magic, std::string& body);

// A file of `count` records (`records`, one after the other) closed by a
// line that says how many it holds, under a CRC-32 of all before it
// ("end COUNT XXXXXXXX"), so that a file cut between two records is as
// damaged as one cut inside one; and back: each record's text, when the
// file is whole, holds at most `most` and as many as its closing line says.
std::string closed_records(const std::string& records, std::size_t count);
bool split_closed_records(const std::string& text, std::size_t most, std::vector<std::string>& records);

// The records of `text`, not closed (version 1), each ending at its
// checksum line; false when one does not end so, or there are more than `most`.
bool split_records(const std::string& text, std::size_t most, std::vector<std::string>& records);

// A version made durable under `name` in `run_dir`, its draft written in
// `draft_dir` (of the same file system) first: a DOS error code.
[[nodiscard]] int write_record_file(int run_dir, int draft_dir, const std::string& name, const std::string& text);

// The record file `name` of `run_dir` read whole, up to `most`
// bytes and one more: false when there is none. One that cannot be read
// stops the run with the message `unread`; one that is not trusted, with
// its own.
bool read_record_file(int run_dir, const std::string& name, Message unread, std::size_t most, std::string& text);

// A record file that does not read back whole stops the run, untouched,
// with the message `damaged`.
[[noreturn]] void stop_as_damaged(const std::string& name, Message damaged);
