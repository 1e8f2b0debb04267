// The rewrite of one ZIP archive without its comment, whole or step by step
// for a caller that drives several at once.
#pragma once

#include "dos_host.h"
#include "owned_file.h"
#include "replace_in_place.h"

#include <cstdint>
#include <string>

// Set by "/B" in the entry, read by the rewrite: progress lines are left
// out, error messages never are.
extern bool brief_mode;

// What the rewrite of one archive comes to. A full disk stops the whole
// run: the caller ends the process when it sees it.
enum : int {
    STRIP_DONE = 0,
    STRIP_FAILED = 1,
    STRIP_DISK_FULL = 2,
};

// Rewrite one archive without its comment, named by a DOS path; the result
// is one of the STRIP_ values.
int strip_archive(const std::string& path);

// The same for an archive of an open directory: `path` is the name that
// messages give, `host_name` its name on the disk in `dir_fd`.
int strip_archive_at(int dir_fd, const std::string& path, const std::string& host_name);

// The steps of one rewrite, for a caller that drives several at once: begin
// (open, make the temporary copy, walk the records), copy into the
// temporary file, flush it, commit it (checks and rename). Each step
// reports its own failure and ends the rewrite (the archive left as it
// was, the copy removed); a rewrite that needs no copy (nothing to strip)
// is finished by begin. end() releases whatever is still held.
struct Rewrite {
    std::string path;       // as reported
    std::string host_name;  // in dir_fd
    int dir_fd = -1;
    host::File archive;          // read under its sharing lock; after the rename, the old archive until end()
    host::TemporaryFile temp;    // the copy, in dir_fd: removed unless it took the archive's place
    host::FileIdentity identity;
    uint64_t end_record = 0;  // offset of the end record
    unsigned char end_bytes[22] = {};  // the end record as the walk read it (its fixed 22 bytes)
    bool has_comment = false;
    int status = STRIP_DONE;
    bool finished = false;  // nothing left to do, status settled
    std::string* kept_messages = nullptr;  // when set, messages are added here instead of printed
};

// False when the archive or its copy could not be opened: a failure that
// the descriptors other rewrites hold may have caused.
bool rewrite_begin(Rewrite& rw, int dir_fd, const std::string& path, const std::string& host_name);
void rewrite_copy(Rewrite& rw);
void rewrite_flush(Rewrite& rw);
// Judges a flush of the copy made elsewhere (by another thread), whose DOS
// result is `err`, as rewrite_flush judges its own.
void rewrite_judge_flush(Rewrite& rw, int err);
void rewrite_commit(Rewrite& rw);
void rewrite_end(Rewrite& rw);
