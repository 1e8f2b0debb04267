// Members against files. The archive's directory comes from the first
// reader of the format table that knows the archive by its content (the
// kit's own header readers, then libarchive); the files are those the
// host's search sees, each read once for its size and checksums. Every byte
// of the archive is accounted for: what follows the end that its reader
// found must be what the reader's row allows there.
#include "member_proof.h"

#include "arc_headers.h"  // the ARC family's CRC-16, which files are measured with
#include "archive_end_layout.h"
#include "dos_host.h"
#include "format_table.h"
#include "le_bytes.h"
#include "owned_file.h"

#include <archive.h>
#include <archive_entry.h>
#include <algorithm>
#include <clocale>
#include <cstring>
#include <locale.h>
#include <map>
#include <set>
#include <zlib.h>

namespace {

constexpr std::size_t READ_BLOCK_SIZE = 64 * 1024;

struct ArchiveReadGuard {
    struct archive* a = archive_read_new();
    ~ArchiveReadGuard()
    {
        if (a != nullptr)
            archive_read_free(a);
    }
};

// All `count` bytes at `offset` of the descriptor `context` points at, or false.
bool read_fd_at(void* context, uint64_t offset, unsigned char* out, std::size_t count)
{
    int fd = *static_cast<const int*>(context);
    return host::read_at(fd, out, count, offset) == static_cast<long long>(count);
}

// The formats libarchive reads from an archive's bytes alone. Left out: mtree
// (it opens the files its text names), raw and empty (they take anything).
void support_formats(struct archive* a)
{
    archive_read_support_format_7zip(a);
    archive_read_support_format_ar(a);
    archive_read_support_format_cab(a);
    archive_read_support_format_cpio(a);
    archive_read_support_format_iso9660(a);
    archive_read_support_format_lha(a);
    archive_read_support_format_rar(a);
    archive_read_support_format_rar5(a);
    archive_read_support_format_tar(a);
    archive_read_support_format_xar(a);
    archive_read_support_format_zip(a);
    archive_read_support_filter_bzip2(a);
    archive_read_support_filter_compress(a);
    archive_read_support_filter_gzip(a);
    archive_read_support_filter_lzip(a);
    archive_read_support_filter_lzma(a);
    archive_read_support_filter_xz(a);
    archive_read_support_filter_zstd(a);
}

MemberKind kind_of(struct archive_entry* entry)
{
    if (archive_entry_is_encrypted(entry))
        return MemberKind::encrypted;
    if (archive_entry_hardlink(entry) != nullptr)
        return MemberKind::link;
    switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
        return MemberKind::regular;
    case AE_IFDIR:
        return MemberKind::directory;
    case AE_IFLNK:
        return MemberKind::link;
    default:
        return MemberKind::device;
    }
}

// A regular member's data read to its end: libarchive checks the format's
// own checksum as it goes; the CRC-32 of what it gave is the member's.
bool read_member_data(struct archive* a, struct archive_entry* entry, std::vector<unsigned char>& buffer, Member& m)
{
    uint32_t crc = crc32_update(0, nullptr, 0);
    uint64_t size = 0;
    la_ssize_t got = 0;
    while ((got = archive_read_data(a, buffer.data(), buffer.size())) > 0) {
        crc = crc32_update(crc, buffer.data(), static_cast<std::size_t>(got));
        size += static_cast<uint64_t>(got);
    }
    if (got < 0 || (archive_entry_size_is_set(entry) && static_cast<uint64_t>(archive_entry_size(entry)) != size))
        return false;
    m.size = size;
    m.checksum_kind = ChecksumKind::crc32;
    m.checksum = crc;
    return true;
}

// While libarchive reads, this thread's character type is UTF-8's: names
// that a format stores as Unicode (7z, CAB, ZIP's UTF-8 flag) come out as the
// bytes the unpacker writes on the disk, where the C locale could not hold
// them and the header would fail.
struct Utf8Names {
    locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    locale_t before = utf8 != static_cast<locale_t>(nullptr) ? uselocale(utf8) : static_cast<locale_t>(nullptr);
    ~Utf8Names()
    {
        if (utf8 != static_cast<locale_t>(nullptr)) {
            uselocale(before);
            freelocale(utf8);
        }
    }
};

// What a libarchive reading found of where the archive ends.
struct LibarchiveEnd {
    uint64_t consumed = 0;          // bytes of the file its readers took
    bool member_after_end = false;  // a TAR member after zero blocks
    int format = 0;                 // archive_format() at the end
    int filter = ARCHIVE_FILTER_NONE;
};

bool read_exactly(int fd, uint64_t offset, unsigned char* out, std::size_t count)
{
    return host::read_at(fd, out, count, offset) == static_cast<long long>(count);
}

// True when the bytes from `offset` up to `size` are there and all zero.
bool zeros_from(int fd, uint64_t offset, uint64_t size)
{
    std::vector<unsigned char> block(READ_BLOCK_SIZE);
    while (offset < size) {
        std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(block.size(), size - offset));
        if (!read_exactly(fd, offset, block.data(), n))
            return false;
        for (std::size_t i = 0; i < n; ++i)
            if (block[i] != 0)
                return false;
        offset += n;
    }
    return true;
}

bool zero_block_at(int fd, uint64_t offset)
{
    return zeros_from(fd, offset, offset + archive_end::TAR_BLOCK_LEN);
}

// gzip's member header (RFC 1952): magic, method, flags, then six bytes of
// time, extra flags and system; the optional fields follow in this order.
constexpr std::size_t GZIP_FLAGS_AT = 3;
constexpr std::size_t GZIP_HEADER_LEN = 10;
constexpr unsigned GZIP_FEXTRA = 0x04;  // a 16-bit length, then that many bytes
constexpr unsigned GZIP_FNAME = 0x08;   // text up to a NUL
constexpr unsigned GZIP_FCOMMENT = 0x10;
// What of each stream is looked at, and how deep streams may nest: a TAR in
// gzip is one deep, and no writer nests four.
constexpr std::size_t GZIP_PEEK_LEN = 64 * 1024;
constexpr int GZIP_NESTING_LIMIT = 4;

// True when the optional fields of the gzip header at the start of `b` end
// within it.
bool gzip_fields_end_within(const std::vector<unsigned char>& b)
{
    if (b.size() < GZIP_HEADER_LEN)
        return false;
    unsigned flags = b[GZIP_FLAGS_AT];
    std::size_t at = GZIP_HEADER_LEN;
    if ((flags & GZIP_FEXTRA) != 0) {
        if (b.size() - at < 2 || load_le16(b.data() + at) > b.size() - at - 2)
            return false;
        at += 2 + load_le16(b.data() + at);
    }
    for (unsigned text : {GZIP_FNAME, GZIP_FCOMMENT}) {
        if ((flags & text) == 0)
            continue;
        while (at < b.size() && b[at] != 0)
            ++at;
        if (at++ == b.size())
            return false;
    }
    return true;
}

// False when the file's gzip streams nest deeper than any writer nests them
// (each found at the start of what the one before decompresses to: a stream
// that decompresses to itself nests for ever), or a header's fields do not
// end within what is looked at. libarchive, handed such a file, takes ever
// more memory while it looks for the archive inside.
bool gzip_nesting_bounded(int fd)
{
    std::vector<unsigned char> layer(GZIP_PEEK_LEN);
    long long got = host::read_at(fd, layer.data(), layer.size(), 0);
    layer.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    for (int depth = 0;; ++depth) {
        if (layer.size() < sizeof archive_end::GZIP_MAGIC ||
            std::memcmp(layer.data(), archive_end::GZIP_MAGIC, sizeof archive_end::GZIP_MAGIC) != 0)
            return true;
        if (depth == GZIP_NESTING_LIMIT || !gzip_fields_end_within(layer))
            return false;
        std::vector<unsigned char> inner(GZIP_PEEK_LEN);
        z_stream z{};
        if (inflateInit2(&z, 15 + 16) != Z_OK)
            return false;
        z.next_in = layer.data();
        z.avail_in = static_cast<uInt>(layer.size());
        z.next_out = inner.data();
        z.avail_out = static_cast<uInt>(inner.size());
        (void)inflate(&z, Z_SYNC_FLUSH);  // as far as these bytes go
        inner.resize(z.total_out);
        inflateEnd(&z);
        layer.swap(inner);
    }
}

// TAR is read on past its end blocks, so that a member of a second
// archive after them is seen; an uncompressed one is watched for zero
// blocks where a header was read.
ListResult read_libarchive_members(int fd, std::vector<Member>& members, LibarchiveEnd& end)
{
    members.clear();
    Utf8Names utf8_names;
    ArchiveReadGuard guard;
    if (guard.a == nullptr || host::rewind_file(fd) != host::DOS_OK)
        return ListResult::damaged;
    if (!gzip_nesting_bounded(fd))
        return ListResult::too_large;
    support_formats(guard.a);
    (void)archive_read_set_format_option(guard.a, "tar", "read_concatenated_archives", "1");  // else ends at the first end blocks
    if (archive_read_open_fd(guard.a, fd, READ_BLOCK_SIZE) != ARCHIVE_OK)
        return archive_format(guard.a) == 0 ? ListResult::unknown : ListResult::damaged;
    std::vector<unsigned char> buffer(READ_BLOCK_SIZE);
    struct archive_entry* entry = nullptr;
    for (bool first = true;; first = false) {
        int64_t before = archive_filter_bytes(guard.a, 0);
        int got = archive_read_next_header(guard.a, &entry);
        if (got == ARCHIVE_EOF) {
            end.consumed = static_cast<uint64_t>(archive_filter_bytes(guard.a, -1));
            end.format = archive_format(guard.a) & ARCHIVE_FORMAT_BASE_MASK;
            end.filter = archive_filter_code(guard.a, 0);
            return ListResult::listed;
        }
        if (got != ARCHIVE_OK)
            return first && archive_format(guard.a) == 0 ? ListResult::unknown : ListResult::damaged;
        if ((archive_format(guard.a) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_TAR &&
            archive_filter_code(guard.a, 0) == ARCHIVE_FILTER_NONE && before >= 0 &&
            zero_block_at(fd, static_cast<uint64_t>(before)))
            end.member_after_end = true;
        Member m;
        const char* path = archive_entry_pathname(entry);
        m.path = slashed_path(path != nullptr ? path : "");
        m.name = flattened_name(m.path);
        m.kind = kind_of(entry);
        m.dated = archive_entry_mtime_is_set(entry) != 0;
        m.mtime = m.dated ? static_cast<int64_t>(archive_entry_mtime(entry)) : 0;
        if (m.kind == MemberKind::regular && !read_member_data(guard.a, entry, buffer, m))
            return ListResult::damaged;
        if (m.kind != MemberKind::regular && archive_read_data_skip(guard.a) != ARCHIVE_OK)
            return ListResult::damaged;
        if (members.size() == MEMBER_LIMIT)
            return ListResult::too_large;
        members.push_back(m);
    }
}

// True when the compressed stream in `fd` decompresses whole and its data
// does not start with a TAR header (a whole first block whose checksum, the
// sum of its bytes with the checksum field taken as blanks, holds). A stream
// cut short or damaged is not said to be plain: it may be a damaged TAR.
bool whole_stream_of_no_tar(int fd)
{
    constexpr std::size_t TAR_BLOCK = 512;
    constexpr std::size_t TAR_CHECKSUM_AT = 148;
    constexpr std::size_t TAR_CHECKSUM_LEN = 8;
    ArchiveReadGuard guard;
    if (guard.a == nullptr || host::rewind_file(fd) != host::DOS_OK)
        return false;
    archive_read_support_format_raw(guard.a);
    support_formats(guard.a);
    struct archive_entry* entry = nullptr;
    if (archive_read_open_fd(guard.a, fd, READ_BLOCK_SIZE) != ARCHIVE_OK ||
        archive_read_next_header(guard.a, &entry) != ARCHIVE_OK)
        return false;
    unsigned char block[TAR_BLOCK];
    std::vector<unsigned char> buffer(READ_BLOCK_SIZE);
    std::size_t have = 0;
    la_ssize_t got = 0;
    while ((got = archive_read_data(guard.a, buffer.data(), buffer.size())) > 0) {
        std::size_t take = std::min(TAR_BLOCK - have, static_cast<std::size_t>(got));
        std::memcpy(block + have, buffer.data(), take);
        have += take;
    }
    if (got < 0)
        return false;
    if (have < TAR_BLOCK)
        return true;
    unsigned sum = 0;
    for (std::size_t i = 0; i < TAR_BLOCK; ++i)
        sum += i >= TAR_CHECKSUM_AT && i < TAR_CHECKSUM_AT + TAR_CHECKSUM_LEN ? ' ' : block[i];
    unsigned stored = 0;
    for (std::size_t i = TAR_CHECKSUM_AT; i < TAR_CHECKSUM_AT + TAR_CHECKSUM_LEN; ++i)
        if (block[i] >= '0' && block[i] <= '7')
            stored = stored * 8 + static_cast<unsigned>(block[i] - '0');
    return stored != sum;
}

// The end of a 7z archive, from its signature header; false when the file
// does not start with one.
bool seven_zip_end(int fd, uint64_t size, uint64_t& archive_end)
{
    unsigned char h[archive_end::SEVEN_ZIP_HEADER_LEN];
    if (size < sizeof h || !read_exactly(fd, 0, h, sizeof h) ||
        std::memcmp(h, archive_end::SEVEN_ZIP_SIGNATURE, sizeof archive_end::SEVEN_ZIP_SIGNATURE) != 0)
        return false;
    uint64_t offset = load_le64(h + archive_end::SEVEN_ZIP_NEXT_OFFSET_AT);
    uint64_t length = load_le64(h + archive_end::SEVEN_ZIP_NEXT_SIZE_AT);
    if (offset > size || length > size - offset || sizeof h > size - offset - length)
        return false;
    archive_end = sizeof h + offset + length;
    return true;
}

bool cab_end(int fd, uint64_t size, uint64_t& archive_end)
{
    unsigned char h[archive_end::CAB_HEADER_LEN];
    if (size < sizeof h || !read_exactly(fd, 0, h, sizeof h) ||
        std::memcmp(h, archive_end::CAB_SIGNATURE, sizeof archive_end::CAB_SIGNATURE) != 0)
        return false;
    archive_end = load_le32(h + archive_end::CAB_SIZE_AT);
    return archive_end <= size;
}

// The end of a ZIP archive: its end record and comment, the central
// directory right before them (so nothing was joined in front).
bool zip_end(int fd, uint64_t size, uint64_t& archive_end)
{
    using namespace archive_end;
    uint64_t window = std::min<uint64_t>(size, ZIP_END_LEN + ZIP_COMMENT_MAX_LEN);
    std::vector<unsigned char> tail(static_cast<std::size_t>(window));
    if (window < ZIP_END_LEN || !read_exactly(fd, size - window, tail.data(), tail.size()))
        return false;
    for (std::size_t at = tail.size() - ZIP_END_LEN + 1; at-- > 0;) {
        const unsigned char* e = tail.data() + at;
        if (load_le32(e) != ZIP_END_SIGNATURE)
            continue;
        uint64_t record = size - window + at;
        uint32_t dir_size = load_le32(e + ZIP_END_DIRECTORY_SIZE_AT);
        uint32_t dir_offset = load_le32(e + ZIP_END_DIRECTORY_OFFSET_AT);
        if (dir_size == ZIP64_MARK || dir_offset == ZIP64_MARK ||
            static_cast<uint64_t>(dir_offset) + dir_size != record)
            return false;
        archive_end = record + ZIP_END_LEN + load_le16(e + ZIP_END_COMMENT_LENGTH_AT);
        return archive_end <= size;
    }
    return false;
}

// One variable-length number of RAR 5 from `at` in `b`; false when it does
// not end within its largest length or within `b`.
bool rar5_vint(const std::vector<unsigned char>& b, std::size_t& at, uint64_t& value)
{
    value = 0;
    for (std::size_t i = 0; i < archive_end::RAR5_VINT_MAX_LEN && at < b.size(); ++i) {
        unsigned char byte = b[at++];
        value |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
        if ((byte & 0x80) == 0)
            return true;
    }
    return false;
}

// The end of a RAR 5 archive: its end of archive header, which starts at
// most that header's smallest length before `consumed`, where libarchive's
// reading stopped; false when no such header with a CRC that holds is there.
bool rar5_end(int fd, uint64_t size, uint64_t consumed, uint64_t& archive_end)
{
    using namespace archive_end;
    uint64_t from = consumed > RAR5_END_MIN_LEN ? consumed - RAR5_END_MIN_LEN : 0;
    std::vector<unsigned char> b(static_cast<std::size_t>(std::min<uint64_t>(size - std::min(size, from), 64)));
    if (b.empty() || !read_exactly(fd, from, b.data(), b.size()))
        return false;
    for (std::size_t start = 0; start + RAR5_CRC_LEN < b.size() && from + start <= consumed; ++start) {
        std::size_t at = start + RAR5_CRC_LEN;
        uint64_t header_len = 0;
        uint64_t type = 0;
        if (!rar5_vint(b, at, header_len) || header_len > b.size() - at)
            continue;
        std::size_t header_end = at + static_cast<std::size_t>(header_len);
        if (!rar5_vint(b, at, type) || type != RAR5_END_OF_ARCHIVE || at > header_end ||
            crc32_update(0, b.data() + start + RAR5_CRC_LEN, header_end - start - RAR5_CRC_LEN) != load_le32(b.data() + start))
            continue;
        archive_end = from + header_end;
        return true;
    }
    return false;
}

// Where the first gzip member ends, by inflating it; false when it cannot be read.
bool gzip_first_member_end(int fd, uint64_t size, uint64_t& member_end)
{
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK)
        return false;
    std::vector<unsigned char> in(READ_BLOCK_SIZE);
    std::vector<unsigned char> out(READ_BLOCK_SIZE);
    uint64_t offset = 0;
    int ret = Z_OK;
    while (ret == Z_OK) {
        if (z.avail_in == 0) {
            std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(in.size(), size - offset));
            if (n == 0 || !read_exactly(fd, offset, in.data(), n))
                break;
            offset += n;
            z.next_in = in.data();
            z.avail_in = static_cast<uInt>(n);
        }
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        ret = inflate(&z, Z_NO_FLUSH);
    }
    member_end = z.total_in;
    inflateEnd(&z);
    return ret == Z_STREAM_END;
}

// Bytes after an archive's end that are neither members nor what its
// format allows there.
constexpr const char* DATA_AFTER_END = "data after its end";

// Why the bytes after a libarchive reading's end are more than its format
// allows there; empty when every byte is accounted for.
std::string libarchive_leftover(int fd, uint64_t size, const LibarchiveEnd& end)
{
    if (end.member_after_end)
        return "members after its end blocks";
    uint64_t archive_end = end.consumed;
    bool zeros_allowed = end.format == ARCHIVE_FORMAT_TAR || end.format == ARCHIVE_FORMAT_CPIO;
    if (end.filter == ARCHIVE_FILTER_GZIP) {
        if (!gzip_first_member_end(fd, size, archive_end))
            return "its compressed stream cannot be followed";
        unsigned char magic[sizeof archive_end::GZIP_MAGIC];
        if (size - archive_end >= sizeof magic && read_exactly(fd, archive_end, magic, sizeof magic) &&
            std::memcmp(magic, archive_end::GZIP_MAGIC, sizeof magic) == 0)
            return "a second compressed stream";
    } else if (end.filter == ARCHIVE_FILTER_NONE) {
        bool known = true;
        switch (end.format) {
        case ARCHIVE_FORMAT_7ZIP:
            known = seven_zip_end(fd, size, archive_end);
            break;
        case ARCHIVE_FORMAT_CAB:
            known = cab_end(fd, size, archive_end);
            break;
        case ARCHIVE_FORMAT_ZIP:
            known = zip_end(fd, size, archive_end);
            break;
        case ARCHIVE_FORMAT_RAR_V5:
            // libarchive stops inside the end of archive header.
            known = rar5_end(fd, size, end.consumed, archive_end);
            break;
        case ARCHIVE_FORMAT_LHA:
            // Its end mark, one zero byte, is left unread by the reader.
            if (size - archive_end == archive_end::LHA_END_LEN && zeros_from(fd, archive_end, size))
                archive_end = size;
            break;
        default:
            break;
        }
        if (!known)
            return "where it ends cannot be told";
    }
    if (archive_end >= size || (zeros_allowed && zeros_from(fd, archive_end, size)))
        return std::string();
    return DATA_AFTER_END;
}

// True when a reader whose row allows padding only after the end, and that
// found the archive damaged, reads it whole up to an end that something
// else follows: an archive that goes on after its end, listed in `members`.
bool listed_up_to_end(const ReaderRow& row, const ArchiveInput& input, const ArchiveExtent& extent,
                      std::vector<Member>& members)
{
    if (row.after_end != AfterEnd::padding || extent.end <= extent.start || extent.end >= input.bytes.size)
        return false;
    ArchiveInput up_to_end = input;
    up_to_end.bytes.size = extent.end;
    std::vector<Member> listed;
    ArchiveExtent again;
    std::string told;
    if (row.read(up_to_end, listed, again, told) != ListResult::listed)
        return false;
    members = listed;
    return true;
}

// What an archive that `row`'s reader listed has around it beyond what the
// row allows, or empty.
std::string beyond_the_rules(const ReaderRow& row, const ArchiveInput& input, const ArchiveExtent& extent,
                             const std::string& told)
{
    switch (row.after_end) {
    case AfterEnd::no_members:
        if (row.members_follow(input.bytes, extent.end))
            return "members after its end marker";
        break;
    case AfterEnd::nothing:
        if (extent.end != input.bytes.size)
            return DATA_AFTER_END;
        break;
    case AfterEnd::padding:
        break;
    case AfterEnd::told:
        if (!told.empty())
            return told;
        break;
    }
    // What comes before the archive is accounted for as what follows it.
    if (row.before_start == BeforeStart::stub && extent.archive_before_start)
        return "an archive in its stub";
    return std::string();
}

// The archive as one row's reader lists it, held against the row's rules.
ListResult list_by_reader(const ReaderRow& row, const ArchiveInput& input, std::vector<Member>& members,
                          std::string& leftover)
{
    ArchiveExtent extent;
    std::string told;
    ListResult got = row.read(input, members, extent, told);
    if (got == ListResult::damaged && listed_up_to_end(row, input, extent, members)) {
        leftover = DATA_AFTER_END;
        return ListResult::listed;
    }
    if (got == ListResult::listed)
        leftover = beyond_the_rules(row, input, extent, told);
    return got;
}

std::string member_shown(const Member& m)
{
    return m.path.empty() ? m.name : m.path;
}

bool same_data(const Member& m, const DirectoryFile& f)
{
    if (m.size != f.size)
        return false;
    switch (m.checksum_kind) {
    case ChecksumKind::crc16_arc:
        return m.checksum == f.crc16_arc;
    case ChecksumKind::crc32:
        return m.checksum == f.crc32;
    case ChecksumKind::none:
        break;
    }
    return true;
}

// What the unpacker left in the directory open on `dir_fd`, before any of
// it is measured.
enum class Written { files, nothing, directory, link, special, unreadable };

Written written_into(int dir_fd)
{
    std::vector<std::string> names;
    if (host::list_names_at(dir_fd, names) != host::DOS_OK)
        return Written::unreadable;
    if (names.empty())
        return Written::nothing;
    for (const std::string& name : names) {
        host::EntryStatus status;
        if (host::status_at(dir_fd, name, status) != host::DOS_OK)
            return Written::unreadable;
        if (status.kind == host::EntryKind::directory)
            return Written::directory;
        if (status.kind != host::EntryKind::regular)
            return Written::special;
    }
    return Written::files;
}

bool wants_crc16(const std::vector<Member>& members)
{
    for (const Member& m : members)
        if (m.checksum_kind == ChecksumKind::crc16_arc)
            return true;
    return false;
}

// A listed archive of flat members against the files of `dir_fd`.
ProofResult match_directory(const ArchiveListing& l, int dir_fd, std::string& detail)
{
    std::vector<DirectoryFile> files;
    if (!measure_directory(dir_fd, wants_crc16(l.members), files)) {
        detail = "its files cannot be read";
        return ProofResult::not_whole;
    }
    return match_members(l.members, files, detail);
}

// The members with their tree paths, each a file's record named by its
// path, and the folders among them apart.
std::vector<Member> tree_members(const std::vector<Member>& members)
{
    std::vector<Member> tree;
    tree.reserve(members.size());
    for (const Member& m : members) {
        Member t = m;
        t.path = tree_path(m.path.empty() ? m.name : m.path);
        t.name = t.path;
        if (t.kind != MemberKind::directory || !t.path.empty())  // the tree's root is the directory itself
            tree.push_back(t);
    }
    return tree;
}

// A listed archive of files and folders against the tree below `dir_fd`.
ProofResult match_tree(const ArchiveListing& l, int dir_fd, std::string& detail)
{
    std::vector<DirectoryFile> files;
    std::vector<std::string> folders;
    if (!measure_tree(dir_fd, wants_crc16(l.members), files, folders, detail))
        return ProofResult::not_whole;
    std::vector<Member> tree = tree_members(l.members);
    std::vector<Member> regular;
    for (const Member& m : tree)
        if (m.kind != MemberKind::directory)
            regular.push_back(m);
    ProofResult files_matched = match_members(regular, files, detail);
    return files_matched == ProofResult::proven ? match_folders(tree, folders, detail) : files_matched;
}

ProofResult match_shape(const ArchiveListing& l, int dir_fd, Shape shape, std::string& detail)
{
    return shape == Shape::tree ? match_tree(l, dir_fd, detail) : match_directory(l, dir_fd, detail);
}

// Where a stored path leaves the directory it is unpacked in: from the
// root, or through "..".
bool leaves_directory(const std::string& path)
{
    if (!path.empty() && path[0] == '/')
        return true;
    for (std::size_t part = 0; part <= path.size();) {
        std::size_t slash = path.find('/', part);
        std::size_t len = (slash == std::string::npos ? path.size() : slash) - part;
        if (len == 2 && path.compare(part, 2, "..") == 0)
            return true;
        if (slash == std::string::npos)
            break;
        part = slash + 1;
    }
    return false;
}

// The file's date against the member's, to the two seconds of a DOS stamp:
// a stamp holds even seconds, and writers round an odd one down or up.
bool same_date(const Member& m, const DirectoryFile& f)
{
    constexpr int64_t DOS_STEP = 1;  // seconds either way
    return !m.dated || (m.mtime - f.mtime <= DOS_STEP && f.mtime - m.mtime <= DOS_STEP);
}

}  // namespace

std::string not_flat_reason(const std::vector<Member>& members, Shape shape)
{
    // The kinds that would keep an archive whatever became of its folders
    // come first.
    static const struct {
        MemberKind kind;
        const char* reason;
    } KINDS[] = {
        {MemberKind::encrypted, "holds an encrypted member"},
        {MemberKind::link, "holds a link"},
        {MemberKind::device, "holds a device or special file"},
        {MemberKind::other, "holds a split, deleted or unknown member"},
    };
    for (const auto& k : KINDS)
        for (const Member& m : members)
            if (m.kind == k.kind)
                return k.reason;
    for (const Member& m : members)
        if (leaves_directory(m.path))
            return "holds a path outside the archive";
    if (shape == Shape::tree) {
        for (const Member& m : members) {
            std::string path = tree_path(m.path.empty() ? m.name : m.path);
            if (static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) >= TREE_DEPTH_LIMIT)
                return "holds folders too deep";
        }
        return std::string();
    }
    for (const Member& m : members) {
        std::string path = m.path;
        while (path.compare(0, 2, "./") == 0)
            path.erase(0, 2);
        if (m.kind == MemberKind::directory || path.find('/') != std::string::npos)
            return "holds directories";
    }
    return std::string();
}

std::string tree_path(const std::string& stored)
{
    std::string path;
    for (std::size_t part = 0; part <= stored.size();) {
        std::size_t slash = stored.find('/', part);
        std::size_t end = slash == std::string::npos ? stored.size() : slash;
        std::string name = stored.substr(part, end - part);
        if (!name.empty() && name != ".")
            path += (path.empty() ? "" : "/") + name;
        if (slash == std::string::npos)
            break;
        part = slash + 1;
    }
    return path;
}

ArchiveListing list_archive(int archive_fd)
{
    ArchiveListing l;
    l.result = list_members(archive_fd, l.members, l.leftover);
    if (l.result == ListResult::listed) {
        l.not_flat = not_flat_reason(l.members, Shape::flat);
        l.not_tree = not_flat_reason(l.members, Shape::tree);
    }
    return l;
}

bool only_folders_keep(const ArchiveListing& l)
{
    return l.result == ListResult::listed && l.leftover.empty() && !l.not_flat.empty() && l.not_tree.empty();
}

ProofResult archive_kept_anyway(int archive_fd, std::string& detail)
{
    return archive_kept_anyway(list_archive(archive_fd), Shape::flat, detail);
}

ProofResult archive_kept_anyway(const ArchiveListing& l, Shape shape, std::string& detail)
{
    const std::string& not_held = shape == Shape::tree ? l.not_tree : l.not_flat;
    detail = l.result == ListResult::too_large ? "too large to read" : not_held;
    if (detail.empty())
        return ProofResult::proven;
    return l.result == ListResult::too_large ? ProofResult::unreadable : ProofResult::not_flat;
}

ListResult list_with_libarchive(const ArchiveInput& input, std::vector<Member>& members, ArchiveExtent&,
                                std::string& told)
{
    LibarchiveEnd end;
    ListResult got = read_libarchive_members(input.fd, members, end);
    if (got == ListResult::listed)
        told = libarchive_leftover(input.fd, input.bytes.size, end);
    return got;
}

ListResult list_members(int archive_fd, std::vector<Member>& members, std::string& leftover)
{
    leftover.clear();
    host::EntryStatus status;
    if (host::status_of_open(archive_fd, status) != host::DOS_OK || status.kind != host::EntryKind::regular)
        return ListResult::damaged;
    ArchiveInput input;
    input.fd = archive_fd;
    input.bytes.read_at = read_fd_at;
    input.bytes.context = &input.fd;
    input.bytes.size = status.identity.size;
    for (const ReaderRow& row : reader_table()) {
        ListResult got = list_by_reader(row, input, members, leftover);
        if (got != ListResult::unknown)
            return got;
    }
    return ListResult::unknown;
}

bool plain_compressed_file(int archive_fd)
{
    // The magic numbers of gzip, bzip2, xz and compress, as their formats
    // begin.
    static const std::string MAGICS[] = {std::string("\x1f\x8b", 2), "BZh", std::string("\xfd" "7zXZ\0", 6),
                                         std::string("\x1f\x9d", 2)};
    std::vector<Member> members;
    std::string leftover;
    if (list_members(archive_fd, members, leftover) != ListResult::unknown)
        return false;
    unsigned char head[6] = {};
    long long got = host::read_at(archive_fd, head, sizeof head, 0);
    bool compressed = false;
    for (const std::string& magic : MAGICS)
        compressed = compressed ||
                     (got >= static_cast<long long>(magic.size()) && std::memcmp(head, magic.data(), magic.size()) == 0);
    return compressed && whole_stream_of_no_tar(archive_fd);
}

ProofResult match_members(const std::vector<Member>& members, const std::vector<DirectoryFile>& files,
                          std::string& detail)
{
    detail.clear();
    // Each member goes to a file of its exact name and data; a member of a
    // DOS archiver, whose case an unpacker may change (lhasa writes an
    // upper-case name in lower case), else to one of its name regardless of
    // case that no member names exactly. Nothing else: a member under
    // another name was not unpacked as it was stored.
    std::map<std::string, std::vector<std::size_t>> by_upper;
    std::map<std::string, bool> member_named;
    for (std::size_t i = 0; i < files.size(); ++i)
        by_upper[host::dos_upper(files[i].name)].push_back(i);
    for (const Member& m : members)
        member_named[m.name] = true;
    auto named_for = [&](const Member& m, const DirectoryFile& f) {
        return f.name == m.name || (m.dos_name && member_named.count(f.name) == 0);
    };
    std::vector<bool> taken(files.size(), false);
    std::vector<std::size_t> file_of(members.size(), files.size());
    for (bool exact : {true, false})
        for (std::size_t i = 0; i < members.size(); ++i) {
            auto f = by_upper.find(host::dos_upper(members[i].name));
            if (file_of[i] != files.size() || f == by_upper.end())
                continue;
            for (std::size_t j : f->second)
                if (!taken[j] && (exact ? files[j].name == members[i].name : named_for(members[i], files[j])) &&
                    same_data(members[i], files[j])) {
                    taken[j] = true;
                    file_of[i] = j;
                    break;
                }
        }
    // What became of a member no file holds: its name holds other data, or
    // its data is under another name, or it is not there.
    for (std::size_t i = 0; i < members.size(); ++i) {
        const Member& m = members[i];
        if (file_of[i] != files.size())
            continue;
        auto f = by_upper.find(host::dos_upper(m.name));
        if (f != by_upper.end())
            for (std::size_t j : f->second)
                if (!taken[j] && named_for(m, files[j])) {
                    detail = member_shown(m) + " changed";
                    return ProofResult::not_whole;
                }
        for (std::size_t j = 0; j < files.size(); ++j)
            if (!taken[j] && same_data(m, files[j])) {
                detail = member_shown(m) + " renamed " + files[j].name;
                return ProofResult::not_whole;
            }
        detail = member_shown(m) + " missing";
        return ProofResult::not_whole;
    }
    for (std::size_t j = 0; j < files.size(); ++j)
        if (!taken[j]) {
            detail = files[j].name + " not in the archive";
            return ProofResult::not_whole;
        }
    for (std::size_t i = 0; i < members.size(); ++i)
        if (!same_date(members[i], files[file_of[i]])) {
            detail = "dates not kept";
            return ProofResult::not_whole;
        }
    return ProofResult::proven;
}

ProofResult prove_unpacked(int archive_fd, int dir_fd, std::string& detail)
{
    return prove_unpacked(list_archive(archive_fd), dir_fd, Shape::flat, detail);
}

ProofResult prove_unpacked(const ArchiveListing& l, int dir_fd, Shape shape, std::string& detail)
{
    detail.clear();
    Written written = written_into(dir_fd);
    const std::string& not_held = shape == Shape::tree ? l.not_tree : l.not_flat;
    // Nothing written is never an archive unpacked whole, whatever its
    // reader says of it (a self-extractor an unpacker passes over, say);
    // only an archive of no files at all has nothing to write.
    if (written == Written::nothing) {
        bool no_files = l.result == ListResult::listed && l.members.empty();
        if (no_files || !not_held.empty()) {
            detail = no_files ? "holds no files" : not_held;
            return ProofResult::not_flat;
        }
        detail = "the unpacker wrote nothing";
        return ProofResult::not_whole;
    }
    switch (l.result) {
    case ListResult::unknown:
        // No reader of the kit's: what the unpacker made says what it held.
        if (written == Written::directory || written == Written::special) {
            detail = written == Written::directory ? "holds directories" : "holds a link or special file";
            return ProofResult::not_flat;
        }
        return written == Written::files ? ProofResult::unknown_format : ProofResult::not_whole;
    case ListResult::too_large:
        detail = "too large to read";
        return ProofResult::unreadable;
    case ListResult::damaged:
        return ProofResult::unreadable;
    case ListResult::listed:
        break;
    }
    if (!l.leftover.empty()) {
        detail = l.leftover;
        return ProofResult::not_accounted;
    }
    if (!not_held.empty()) {
        detail = not_held;
        return ProofResult::not_flat;
    }
    if (shape == Shape::tree)
        return match_tree(l, dir_fd, detail);
    if (written != Written::files) {
        detail = written == Written::directory ? "the unpacker wrote a directory"
                                               : "the unpacker wrote something other than files";
        return ProofResult::not_whole;
    }
    return match_directory(l, dir_fd, detail);
}

ProofResult prove_packed(int archive_fd, int dir_fd, Shape shape)
{
    ArchiveListing l = list_archive(archive_fd);
    std::string detail;
    switch (l.result) {
    case ListResult::unknown:
        return ProofResult::unknown_format;
    case ListResult::too_large:
    case ListResult::damaged:
        return ProofResult::unreadable;
    case ListResult::listed:
        break;
    }
    if (!l.leftover.empty())
        return ProofResult::not_accounted;
    if (!(shape == Shape::tree ? l.not_tree : l.not_flat).empty())
        return ProofResult::not_flat;
    return match_shape(l, dir_fd, shape, detail);
}

bool format_known_by_extension(const std::string& ext)
{
    return proof_reader_for_extension(ext) != nullptr;
}

uint32_t crc32_update(uint32_t crc, const void* bytes, std::size_t count)
{
    return static_cast<uint32_t>(crc32(crc, static_cast<const Bytef*>(bytes), static_cast<uInt>(count)));
}

bool measure_open_file(int fd, bool want_crc16, std::vector<unsigned char>& buffer, DirectoryFile& file)
{
    uint32_t crc = crc32_update(0, nullptr, 0);
    uint16_t crc16 = 0;
    uint64_t size = 0;
    long long got = 0;
    while ((got = host::read_block(fd, buffer.data(), buffer.size())) > 0) {
        crc = crc32_update(crc, buffer.data(), static_cast<std::size_t>(got));
        if (want_crc16)
            crc16 = crc16_arc_update(crc16, buffer.data(), static_cast<std::size_t>(got));
        size += static_cast<uint64_t>(got);
    }
    if (got < 0)
        return false;
    file.size = size;
    file.crc32 = crc;
    file.crc16_arc = crc16;
    return true;
}

bool measure_directory(int dir_fd, bool want_crc16, std::vector<DirectoryFile>& files)
{
    std::vector<unsigned char> buffer(READ_BLOCK_SIZE);
    std::vector<std::string> names;
    if (host::list_names_at(dir_fd, names) != host::DOS_OK)
        return false;
    for (const std::string& name : names) {
        host::EntryStatus status;
        if (host::status_at(dir_fd, name, status) != host::DOS_OK || status.kind != host::EntryKind::regular)
            return false;
        int fd = -1;
        host::FileIdentity identity;
        if (host::open_read_at(dir_fd, name, host::Share::compat, fd, identity) != host::DOS_OK)
            return false;
        host::File measured(fd);
        DirectoryFile file;
        file.name = name;
        file.mtime = static_cast<int64_t>(identity.mtime.tv_sec);
        if (!measure_open_file(measured.fd(), want_crc16, buffer, file))
            return false;
        files.push_back(file);
    }
    return true;
}

namespace {

bool measure_below(int dir_fd, const std::string& prefix, std::size_t depth, bool want_crc16, std::vector<unsigned char>& buffer,
                   std::vector<DirectoryFile>& files, std::vector<std::string>& folders, std::string& detail)
{
    std::vector<std::string> names;
    if (host::list_names_at(dir_fd, names) != host::DOS_OK) {
        detail = "its files cannot be read";
        return false;
    }
    for (const std::string& name : names) {
        const std::string path = prefix + name;
        host::EntryStatus status;
        if (host::status_at(dir_fd, name, status) != host::DOS_OK) {
            detail = "its files cannot be read";
            return false;
        }
        if (status.kind == host::EntryKind::directory) {
            int fd = -1;
            if (depth >= TREE_DEPTH_LIMIT || host::open_folder_at(dir_fd, name, fd) != host::DOS_OK) {
                detail = depth >= TREE_DEPTH_LIMIT ? "folders too deep" : "its files cannot be read";
                return false;
            }
            host::File sub(fd);
            folders.push_back(path);
            if (!measure_below(sub.fd(), path + "/", depth + 1, want_crc16, buffer, files, folders, detail))
                return false;
            continue;
        }
        if (status.kind != host::EntryKind::regular) {
            detail = "the unpacker wrote something other than files";
            return false;
        }
        int fd = -1;
        host::FileIdentity identity;
        if (host::open_read_at(dir_fd, name, host::Share::compat, fd, identity) != host::DOS_OK) {
            detail = "its files cannot be read";
            return false;
        }
        host::File measured(fd);
        DirectoryFile file;
        file.name = path;
        file.mtime = static_cast<int64_t>(identity.mtime.tv_sec);
        if (!measure_open_file(measured.fd(), want_crc16, buffer, file)) {
            detail = "its files cannot be read";
            return false;
        }
        files.push_back(file);
    }
    return true;
}

}  // namespace

bool measure_tree(int dir_fd, bool want_crc16, std::vector<DirectoryFile>& files, std::vector<std::string>& folders,
                  std::string& detail)
{
    std::vector<unsigned char> buffer(READ_BLOCK_SIZE);
    return measure_below(dir_fd, std::string(), 0, want_crc16, buffer, files, folders, detail);
}

ProofResult match_folders(const std::vector<Member>& members, const std::vector<std::string>& folders,
                          std::string& detail)
{
    std::set<std::string> there(folders.begin(), folders.end());
    std::set<std::string> there_upper;
    for (const std::string& f : folders)
        there_upper.insert(host::dos_upper(f));
    // Every folder a member's path passes through, or that a member is;
    // a DOS archiver's regardless of case.
    std::set<std::string> accounted;
    std::set<std::string> accounted_upper;
    for (const Member& m : members) {
        for (std::size_t slash = m.path.find('/'); slash != std::string::npos; slash = m.path.find('/', slash + 1)) {
            accounted.insert(m.path.substr(0, slash));
            if (m.dos_name)
                accounted_upper.insert(host::dos_upper(m.path.substr(0, slash)));
        }
        if (m.kind != MemberKind::directory)
            continue;
        accounted.insert(m.path);
        if (m.dos_name)
            accounted_upper.insert(host::dos_upper(m.path));
        if (there.count(m.path) == 0 && !(m.dos_name && there_upper.count(host::dos_upper(m.path)) != 0)) {
            detail = m.path + " missing";
            return ProofResult::not_whole;
        }
    }
    for (const std::string& f : folders)
        if (accounted.count(f) == 0 && accounted_upper.count(host::dos_upper(f)) == 0) {
            detail = f + " not in the archive";
            return ProofResult::not_whole;
        }
    return ProofResult::proven;
}
