// ARJ headers walked from the first byte. A self-extracting prefix is not
// searched for: such an archive is an unknown format, converted unproven.
#include "arj_headers.h"

#include "arj_layout.h"
#include "le_bytes.h"

#include <zlib.h>

namespace {

// Only a basic header size of zero gives `end`; a source that stops without that record gives
// `bad`.
enum class HeaderRead { header, end, bad };

// One header at `at`: its basic header into `basic` (empty at the end
// record), its CRC-32 checked, its extended headers stepped over; `at` moves
// past it.
HeaderRead read_header(const ByteSource& source, uint64_t& at, std::vector<unsigned char>& basic)
{
    unsigned char prefix[arj::PREFIX_LEN];
    if (at > source.size || source.size - at < arj::PREFIX_LEN ||
        !source.read_at(source.context, at, prefix, arj::PREFIX_LEN))
        return HeaderRead::bad;
    if (load_le16(prefix + arj::HEADER_ID_AT) != arj::HEADER_ID)
        return HeaderRead::bad;
    std::size_t basic_len = load_le16(prefix + arj::BASIC_SIZE_AT);
    at += arj::PREFIX_LEN;
    // The end record is the four prefix bytes alone, with no CRC-32 after them, so `at` already
    // stands just past the archive.
    if (basic_len == 0) {
        basic.clear();
        return HeaderRead::end;
    }
    // The lower bound of 30 lets the callers read the fixed fields, the last of which ends at byte
    // 24, without checking lengths again. The upper bound keeps the buffer small.
    if (basic_len > arj::BASIC_MAX_LEN || basic_len < arj::FIRST_HEADER_MIN_LEN)
        return HeaderRead::bad;
    basic.resize(basic_len + arj::CRC_LEN);
    if (source.size - at < basic.size() || !source.read_at(source.context, at, basic.data(), basic.size()))
        return HeaderRead::bad;
    uint32_t crc = static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), basic.data(), static_cast<uInt>(basic_len)));
    if (crc != load_le32(basic.data() + basic_len))
        return HeaderRead::bad;
    // The CRC-32 was read along with the header; it is cut off again so that stored_name cannot
    // take one of its bytes for the name or its NUL.
    basic.resize(basic_len);
    at += basic_len + arj::CRC_LEN;
    // The size field counts neither itself nor the CRC-32: a size of 10 moves `at` by 2 + 10 + 4 =
    // 16 bytes. A size of zero has nothing after it and ends the chain.
    for (;;) {
        unsigned char size_field[arj::EXTENDED_SIZE_LEN];
        if (source.size - at < arj::EXTENDED_SIZE_LEN ||
            !source.read_at(source.context, at, size_field, arj::EXTENDED_SIZE_LEN))
            return HeaderRead::bad;
        at += arj::EXTENDED_SIZE_LEN;
        uint64_t extended_len = load_le16(size_field);
        if (extended_len == 0)
            return HeaderRead::header;
        if (source.size - at < extended_len + arj::CRC_LEN)
            return HeaderRead::bad;
        at += extended_len + arj::CRC_LEN;
    }
}

// The name field: from the first header size to the first NUL, which must
// lie inside the basic header.
bool stored_name(const std::vector<unsigned char>& basic, std::string& name)
{
    // The name's start is read from the header, so it is checked at both ends. With a start of 30
    // and "A.TXT" there, the NUL is at 35 and the name is 5 bytes long.
    std::size_t start = basic[arj::FIRST_HEADER_SIZE_AT];
    if (start < arj::FIRST_HEADER_MIN_LEN || start >= basic.size())
        return false;
    std::size_t end = start;
    while (end < basic.size() && basic[end] != 0)
        ++end;
    if (end == basic.size())
        return false;
    name.assign(reinterpret_cast<const char*>(basic.data() + start), end - start);
    return true;
}

// The order of the tests decides where several apply: a garbled directory is `encrypted`, and a
// directory with a volume flag is still a `directory`. A second archive header among the members,
// of type 2, comes out as `other`.
MemberKind kind_of(unsigned flags, unsigned file_type, unsigned method)
{
    if ((flags & arj::FLAG_GARBLED) != 0)
        return MemberKind::encrypted;
    if (file_type == arj::TYPE_DIRECTORY)
        return MemberKind::directory;
    // A member split across volumes is not whole in this one.
    if ((flags & (arj::FLAG_VOLUME | arj::FLAG_EXTFILE)) != 0 || method > arj::METHOD_LAST ||
        (file_type != arj::TYPE_BINARY && file_type != arj::TYPE_TEXT))
        return MemberKind::other;
    return MemberKind::regular;
}

}  // namespace

ListResult read_arj_members(const ByteSource& source, std::vector<Member>& members)
{
    ArchiveExtent extent;
    return read_arj_members(source, members, extent);
}

// Members read before a `damaged` or `too_large` result stay in the list, while `extent` is set
// only for `listed`.
ListResult read_arj_members(const ByteSource& source, std::vector<Member>& members, ArchiveExtent& extent)
{
    members.clear();
    extent = ArchiveExtent{};
    uint64_t at = 0;
    std::vector<unsigned char> basic;
    std::string name;
    // The calls must stay in this order, because `basic` holds a file type only after read_header
    // returns `header`. The archive's own name is only checked for form; the first member's
    // overwrites it.
    if (read_header(source, at, basic) != HeaderRead::header || basic[arj::FILE_TYPE_AT] != arj::TYPE_MAIN ||
        !stored_name(basic, name))
        return ListResult::unknown;
    for (;;) {
        HeaderRead got = read_header(source, at, basic);
        if (got == HeaderRead::end) {
            extent.end = at;
            return ListResult::listed;
        }
        if (got == HeaderRead::bad || !stored_name(basic, name))
            return ListResult::damaged;
        Member m;
        m.path = slashed_path(name);
        m.name = flattened_name(m.path);
        unsigned host_os = basic[arj::HOST_OS_AT];
        uint32_t stamp = load_le32(basic.data() + arj::DATE_TIME_AT);
        // The host decides how the same 32 bits are read: as Unix seconds for hosts 2 and 8, as a
        // DOS date and time for the rest.
        m.dos_name = host_os != arj::HOST_UNIX && host_os != arj::HOST_NEXT;
        if (m.dos_name) {
            m.dated = time_of_dos_stamp(stamp, m.mtime);
        } else {
            m.dated = true;
            m.mtime = stamp;
        }
        m.method = basic[arj::METHOD_AT];
        m.size = load_le32(basic.data() + arj::ORIGINAL_SIZE_AT);
        m.checksum_kind = ChecksumKind::crc32;
        m.checksum = load_le32(basic.data() + arj::CRC_AT);
        m.kind = kind_of(basic[arj::FLAGS_AT], basic[arj::FILE_TYPE_AT], m.method);
        // Tested before the member is added, so exactly MEMBER_LIMIT members can still be listed
        // and the next one ends the walk.
        if (members.size() == MEMBER_LIMIT)
            return ListResult::too_large;
        members.push_back(m);
        uint64_t compressed = load_le32(basic.data() + arj::COMPRESSED_SIZE_AT);
        // read_header has left `at` past the extended headers, at the first data byte and never
        // beyond the source, so the subtraction cannot wrap.
        if (compressed > source.size - at)
            return ListResult::damaged;
        at += compressed;
    }
}
