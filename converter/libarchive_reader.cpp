// What libarchive reads of an archive, as the format table's last reader:
// every member's record, each regular member's data read back whole under
// its CRC-32, and, for the formats that record where they end (7Z, CAB,
// ZIP, RAR 5) or end in a known way (TAR's zero blocks, gzip's members),
// what follows that end.
#include "libarchive_reader.h"

#include "archive_end_layout.h"
#include "dos_host.h"
#include "le_bytes.h"
#include "owned_file.h"

#include <archive.h>
#include <archive_entry.h>
#include <algorithm>
#include <clocale>
#include <cstring>
#include <locale.h>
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

}  // namespace

uint32_t crc32_update(uint32_t crc, const void* bytes, std::size_t count)
{
    return static_cast<uint32_t>(crc32(crc, static_cast<const Bytef*>(bytes), static_cast<uInt>(count)));
}

bool decompresses_whole_to_no_tar(int fd)
{
    return whole_stream_of_no_tar(fd);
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
