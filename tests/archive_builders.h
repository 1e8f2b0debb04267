// Archives of formats for which no Debian archiver writes them, laid out by
// hand from the formats' published notes, their members stored: ZOO (a
// directory entry before each member's data, chained, then an end entry)
// and RAR 1.5-4.x (a marker block, the archive header, a file header
// before each member, an end block), and RAR 5 (a signature, then headers
// of variable-length numbers, each with its CRC-32, the end of archive
// header last). Real unpackers (unar, libarchive) read
// them.
#pragma once

#include <string>
#include <vector>

namespace kit_test {

struct StoredMember {
    std::string name;  // a folder before a '/' is stored as the format stores folders
    std::string bytes;
    bool deleted = false;  // ZOO: an entry that the archiver marked deleted
};

// A ZOO archive of entries of type 2 (with a long name when `name` is no
// 8.3 name).
std::string zoo_archive(const std::vector<StoredMember>& members);

// A RAR archive (the 1.5-4.x layout) of stored members.
std::string rar_archive(const std::vector<StoredMember>& members);

// A RAR 5 archive of stored members, each dated 2001-01-01 00:00:00 UTC.
std::string rar5_archive(const std::vector<StoredMember>& members);

}  // namespace kit_test
