// The reading before the walk: the central directory that the end of the
// file points at, read whole, and the places the walk will read asked for
// ahead of it.
#include "strip_internal.h"

#include "helper_thread.h"

#include <algorithm>
#include <cstring>

namespace strip {

namespace {

// Before the walk the end of the file is searched for the end record: it
// lies within the record's length and the longest comment of the end.
constexpr std::size_t TAIL_LEN = zip::END_RECORD_LEN + zip::MAX_COMMENT_LEN;

// A central directory is read whole before the walk, up to this size (a
// million entries or so); a larger one is not read ahead, and its entries
// with data descriptors cannot be walked.
constexpr uint64_t MAX_CENTRAL_READ = uint64_t{64} << 20;

// Local headers closer than this are read ahead as one range.
constexpr uint64_t READ_AHEAD_GAP = 32768;

}  // namespace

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

namespace {

bool needs_zip64_field(const unsigned char* header)
{
    return load_le32(header + zip::CENTRAL_UNCOMPRESSED_SIZE) == zip::ZIP64_MARK ||
           load_le32(header + zip::CENTRAL_COMPRESSED_SIZE) == zip::ZIP64_MARK ||
           load_le32(header + zip::CENTRAL_LOCAL_OFFSET) == zip::ZIP64_MARK;
}

}  // namespace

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

namespace {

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

// The central directory that the last plausible end record of the file
// points at (through its ZIP64 end record where it has one), or nothing
// when it cannot be had whole. False when a read failed.
bool read_whole(unsigned char* buffer, std::size_t count, uint64_t offset, bool& fault)
{
    long long n = reader.read(buffer, count, offset);
    fault = fault || n < 0;
    return n == static_cast<long long>(count);
}

}  // namespace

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

namespace {

// Ranges asked for by a thread of their own from this many on.
constexpr std::size_t READ_AHEAD_BY_THREAD = 16;

void* ask_for_ranges(void* arg)
{
    const ReadAhead& ahead = *static_cast<const ReadAhead*>(arg);
    for (const ReadAhead::Range& r : ahead.ranges)
        host::read_ahead(ahead.fd, r.offset, r.length);
    return nullptr;
}

}  // namespace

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

}  // namespace strip
