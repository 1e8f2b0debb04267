// The walk of an archive's records by their headers, seeking over the
// data, and its checks: that the local headers, the central directory and
// the end records tell of one archive, and that nothing in the bytes the
// strip removes could send a reader elsewhere.
#include "strip_internal.h"

#include <algorithm>
#include <cstring>

namespace strip {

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

}  // namespace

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

}  // namespace strip
