// korvanel: deletes the archive comment of ZIP files in place. The rewrite
// of one archive (strip_archive.cpp) and of a directory's archives in
// batches (batch.cpp) are the korvanel_core library, which the program's
// entry (korvanel.cpp) and the fuzz target link.
#pragma once

#include "dos_host.h"
#include "owned_file.h"
#include "replace_in_place.h"

#include <cstdint>
#include <string>
#include <vector>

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
    host::File archive;          // read under its sharing lock
    host::TemporaryFile temp;    // the copy, in dir_fd: removed unless it took the archive's place
    host::FileIdentity identity;
    uint64_t end_record = 0;  // offset of the end record
    bool has_comment = false;
    int status = STRIP_DONE;
    bool finished = false;  // nothing left to do, status settled
    // For a caller that runs several at once: messages kept in `messages`
    // instead of printed; the old archive's descriptor left open after the
    // rename, in `old_archive`, for the caller to close.
    bool deferred = false;
    std::string messages;
    bool keep_old = false;
    int old_archive = -1;
    bool not_begun = false;  // the archive or its copy could not be opened
    int flush_result = -1;   // of a flush made by another thread, for rewrite_flush to judge
};

void rewrite_begin(Rewrite& rw, int dir_fd, const std::string& path, const std::string& host_name);
void rewrite_copy(Rewrite& rw);
void rewrite_flush(Rewrite& rw);  // or judges the flush recorded in flush_result
void rewrite_commit(Rewrite& rw);
void rewrite_end(Rewrite& rw);

// Every archive of one directory's list, in batches: the copies of a batch
// made one after another, flushed together, then each committed in order,
// with the messages of each printed in order exactly as one archive at a
// time prints them. STRIP_DISK_FULL stops at the archive where one archive
// at a time would have met the full disk; else STRIP_FAILED when any
// failed. `paths` and `host_names` as for strip_archive_at.
int strip_batch_at(int dir_fd, const std::vector<std::string>& paths, const std::vector<std::string>& host_names);

// Closes the old archives still being released off the main path; called
// before the process ends.
void release_old_archives();

