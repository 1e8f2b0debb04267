// The rewrite of one ZIP archive without its comment. The records are walked
// by their headers first, seeking over the data; then the archive up to its
// end record is copied into a temporary file beside it in one kernel copy
// (a clone where the file system shares extents), the comment length is
// patched to zero, and the copy, flushed, takes the archive's place with one
// rename. An archive with nothing to strip is left as it is.
#include "strip_archive.h"

#include "archive_reader.h"
#include "helper_thread.h"
#include "le_bytes.h"
#include "owned_file.h"
#include "zip_layout.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unistd.h>

bool brief_mode = false;

static_assert(sizeof(Rewrite::end_bytes) == zip::END_RECORD_LEN, "the end record's fixed part");
static_assert(sizeof(EarlyCopy::end_bytes) == zip::END_RECORD_LEN, "the end record's fixed part");

namespace {

// Trailing bytes are searched for a second end record through this buffer;
// headers are read into small buffers of their own.
constexpr std::size_t SCAN_BLOCK_SIZE = 16384;
unsigned char scan_buffer[SCAN_BLOCK_SIZE];

// Extra fields are read through this one: a field is at most 65535 bytes.
unsigned char extra_buffer[65536];

// A central header's tail (name, extra field, comment) and the fixed part
// of the record after it are read in one go through this one.
unsigned char central_tail_buffer[zip::MAX_CENTRAL_TAIL_LEN + zip::CENTRAL_HEADER_LEN];

// A local header and its name, read again to be held against the central
// header that names it.
unsigned char local_buffer[zip::LOCAL_HEADER_LEN + 0xFFFF];

// Before the walk the end of the file is searched for the end record: it
// lies within the record's length and the longest comment of the end.
constexpr std::size_t TAIL_LEN = zip::END_RECORD_LEN + zip::MAX_COMMENT_LEN;

// The archive being walked, each page read once; one walk at a time.
ArchiveReader reader;

// A central directory is read whole before the walk, up to this size (a
// million entries or so); a larger one is not read ahead, and its entries
// with data descriptors cannot be walked.
constexpr uint64_t MAX_CENTRAL_READ = uint64_t{64} << 20;

// Local headers closer than this are read ahead as one range.
constexpr uint64_t READ_AHEAD_GAP = 32768;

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

enum class Record { local, central, zip64_end, locator, end, other };

Record record_of(const unsigned char* signature)
{
    if (load_le16(signature) != zip::SIGNATURE_PK)
        return Record::other;
    switch (load_le16(signature + 2)) {
    case zip::LOCAL_WORD:
        return Record::local;
    case zip::CENTRAL_WORD:
        return Record::central;
    case zip::ZIP64_END_WORD:
        return Record::zip64_end;
    case zip::ZIP64_LOCATOR_WORD:
        return Record::locator;
    case zip::END_WORD:
        return Record::end;
    default:
        return Record::other;
    }
}

enum class Got { whole, short_read, fault };

Got read_record(unsigned char* buffer, std::size_t count, uint64_t offset)
{
    long long got = reader.read(buffer, count, offset);
    if (got < 0)
        return Got::fault;
    return got == static_cast<long long>(count) ? Got::whole : Got::short_read;
}

// The ZIP64 extended information field of an extra field, or false when
// there is none or the extra field does not hold together.
bool zip64_field(const unsigned char* extra, std::size_t len, const unsigned char*& field, std::size_t& field_len)
{
    for (std::size_t at = 0; len - at >= zip::EXTRA_FIELD_HEADER_LEN;) {
        const uint16_t tag = load_le16(extra + at);
        const std::size_t data_len = load_le16(extra + at + 2);
        at += zip::EXTRA_FIELD_HEADER_LEN;
        if (data_len > len - at)
            return false;
        if (tag == zip::ZIP64_EXTRA_TAG) {
            field = extra + at;
            field_len = data_len;
            return true;
        }
        at += data_len;
    }
    return false;
}

// What a central header says of its entry, 64-bit values taken from its
// ZIP64 field where the 32-bit ones are marked.
struct CentralEntry {
    uint64_t local = 0;  // offset of the local header
    uint64_t compressed = 0;
    uint64_t uncompressed = 0;
    uint32_t crc = 0;
    uint16_t name_len = 0;
    uint16_t extra_len = 0;
};

bool needs_zip64_field(const unsigned char* header)
{
    return load_le32(header + zip::CENTRAL_UNCOMPRESSED_SIZE) == zip::ZIP64_MARK ||
           load_le32(header + zip::CENTRAL_COMPRESSED_SIZE) == zip::ZIP64_MARK ||
           load_le32(header + zip::CENTRAL_LOCAL_OFFSET) == zip::ZIP64_MARK;
}

// False when a marked value is missing from the ZIP64 field.
bool central_entry_of(const unsigned char* header, const unsigned char* extra, CentralEntry& e)
{
    e.crc = load_le32(header + zip::CENTRAL_CRC);
    e.uncompressed = load_le32(header + zip::CENTRAL_UNCOMPRESSED_SIZE);
    e.compressed = load_le32(header + zip::CENTRAL_COMPRESSED_SIZE);
    e.local = load_le32(header + zip::CENTRAL_LOCAL_OFFSET);
    e.name_len = load_le16(header + zip::CENTRAL_NAME_LEN);
    e.extra_len = load_le16(header + zip::CENTRAL_EXTRA_LEN);
    if (!needs_zip64_field(header))
        return true;
    const unsigned char* field = nullptr;
    std::size_t field_len = 0;
    if (!zip64_field(extra, e.extra_len, field, field_len))
        return false;
    std::size_t at = 0;
    for (uint64_t* value : {&e.uncompressed, &e.compressed, &e.local}) {
        if (*value != zip::ZIP64_MARK)
            continue;
        if (field_len - at < 8)
            return false;
        *value = load_le64(field + at);
        at += 8;
    }
    return true;
}

// True for an end record that a reader searching from the end of the file
// would take for an archive's: a whole record of a one-disk archive (or a
// ZIP64 one) at `at` whose central directory fits before it, or whose size
// is marked and a ZIP64 locator comes right before it. Its offset is not
// asked: a ZIP64 archive writes 0xFFFFFFFF there, and readers that find the
// offset wrong carry on from the size. Junk that merely starts with the
// signature has other disk numbers, or a central directory larger than the
// file. False, with `got` set, when the locator's place cannot be read.
bool plausible_end_record(const unsigned char* end, uint64_t at, Got& got)
{
    got = Got::whole;
    const uint16_t disk = load_le16(end + zip::END_DISK_NUMBER);
    const uint16_t central_disk = load_le16(end + zip::END_CENTRAL_DISK);
    const bool one_disk =
        (disk == 0 && central_disk == 0) || (disk == zip::ZIP64_DISK_MARK && central_disk == zip::ZIP64_DISK_MARK);
    if (!one_disk)
        return false;
    const uint32_t central_size = load_le32(end + zip::END_CENTRAL_SIZE);
    if (central_size <= at)
        return true;
    if (central_size != zip::ZIP64_MARK || at < zip::LOCATOR_LEN)
        return false;
    unsigned char signature[zip::SIGNATURE_LEN];
    got = read_record(signature, sizeof signature, at - zip::LOCATOR_LEN);
    return got == Got::whole && record_of(signature) == Record::locator;
}

// The central directory as the end of the file gives it, read before the
// walk: the entries by the offsets of their local headers, and the end
// record they came from. It decides nothing the walk can tell by itself:
// its places are read ahead, and it gives the sizes of entries whose local
// header defers them to a data descriptor, which the walk then checks
// against the descriptor, and against the central directory it walks.
struct CentralMap {
    std::vector<CentralEntry> entries;  // by local offset
    uint64_t end_record = UINT64_MAX;   // none read
    unsigned char end_bytes[zip::END_RECORD_LEN] = {};  // that end record's fixed part
    bool whole = false;  // every byte of the central directory was a central header
};

// The central directory that the last plausible end record of the file
// points at (through its ZIP64 end record where it has one), or nothing
// when it cannot be had whole. False when a read failed.
bool read_whole(unsigned char* buffer, std::size_t count, uint64_t offset, bool& fault)
{
    long long n = reader.read(buffer, count, offset);
    fault = fault || n < 0;
    return n == static_cast<long long>(count);
}

bool read_central_directory(Rewrite& rw, CentralMap& map)
{
    const uint64_t size = rw.identity.size;
    bool fault = false;
    if (size < zip::END_RECORD_LEN)
        return true;
    // The end of the file is held for the walk, which reads it again record
    // by record, and so is the central directory further on.
    const std::size_t tail_len = static_cast<std::size_t>(std::min<uint64_t>(size, TAIL_LEN));
    const uint64_t tail_start = size - tail_len;
    long long got_bytes = 0;
    const unsigned char* tail = reader.hold(tail_len, tail_start, got_bytes);
    if (tail == nullptr)
        return false;
    if (got_bytes != static_cast<long long>(tail_len))
        return true;  // shorter than it was: the walk finds out
    std::size_t i = tail_len - zip::END_RECORD_LEN + 1;
    for (;;) {
        if (i-- == 0)
            return true;
        if (record_of(tail + i) != Record::end)
            continue;
        Got got = Got::whole;
        const bool plausible = plausible_end_record(tail + i, tail_start + i, got);
        if (got == Got::fault)
            return false;
        if (plausible)
            break;
    }
    const uint64_t end_at = tail_start + i;
    const unsigned char* end = tail + i;
    uint64_t central_start = load_le32(end + zip::END_CENTRAL_OFFSET);
    uint64_t central_size = load_le32(end + zip::END_CENTRAL_SIZE);
    uint64_t central_count = load_le16(end + zip::END_TOTAL_ENTRIES);
    if (central_start == zip::ZIP64_MARK || central_size == zip::ZIP64_MARK || central_count == zip::ZIP64_MARK16) {
        unsigned char locator[zip::LOCATOR_LEN];
        unsigned char zip64_end[zip::ZIP64_END_LEN];
        if (end_at < zip::LOCATOR_LEN || !read_whole(locator, sizeof locator, end_at - zip::LOCATOR_LEN, fault) ||
            record_of(locator) != Record::locator ||
            size < zip::ZIP64_END_LEN || load_le64(locator + zip::LOCATOR_END_OFFSET) > size - zip::ZIP64_END_LEN ||
            !read_whole(zip64_end, sizeof zip64_end, load_le64(locator + zip::LOCATOR_END_OFFSET), fault) ||
            record_of(zip64_end) != Record::zip64_end)
            return !fault;
        central_start = load_le64(zip64_end + zip::ZIP64_END_CENTRAL_OFFSET);
        central_size = load_le64(zip64_end + zip::ZIP64_END_CENTRAL_SIZE);
        central_count = load_le64(zip64_end + zip::ZIP64_END_TOTAL_ENTRIES);
    }
    std::memcpy(map.end_bytes, end, zip::END_RECORD_LEN);
    if (central_size > MAX_CENTRAL_READ || central_start > size || central_size > size - central_start)
        return true;
    const unsigned char* central = reader.hold(static_cast<std::size_t>(central_size), central_start, got_bytes);
    if (central == nullptr)
        return false;
    const std::size_t central_len = static_cast<std::size_t>(got_bytes);
    if (central_len != central_size)
        return true;
    std::vector<CentralEntry> entries;
    std::size_t at = 0;
    uint64_t headers = 0;
    while (central_len - at >= zip::CENTRAL_HEADER_LEN) {
        const unsigned char* header = central + at;
        if (record_of(header) != Record::central)
            break;
        const std::size_t tail_of_header = std::size_t{load_le16(header + zip::CENTRAL_NAME_LEN)} +
                                           load_le16(header + zip::CENTRAL_EXTRA_LEN) +
                                           load_le16(header + zip::CENTRAL_COMMENT_LEN);
        if (tail_of_header > central_len - at - zip::CENTRAL_HEADER_LEN)
            return true;
        CentralEntry e;
        const unsigned char* extra = header + zip::CENTRAL_HEADER_LEN + load_le16(header + zip::CENTRAL_NAME_LEN);
        if (central_entry_of(header, extra, e))
            entries.push_back(e);
        at += zip::CENTRAL_HEADER_LEN + tail_of_header;
        ++headers;
    }
    map.whole = at == central_len && headers == central_count && entries.size() == headers;
    // Stable: of two headers that name one entry, the first comes first.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const CentralEntry& a, const CentralEntry& b) { return a.local < b.local; });
    map.entries = std::move(entries);
    map.end_record = end_at;
    return true;
}

// The places the walk will read, asked for before it: each local header,
// and the data descriptor that may end the entry before it; near ones go
// as one range, those held already with the end of the file not at all.
// Each request of a page not yet cached starts its reading from the disk
// (a few microseconds each): for an archive alone, many of them are made by
// a helper thread while the copy is made, else here and now.
struct ReadAhead {
    struct Range {
        uint64_t offset;
        uint64_t length;
    };
    int fd = -1;
    std::vector<Range> ranges;
    pthread_t thread{};
    bool threaded = false;
};

// Ranges asked for by a thread of their own from this many on.
constexpr std::size_t READ_AHEAD_BY_THREAD = 16;

void* ask_for_ranges(void* arg)
{
    const ReadAhead& ahead = *static_cast<const ReadAhead*>(arg);
    for (const ReadAhead::Range& r : ahead.ranges)
        host::read_ahead(ahead.fd, r.offset, r.length);
    return nullptr;
}

void start_read_ahead(const Rewrite& rw, const CentralMap& map, bool may_use_thread, ReadAhead& ahead)
{
    ahead.fd = rw.archive.fd();
    uint64_t from = 0;
    uint64_t to = 0;
    for (const CentralEntry& e : map.entries) {
        if (e.local >= rw.identity.size)
            break;  // in order: the rest lie past the end too
        const uint64_t start = e.local > zip::DESCRIPTOR_MAX_LEN ? e.local - zip::DESCRIPTOR_MAX_LEN : 0;
        const uint64_t stop = e.local + zip::LOCAL_HEADER_LEN + e.name_len + e.extra_len + zip::SIGNATURE_LEN;
        if (reader.holds(start, static_cast<std::size_t>(stop - start)))
            continue;  // read already, with the end of the file
        if (to != 0 && start <= to + READ_AHEAD_GAP) {
            to = std::max(to, stop);
            continue;
        }
        if (to != 0)
            ahead.ranges.push_back({from, to - from});
        from = start;
        to = stop;
    }
    if (to != 0)
        ahead.ranges.push_back({from, to - from});
    ahead.threaded = may_use_thread && ahead.ranges.size() >= READ_AHEAD_BY_THREAD &&
                     host::start_helper_thread(ahead.thread, ask_for_ranges, &ahead);
    if (!ahead.threaded)
        ask_for_ranges(&ahead);
}

void finish_read_ahead(ReadAhead& ahead)
{
    if (ahead.threaded)
        pthread_join(ahead.thread, nullptr);
    ahead.threaded = false;
}

// The first central header that names the local header at `local`; the
// walk of the central directory holds every other one that names it to
// the same CRC and sizes.
const CentralEntry* entry_at(const CentralMap& map, uint64_t local)
{
    auto it = std::lower_bound(map.entries.begin(), map.entries.end(), local,
                               [](const CentralEntry& e, uint64_t at) { return e.local < at; });
    return it == map.entries.end() || it->local != local ? nullptr : &*it;
}

// What a local header says of its entry's CRC and sizes, 64-bit values
// taken from its ZIP64 field where the 32-bit ones are marked (the field
// holds both sizes, the uncompressed first, as the format note asks of
// local headers; a writer that gives only the marked one gives it first).
// A marked value that the field does not hold is not known.
struct LocalSizes {
    uint32_t crc = 0;
    uint64_t compressed = 0;
    uint64_t uncompressed = 0;
    bool compressed_known = true;
    bool uncompressed_known = true;
};

// False with `got` set when the extra field could not be read whole.
bool local_sizes(const unsigned char* header, uint64_t record_start, LocalSizes& sizes, Got& got)
{
    got = Got::whole;
    sizes.crc = load_le32(header + zip::LOCAL_CRC);
    sizes.compressed = load_le32(header + zip::LOCAL_COMPRESSED_SIZE);
    sizes.uncompressed = load_le32(header + zip::LOCAL_UNCOMPRESSED_SIZE);
    const bool compressed_marked = sizes.compressed == zip::ZIP64_MARK;
    const bool uncompressed_marked = sizes.uncompressed == zip::ZIP64_MARK;
    if (!compressed_marked && !uncompressed_marked)
        return true;
    const uint16_t extra_len = load_le16(header + zip::LOCAL_EXTRA_LEN);
    got = read_record(extra_buffer, extra_len,
                      record_start + zip::LOCAL_HEADER_LEN + load_le16(header + zip::LOCAL_NAME_LEN));
    if (got != Got::whole)
        return false;
    const unsigned char* field = nullptr;
    std::size_t field_len = 0;
    if (!zip64_field(extra_buffer, extra_len, field, field_len))
        field_len = 0;
    if (uncompressed_marked) {
        sizes.uncompressed_known = field_len >= 8;
        if (sizes.uncompressed_known)
            sizes.uncompressed = load_le64(field);
    }
    if (compressed_marked) {
        const std::size_t at = uncompressed_marked || field_len >= 16 ? 8 : 0;
        sizes.compressed_known = field_len >= at + 8;
        if (sizes.compressed_known)
            sizes.compressed = load_le64(field + at);
    }
    return true;
}

// The data descriptor right after an entry's data at `data_end`, in any of
// its four forms (with or without its signature, 32- or 64-bit sizes),
// agreeing with the central directory and followed at once by the next
// record; its length, or 0 when none fits.
std::size_t descriptor_length(const CentralEntry& e, uint64_t data_end, Got& got)
{
    unsigned char bytes[zip::DESCRIPTOR_MAX_LEN + zip::SIGNATURE_LEN];
    long long n = reader.read(bytes, sizeof bytes, data_end);
    got = n < 0 ? Got::fault : Got::whole;
    if (n < 0)
        return 0;
    for (bool signed_form : {true, false})
        for (bool wide : {false, true}) {
            const std::size_t at = signed_form ? zip::SIGNATURE_LEN : 0;
            const std::size_t sizes = wide ? 16 : 8;
            const std::size_t len = at + zip::DESCRIPTOR_CRC_LEN + sizes;
            if (n < static_cast<long long>(len + zip::SIGNATURE_LEN))
                continue;
            if (signed_form && (load_le16(bytes) != zip::SIGNATURE_PK ||
                                load_le16(bytes + 2) != zip::DESCRIPTOR_WORD))
                continue;
            const unsigned char* p = bytes + at + zip::DESCRIPTOR_CRC_LEN;
            const uint64_t compressed = wide ? load_le64(p) : load_le32(p);
            const uint64_t uncompressed = wide ? load_le64(p + 8) : load_le32(p + 4);
            const Record next = record_of(bytes + len);
            if (load_le32(bytes + at) == e.crc && compressed == e.compressed && uncompressed == e.uncompressed &&
                (next == Record::local || next == Record::central))
                return len;
        }
    if (n < static_cast<long long>(sizeof bytes))
        got = Got::short_read;
    return 0;
}

// True when the bytes from `from` to the end of the file hold the signature
// of an end record or of a ZIP64 end record, whatever follows it. Readers
// look for the last end record of the file, each in its own way, and some
// take one that others pass over (of another disk, its central directory
// out of place); a signature in the bytes that the strip removes could
// change which record a reader takes, or whether it reads the central
// directory at all, so none is left to chance.
bool end_signature_after(Rewrite& rw, uint64_t from, Got& got)
{
    const uint64_t size = rw.identity.size;
    got = Got::whole;
    for (uint64_t at = from; at + zip::SIGNATURE_LEN <= size;) {
        std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(SCAN_BLOCK_SIZE, size - at));
        long long n = reader.read(scan_buffer, want, at);
        if (n < 0) {
            got = Got::fault;
            return false;
        }
        if (n < static_cast<long long>(zip::SIGNATURE_LEN))
            return false;
        for (long long i = 0; i + 4 <= n; ++i) {
            if (scan_buffer[i] != 'P')
                continue;
            const Record r = record_of(scan_buffer + i);
            if (r == Record::end || r == Record::zip64_end)
                return true;
        }
        at += static_cast<uint64_t>(n) - (zip::SIGNATURE_LEN - 1);
    }
    return false;
}

// True when `length` bytes from `offset` lie within the file: 64-bit sizes
// must not carry the walk past its end, nor round it back to its start.
bool fits_in_file(const Rewrite& rw, uint64_t offset, uint64_t length)
{
    return offset <= rw.identity.size && length <= rw.identity.size - offset;
}

// A 16- or 32-bit field of the end record beside a ZIP64 end record: the
// value itself, or the mark that sends the reader to the ZIP64 record.
bool agrees16(const unsigned char* field, uint64_t value)
{
    return load_le16(field) == value || load_le16(field) == zip::ZIP64_MARK16;
}

bool agrees32(const unsigned char* field, uint64_t value)
{
    return load_le32(field) == value || load_le32(field) == zip::ZIP64_MARK;
}

// A value of a local header that defers its CRC and sizes to a data
// descriptor: zero (the usual), not known, or the one the descriptor gives.
bool zero_or(uint64_t local, bool known, uint64_t walked)
{
    return !known || local == 0 || local == walked;
}

// True when the local header at `e.local` tells of the same entry as the
// central header `e` whose name is `name`: the same name, and the same CRC
// and sizes (ZIP64 fields resolved). A reader that goes by the local
// headers alone then sees what one that goes by the central directory
// sees. Where the local header defers them to a data descriptor, its own
// are zero or the same, and the central header's are those that the walk
// found in the descriptor. False with `got` a fault when a read failed.
bool local_agrees(const CentralMap& map, const CentralEntry& e, const unsigned char* name, Got& got)
{
    got = read_record(local_buffer, zip::LOCAL_HEADER_LEN + e.name_len, e.local);
    if (got != Got::whole)
        return false;
    if (load_le16(local_buffer + zip::LOCAL_NAME_LEN) != e.name_len ||
        std::memcmp(local_buffer + zip::LOCAL_HEADER_LEN, name, e.name_len) != 0)
        return false;
    LocalSizes local;
    if (!local_sizes(local_buffer, e.local, local, got))
        return false;
    if ((load_le16(local_buffer + zip::LOCAL_FLAGS) & zip::FLAG_DATA_DESCRIPTOR) == 0)
        return local.compressed_known && local.uncompressed_known && local.crc == e.crc &&
               local.compressed == e.compressed && local.uncompressed == e.uncompressed;
    const CentralEntry* walked = entry_at(map, e.local);
    return walked != nullptr && walked->crc == e.crc && walked->compressed == e.compressed &&
           walked->uncompressed == e.uncompressed && zero_or(local.crc, true, e.crc) &&
           zero_or(local.compressed, local.compressed_known, e.compressed) &&
           zero_or(local.uncompressed, local.uncompressed_known, e.uncompressed);
}

// The walk: local entries, then central headers, then the ZIP64 end record
// and its locator where there are, then the end record, each found by the
// lengths in the record before it. An entry that defers its sizes to a
// data descriptor is walked by the central directory's sizes and must end
// in a descriptor that agrees with them, the next record right after it.
// The end records must agree with what was walked (where the central
// directory starts, its length, its entry counts), every central header
// must point at a local header of the walk that tells of the same entry,
// and every local header of the walk must be named by one: a walk by local
// sizes alone can be led astray, by an entry whose sizes follow its data,
// into an archive stored inside it, and a reader that goes by the local
// headers must find what one that goes by the central directory finds.
// Leaves rw.end_record set, or the rewrite finished.
void walk_records(Rewrite& rw, const CentralMap& map)
{
    unsigned char header[zip::ZIP64_END_LEN];
    const std::size_t SIG = zip::SIGNATURE_LEN;
    std::vector<uint64_t> locals;  // ascending, as walked
    bool sized_by_central = false;

    // A record's signature is read with what follows it, up to the fixed
    // part of a central header (a local header's is shorter): one read a
    // record. `in_hand` counts the bytes read; fewer than the fixed part are
    // a file that ends inside it.
    Got got = Got::whole;
    long long in_hand = reader.read(header, zip::CENTRAL_HEADER_LEN, 0);
    if (in_hand < 0)
        return fail_read_fault(rw);
    if (in_hand < static_cast<long long>(SIG) || record_of(header) != Record::local)
        return fail_not_a_zip(rw);
    uint64_t record_start = 0;
    for (;;) {
        if (in_hand < static_cast<long long>(zip::LOCAL_HEADER_LEN))
            return fail_invalid_zip(rw);
        locals.push_back(record_start);
        const uint64_t data_start = record_start + zip::LOCAL_HEADER_LEN +
                                    uint64_t{load_le16(header + zip::LOCAL_NAME_LEN)} +
                                    load_le16(header + zip::LOCAL_EXTRA_LEN);
        // Kept for the central header that names it, which reads it again.
        if (!reader.keep(record_start, static_cast<std::size_t>(data_start - record_start)))
            return fail_read_fault(rw);
        if ((load_le16(header + zip::LOCAL_FLAGS) & zip::FLAG_DATA_DESCRIPTOR) != 0) {
            const CentralEntry* e = entry_at(map, record_start);
            if (e == nullptr)
                return fail_invalid_zip(rw);
            sized_by_central = true;
            if (!fits_in_file(rw, data_start, e->compressed))
                return fail_invalid_zip(rw);
            const std::size_t len = descriptor_length(*e, data_start + e->compressed, got);
            if (got == Got::fault)
                return fail_read_fault(rw);
            if (len == 0)
                return fail_invalid_zip(rw);
            record_start = data_start + e->compressed + len;
        } else {
            LocalSizes sizes;
            if (!local_sizes(header, record_start, sizes, got))
                return got == Got::fault ? fail_read_fault(rw) : fail_invalid_zip(rw);
            if (!sizes.compressed_known || !fits_in_file(rw, data_start, sizes.compressed))
                return fail_invalid_zip(rw);  // the file ends inside the data
            record_start = data_start + sizes.compressed;
        }
        in_hand = reader.read(header, zip::CENTRAL_HEADER_LEN, record_start);
        if (in_hand < 0)
            return fail_read_fault(rw);
        if (in_hand < static_cast<long long>(SIG))
            return fail_invalid_zip(rw);
        Record next = record_of(header);
        if (next == Record::central)
            break;
        if (next != Record::local)
            return fail_not_a_zip(rw);
    }

    const uint64_t central_start = record_start;
    uint64_t central_count = 0;
    bool disagrees = false;  // a central header and the walk do not tell of one entry
    std::vector<bool> named(locals.size(), false);
    Record next = Record::central;
    while (next == Record::central) {
        if (in_hand < static_cast<long long>(zip::CENTRAL_HEADER_LEN))
            return fail_invalid_zip(rw);
        const std::size_t name_len = load_le16(header + zip::CENTRAL_NAME_LEN);
        const std::size_t tail = name_len + load_le16(header + zip::CENTRAL_EXTRA_LEN) +
                                 load_le16(header + zip::CENTRAL_COMMENT_LEN);
        // The tail, then the next record's signature and what follows it.
        const long long read = reader.read(central_tail_buffer, tail + zip::CENTRAL_HEADER_LEN,
                                           record_start + zip::CENTRAL_HEADER_LEN);
        if (read < 0)
            return fail_read_fault(rw);
        if (read < static_cast<long long>(tail + SIG))
            return fail_invalid_zip(rw);
        ++central_count;
        if (!disagrees) {
            // False from central_entry_of: a marked value without its ZIP64 field.
            CentralEntry e;
            const bool known = central_entry_of(header, central_tail_buffer + name_len, e);
            const auto local = std::lower_bound(locals.begin(), locals.end(), e.local);
            disagrees = !known || local == locals.end() || *local != e.local;
            if (!disagrees) {
                named[static_cast<std::size_t>(local - locals.begin())] = true;
                disagrees = !local_agrees(map, e, central_tail_buffer, got);
                if (got == Got::fault)
                    return fail_read_fault(rw);
            }
        }
        record_start += zip::CENTRAL_HEADER_LEN + tail;
        in_hand = read - static_cast<long long>(tail);
        std::memcpy(header, central_tail_buffer + tail,
                    std::min(static_cast<std::size_t>(in_hand), zip::CENTRAL_HEADER_LEN));
        next = record_of(header);
        if (next != Record::central && next != Record::end && next != Record::zip64_end)
            return fail_not_a_zip(rw);
    }
    const uint64_t central_size = record_start - central_start;
    disagrees = disagrees || std::find(named.begin(), named.end(), false) != named.end();

    // A ZIP64 end record, then its locator, then the end record.
    bool zip64 = false;
    bool zip64_agrees = true;
    if (next == Record::zip64_end) {
        zip64 = true;
        const uint64_t zip64_start = record_start;
        got = read_record(header + SIG, zip::ZIP64_END_LEN - SIG, zip64_start + SIG);
        if (got != Got::whole)
            return got == Got::fault ? fail_read_fault(rw) : fail_invalid_zip(rw);
        const uint64_t record_size = load_le64(header + zip::ZIP64_END_RECORD_SIZE);
        if (record_size < zip::ZIP64_END_LEN - zip::ZIP64_END_SIZE_COUNTED_FROM || record_size > rw.identity.size)
            return fail_invalid_zip(rw);
        zip64_agrees = load_le32(header + zip::ZIP64_END_DISK_NUMBER) == 0 &&
                       load_le32(header + zip::ZIP64_END_CENTRAL_DISK) == 0 &&
                       load_le64(header + zip::ZIP64_END_DISK_ENTRIES) == central_count &&
                       load_le64(header + zip::ZIP64_END_TOTAL_ENTRIES) == central_count &&
                       load_le64(header + zip::ZIP64_END_CENTRAL_SIZE) == central_size &&
                       load_le64(header + zip::ZIP64_END_CENTRAL_OFFSET) == central_start;
        record_start = zip64_start + zip::ZIP64_END_SIZE_COUNTED_FROM + record_size;
        unsigned char locator[zip::LOCATOR_LEN];
        got = read_record(locator, sizeof locator, record_start);
        if (got != Got::whole)
            return got == Got::fault ? fail_read_fault(rw) : fail_invalid_zip(rw);
        if (record_of(locator) != Record::locator)
            return fail_not_a_zip(rw);
        zip64_agrees = zip64_agrees && load_le32(locator + zip::LOCATOR_END_DISK) == 0 &&
                       load_le64(locator + zip::LOCATOR_END_OFFSET) == zip64_start &&
                       load_le32(locator + zip::LOCATOR_TOTAL_DISKS) <= 1;
        record_start += zip::LOCATOR_LEN;
        got = read_record(header, SIG, record_start);
        if (got != Got::whole)
            return got == Got::fault ? fail_read_fault(rw) : fail_invalid_zip(rw);
        if (record_of(header) != Record::end)
            return fail_not_a_zip(rw);
    }

    got = read_record(header + SIG, zip::END_RECORD_LEN - SIG, record_start + SIG);
    if (got != Got::whole)
        return got == Got::fault ? fail_read_fault(rw) : fail_invalid_zip(rw);
    const bool agrees =
        zip64 ? zip64_agrees && agrees16(header + zip::END_DISK_NUMBER, 0) &&
                    agrees16(header + zip::END_CENTRAL_DISK, 0) &&
                    agrees16(header + zip::END_DISK_ENTRIES, central_count) &&
                    agrees16(header + zip::END_TOTAL_ENTRIES, central_count) &&
                    agrees32(header + zip::END_CENTRAL_SIZE, central_size) &&
                    agrees32(header + zip::END_CENTRAL_OFFSET, central_start)
              : load_le32(header + zip::END_CENTRAL_OFFSET) == central_start &&
                    load_le32(header + zip::END_CENTRAL_SIZE) == central_size &&
                    load_le16(header + zip::END_DISK_ENTRIES) == central_count &&
                    load_le16(header + zip::END_TOTAL_ENTRIES) == central_count;
    // Sizes taken from a central directory are the walk's only when it is
    // the one walked: that of this end record.
    if (!agrees || disagrees || (sized_by_central && map.end_record != record_start))
        return fail_invalid_zip(rw);
    // From inside the record: a signature that overlaps its last fields is
    // one a reader searching backwards meets first.
    if (end_signature_after(rw, record_start + SIG, got))
        return fail_invalid_zip(rw);
    if (got == Got::fault)
        return fail_read_fault(rw);

    std::memcpy(rw.end_bytes, header, zip::END_RECORD_LEN);
    rw.has_comment = load_le16(header + zip::END_COMMENT_LEN) != 0;
    rw.end_record = record_start;
    if (!rw.has_comment && record_start + zip::END_RECORD_LEN == rw.identity.size) {
        say_what_was_found(rw);
        finish(rw, STRIP_DONE);  // nothing to strip: the archive stays as it is
        return;
    }
    // Bytes read before a change would be stale now: an archive changed
    // meanwhile is not replaced, as the rename would refuse it.
    if (!reader.unchanged()) {
        say_what_was_found(rw);
        fail_cannot_replace(rw);
    }
}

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
