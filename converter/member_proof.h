// The proof that an archive and a directory hold the same files, taken
// before yelk deletes an old archive: a member that the unpacker left out,
// wrote short or folded into another of its name must not be lost with it.
#pragma once

#include "libarchive_reader.h"
#include "member_list.h"

#include <string>
#include <vector>

enum class ProofResult {
    proven,          // every member matched by one file of the directory, and no file left over
    unknown_format,  // no reader of the kit knows the archive: converted unproven
    not_flat,        // a member in a folder, or a directory, link, device, encrypted or split member
    not_whole,       // a member missing, short, changed, renamed or of another date, or a file too many
    unreadable,      // the reader of the archive's format cannot read its directory or data, or not
                     // in the memory a reader may take
    not_accounted,   // the archive goes on after its end: a second archive, members after its end
                     // marker, a second compressed stream; what follows is proved by nothing
};

// The members of the archive open on `archive_fd`, by content: read by the
// first reader of the format table that knows it (the kit's header readers
// with their stored CRCs, then libarchive). The archive is read to its end:
// when more follows its end, or precedes its start, than that reader's row
// allows there (TAR's zero blocks, the LHA family's end byte, anything but
// members after the ARC family's end record, a stub with no archive in it),
// `leftover` says what ("data after its end"), else it is empty.
ListResult list_members(int archive_fd, std::vector<Member>& members, std::string& leftover);

// Deeper than this many folders, a tree is no archive's: its members are
// kept from WORK_DIR, its walk stops there.
constexpr std::size_t TREE_DEPTH_LIMIT = 128;

// What WORK_DIR is to hold of an archive: its members as flat files, as
// the configuration's own lines unpack and pack them, or its tree, every
// member under its own path and every folder of it, as the tree lines do.
enum class Shape { flat, tree };

// The members of an archive as its reader listed them, and what the
// reading said of them.
struct ArchiveListing {
    ListResult result = ListResult::unknown;
    std::vector<Member> members;
    std::string leftover;  // what follows the end that the format does not allow there
    std::string not_flat;  // why the members are not all flat files, or empty
    std::string not_tree;  // why they are not all files and folders of a tree, or empty
};
ArchiveListing list_archive(int archive_fd);

// True when only its folders keep the listed archive from WORK_DIR's flat
// files: read whole, nothing after its end, every member a file or folder
// under a path inside the archive.
bool only_folders_keep(const ArchiveListing& listing);

// The old archive, as listed, against what the unpacker left in the
// directory open on `dir_fd`. Flat: one file per member, each under the
// member's own name (regardless of case for a DOS archiver's member, and
// then only a file that no member names exactly), of its size, checksum and
// date (to a DOS stamp's two seconds); a member in a folder, or one that is
// no plain file, is not flat, and such an archive is kept. Tree: the same
// for every file under its member's path (case as for names), every folder
// the archive names a folder of the directory, and no folder of the
// directory but those and the ones their paths pass through. `detail` says
// why a proof failed: what was left after its end, why it is not flat
// ("holds directories"), which member was not unpacked as stored ("READ.ME
// renamed READ_1.ME", "DOCS/A.TXT missing", "dates not kept", "the
// unpacker wrote nothing").
ProofResult prove_unpacked(const ArchiveListing& listing, int dir_fd, Shape shape, std::string& detail);
ProofResult prove_unpacked(int archive_fd, int dir_fd, std::string& detail);  // flat, listed here

// A new archive against the files (and, for a tree, the folders) of the
// directory that it was packed from: the same matching.
ProofResult prove_packed(int archive_fd, int dir_fd, Shape shape = Shape::flat);

// What keeps the listed archive whatever its unpacker made of it: not_flat,
// with why its members are not what WORK_DIR of `shape` can hold in
// `detail` ("holds directories" for a flat one, "holds a link", ...), or
// unreadable, "too large to read"; proven when neither (or no reader lists it).
ProofResult archive_kept_anyway(const ArchiveListing& listing, Shape shape, std::string& detail);
ProofResult archive_kept_anyway(int archive_fd, std::string& detail);  // flat, listed here

// The same over listed members: why they are not all flat files (or, for
// a tree, files and folders under paths inside the archive), or empty.
std::string not_flat_reason(const std::vector<Member>& members, Shape shape = Shape::flat);

// A stored path as the tree's: "./" parts, empty parts and a trailing '/'
// gone ("./DOCS//A.TXT" is "DOCS/A.TXT"; "./" is empty, the tree's root).
std::string tree_path(const std::string& stored);

// A file of the directory as the proof measures it.
struct DirectoryFile {
    std::string name;  // the name on the disk (never its alias); in a tree, its path from the top
    uint64_t size = 0;
    int64_t mtime = 0;  // its modification time, seconds since the epoch
    uint32_t crc32 = 0;
    uint16_t crc16_arc = 0;
};

// Every entry of the directory open on `dir_fd` (WORK_DIR), measured through
// that descriptor and named as it is on the disk: a member's name is a host
// name, never an alias. False when an entry is not a regular file (the
// packer is handed only files, and no flat member unpacks as anything
// else) or cannot be read. What both proofs count of WORK_DIR.
bool measure_directory(int dir_fd, bool want_crc16, std::vector<DirectoryFile>& files);

// The same over the whole tree below `dir_fd`: every regular file, named by
// its path from the top ("DOCS/READ.ME"), and every folder in `folders`,
// each entered through its parent's descriptor without following a link.
// False, with why in `detail`, when an entry is neither a file nor a folder,
// cannot be read, or the tree is deeper than any archive's.
bool measure_tree(int dir_fd, bool want_crc16, std::vector<DirectoryFile>& files, std::vector<std::string>& folders,
                  std::string& detail);

// Folders of an archive against those of a directory: every one the
// archive names is there, regardless of case for a DOS archiver's, and
// every one there is named or on the path of a member. `members` hold tree
// paths (`tree_path`); `detail` says which failed it.
ProofResult match_folders(const std::vector<Member>& members, const std::vector<std::string>& folders,
                          std::string& detail);

// Size, CRC-32 and, when asked, ARC's CRC-16 of an open file, read through
// to its end in blocks of `buffer`'s size; the name is left as it is.
bool measure_open_file(int fd, bool want_crc16, std::vector<unsigned char>& buffer, DirectoryFile& file);

// The matching itself, over plain records of flat members; `detail` says
// what failed it.
ProofResult match_members(const std::vector<Member>& members, const std::vector<DirectoryFile>& files,
                          std::string& detail);

// True when `ext` (an archive's extension, any case) names a format of the
// format table, which the kit's readers know: an archive under it that they
// cannot read is not the format its name says, and is not converted unproven.
bool format_known_by_extension(const std::string& ext);

// True when the archive open on `archive_fd` is a compressed stream
// (gzip, bzip2, xz, compress) that decompresses whole and holds no archive
// a reader knows, nor a TAR header at its start: a plain
// x.gz, say, which an unpacker of compressed TAR archives refuses.
bool plain_compressed_file(int archive_fd);

// True for a proof that must stop the conversion; an unknown format is
// converted as before.
inline bool proof_failed(ProofResult r)
{
    return r == ProofResult::not_flat || r == ProofResult::not_whole || r == ProofResult::not_accounted ||
           r == ProofResult::unreadable;
}
