// The rewrite of one ZIP archive without its comment. The records are walked
// by their headers first, seeking over the data; then the archive up to its
// end record is copied into a temporary file beside it in one kernel copy
// (a clone where the file system shares extents), the comment length is
// patched to zero, and the copy, flushed, takes the archive's place with one
// rename. An archive with nothing to strip is left as it is.
//
// This file holds the steps themselves, the copy made before the walk with
// the thread that flushes it, and the messages and failures of a rewrite;
// the central directory read before the walk is in strip_central.cpp, the
// walk in strip_walk.cpp.
#include "strip_archive.h"

#include "helper_thread.h"
#include "owned_file.h"
#include "strip_internal.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

using namespace strip;

bool brief_mode = false;

static_assert(sizeof(Rewrite::end_bytes) == zip::END_RECORD_LEN, "the end record's fixed part");
static_assert(sizeof(EarlyCopy::end_bytes) == zip::END_RECORD_LEN, "the end record's fixed part");

namespace strip {

ArchiveReader reader;

}  // namespace strip

namespace {

void say(const char* format, const std::string& text = std::string())
{
    std::printf(format, text.c_str());
    std::fflush(stdout);
}

// A message of one rewrite: printed now, or kept where the caller asked, to
// be printed when the archive's turn comes.
void say(Rewrite& rw, const char* format, const std::string& text = std::string())
{
    if (rw.kept_messages == nullptr)
        return say(format, text);
    int n = std::snprintf(nullptr, 0, format, text.c_str());
    if (n <= 0)
        return;
    std::string line(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(&line[0], line.size(), format, text.c_str());
    line.pop_back();
    *rw.kept_messages += line;
}

}  // namespace

namespace strip {

// Release everything the rewrite holds; the temporary copy, when there
// still is one, is removed.
void finish(Rewrite& rw, int status)
{
    // A copy that cannot be removed is left under its temporary name; the
    // archive itself is untouched, and the failure is already reported.
    rw.temp.discard();
    rw.archive.reset();  // only read: nothing to learn from its close
    rw.status = status;
    rw.finished = true;
}

void fail_not_a_zip(Rewrite& rw)
{
    say(rw, "Not a ZIP file\n\n");
    finish(rw, STRIP_FAILED);
}

void fail_invalid_zip(Rewrite& rw)
{
    say(rw, "Invalid ZIP file format\n\n");
    finish(rw, STRIP_FAILED);
}

// A read that failed says nothing about the archive's format.
void fail_read_fault(Rewrite& rw)
{
    say(rw, "Cannot read: %s\n\n", rw.path);
    finish(rw, STRIP_FAILED);
}

// The run stops at the caller; nothing more is done here.
void fail_disk_full(Rewrite& rw)
{
    say(rw, "Disk Full\n\n");
    finish(rw, STRIP_DISK_FULL);
}

void fail_cannot_replace(Rewrite& rw)
{
    say(rw, "Cannot replace: %s\n\n", rw.path);
    finish(rw, STRIP_FAILED);
}

// Said once the archive is known to be whole and its copy made, so that a
// full disk is reported where the copy of a walk would have met it.
void say_what_was_found(Rewrite& rw)
{
    if (!brief_mode)
        // "striping", one p: the text users' logs and scripts have always matched.
        say(rw, rw.has_comment ? "  striping comment\n" : "  no comment found\n");
}

}  // namespace strip

namespace {

// Worth copying before the walk: an end record that the central directory
// before it fully agrees with, the first entry at the start of the file,
// and something to strip. The walk may still refuse the archive; then the
// copy was made in vain, which an archive whose end looks whole seldom is.
bool worth_copying_first(const Rewrite& rw, const CentralMap& map)
{
    return map.end_record != UINT64_MAX && map.whole && !map.entries.empty() && map.entries.front().local == 0 &&
           (load_le16(map.end_bytes + zip::END_COMMENT_LEN) != 0 ||
            map.end_record + zip::END_RECORD_LEN != rw.identity.size);
}

// The archive's end record with a zero comment length.
void end_record_without_comment(const unsigned char* end_bytes, unsigned char* out)
{
    std::memcpy(out, end_bytes, zip::END_RECORD_LEN);
    out[zip::END_COMMENT_LEN] = out[zip::END_COMMENT_LEN + 1] = 0;
}

// The steps after the walk, made before it: the copy up to the end record
// that the end of the file gives, the end record without its comment, the
// archive's metadata, into `temp`, held aside from the rewrite while the
// walk runs. Nothing is said; the first step that fails ends them, and a
// copy that failed is removed at once (its room given back). The archive
// itself is only read.
void copy_early(Rewrite& rw, const CentralMap& map, bool sharing, host::TemporaryFile& temp)
{
    EarlyCopy& early = rw.early;
    early.end_record = map.end_record;
    std::memcpy(early.end_bytes, map.end_bytes, sizeof early.end_bytes);
    if (host::may_replace_at(rw.dir_fd, rw.host_name, rw.archive.fd()) != host::DOS_OK) {
        early.reached = EarlyCopy::replace_refused;
        return;
    }
    if (temp.create_at(rw.dir_fd, "tmXXXXXX", sharing ? host::Share::deny_all : host::Share::compat) != host::DOS_OK) {
        early.reached = EarlyCopy::create_failed;
        return;
    }
    auto failed = [&](EarlyCopy::Step step, int err) {
        early.reached = step;
        early.err = err;
        temp.discard();
    };
    int err = host::copy_file_prefix(rw.archive.fd(), temp.fd(), early.end_record, early.copied);
    if (err != host::DOS_OK || early.copied != early.end_record)
        return failed(EarlyCopy::copy_failed, err);
    unsigned char end[zip::END_RECORD_LEN];
    end_record_without_comment(early.end_bytes, end);
    if (host::write_at(temp.fd(), end, sizeof end, early.end_record) != static_cast<long long>(sizeof end))
        return failed(EarlyCopy::end_record_failed, host::DOS_DISK_FULL);
    err = host::copy_metadata(rw.archive.fd(), temp.fd(), rw.identity.atime);
    if (err != host::DOS_OK)
        return failed(EarlyCopy::metadata_failed, err);
    early.reached = EarlyCopy::made;
}

// The flush of a copy made before the walk: by a helper thread while a
// long walk reads (one whose read-ahead has a thread too), else here and
// now, before it.
struct EarlyFlush {
    int fd = -1;
    int result = host::DOS_OK;
    pthread_t thread{};
    bool threaded = false;
};

void* flush_copy(void* arg)
{
    EarlyFlush& flush = *static_cast<EarlyFlush*>(arg);
    flush.result = host::flush_file(flush.fd);
    return nullptr;
}

void start_early_flush(const host::TemporaryFile& temp, bool long_walk, EarlyFlush& flush)
{
    flush.fd = temp.fd();
    flush.threaded = long_walk && host::start_helper_thread(flush.thread, flush_copy, &flush);
    if (!flush.threaded)
        flush_copy(&flush);
}

void finish_early_flush(Rewrite& rw, host::TemporaryFile& temp, EarlyFlush& flush)
{
    if (flush.threaded)
        pthread_join(flush.thread, nullptr);
    flush.threaded = false;
    if (flush.result == host::DOS_OK) {
        rw.early.reached = EarlyCopy::flushed;
        return;
    }
    rw.early.reached = EarlyCopy::flush_failed;
    rw.early.err = flush.result;
    temp.discard();
}

// What the copy came to, as its steps meet it: a copy that fell short of
// the end record means an archive that ended short of the walk; what was
// found is said once the copy reached the end record.
void judge_copy(Rewrite& rw, int copy_err, uint64_t copied)
{
    if (copy_err == host::DOS_READ_FAULT)
        return fail_read_fault(rw);
    if (copy_err != host::DOS_OK)
        return fail_disk_full(rw);  // every write that falls short is a full disk
    if (copied != rw.end_record)
        return fail_invalid_zip(rw);  // the archive ended short of the walk
    // What was found is said when the end record is reached, before it is
    // written: a disk that fills at the end record says so after the line.
    say_what_was_found(rw);
}

}  // namespace

// Opening: the archive deny-write; its records walked, the places the walk
// reads asked for first; then, when there is something to strip and the
// archive may be replaced, the temporary copy deny-all, created new in the
// archive's own directory so that the final rename never crosses a file
// system. An archive that may not be replaced gets no copy: on read-only
// media, or in an append-only directory, none could be removed again.
// Asked to copy first, the same steps up to the flush are made before the
// walk, for the end record the end of the file gives, and judged after it.
bool rewrite_begin(Rewrite& rw, int dir_fd, const std::string& path, const std::string& host_name, bool copy_first)
{
    rw.path = path;
    rw.host_name = host_name;
    rw.dir_fd = dir_fd;
    bool sharing = host::dos_major_version() >= 3;
    int archive = -1;
    if (host::open_read_at(dir_fd, host_name, sharing ? host::Share::deny_write : host::Share::compat, archive,
                           rw.identity) != host::DOS_OK) {
        say(rw, sharing ? "File is currently locked, cannot open: %s\n\n" : "Cannot open: %s\n\n", path);
        finish(rw, STRIP_FAILED);
        return false;
    }
    rw.archive.reset(archive);
    if (!brief_mode)
        say(rw, "ZIP File: %s", path);
    {
        CentralMap map;
        reader.reset(rw.archive.fd(), rw.identity);
        if (read_central_directory(rw, map)) {
            const bool early = copy_first && worth_copying_first(rw, map);
            ReadAhead ahead;
            start_read_ahead(rw, map, early, ahead);
            // The copy is held aside while the walk runs, which ends the
            // rewrite when it fails (a flush may still be under way).
            host::TemporaryFile early_temp;
            EarlyFlush flush;
            if (early) {
                copy_early(rw, map, sharing, early_temp);
                if (rw.early.reached == EarlyCopy::made)
                    start_early_flush(early_temp, ahead.threaded, flush);
            }
            walk_records(rw, map);
            finish_read_ahead(ahead);
            if (rw.early.reached == EarlyCopy::made)
                finish_early_flush(rw, early_temp, flush);
            if (!rw.finished)
                rw.temp = std::move(early_temp);  // a copy refused by the walk goes with early_temp
        } else {
            fail_read_fault(rw);
        }
        reader.clear();
    }
    if (rw.finished)
        return true;
    EarlyCopy& early = rw.early;
    if (early.reached != EarlyCopy::not_made &&
        (early.end_record != rw.end_record || std::memcmp(early.end_bytes, rw.end_bytes, sizeof rw.end_bytes) != 0)) {
        // Made for an end record that the walk did not end at: made again.
        rw.temp.discard();
        early = EarlyCopy{};
    }
    if (early.reached == EarlyCopy::replace_refused ||
        (early.reached == EarlyCopy::not_made &&
         host::may_replace_at(dir_fd, host_name, rw.archive.fd()) != host::DOS_OK)) {
        say_what_was_found(rw);
        fail_cannot_replace(rw);
        return true;
    }
    if (early.reached == EarlyCopy::create_failed ||
        (early.reached == EarlyCopy::not_made &&
         rw.temp.create_at(dir_fd, "tmXXXXXX", sharing ? host::Share::deny_all : host::Share::compat) !=
             host::DOS_OK)) {
        // The ":" after the two line ends has always been part of this message.
        say(rw, "Can not open temp file: %s\n\n:", host::dos_directory_part(path) + rw.temp.name());
        finish(rw, STRIP_FAILED);
        return false;
    }
    return true;
}

// Everything before the comment length unchanged, then a zero length; the
// copy is then given what the archive has besides its bytes. A copy made
// before the walk is judged step by step as this one would be.
void rewrite_copy(Rewrite& rw)
{
    if (rw.finished)
        return;
    const EarlyCopy& early = rw.early;
    if (early.reached != EarlyCopy::not_made) {
        judge_copy(rw, early.reached == EarlyCopy::copy_failed ? early.err : host::DOS_OK, early.copied);
        if (rw.finished)
            return;
        if (early.reached == EarlyCopy::end_record_failed)
            return fail_disk_full(rw);
        if (early.reached == EarlyCopy::metadata_failed)
            return fail_cannot_replace(rw);
        return;
    }
    uint64_t copied = 0;
    int err = host::copy_file_prefix(rw.archive.fd(), rw.temp.fd(), rw.end_record, copied);
    judge_copy(rw, err, copied);
    if (rw.finished)
        return;
    unsigned char end[zip::END_RECORD_LEN];
    end_record_without_comment(rw.end_bytes, end);
    if (host::write_at(rw.temp.fd(), end, sizeof end, rw.end_record) != static_cast<long long>(sizeof end))
        return fail_disk_full(rw);
    if (host::copy_metadata(rw.archive.fd(), rw.temp.fd(), rw.identity.atime) != host::DOS_OK)
        return fail_cannot_replace(rw);
}

// A copy not known to be on the disk never replaces the archive.
void rewrite_flush(Rewrite& rw)
{
    if (rw.finished)
        return;
    if (rw.early.reached != EarlyCopy::not_made)
        return rewrite_judge_flush(rw, rw.early.reached == EarlyCopy::flush_failed ? rw.early.err : host::DOS_OK);
    rewrite_judge_flush(rw, host::flush_file(rw.temp.fd()));
}

void rewrite_judge_flush(Rewrite& rw, int err)
{
    if (rw.finished)
        return;
    if (err == host::DOS_DISK_FULL)
        return fail_disk_full(rw);
    if (err != host::DOS_OK)
        return fail_cannot_replace(rw);
}

// At every moment the archive's name holds either the old archive or the
// whole new one; the rename happens only while the name still holds the
// archive that was read, and the temporary name the copy that was written.
void rewrite_commit(Rewrite& rw)
{
    if (rw.finished)
        return;
    // Once the copy has the archive's name it was flushed before the rename:
    // the result of its close has nothing left to tell.
    (void)rw.temp.replace(rw.host_name, rw.identity);
    if (!rw.temp.committed())
        return fail_cannot_replace(rw);
    // The old archive stays open until end(): a caller may take it, to
    // close it when it will (its blocks are freed at its last close).
    host::File old_archive(rw.archive.release());
    finish(rw, STRIP_DONE);
    rw.archive = std::move(old_archive);
}

void rewrite_end(Rewrite& rw)
{
    if (!rw.finished)
        finish(rw, rw.status);
    rw.archive.reset();  // only read, and already replaced when it is the old archive
}

int strip_archive_at(int dir_fd, const std::string& path, const std::string& host_name)
{
    Rewrite rw;
    rewrite_begin(rw, dir_fd, path, host_name, true);
    rewrite_copy(rw);
    rewrite_flush(rw);
    rewrite_commit(rw);
    rewrite_end(rw);
    return rw.status;
}

int strip_archive(const std::string& path)
{
    int dir_fd = -1;
    std::string host_name;
    if (host::open_parent_directory(path, dir_fd, host_name) != host::DOS_OK) {
        bool sharing = host::dos_major_version() >= 3;
        say(sharing ? "File is currently locked, cannot open: %s\n\n" : "Cannot open: %s\n\n", path);
        return STRIP_FAILED;
    }
    host::File directory(dir_fd);  // only read: closed on the way out
    return strip_archive_at(directory.fd(), path, host_name);
}
