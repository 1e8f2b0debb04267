// ZOO directory entries walked along their chain from the archive header.
// The archive ends after the last of its parts: the end entry, a member's
// data or a comment, whichever lies furthest; only padding may follow.
// Deleted entries (which the archiver keeps until the archive is packed)
// hold data that no unpacker extracts, so an archive with one is not flat.
#include "zoo_headers.h"

#include "zoo_layout.h"
#include "le_bytes.h"

#include <algorithm>

namespace {

bool read_bytes(const ByteSource& source, uint64_t at, unsigned char* out, std::size_t count)
{
    return at <= source.size && count <= source.size - at && source.read_at(source.context, at, out, count);
}

std::string stored_name(const unsigned char* p, std::size_t len)
{
    std::size_t n = 0;
    while (n < len && p[n] != 0)
        ++n;
    return std::string(reinterpret_cast<const char*>(p), n);
}

// A part of `len` bytes at `at` that must lie inside the file: the end of
// the archive moves past it.
bool take_part(const ByteSource& source, uint64_t at, uint64_t len, uint64_t& end)
{
    if (at > source.size || len > source.size - at)
        return false;
    end = std::max(end, at + len);
    return true;
}

}  // namespace

ListResult read_zoo_members(const ByteSource& source, std::vector<Member>& members, ArchiveExtent& extent)
{
    members.clear();
    extent = ArchiveExtent();
    unsigned char header[zoo::LONG_HEADER_LEN] = {};
    if (!read_bytes(source, 0, header, zoo::HEADER_LEN) || load_le32(header + zoo::HEADER_TAG_AT) != zoo::TAG)
        return ListResult::unknown;
    uint64_t at = load_le32(header + zoo::FIRST_ENTRY_AT);
    if (static_cast<uint32_t>(at + load_le32(header + zoo::FIRST_ENTRY_CHECK_AT)) != 0 || at < zoo::HEADER_LEN)
        return ListResult::unknown;
    uint64_t end = zoo::HEADER_LEN;
    if (at >= zoo::LONG_HEADER_LEN && read_bytes(source, 0, header, zoo::LONG_HEADER_LEN) &&
        load_le32(header + zoo::COMMENT_AT) != 0 &&
        !take_part(source, load_le32(header + zoo::COMMENT_AT), load_le16(header + zoo::COMMENT_LEN_AT), end))
        return ListResult::damaged;
    unsigned char entry[zoo::LONG_NAME_AT + 2 * 255];
    for (;;) {
        if (!read_bytes(source, at, entry, zoo::TYPE1_LEN) || load_le32(entry + zoo::ENTRY_TAG_AT) != zoo::TAG)
            return ListResult::damaged;
        unsigned type = entry[zoo::ENTRY_TYPE_AT];
        uint64_t next = load_le32(entry + zoo::NEXT_AT);
        std::size_t entry_len = type == zoo::TYPE_LONG ? zoo::TYPE2_LEN : zoo::TYPE1_LEN;
        if (next == 0) {
            // The end entry: as long as an entry of its type, nothing more.
            if (!take_part(source, at, entry_len, end))
                return ListResult::damaged;
            extent.end = end;
            return padding_only(source, end) ? ListResult::listed : ListResult::damaged;
        }
        if (type != zoo::TYPE_SHORT && type != zoo::TYPE_LONG)
            return ListResult::damaged;
        Member m;
        std::string name = stored_name(entry + zoo::NAME_AT, zoo::NAME_LEN);
        if (type == zoo::TYPE_LONG) {
            if (!read_bytes(source, at, entry, zoo::TYPE2_LEN))
                return ListResult::damaged;
            uint64_t var_len = load_le16(entry + zoo::VAR_LEN_AT);
            if (!take_part(source, at, zoo::TYPE2_LEN + var_len, end))
                return ListResult::damaged;
            if (var_len >= 2) {
                std::size_t long_len = 0;
                std::size_t dir_len = 0;
                if (read_bytes(source, at + zoo::LONG_NAME_LEN_AT, entry + zoo::LONG_NAME_LEN_AT, 2)) {
                    long_len = entry[zoo::LONG_NAME_LEN_AT];
                    dir_len = entry[zoo::DIR_NAME_LEN_AT];
                }
                if (2 + long_len + dir_len > var_len ||
                    !read_bytes(source, at + zoo::LONG_NAME_AT, entry + zoo::LONG_NAME_AT, long_len + dir_len))
                    return ListResult::damaged;
                if (long_len != 0)
                    name = stored_name(entry + zoo::LONG_NAME_AT, long_len);
                // The member's directory, as its archiver stored it.
                std::string dir = stored_name(entry + zoo::LONG_NAME_AT + long_len, dir_len);
                if (!dir.empty())
                    name = dir + (dir.back() == '/' || dir.back() == '\\' ? "" : "/") + name;
            }
        } else if (!take_part(source, at, zoo::TYPE1_LEN, end)) {
            return ListResult::damaged;
        }
        m.path = slashed_path(name);
        m.name = flattened_name(m.path);
        m.dos_name = true;
        m.dated = time_of_dos_stamp(static_cast<uint32_t>(load_le16(entry + zoo::DATE_AT)) << 16 |
                                        load_le16(entry + zoo::TIME_AT),
                                    m.mtime);
        m.method = entry[zoo::METHOD_AT];
        m.size = load_le32(entry + zoo::ORIGINAL_SIZE_AT);
        m.checksum_kind = ChecksumKind::crc16_arc;
        m.checksum = load_le16(entry + zoo::CRC_AT);
        if (entry[zoo::DELETED_AT] != 0 || m.method > zoo::METHOD_LAST || m.name.empty())
            m.kind = MemberKind::other;
        uint64_t comment = load_le32(entry + zoo::ENTRY_COMMENT_AT);
        if (!take_part(source, load_le32(entry + zoo::DATA_AT), load_le32(entry + zoo::COMPRESSED_SIZE_AT), end) ||
            (comment != 0 && !take_part(source, comment, load_le16(entry + zoo::ENTRY_COMMENT_LEN_AT), end)))
            return ListResult::damaged;
        if (members.size() == MEMBER_LIMIT)
            return ListResult::too_large;
        members.push_back(m);
        // Forward only, so that the chain ends.
        if (next <= at)
            return ListResult::damaged;
        at = next;
    }
}
