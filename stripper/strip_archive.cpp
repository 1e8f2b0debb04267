// The rewrite of one ZIP archive without its comment: every record copied
// through one buffer into a temporary file beside the archive, which then
// takes the archive's place with one rename.
#include "dos_host.h"
#include "korvanel.h"
#include "zip_layout.h"

#include <cstdio>
#include <cstdlib>

namespace {

constexpr std::size_t COPY_BLOCK_SIZE = 16384;
unsigned char copy_buffer[COPY_BLOCK_SIZE];

// The copy is handed to the disk window by window while it is being made,
// so that the disk writes one window while the next is copied, and the
// flush before the rename finds little left to do. 8 MiB is large enough
// that the hand-over costs nothing next to the copying, and small enough
// that an archive of a few windows already overlaps most of its writing.
constexpr uint64_t WRITEBACK_WINDOW = 8 * 1024 * 1024;

// The two open files and the temporary file's name travel together to the
// failure routines; `offset` counts the archive bytes read so far, `written`
// the bytes written to the copy, `window_start` where the part of the copy
// not yet handed to the disk begins.
struct Rewrite {
    int archive = -1;
    int temp = -1;
    std::string temp_name;
    uint64_t offset = 0;
    uint64_t written = 0;
    uint64_t window_start = 0;
};

void close_both(Rewrite& rw)
{
    if (rw.archive >= 0)
        host::close_file(rw.archive);
    if (rw.temp >= 0)
        host::close_file(rw.temp);
    rw.archive = rw.temp = -1;
}

void discard(Rewrite& rw)
{
    close_both(rw);
    host::delete_file(rw.temp_name);
}

int fail_not_a_zip(Rewrite& rw)
{
    std::printf("Not a ZIP file\n\n");
    discard(rw);
    return 1;
}

int fail_invalid_zip(Rewrite& rw)
{
    std::printf("Invalid ZIP file format\n\n");
    discard(rw);
    return 1;
}

[[noreturn]] void fail_disk_full(Rewrite& rw)
{
    std::printf("Disk Full\n\n");
    discard(rw);
    std::exit(1);
}

int fail_cannot_replace(Rewrite& rw, const std::string& path)
{
    std::printf("Cannot replace: %s\n\n", path.c_str());
    discard(rw);
    return 1;
}

bool read_exact(Rewrite& rw, unsigned char* buffer, std::size_t count)
{
    long long got = host::read_block(rw.archive, buffer, count);
    if (got > 0)
        rw.offset += static_cast<uint64_t>(got);
    return got == static_cast<long long>(count);
}

// Once a whole window has been written: start its writing to the disk and
// wait for the windows before it, which bounds what waits in memory to two
// windows. Both are hints; a write that fails on its way to the disk is
// reported by the flush before the rename.
void pace_writeback(Rewrite& rw)
{
    if (rw.written - rw.window_start < WRITEBACK_WINDOW)
        return;
    host::start_writeback(rw.temp, rw.window_start, rw.written - rw.window_start);
    if (rw.window_start > 0)
        host::wait_writeback(rw.temp, 0, rw.window_start);
    rw.window_start = rw.written;
}

void write_exact(Rewrite& rw, const unsigned char* buffer, std::size_t count)
{
    if (host::write_block(rw.temp, buffer, count) != static_cast<long long>(count))
        fail_disk_full(rw);
    rw.written += count;
    pace_writeback(rw);
}

// Blocks end on multiples of the block size in the archive, which are the
// same offsets in the copy: every full block then reads and writes whole
// pages, and the copy's page cache is built of whole blocks instead of pages
// split between two writes.
bool copy_span(Rewrite& rw, uint64_t count)
{
    while (count > 0) {
        uint64_t to_boundary = COPY_BLOCK_SIZE - rw.offset % COPY_BLOCK_SIZE;
        std::size_t block = static_cast<std::size_t>(count < to_boundary ? count : to_boundary);
        if (!read_exact(rw, copy_buffer, block)) {
            fail_invalid_zip(rw);
            return false;
        }
        write_exact(rw, copy_buffer, block);
        count -= block;
    }
    return true;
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

// Opening: the archive deny-write, the temporary file deny-all, created new
// in the archive's own directory so that the final rename never crosses a
// file system.
int open_both(Rewrite& rw, const std::string& path)
{
    bool sharing = host::dos_major_version() >= 3;
    if (host::open_read(path, sharing ? host::Share::deny_write : host::Share::compat, rw.archive) != host::DOS_OK) {
        std::printf(sharing ? "File is currently locked, cannot open: %s\n\n" : "Cannot open: %s\n\n", path.c_str());
        return 0;
    }
    if (host::create_unique(directory_prefix(path) + "tmXXXXXX", sharing ? host::Share::deny_all : host::Share::compat,
                            rw.temp, rw.temp_name) != host::DOS_OK) {
        std::printf("Can not open temp file: %s\n\n:", rw.temp_name.c_str());
        host::close_file(rw.archive);
        rw.archive = -1;
        return 1;
    }
    return -1;
}

// The walk: local entries, then central headers, then the end record. The
// end record must agree with what was walked (where the central directory
// starts, its length, its entry count): a walk by local sizes alone can be
// led astray, by an entry whose sizes follow its data, into an archive
// stored inside it.
int walk_records(Rewrite& rw)
{
    unsigned char header[zip::CENTRAL_HEADER_LEN];
    const std::size_t SIG = zip::SIGNATURE_LEN;

    if (!read_exact(rw, header, SIG) || record_of(header) != Record::local)
        return fail_not_a_zip(rw);
    uint64_t record_start = 0;
    for (;;) {
        if (!read_exact(rw, header + SIG, zip::LOCAL_HEADER_LEN - SIG))
            return fail_invalid_zip(rw);
        write_exact(rw, header, zip::LOCAL_HEADER_LEN);
        uint64_t tail = uint64_t{zip::load_le16(header + zip::LOCAL_NAME_LEN)} +
                        zip::load_le16(header + zip::LOCAL_EXTRA_LEN) +
                        zip::load_le32(header + zip::LOCAL_COMPRESSED_SIZE);
        if (!copy_span(rw, tail))
            return 1;
        record_start = rw.offset;
        if (!read_exact(rw, header, SIG))
            return fail_invalid_zip(rw);
        Record next = record_of(header);
        if (next == Record::central)
            break;
        if (next != Record::local)
            return fail_not_a_zip(rw);
    }

    const uint64_t central_start = record_start;
    uint64_t central_count = 0;
    for (;;) {
        if (!read_exact(rw, header + SIG, zip::CENTRAL_HEADER_LEN - SIG))
            return fail_invalid_zip(rw);
        write_exact(rw, header, zip::CENTRAL_HEADER_LEN);
        uint64_t tail = uint64_t{zip::load_le16(header + zip::CENTRAL_NAME_LEN)} +
                        zip::load_le16(header + zip::CENTRAL_EXTRA_LEN) +
                        zip::load_le16(header + zip::CENTRAL_COMMENT_LEN);
        if (!copy_span(rw, tail))
            return 1;
        ++central_count;
        record_start = rw.offset;
        if (!read_exact(rw, header, SIG))
            return fail_invalid_zip(rw);
        Record next = record_of(header);
        if (next == Record::end)
            break;
        if (next != Record::central)
            return fail_not_a_zip(rw);
    }

    if (!read_exact(rw, header + SIG, zip::END_RECORD_LEN - SIG))
        return fail_invalid_zip(rw);
    if (zip::load_le32(header + zip::END_CENTRAL_OFFSET) != central_start ||
        zip::load_le32(header + zip::END_CENTRAL_SIZE) != record_start - central_start ||
        zip::load_le16(header + zip::END_TOTAL_ENTRIES) != central_count)
        return fail_invalid_zip(rw);
    if (!brief_mode)
        std::printf(zip::load_le16(header + zip::END_COMMENT_LEN) != 0 ? "  striping comment\n"
                                                                        : "  no comment found\n");
    zip::store_le16(header + zip::END_COMMENT_LEN, 0);
    write_exact(rw, header, zip::END_RECORD_LEN);
    return 0;
}

// The copy is on the disk, dated and permitted as the archive, before one
// rename puts it in the archive's place: at every moment the archive's name
// holds either the old archive or the whole new one.
int replace_archive(Rewrite& rw, const std::string& path)
{
    int flushed = host::flush_file(rw.temp);
    if (flushed == host::DOS_DISK_FULL)
        fail_disk_full(rw);
    int closed = host::close_file(rw.temp);
    rw.temp = -1;
    if (closed == host::DOS_DISK_FULL)
        fail_disk_full(rw);
    if (flushed != host::DOS_OK)
        closed = flushed;  // a copy not known to be on the disk never replaces the archive
    timespec mtime{};
    if (host::get_file_time(path, mtime) == host::DOS_OK)
        host::set_file_times(rw.temp_name, mtime, mtime);
    uint8_t attributes = 0;
    if (closed != host::DOS_OK || host::get_attributes(path, attributes) != host::DOS_OK ||
        (attributes & host::ATTR_READ_ONLY) != 0 || host::copy_file_mode(path, rw.temp_name) != host::DOS_OK ||
        host::replace_file(rw.temp_name, path) != host::DOS_OK)
        return fail_cannot_replace(rw, path);
    close_both(rw);
    return 0;
}

}  // namespace

int strip_archive(const std::string& path)
{
    Rewrite rw;
    int status = open_both(rw, path);
    if (status >= 0)
        return status;
    if (!brief_mode)
        std::printf("ZIP File: %s", path.c_str());
    status = walk_records(rw);
    if (status != 0)
        return status;
    return replace_archive(rw, path);
}
