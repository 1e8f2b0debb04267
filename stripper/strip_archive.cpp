// The rewrite of one ZIP archive without its comment. The records are walked
// by their headers first, seeking over the data; then the archive up to its
// end record is copied into a temporary file beside it in one kernel copy
// (a clone where the file system shares extents), the comment length is
// patched to zero, and the copy, flushed, takes the archive's place with one
// rename. An archive with nothing to strip is left as it is.
#include "korvanel.h"
#include "owned_file.h"
#include "zip_layout.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unistd.h>

bool brief_mode = false;

namespace {

// Trailing bytes are searched for a second end record through this buffer;
// headers are read into small buffers of their own.
constexpr std::size_t SCAN_BLOCK_SIZE = 16384;
unsigned char scan_buffer[SCAN_BLOCK_SIZE];

// Central directory extra fields are read through this one: a field is at
// most 65535 bytes.
unsigned char extra_buffer[65536];

// An archive without the 64-bit records holds at most this many entries
// (the end record counts them in 16 bits); a walk that finds more local
// headers cannot agree with its central directory.
constexpr std::size_t MAX_LOCAL_HEADERS = 0xFFFF;

constexpr uint32_t ZIP64_MARK = 0xFFFFFFFFu;
constexpr uint16_t ZIP64_EXTRA_TAG = 0x0001;
constexpr std::size_t CENTRAL_COMPRESSED_SIZE = 20;    // 32-bit
constexpr std::size_t CENTRAL_UNCOMPRESSED_SIZE = 24;  // 32-bit
constexpr std::size_t CENTRAL_LOCAL_OFFSET = 42;       // 32-bit

void say(const char* format, const std::string& text = std::string())
{
    std::printf(format, text.c_str());
    std::fflush(stdout);
}

// A message of one rewrite: printed now, or kept with the rewrite for the
// caller to print when the archive's turn comes.
void say(Rewrite& rw, const char* format, const std::string& text = std::string())
{
    if (!rw.deferred)
        return say(format, text);
    int n = std::snprintf(nullptr, 0, format, text.c_str());
    if (n <= 0)
        return;
    std::string line(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(&line[0], line.size(), format, text.c_str());
    line.pop_back();
    rw.messages += line;
}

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

enum class Record { local, central, end, other };

Record record_of(const unsigned char* signature)
{
    if (zip::load_le16(signature) != zip::SIGNATURE_PK)
        return Record::other;
    switch (zip::load_le16(signature + 2)) {
    case zip::LOCAL_WORD:
        return Record::local;
    case zip::CENTRAL_WORD:
        return Record::central;
    case zip::END_WORD:
        return Record::end;
    default:
        return Record::other;
    }
}

enum class Got { whole, short_read, fault };

Got read_record(Rewrite& rw, unsigned char* buffer, std::size_t count, uint64_t offset)
{
    long long got = host::read_at(rw.archive.fd(), buffer, count, offset);
    if (got < 0)
        return Got::fault;
    return got == static_cast<long long>(count) ? Got::whole : Got::short_read;
}

// The local header offset that a central header gives, from its 64-bit
// extra field where the 32-bit one is marked. False when it cannot be had.
bool local_offset_of(Rewrite& rw, const unsigned char* header, uint64_t record_start, uint64_t& offset, Got& got)
{
    offset = zip::load_le32(header + CENTRAL_LOCAL_OFFSET);
    got = Got::whole;
    if (offset != ZIP64_MARK)
        return true;
    const uint16_t extra_len = zip::load_le16(header + zip::CENTRAL_EXTRA_LEN);
    got = read_record(rw, extra_buffer, extra_len,
                      record_start + zip::CENTRAL_HEADER_LEN + zip::load_le16(header + zip::CENTRAL_NAME_LEN));
    if (got != Got::whole)
        return false;
    for (std::size_t at = 0; at + 4 <= extra_len;) {
        const uint16_t tag = zip::load_le16(extra_buffer + at);
        const uint16_t len = zip::load_le16(extra_buffer + at + 2);
        if (at + 4 + len > extra_len)
            return false;
        if (tag == ZIP64_EXTRA_TAG) {
            std::size_t field = at + 4;
            if (zip::load_le32(header + CENTRAL_UNCOMPRESSED_SIZE) == ZIP64_MARK)
                field += 8;
            if (zip::load_le32(header + CENTRAL_COMPRESSED_SIZE) == ZIP64_MARK)
                field += 8;
            if (field + 8 > at + 4 + len)
                return false;
            offset = uint64_t{zip::load_le32(extra_buffer + field)} |
                     uint64_t{zip::load_le32(extra_buffer + field + 4)} << 32;
            return true;
        }
        at += 4 + len;
    }
    return false;
}

// True when the bytes after the end record's signature hold another end
// record that a reader, which looks for the last one in the file, would take
// for the archive's: a whole record of a one-disk archive (or a ZIP64 one)
// whose central directory fits before it. Its offset is not asked: a ZIP64
// archive writes 0xFFFFFFFF there, and readers that find the offset wrong
// carry on from the size. Junk that merely starts with the signature has
// other disk numbers, or a central directory larger than the file.
bool later_end_record(Rewrite& rw, uint64_t from, Got& got)
{
    const uint64_t size = rw.identity.size;
    got = Got::whole;
    for (uint64_t at = from; at + zip::SIGNATURE_LEN <= size;) {
        std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(SCAN_BLOCK_SIZE, size - at));
        long long n = host::read_at(rw.archive.fd(), scan_buffer, want, at);
        if (n < 0) {
            got = Got::fault;
            return false;
        }
        if (n < static_cast<long long>(zip::SIGNATURE_LEN))
            return false;
        for (long long i = 0; i + 4 <= n; ++i) {
            if (scan_buffer[i] != 'P' || record_of(scan_buffer + i) != Record::end)
                continue;
            const uint64_t p = at + static_cast<uint64_t>(i);
            unsigned char end[zip::END_RECORD_LEN];
            Got g = read_record(rw, end, sizeof end, p);
            if (g == Got::fault) {
                got = g;
                return false;
            }
            const uint16_t disk = zip::load_le16(end + zip::END_DISK_NUMBER);
            const uint16_t central_disk = zip::load_le16(end + zip::END_CENTRAL_DISK);
            const bool one_disk = (disk == 0 && central_disk == 0) ||
                                  (disk == zip::ZIP64_DISK_MARK && central_disk == zip::ZIP64_DISK_MARK);
            if (g == Got::whole && one_disk && zip::load_le32(end + zip::END_CENTRAL_SIZE) <= p)
                return true;
        }
        at += static_cast<uint64_t>(n) - (zip::SIGNATURE_LEN - 1);
    }
    return false;
}

// The walk: local entries, then central headers, then the end record, each
// found by the lengths in the header before it. The end record must agree
// with what was walked (where the central directory starts, its length,
// its entry count), and every central header must point at a local header
// of the walk: a walk by local sizes alone can be led astray, by an entry
// whose sizes follow its data, into an archive stored inside it. Leaves
// rw.end_record set, or the rewrite finished.
void walk_records(Rewrite& rw)
{
    unsigned char header[zip::CENTRAL_HEADER_LEN];
    const std::size_t SIG = zip::SIGNATURE_LEN;
    std::vector<uint64_t> locals;  // ascending, as walked

    Got got = read_record(rw, header, SIG, 0);
    if (got == Got::fault)
        return fail_read_fault(rw);
    if (got != Got::whole || record_of(header) != Record::local)
        return fail_not_a_zip(rw);
    uint64_t record_start = 0;
    for (;;) {
        got = read_record(rw, header + SIG, zip::LOCAL_HEADER_LEN - SIG, record_start + SIG);
        if (got != Got::whole)
            return got == Got::fault ? fail_read_fault(rw) : fail_invalid_zip(rw);
        if (locals.size() == MAX_LOCAL_HEADERS)
            return fail_invalid_zip(rw);
        locals.push_back(record_start);
        record_start += zip::LOCAL_HEADER_LEN + uint64_t{zip::load_le16(header + zip::LOCAL_NAME_LEN)} +
                        zip::load_le16(header + zip::LOCAL_EXTRA_LEN) +
                        zip::load_le32(header + zip::LOCAL_COMPRESSED_SIZE);
        got = read_record(rw, header, SIG, record_start);
        if (got != Got::whole)
            return got == Got::fault ? fail_read_fault(rw) : fail_invalid_zip(rw);
        Record next = record_of(header);
        if (next == Record::central)
            break;
        if (next != Record::local)
            return fail_not_a_zip(rw);
    }

    const uint64_t central_start = record_start;
    uint64_t central_count = 0;
    bool stray_offset = false;
    for (;;) {
        got = read_record(rw, header + SIG, zip::CENTRAL_HEADER_LEN - SIG, record_start + SIG);
        if (got != Got::whole)
            return got == Got::fault ? fail_read_fault(rw) : fail_invalid_zip(rw);
        uint64_t local = 0;
        Got extra = Got::whole;
        if (!local_offset_of(rw, header, record_start, local, extra)) {
            if (extra == Got::fault)
                return fail_read_fault(rw);
            stray_offset = true;
        } else if (!std::binary_search(locals.begin(), locals.end(), local)) {
            stray_offset = true;
        }
        ++central_count;
        record_start += zip::CENTRAL_HEADER_LEN + uint64_t{zip::load_le16(header + zip::CENTRAL_NAME_LEN)} +
                        zip::load_le16(header + zip::CENTRAL_EXTRA_LEN) +
                        zip::load_le16(header + zip::CENTRAL_COMMENT_LEN);
        got = read_record(rw, header, SIG, record_start);
        if (got != Got::whole)
            return got == Got::fault ? fail_read_fault(rw) : fail_invalid_zip(rw);
        Record next = record_of(header);
        if (next == Record::end)
            break;
        if (next != Record::central)
            return fail_not_a_zip(rw);
    }

    got = read_record(rw, header + SIG, zip::END_RECORD_LEN - SIG, record_start + SIG);
    if (got != Got::whole)
        return got == Got::fault ? fail_read_fault(rw) : fail_invalid_zip(rw);
    if (zip::load_le32(header + zip::END_CENTRAL_OFFSET) != central_start ||
        zip::load_le32(header + zip::END_CENTRAL_SIZE) != record_start - central_start ||
        zip::load_le16(header + zip::END_TOTAL_ENTRIES) != central_count || stray_offset)
        return fail_invalid_zip(rw);
    // From inside the record: a signature that overlaps its last fields is
    // one a reader searching backwards meets first.
    if (later_end_record(rw, record_start + SIG, got))
        return fail_invalid_zip(rw);
    if (got == Got::fault)
        return fail_read_fault(rw);

    rw.has_comment = zip::load_le16(header + zip::END_COMMENT_LEN) != 0;
    rw.end_record = record_start;
    if (!rw.has_comment && record_start + zip::END_RECORD_LEN == rw.identity.size) {
        say_what_was_found(rw);
        finish(rw, STRIP_DONE);  // nothing to strip: the archive stays as it is
    }
}

}  // namespace

// Opening: the archive deny-write, the temporary copy deny-all, created new
// in the archive's own directory so that the final rename never crosses a
// file system.
void rewrite_begin(Rewrite& rw, int dir_fd, const std::string& path, const std::string& host_name)
{
    rw.path = path;
    rw.host_name = host_name;
    rw.dir_fd = dir_fd;
    bool sharing = host::dos_major_version() >= 3;
    int archive = -1;
    if (host::open_read_at(dir_fd, host_name, sharing ? host::Share::deny_write : host::Share::compat, archive,
                           rw.identity) != host::DOS_OK) {
        say(rw, sharing ? "File is currently locked, cannot open: %s\n\n" : "Cannot open: %s\n\n", path);
        rw.not_begun = true;
        return finish(rw, STRIP_FAILED);
    }
    rw.archive.reset(archive);
    if (rw.temp.create_at(dir_fd, "tmXXXXXX", sharing ? host::Share::deny_all : host::Share::compat) != host::DOS_OK) {
        rw.not_begun = true;
        // The ":" after the two line ends has always been part of this message.
        say(rw, "Can not open temp file: %s\n\n:", host::dos_directory_part(path) + rw.temp.name());
        return finish(rw, STRIP_FAILED);
    }
    if (!brief_mode)
        say(rw, "ZIP File: %s", path);
    walk_records(rw);
}

// Everything before the comment length unchanged, then a zero length; the
// copy is then given what the archive has besides its bytes.
void rewrite_copy(Rewrite& rw)
{
    if (rw.finished)
        return;
    const uint64_t length = rw.end_record + zip::END_COMMENT_LEN;
    uint64_t copied = 0;
    int err = host::copy_file_prefix(rw.archive.fd(), rw.temp.fd(), length, copied);
    if (err == host::DOS_READ_FAULT)
        return fail_read_fault(rw);
    if (err != host::DOS_OK)
        return fail_disk_full(rw);  // every write that falls short is a full disk
    if (copied != length)
        return fail_invalid_zip(rw);  // the archive ended short of the walk
    static const unsigned char ZERO_LENGTH[2] = {0, 0};
    if (host::write_at(rw.temp.fd(), ZERO_LENGTH, sizeof ZERO_LENGTH, length) != 2)
        return fail_disk_full(rw);
    say_what_was_found(rw);
    if (host::copy_metadata(rw.archive.fd(), rw.temp.fd()) != host::DOS_OK)
        return fail_cannot_replace(rw);
}

// A copy not known to be on the disk never replaces the archive.
void rewrite_flush(Rewrite& rw)
{
    if (rw.finished)
        return;
    int err = rw.flush_result >= 0 ? rw.flush_result : host::flush_file(rw.temp.fd());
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
    if (rw.keep_old)
        rw.old_archive = rw.archive.release();  // the caller closes it, when it will
    finish(rw, STRIP_DONE);
}

void rewrite_end(Rewrite& rw)
{
    if (!rw.finished)
        finish(rw, rw.status);
}

int strip_archive_at(int dir_fd, const std::string& path, const std::string& host_name)
{
    Rewrite rw;
    rewrite_begin(rw, dir_fd, path, host_name);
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
