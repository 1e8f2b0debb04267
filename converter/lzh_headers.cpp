// LZH member headers walked from the first header: each header of its
// level, then as many bytes of member data as it says, up to the end marker.
//
// Where the archive ends: at the zero byte after the last member. Some
// writers leave that byte out, so an archive whose last member's data ends
// exactly at the end of the file has ended too; some pad after it (a
// transfer's Ctrl-Z or zeros up to a block), so bytes of 0x00 and 0x1A after
// the marker are padding. Anything else there (a second archive, members the
// walk did not reach) makes the archive damaged: nothing of the file may be
// left out of what the proof reads.
//
// A self-extracting archive starts with its extractor. The first header is
// searched for after a stub only when the file starts as an executable of a
// system that LZH archivers made such stubs for (DOS and Windows, the Amiga,
// the Atari ST, the X68000, a DOS .COM program), within the stubs' reach,
// and is taken only where the walk from it lists the whole archive to its
// end: bytes that look like a header inside the stub's code lead nowhere.
// Two self-extractors say where their archive lies, and are read only as
// they say: PMarc's, whose pseudo-header gives the length of the extractor
// after it (the archive follows it and ends the file), and LHArc's for the
// Atari ST, a program whose text segment holds the archive at an offset and
// of a length that a record at its start gives, whose segments and
// relocation table account for every byte of the file around it.
#include "lzh_headers.h"

#include "arc_headers.h"
#include "le_bytes.h"
#include "lzh_layout.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <utility>

namespace {

// An LZH header's largest levels 0 and 1 fit a byte's size; level 2 a 16-bit
// one; level 3's own size field allows more than any writer stores.
constexpr uint64_t LEVEL3_MAX_LEN = 1024 * 1024;

struct Header {
    std::string method;
    std::string name;          // as stored, 0xFF as '/', cut at a NUL
    std::string dir;           // the directory extended header's, likewise
    uint64_t header_len = 0;   // up to the member's data
    uint64_t compressed = 0;
    uint64_t original = 0;
    uint16_t crc = 0;
    unsigned level = 0;
    unsigned dos_attributes = 0;
    bool unix_mode_set = false;
    unsigned unix_mode = 0;
    bool dated = false;
    int64_t mtime = 0;
    bool checksummed = false;  // the header carries a sum or CRC of its own bytes, which holds
};

enum class HeaderRead { header, end, bad };

bool read_bytes(const ByteSource& source, uint64_t at, std::vector<unsigned char>& out, uint64_t count)
{
    if (at > source.size || count > source.size - at)
        return false;
    out.resize(static_cast<std::size_t>(count));
    return count == 0 || source.read_at(source.context, at, out.data(), out.size());
}

// "-lh5-", "-lzs-", "-pm2-": a dash, three lower-case letters or digits, a dash.
bool method_id(const unsigned char* p)
{
    if (p[0] != '-' || p[lzh::METHOD_LEN - 1] != '-')
        return false;
    for (std::size_t i = 1; i + 1 < lzh::METHOD_LEN; ++i)
        if (!((p[i] >= 'a' && p[i] <= 'z') || (p[i] >= '0' && p[i] <= '9')))
            return false;
    return true;
}

std::string stored_text(const unsigned char* p, std::size_t len)
{
    std::string text(reinterpret_cast<const char*>(p), len);
    // An Amiga archiver keeps a file's comment after a NUL in its name.
    std::size_t nul = text.find('\0');
    if (nul != std::string::npos)
        text.resize(nul);
    std::replace(text.begin(), text.end(), static_cast<char>(lzh::PATH_SEPARATOR), '/');
    return text;
}

// The sum of the basic header's bytes after its two size fields, as levels
// 0 and 1 store it.
bool checksum_holds(const std::vector<unsigned char>& basic)
{
    unsigned sum = 0;
    for (std::size_t i = lzh::SIZE_FIELDS_LEN; i < basic.size(); ++i)
        sum += basic[i];
    return (sum & 0xFF) == basic[lzh::CHECKSUM_AT];
}

// One extended header's data (after its type, before the next size).
void take_extension(unsigned char type, const unsigned char* data, std::size_t len, Header& h)
{
    switch (type) {
    case lzh::EXT_FILE_NAME:
        h.name = stored_text(data, len);
        break;
    case lzh::EXT_DIRECTORY:
        h.dir = stored_text(data, len);
        break;
    case lzh::EXT_UNIX_TIME:
        if (len >= 4) {
            h.mtime = load_le32(data);
            h.dated = true;
        }
        break;
    case lzh::EXT_DOS_ATTRIBUTES:
        if (len >= 2)
            h.dos_attributes = load_le16(data);
        break;
    case lzh::EXT_SIZES_64:
        if (len >= 16) {
            h.compressed = load_le64(data);
            h.original = load_le64(data + 8);
        }
        break;
    case lzh::EXT_UNIX_MODE:
        if (len >= 2) {
            h.unix_mode = load_le16(data);
            h.unix_mode_set = true;
        }
        break;
    default:
        break;  // owners, comments, other times: the proof needs none of them
    }
}

// The chain of extended headers in `bytes` from `at`, the first of
// `first_size` bytes, each of whose size fields is `size_len` bytes. It must
// end (a size of zero) within `bytes`; `at` moves past it.
bool read_extensions(const std::vector<unsigned char>& bytes, std::size_t& at, uint64_t first_size,
                     std::size_t size_len, Header& h, std::size_t* crc_at)
{
    for (uint64_t size = first_size; size != 0;) {
        if (size < lzh::EXT_TYPE_LEN + size_len || size > bytes.size() - at)
            return false;
        std::size_t len = static_cast<std::size_t>(size);
        const unsigned char* ext = bytes.data() + at;
        if (ext[0] == lzh::EXT_HEADER_CRC && crc_at != nullptr && len >= lzh::EXT_TYPE_LEN + 2 + size_len)
            *crc_at = at + lzh::EXT_TYPE_LEN;
        take_extension(ext[0], ext + lzh::EXT_TYPE_LEN, len - lzh::EXT_TYPE_LEN - size_len, h);
        size = size_len == 2 ? load_le16(ext + len - size_len) : load_le32(ext + len - size_len);
        at += len;
    }
    return true;
}

// Levels 0 and 1: the basic header of `size` + 2 bytes, checksummed.
bool read_level01(const ByteSource& source, uint64_t at, unsigned level, Header& h)
{
    std::vector<unsigned char> basic;
    unsigned char size = 0;
    if (!source.read_at(source.context, at + lzh::SIZE_AT, &size, 1) ||
        !read_bytes(source, at, basic, lzh::SIZE_FIELDS_LEN + size) || basic.size() < lzh::NAME_AT ||
        !checksum_holds(basic))
        return false;
    std::size_t name_len = basic[lzh::NAME_LEN_AT];
    std::size_t needed = lzh::NAME_AT + name_len + lzh::CRC_LEN + (level == 1 ? lzh::LEVEL1_TAIL_LEN : 0);
    if (basic.size() < needed)
        return false;
    h.name = stored_text(basic.data() + lzh::NAME_AT, name_len);
    h.crc = load_le16(basic.data() + lzh::NAME_AT + name_len);
    h.header_len = basic.size();
    h.checksummed = true;
    // Level 0 keeps the DOS attributes where level 1 keeps a fixed 0x20.
    if (level == 0) {
        h.dos_attributes = basic[lzh::LEVEL_AT - 1];
        return true;
    }
    // Level 1's extended headers lie between the basic header and the data,
    // and the size at offset 7 counts them too.
    uint64_t ext_size = load_le16(basic.data() + basic.size() - 2);
    uint64_t ext_at = at + basic.size();
    uint64_t ext_total = 0;
    std::vector<unsigned char> ext;
    while (ext_size != 0) {
        if (ext_size < lzh::EXT_TYPE_LEN + 2 || !read_bytes(source, ext_at, ext, ext_size))
            return false;
        take_extension(ext[0], ext.data() + lzh::EXT_TYPE_LEN, ext.size() - lzh::EXT_TYPE_LEN - 2, h);
        ext_at += ext_size;
        ext_total += ext_size;
        ext_size = load_le16(ext.data() + ext.size() - 2);
    }
    if (ext_total > h.compressed)
        return false;
    h.compressed -= ext_total;
    h.header_len += ext_total;
    return true;
}

// Level 2 (16-bit size fields) and level 3 (32-bit): the whole header read
// at once, its extended headers inside it, its CRC-16 checked where it
// carries one.
bool read_level23(const ByteSource& source, uint64_t at, unsigned level, Header& h)
{
    std::vector<unsigned char> bytes;
    uint64_t total = 0;
    uint64_t first_ext = 0;
    std::size_t basic_len = 0;
    std::size_t size_len = 0;
    if (level == 2) {
        if (!read_bytes(source, at, bytes, lzh::LEVEL2_BASIC_LEN))
            return false;
        total = load_le16(bytes.data() + lzh::LEVEL2_SIZE_AT);
        if (bytes[lzh::OS_ID_AT] == lzh::OS_ID_OS9_68K)
            total += lzh::OS9_68K_SIZE_SHORTFALL;
        first_ext = load_le16(bytes.data() + lzh::LEVEL2_NEXT_SIZE_AT);
        h.crc = load_le16(bytes.data() + lzh::LEVEL2_CRC_AT);
        basic_len = lzh::LEVEL2_BASIC_LEN;
        size_len = 2;
    } else {
        if (!read_bytes(source, at, bytes, lzh::LEVEL3_BASIC_LEN) ||
            load_le16(bytes.data() + lzh::LEVEL3_WORD_SIZE_AT) != lzh::LEVEL3_WORD_SIZE)
            return false;
        total = load_le32(bytes.data() + lzh::LEVEL3_SIZE_AT);
        first_ext = load_le32(bytes.data() + lzh::LEVEL3_NEXT_SIZE_AT);
        h.crc = load_le16(bytes.data() + lzh::LEVEL3_CRC_AT);
        basic_len = lzh::LEVEL3_BASIC_LEN;
        size_len = 4;
    }
    if (total < basic_len || total > LEVEL3_MAX_LEN || !read_bytes(source, at, bytes, total))
        return false;
    std::size_t ext_at = basic_len;
    std::size_t crc_at = 0;
    if (!read_extensions(bytes, ext_at, first_ext, size_len, h, &crc_at))
        return false;
    // What is left after the chain is the padding byte that keeps a level 2
    // header's first byte from reading as the end marker.
    if (crc_at != 0) {
        uint16_t stored = load_le16(bytes.data() + crc_at);
        bytes[crc_at] = bytes[crc_at + 1] = 0;
        if (crc16_arc_update(0, bytes.data(), bytes.size()) != stored)
            return false;
        h.checksummed = true;
    }
    h.header_len = total;
    return true;
}

// The header at `at`, or the end marker there.
HeaderRead read_header(const ByteSource& source, uint64_t at, Header& h)
{
    unsigned char common[lzh::COMMON_LEN];
    if (at >= source.size || !source.read_at(source.context, at, common, 1))
        return HeaderRead::bad;
    if (common[0] == lzh::END_MARKER)
        return HeaderRead::end;
    if (source.size - at < lzh::COMMON_LEN || !source.read_at(source.context, at, common, lzh::COMMON_LEN) ||
        !method_id(common + lzh::METHOD_AT))
        return HeaderRead::bad;
    h = Header();
    h.method.assign(reinterpret_cast<const char*>(common + lzh::METHOD_AT), lzh::METHOD_LEN);
    h.level = common[lzh::LEVEL_AT];
    h.compressed = load_le32(common + lzh::COMPRESSED_SIZE_AT);
    h.original = load_le32(common + lzh::ORIGINAL_SIZE_AT);
    // Levels 0 and 1 hold a DOS stamp (a level 1 extended header may give
    // the Unix time in its place), levels 2 and 3 the Unix time.
    uint32_t stamp = load_le32(common + lzh::STAMP_AT);
    if (h.level <= 1) {
        h.dated = time_of_dos_stamp(stamp, h.mtime);
    } else {
        h.dated = true;
        h.mtime = stamp;
    }
    bool read = false;
    if (h.level <= 1)
        read = read_level01(source, at, h.level, h);
    else if (h.level <= 3)
        read = read_level23(source, at, h.level, h);
    return read ? HeaderRead::header : HeaderRead::bad;
}

MemberKind kind_of(const Header& h, const std::string& flat_name)
{
    // A link is a directory entry to the format (-lhd-): its Unix mode says
    // so, or its name does, "NAME|TARGET" (in the file name or in the
    // directory header's path), whichever header carries it.
    if (h.unix_mode_set && (h.unix_mode & lzh::UNIX_TYPE_MASK) == lzh::UNIX_TYPE_LINK)
        return MemberKind::link;
    if (h.method == lzh::METHOD_DIRECTORY)
        return h.name.find('|') != std::string::npos || h.dir.find('|') != std::string::npos ? MemberKind::link
                                                                                             : MemberKind::directory;
    if (h.unix_mode_set) {
        unsigned type = h.unix_mode & lzh::UNIX_TYPE_MASK;
        if (type == lzh::UNIX_TYPE_DIRECTORY)
            return MemberKind::directory;
        if (type == lzh::UNIX_TYPE_LINK)
            return MemberKind::link;
        if (type != 0 && type != lzh::UNIX_TYPE_REGULAR)
            return MemberKind::device;
    }
    if ((h.dos_attributes & lzh::DOS_ATTR_DIRECTORY) != 0 || flat_name.empty())
        return MemberKind::directory;
    return MemberKind::regular;
}

// The archive from its first header at `start`: `unknown` when no header is
// there at all.
ListResult walk(const ByteSource& source, uint64_t start, std::vector<Member>& members, ArchiveExtent& extent)
{
    members.clear();
    extent.start = start;
    Header h;
    for (uint64_t at = start;;) {
        HeaderRead got = at == source.size && !members.empty() ? HeaderRead::end : read_header(source, at, h);
        if (got == HeaderRead::bad || (got == HeaderRead::end && members.empty()))
            return members.empty() ? ListResult::unknown : ListResult::damaged;
        if (got == HeaderRead::end) {
            // The marker itself, or the end of the file where a writer left it out.
            extent.end = at == source.size ? at : at + 1;
            return padding_only(source, extent.end) ? ListResult::listed : ListResult::damaged;
        }
        Member m;
        m.path = slashed_path(h.dir.empty() || h.dir.back() == '/' ? h.dir + h.name : h.dir + "/" + h.name);
        m.name = flattened_name(m.path);
        m.dos_name = true;
        m.kind = kind_of(h, m.name);
        m.size = h.original;
        m.dated = h.dated;
        m.mtime = h.mtime;
        m.method = static_cast<unsigned char>(h.method[3]);
        if (m.kind == MemberKind::regular) {
            m.checksum_kind = ChecksumKind::crc16_arc;
            m.checksum = h.crc;
        }
        if (members.size() == MEMBER_LIMIT)
            return ListResult::too_large;
        members.push_back(m);
        at += h.header_len;
        if (at > source.size || h.compressed > source.size - at)
            return ListResult::damaged;
        at += h.compressed;
    }
}

// The systems whose executables carry LZH archives as self-extractors, by
// the first bytes of the file; where the stub says how long it is (a DOS
// executable's image), the archive must start after it.
bool executable_stub(const ByteSource& source, uint64_t& stub_len)
{
    unsigned char head[6];
    if (source.size < sizeof head || !source.read_at(source.context, 0, head, sizeof head))
        return false;
    stub_len = 1;
    if ((head[0] == 'M' && head[1] == 'Z') || (head[0] == 'Z' && head[1] == 'M')) {
        // Bytes in the last 512-byte page (0 for a whole page), then pages.
        uint64_t last = load_le16(head + 2);
        uint64_t pages = load_le16(head + 4);
        if (pages != 0)
            stub_len = (pages - 1) * 512 + (last == 0 ? 512 : last);
        return true;
    }
    bool amiga_hunk = head[0] == 0 && head[1] == 0 && head[2] == 0x03 && head[3] == 0xF3;
    bool atari_program = head[0] == 0x60 && head[1] == 0x1A;
    bool x68000_program = head[0] == 'H' && head[1] == 'U';
    bool dos_com = head[0] == 0xE9 || head[0] == 0xEB;  // a jump over the program's data
    return amiga_hunk || atari_program || x68000_program || dos_com;
}

// Where a walk from a header ends: at an end marker (or the end of the file)
// with only padding after it, at an end marker that more follows, or at
// something that is no header.
enum class WalkEnd { whole_file, archive_then_more, broken };

struct WalkFate {
    WalkEnd end = WalkEnd::broken;
    bool checksummed = true;  // every header from here to the end carries a sum or CRC that holds
};

// The walks tried behind a stub. A walk from a header that an earlier walk
// read goes on as that one did, so each header's fate is kept and a walk
// stops where it meets one: every header of the file is read once, however
// many places a header seems to start at.
struct StubSearch {
    std::unordered_map<uint64_t, WalkFate> fate;
    bool archive_seen = false;  // a walk from before ended at an end marker with more after it
    uint64_t padding_from = 0;  // the run of padding last measured
    uint64_t padding_to = 0;
};

// The first byte at or after `from` that is not padding (0x00, Ctrl-Z), or
// the end of the file; runs already measured are not read again.
uint64_t padding_end(const ByteSource& source, uint64_t from, StubSearch& search)
{
    if (from >= search.padding_from && from <= search.padding_to && search.padding_to > search.padding_from)
        return search.padding_to;
    unsigned char block[4096];
    uint64_t at = from;
    while (at < source.size) {
        std::size_t count = static_cast<std::size_t>(std::min<uint64_t>(sizeof block, source.size - at));
        if (!source.read_at(source.context, at, block, count))
            break;
        std::size_t i = 0;
        while (i < count && (block[i] == 0x00 || block[i] == 0x1A))
            ++i;
        at += i;
        if (i < count)
            break;
    }
    search.padding_from = from;
    search.padding_to = at;
    return at;
}

// The fate of the walk from `start`, each header it reads remembered; false
// when no header starts there.
bool fate_of_walk(const ByteSource& source, uint64_t start, StubSearch& search, WalkFate& result)
{
    std::vector<std::pair<uint64_t, bool>> headers;  // offset, checksummed
    WalkFate tail;
    Header h;
    for (uint64_t at = start;;) {
        auto known = search.fate.find(at);
        if (known != search.fate.end()) {
            tail = known->second;
            break;
        }
        HeaderRead got = at == source.size && !headers.empty() ? HeaderRead::end : read_header(source, at, h);
        if (got == HeaderRead::bad || (got == HeaderRead::end && headers.empty()))
            break;
        if (got == HeaderRead::end) {
            uint64_t end = at == source.size ? at : at + 1;
            tail.end = padding_end(source, end, search) == source.size ? WalkEnd::whole_file : WalkEnd::archive_then_more;
            break;
        }
        headers.emplace_back(at, h.checksummed);
        at += h.header_len;
        if (at > source.size || h.compressed > source.size - at)
            break;
        at += h.compressed;
    }
    if (headers.empty())
        return false;
    for (std::size_t i = headers.size(); i-- > 0;) {
        tail.checksummed = tail.checksummed && headers[i].second;
        search.fate[headers[i].first] = tail;
    }
    result = tail;
    return true;
}

uint32_t load_be32(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           static_cast<uint32_t>(p[3]);
}

// Calls `visit` with each offset in [from, to) where a method id stands as
// a header's would, in order, until it returns true; true when it did.
template <typename Visit>
bool each_header_lookalike(const ByteSource& source, uint64_t from, uint64_t to, Visit visit)
{
    constexpr std::size_t STEP = 4096;
    unsigned char block[STEP + lzh::METHOD_AT + lzh::METHOD_LEN];
    to = std::min(to, source.size);
    for (uint64_t base = from; base < to; base += STEP) {
        std::size_t count = static_cast<std::size_t>(std::min<uint64_t>(sizeof block, source.size - base));
        if (count < lzh::METHOD_AT + lzh::METHOD_LEN || !source.read_at(source.context, base, block, count))
            return false;
        for (std::size_t i = 0; i + lzh::METHOD_AT + lzh::METHOD_LEN <= count && i < STEP; ++i)
            if (base + i < to && method_id(block + i + lzh::METHOD_AT) && visit(base + i))
                return true;
    }
    return false;
}

// Whether the stub's bytes in [from, to) hold an archive of their own: a
// walk from there whose every header carries a sum or CRC that holds ends
// at an end marker (with more after it or not). Bytes that look like a
// header in the stub's code lead nowhere and are code.
bool stub_holds_archive(const ByteSource& source, uint64_t from, uint64_t to, StubSearch& search)
{
    return each_header_lookalike(source, from, to, [&](uint64_t at) {
        WalkFate fate;
        return search.fate.count(at) == 0 && fate_of_walk(source, at, search, fate) &&
               fate.end != WalkEnd::broken && fate.checksummed;
    });
}

// PMarc's pseudo-header at the start of the file: where the archive after
// the extractor starts.
bool pmarc_pseudo_header(const ByteSource& source, uint64_t& archive_at)
{
    unsigned char size = 0;
    std::vector<unsigned char> basic;
    if (source.size < lzh::COMMON_LEN || !source.read_at(source.context, lzh::SIZE_AT, &size, 1) ||
        lzh::SIZE_FIELDS_LEN + size < lzh::COMMON_LEN || !read_bytes(source, 0, basic, lzh::SIZE_FIELDS_LEN + size) ||
        std::memcmp(basic.data() + lzh::METHOD_AT, lzh::METHOD_SFX_PSEUDO, lzh::METHOD_LEN) != 0 ||
        !checksum_holds(basic))
        return false;
    archive_at = basic.size() + uint64_t{load_le32(basic.data() + lzh::PSEUDO_STUB_LEN_AT)};
    return true;
}

// The archive after PMarc's extractor: it lists the rest of the file, and
// the extractor holds no archive of its own.
ListResult read_after_pseudo_header(const ByteSource& source, uint64_t archive_at, std::vector<Member>& members,
                                    ArchiveExtent& extent)
{
    ListResult got = walk(source, archive_at, members, extent);
    if (got == ListResult::unknown) {
        // The pseudo-header is PMarc's, its checksum holds: no archive where it says.
        members.clear();
        extent = ArchiveExtent();
        return ListResult::damaged;
    }
    if (got == ListResult::listed) {
        // From the byte after the pseudo-header's first: read as a header
        // (its level byte is the extractor's), it would lead to the archive.
        StubSearch search;
        extent.archive_before_start = stub_holds_archive(source, 1, archive_at, search);
    }
    return got;
}

// Where a relocatable Atari program ends: after its relocation table, each
// of whose longs lies inside the text and data segments. False when the
// table runs past the file or out of them.
bool relocation_table_end(const ByteSource& source, uint64_t at, uint64_t segments_len, uint64_t& end)
{
    unsigned char first[lzh::PRG_RELOCATION_FIRST_LEN];
    if (at > source.size || source.size - at < sizeof first || !source.read_at(source.context, at, first, sizeof first))
        return false;
    at += sizeof first;
    uint64_t fixed = load_be32(first);
    constexpr uint64_t LONG_LEN = 4;
    auto inside = [&] { return fixed % 2 == 0 && fixed <= segments_len && segments_len - fixed >= LONG_LEN; };
    if (fixed == 0) {
        end = at;
        return true;
    }
    if (!inside())
        return false;
    unsigned char block[4096];
    while (at < source.size) {
        std::size_t count = static_cast<std::size_t>(std::min<uint64_t>(sizeof block, source.size - at));
        if (!source.read_at(source.context, at, block, count))
            return false;
        for (std::size_t i = 0; i < count; ++i) {
            if (block[i] == 0) {
                end = at + i + 1;
                return true;
            }
            if (block[i] == lzh::PRG_RELOCATION_SKIP) {
                fixed += lzh::PRG_RELOCATION_SKIP_LEN;
                continue;
            }
            fixed += block[i];
            if (!inside())
                return false;
        }
        at += count;
    }
    return false;
}

enum class AtariSfx { no, malformed, found };

// LHArc's Atari self-extractor: a GEMDOS program whose text segment starts
// with the branch over the archive's record and tag. `malformed` when it
// does but the archive or the program's segments do not lie as they say.
AtariSfx atari_sfx(const ByteSource& source, uint64_t& archive_at, uint64_t& archive_len)
{
    unsigned char head[lzh::PRG_HEADER_LEN + lzh::SFX_RECORD_LEN];
    if (source.size < sizeof head || !source.read_at(source.context, 0, head, sizeof head) ||
        std::memcmp(head, lzh::PRG_MAGIC, sizeof lzh::PRG_MAGIC) != 0)
        return AtariSfx::no;
    const unsigned char* text = head + lzh::PRG_HEADER_LEN;
    if (std::memcmp(text, lzh::SFX_BRANCH, sizeof lzh::SFX_BRANCH) != 0 ||
        std::memcmp(text + lzh::SFX_TAG_AT, lzh::SFX_TAG, sizeof lzh::SFX_TAG) != 0)
        return AtariSfx::no;
    uint64_t text_len = load_be32(head + lzh::PRG_TEXT_LEN_AT);
    uint64_t data_len = load_be32(head + lzh::PRG_DATA_LEN_AT);
    uint64_t symbols_len = load_be32(head + lzh::PRG_SYMBOLS_LEN_AT);
    uint64_t offset = load_be32(text + lzh::SFX_ARCHIVE_AT_AT);
    archive_len = load_be32(text + lzh::SFX_ARCHIVE_LEN_AT);
    archive_at = lzh::PRG_HEADER_LEN + offset;
    // The archive after the record, inside the text segment.
    if (offset < lzh::SFX_RECORD_LEN || archive_len == 0 || offset > text_len || archive_len > text_len - offset)
        return AtariSfx::malformed;
    // Every byte of the file is the program's: its header, its segments and
    // its relocation table; only padding after.
    uint64_t end = lzh::PRG_HEADER_LEN + text_len + data_len + symbols_len;
    unsigned char flag[2];
    if (end > source.size || !source.read_at(source.context, lzh::PRG_NO_RELOCATION_AT, flag, sizeof flag))
        return AtariSfx::malformed;
    if ((flag[0] | flag[1]) == 0 && !relocation_table_end(source, end, text_len + data_len, end))
        return AtariSfx::malformed;
    return padding_only(source, end) ? AtariSfx::found : AtariSfx::malformed;
}

// The archive inside the Atari program's text segment: it lists its bytes
// to the length the record gives, and no other part of the program holds
// an archive of its own.
ListResult read_inside_program(const ByteSource& source, uint64_t archive_at, uint64_t archive_len,
                               std::vector<Member>& members, ArchiveExtent& extent)
{
    ByteSource archive = source;
    archive.size = archive_at + archive_len;
    ListResult got = walk(archive, archive_at, members, extent);
    if (got != ListResult::listed) {
        members.clear();
        extent = ArchiveExtent();
        return got == ListResult::too_large ? got : ListResult::damaged;
    }
    StubSearch search;
    extent.archive_before_start = stub_holds_archive(source, 1, archive_at, search) ||
                                  stub_holds_archive(source, archive_at + archive_len, source.size, search);
    return got;
}

}  // namespace

ListResult read_lzh_members(const ByteSource& source, std::vector<Member>& members, ArchiveExtent& extent)
{
    extent = ArchiveExtent();
    members.clear();
    uint64_t archive_at = 0;
    uint64_t archive_len = 0;
    if (pmarc_pseudo_header(source, archive_at))
        return read_after_pseudo_header(source, archive_at, members, extent);
    ListResult got = walk(source, 0, members, extent);
    uint64_t stub_len = 0;
    if (got != ListResult::unknown || !executable_stub(source, stub_len))
        return got;
    AtariSfx atari = atari_sfx(source, archive_at, archive_len);
    if (atari == AtariSfx::found)
        return read_inside_program(source, archive_at, archive_len, members, extent);
    if (atari == AtariSfx::malformed) {
        members.clear();
        extent = ArchiveExtent();
        return ListResult::damaged;
    }
    // After a stub: the first place where a header starts a walk that lists
    // the whole archive. Where headers start but none lists it, the archive
    // is damaged; where one before it starts an archive of its own, which
    // ends at its end marker with more after it, the file is more than the
    // archive found, and is damaged too.
    StubSearch search;
    ListResult found = ListResult::unknown;
    bool listed = each_header_lookalike(source, stub_len, lzh::STUB_SEARCH_LIMIT, [&](uint64_t at) {
        WalkFate fate;
        if (search.fate.count(at) != 0 || !fate_of_walk(source, at, search, fate))
            return false;
        found = ListResult::damaged;
        if (fate.end == WalkEnd::archive_then_more && fate.checksummed)
            search.archive_seen = true;
        if (fate.end == WalkEnd::whole_file && walk(source, at, members, extent) == ListResult::listed) {
            extent.archive_before_start = search.archive_seen;
            return true;
        }
        return false;
    });
    if (listed)
        return ListResult::listed;
    members.clear();
    extent = ArchiveExtent();
    return found;
}
