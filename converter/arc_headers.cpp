// ARC family member headers walked from the first byte: each header, then as
// many bytes of member data as it says, up to the end record. What follows
// the end record (PAK's comments, padding, a second archive) is for the
// proof to judge, with arc_members_follow.
#include "arc_headers.h"

#include "arc_layout.h"
#include "le_bytes.h"

#include <array>

namespace {

// The end method 0 passes here too, since the test runs from 0 up to 11 and then adds 30. A caller
// that wants a member has to rule 0 out itself, as arc_members_follow does.
bool known_method(unsigned method)
{
    return method <= arc::METHOD_LAST_FILE || method == arc::METHOD_DIRECTORY;
}

// Each entry is the CRC of one byte, low bit first, so 0xA001 is 0x8005 with its bits reversed.
// Entry 1, for example, comes to 0xC0C1 after its eight shifts.
std::array<uint16_t, 256> make_crc16_table()
{
    std::array<uint16_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t crc = i;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) != 0 ? (crc >> 1) ^ 0xA001 : crc >> 1;
        table[i] = static_cast<uint16_t>(crc);
    }
    return table;
}

// A name that fills all 13 bytes has no NUL, so the field's length bounds the scan as well.
std::string stored_name(const unsigned char* field)
{
    std::size_t len = 0;
    while (len < arc::NAME_LEN && field[len] != 0)
        ++len;
    return std::string(reinterpret_cast<const char*>(field), len);
}

}  // namespace

// The result of one call is the `crc` of the next, so data fed in pieces gives the same sum as
// data fed whole.
uint16_t crc16_arc_update(uint16_t crc, const unsigned char* bytes, std::size_t count)
{
    static const std::array<uint16_t, 256> table = make_crc16_table();
    uint32_t c = crc;
    for (std::size_t i = 0; i < count; ++i)
        c = (c >> 8) ^ table[(c ^ bytes[i]) & 0xFF];
    return static_cast<uint16_t>(c);
}

ListResult read_arc_members(const ByteSource& source, std::vector<Member>& members)
{
    ArchiveExtent extent;
    return read_arc_members(source, members, extent);
}

bool arc_members_follow(const ByteSource& source, uint64_t archive_end)
{
    unsigned char header[arc::END_LEN];
    // The comparison with the size comes first because the unsigned subtraction after it would
    // wrap for an end past the source.
    if (archive_end > source.size || source.size - archive_end < arc::END_LEN ||
        !source.read_at(source.context, archive_end, header, arc::END_LEN))
        return false;
    return header[arc::MARKER_AT] == arc::MARKER && header[arc::METHOD_AT] != arc::METHOD_END &&
           known_method(header[arc::METHOD_AT]);
}

ListResult read_arc_members(const ByteSource& source, std::vector<Member>& members, ArchiveExtent& extent)
{
    members.clear();
    extent = ArchiveExtent{};
    unsigned char header[arc::HEADER_LEN];
    // Two bytes are enough here: an archive that is only an end record passes and is listed with
    // no members.
    if (!source.read_at(source.context, 0, header, arc::END_LEN) || header[arc::MARKER_AT] != arc::MARKER ||
        !known_method(header[arc::METHOD_AT]))
        return ListResult::unknown;
    uint64_t at = 0;
    for (;;) {
        if (at > source.size || source.size - at < arc::END_LEN ||
            !source.read_at(source.context, at, header, arc::END_LEN))
            return ListResult::damaged;
        if (header[arc::MARKER_AT] != arc::MARKER)
            return ListResult::damaged;
        unsigned method = header[arc::METHOD_AT];
        if (method == arc::METHOD_END) {
            extent.end = at + arc::END_LEN;
            return ListResult::listed;
        }
        // The length depends on the method, hence the second read: data starts 25 bytes after `at`
        // for method 1 and 29 for the others.
        std::size_t header_len = method == arc::METHOD_OLD_STORED ? arc::OLD_HEADER_LEN : arc::HEADER_LEN;
        if (source.size - at < header_len || !source.read_at(source.context, at, header, header_len))
            return ListResult::damaged;
        Member m;
        m.path = slashed_path(stored_name(header + arc::NAME_AT));
        m.name = flattened_name(m.path);
        m.dos_name = true;
        m.dated = time_of_dos_stamp(static_cast<uint32_t>(load_le16(header + arc::DATE_AT)) << 16 | load_le16(header + arc::TIME_AT), m.mtime);
        m.method = method;
        uint64_t compressed = load_le32(header + arc::COMPRESSED_SIZE_AT);
        // Method 1 is stored, so both sizes are the same; its shorter read leaves the
        // original-size bytes of `header` unset or holding an earlier member's.
        m.size = method == arc::METHOD_OLD_STORED ? compressed : load_le32(header + arc::ORIGINAL_SIZE_AT);
        m.checksum_kind = ChecksumKind::crc16_arc;
        m.checksum = load_le16(header + arc::CRC_AT);
        if (method == arc::METHOD_DIRECTORY || method == arc::METHOD_DIRECTORY_END)
            m.kind = MemberKind::directory;
        else if (!known_method(method) || m.name.empty())
            m.kind = MemberKind::other;
        if (members.size() == MEMBER_LIMIT)
            return ListResult::too_large;
        members.push_back(m);
        at += header_len;
        // The member is already in the list when its data proves cut short, so `damaged` can come
        // with members. With 71 bytes left, a size of 72 fails here.
        if (compressed > source.size - at)
            return ListResult::damaged;
        // A subdirectory's data is an archive of its own; the archive that
        // holds one is not provable as flat files anyway.
        if (m.kind == MemberKind::directory) {
            extent.end = at + compressed;
            return ListResult::listed;
        }
        at += compressed;
    }
}
