// Members against files. The archive's directory comes from the first
// reader of the format table that knows the archive by its content (the
// kit's own header readers, then libarchive); the files are those the
// host's search sees, each read once for its size and checksums. Every byte
// of the archive is accounted for: what follows the end that its reader
// found must be what the reader's row allows there.
#include "member_proof.h"

#include "arc_headers.h"  // the ARC family's CRC-16, which files are measured with
#include "dos_host.h"
#include "format_table.h"
#include "libarchive_reader.h"
#include "owned_file.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

namespace {

constexpr std::size_t READ_BLOCK_SIZE = 64 * 1024;

// All `count` bytes at `offset` of the descriptor `context` points at, or false.
bool read_fd_at(void* context, uint64_t offset, unsigned char* out, std::size_t count)
{
    int fd = *static_cast<const int*>(context);
    return host::read_at(fd, out, count, offset) == static_cast<long long>(count);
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
    return compressed && decompresses_whole_to_no_tar(archive_fd);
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
