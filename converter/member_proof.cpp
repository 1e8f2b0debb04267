// Members against files. The archive's directory comes from the kit's own
// header readers where libarchive reads nothing or not every method and
// header (the ARC family, ARJ, LZH, ZOO) and
// from libarchive otherwise, the format found by content in that order; the
// files are those the host's search sees, each read once for its size and
// checksums.
#include "member_proof.h"

#include "arc_headers.h"
#include "arj_headers.h"
#include "lzh_headers.h"
#include "zoo_headers.h"
#include "dos_host.h"
#include "owned_file.h"
#include "yelk.h"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <clocale>
#include <cstring>
#include <locale.h>
#include <map>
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

// All `count` bytes at `offset`, or false.
bool read_fd_at(void* context, uint64_t offset, unsigned char* out, std::size_t count)
{
    const host::File& file = *static_cast<const host::File*>(context);
    return host::read_at(file.fd(), out, count, offset) == static_cast<long long>(count);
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

ListResult read_libarchive_members(int fd, std::vector<Member>& members)
{
    members.clear();
    Utf8Names utf8_names;
    ArchiveReadGuard guard;
    if (guard.a == nullptr || host::rewind_file(fd) != host::DOS_OK)
        return ListResult::damaged;
    support_formats(guard.a);
    if (archive_read_open_fd(guard.a, fd, READ_BLOCK_SIZE) != ARCHIVE_OK)
        return archive_format(guard.a) == 0 ? ListResult::unknown : ListResult::damaged;
    std::vector<unsigned char> buffer(READ_BLOCK_SIZE);
    struct archive_entry* entry = nullptr;
    for (bool first = true;; first = false) {
        int got = archive_read_next_header(guard.a, &entry);
        if (got == ARCHIVE_EOF)
            return ListResult::listed;
        if (got != ARCHIVE_OK)
            return first && archive_format(guard.a) == 0 ? ListResult::unknown : ListResult::damaged;
        Member m;
        const char* path = archive_entry_pathname(entry);
        m.name = flattened_name(path != nullptr ? path : "");
        m.kind = kind_of(entry);
        if (m.kind == MemberKind::regular && !read_member_data(guard.a, entry, buffer, m))
            return ListResult::damaged;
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

bool measure_file(const std::string& dos_path, bool want_crc16, std::vector<unsigned char>& buffer, DirectoryFile& file)
{
    int fd = -1;
    if (host::open_read(dos_path, host::Share::compat, fd) != host::DOS_OK)
        return false;
    host::File measured(fd);
    return measure_open_file(measured.fd(), want_crc16, buffer, file);
}

// Every file that the search of DIR\ALL_FILES sees (what the packer is
// given of WORK_DIR), measured and named as it is on the disk: a member's
// name is a host name, never an alias.
bool measure_directory(const std::string& dir_path, bool want_crc16, std::vector<DirectoryFile>& files)
{
    std::vector<unsigned char> buffer(READ_BLOCK_SIZE);
    host::FindState search;
    host::FindResult found;
    int err = host::find_first(dir_path + "\\" + ALL_FILES, host::ATTR_ANY_FILE, search, found);
    for (; err == host::DOS_OK; err = host::find_next(search, found)) {
        DirectoryFile file;
        file.name = found.host_name;
        if (!measure_file(dir_path + "\\" + found.host_name, want_crc16, buffer, file))
            return false;
        files.push_back(file);
    }
    return err == host::DOS_NO_MORE_FILES || err == host::DOS_FILE_NOT_FOUND;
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

ProofResult prove(const std::string& archive_path, const std::string& dir_path, bool allow_renamed)
{
    std::vector<Member> members;
    switch (list_members(archive_path, members)) {
    case ListResult::unknown:
        return ProofResult::unknown_format;
    case ListResult::damaged:
        return ProofResult::unreadable;
    case ListResult::listed:
        break;
    }
    bool want_crc16 = false;
    for (const Member& m : members) {
        if (m.kind != MemberKind::regular)
            return ProofResult::not_flat;
        want_crc16 = want_crc16 || m.checksum_kind == ChecksumKind::crc16_arc;
    }
    std::vector<DirectoryFile> files;
    if (!measure_directory(dir_path, want_crc16, files))
        return ProofResult::not_whole;
    return match_members(members, files, allow_renamed);
}

}  // namespace

ListResult list_members(const std::string& archive_path, std::vector<Member>& members)
{
    // Found as the search finds it: a configured extension of fewer than
    // three characters leaves blanks at the end of the name, which DOS ignores.
    host::FindState search;
    host::FindResult found;
    std::string host_path;
    if (host::find_first(archive_path, host::ATTR_ANY_FILE, search, found) != host::DOS_OK ||
        host::resolve_path(host::dos_directory_part(archive_path) + found.host_name, host_path) != host::DOS_OK)
        return ListResult::damaged;
    int fd = -1;
    if (host::open_read_host(host_path, fd) != host::DOS_OK)
        return ListResult::damaged;
    host::File archive(fd);
    host::EntryStatus status;
    if (host::status_of_open(archive.fd(), status) != host::DOS_OK || status.kind != host::EntryKind::regular)
        return ListResult::damaged;
    ByteSource source;
    source.read_at = read_fd_at;
    source.context = &archive;
    source.size = status.identity.size;
    ListResult got = read_arc_members(source, members);
    if (got == ListResult::unknown)
        got = read_arj_members(source, members);
    ArchiveExtent extent;
    if (got == ListResult::unknown)
        got = read_lzh_members(source, members, extent);
    if (got == ListResult::unknown)
        got = read_zoo_members(source, members, extent);
    if (got == ListResult::unknown)
        got = read_libarchive_members(archive.fd(), members);
    return got;
}

bool plain_compressed_file(const std::string& archive_path)
{
    // The magic numbers of gzip, bzip2, xz and compress, as their formats
    // begin.
    static const std::string MAGICS[] = {std::string("\x1f\x8b", 2), "BZh", std::string("\xfd" "7zXZ\0", 6),
                                         std::string("\x1f\x9d", 2)};
    std::vector<Member> members;
    int fd = -1;
    if (list_members(archive_path, members) != ListResult::unknown ||
        host::open_read(archive_path, host::Share::compat, fd) != host::DOS_OK)
        return false;
    host::File file(fd);
    unsigned char head[6] = {};
    long long got = host::read_block(file.fd(), head, sizeof head);
    bool compressed = false;
    for (const std::string& magic : MAGICS)
        compressed = compressed ||
                     (got >= static_cast<long long>(magic.size()) && std::memcmp(head, magic.data(), magic.size()) == 0);
    return compressed && whole_stream_of_no_tar(file.fd());
}

ProofResult match_members(const std::vector<Member>& members, const std::vector<DirectoryFile>& files,
                          bool allow_renamed)
{
    if (members.size() != files.size())
        return ProofResult::not_whole;
    // Files by their names regardless of case: README and readme may both
    // be there, and each member goes first to the file of its exact name; a
    // file that some member names exactly is for that member alone.
    std::map<std::string, std::vector<std::size_t>> by_name;
    std::map<std::string, int> name_count;
    std::map<std::string, bool> member_named;
    for (std::size_t i = 0; i < files.size(); ++i)
        by_name[host::dos_upper(files[i].name)].push_back(i);
    for (const Member& m : members) {
        ++name_count[host::dos_upper(m.name)];
        member_named[m.name] = true;
    }
    std::vector<bool> taken(files.size(), false);
    std::vector<bool> matched(members.size(), false);
    for (bool exact : {true, false}) {
        for (std::size_t i = 0; i < members.size(); ++i) {
            auto f = by_name.find(host::dos_upper(members[i].name));
            if (matched[i] || f == by_name.end())
                continue;
            for (std::size_t j : f->second) {
                bool own = files[j].name == members[i].name;
                if (taken[j] || (exact ? !own : member_named.count(files[j].name) != 0) ||
                    !same_data(members[i], files[j]))
                    continue;
                taken[j] = matched[i] = true;
                break;
            }
        }
    }
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (matched[i])
            continue;
        if (!allow_renamed || name_count[host::dos_upper(members[i].name)] < 2)
            return ProofResult::not_whole;
        for (std::size_t j = 0; j < files.size() && !matched[i]; ++j)
            if (!taken[j] && same_data(members[i], files[j]))
                taken[j] = matched[i] = true;
        if (!matched[i])
            return ProofResult::not_whole;
    }
    return ProofResult::proven;
}

ProofResult prove_unpacked(const std::string& archive_path, const std::string& dir_path)
{
    return prove(archive_path, dir_path, true);
}

ProofResult prove_packed(const std::string& archive_path, const std::string& dir_path)
{
    return prove(archive_path, dir_path, false);
}

bool format_known_by_extension(const std::string& ext)
{
    // The ARC family, ARJ, LZH and ZOO by the kit's own readers; the rest
    // (the compressed TAR forms too, x.tar.gz seen as GZ) by libarchive.
    static const char* const KNOWN[] = {"ARC", "ARK", "PAK", "ARJ", "7Z",  "LZH", "LHA", "ZOO", "CAB", "TAR", "TGZ",
                                        "TBZ", "TXZ", "GZ",  "BZ2", "XZ",  "ZIP", "RAR", "ISO", "CPI", "XAR"};
    std::string upper = host::dos_upper(ext);
    while (!upper.empty() && upper.back() == ' ')
        upper.pop_back();
    for (const char* known : KNOWN)
        if (upper == known)
            return true;
    return false;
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
