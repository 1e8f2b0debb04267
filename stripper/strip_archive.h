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

// The copy of one archive alone made before its walk, so that the pages
// the walk reads come from the disk while the copy is made and flushed:
// how far its steps went, held until the walk has found the archive whole
// and said then as the steps after the walk would have said it. A copy made
// for an archive that the walk refuses is removed unsaid.
struct EarlyCopy {
    enum Step { not_made, replace_refused, create_failed, copy_failed, end_record_failed, metadata_failed,
                made, flush_failed, flushed };
    Step reached = not_made;
    int err = 0;               // the DOS result of the step that failed
    uint64_t copied = 0;       // how far the kernel copy got
    uint64_t end_record = 0;   // the end record it was made for, as the end of the file gives it
    unsigned char end_bytes[22] = {};
};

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
    EarlyCopy early;  // made by begin when asked to copy first
};

// False when the archive or its copy could not be opened: a failure that
// the descriptors other rewrites hold may have caused. With `copy_first`,
// an archive whose end looks whole is copied and its copy flushed before
// the walk (rewrite_copy and rewrite_flush then judge what came of it).
bool rewrite_begin(Rewrite& rw, int dir_fd, const std::string& path, const std::string& host_name,
                   bool copy_first = false);
void rewrite_copy(Rewrite& rw);
void rewrite_flush(Rewrite& rw);
// Judges a flush of the copy made elsewhere (by another thread), whose DOS
// result is `err`, as rewrite_flush judges its own.
void rewrite_judge_flush(Rewrite& rw, int err);
void rewrite_commit(Rewrite& rw);
void rewrite_end(Rewrite& rw);
