// What an archive's own directory says it holds: one record per member, read
// by the readers of the format table (the kit's header readers, or
// libarchive), and the bytes those readers walk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum class MemberKind { regular, directory, link, device, encrypted, other };

// The checksum that a member's record carries (or, through libarchive, that
// was computed over the member's data as it was read back).
enum class ChecksumKind { none, crc16_arc, crc32 };

struct Member {
    std::string path;  // as stored, '/' between its parts ('\\' and the LHA family's 0xFF turned so)
    std::string name;  // the last path component, as stored
    bool dos_name = false;  // a DOS archiver's name: matched regardless of case
    uint64_t size = 0;
    bool dated = false;     // the archive holds the member's date
    int64_t mtime = 0;      // then its modification time, seconds since the epoch
    MemberKind kind = MemberKind::regular;
    ChecksumKind checksum_kind = ChecksumKind::none;
    uint32_t checksum = 0;
    unsigned method = 0;  // the format's own method number, for the reader's checks
};

// Where an archive lies inside its file: `start`, its first header (an
// executable stub of a self-extracting archive before it); `end`, the offset
// after its end record. What may follow `end`, and precede `start`, the
// reader's row of the format table says (format_table.h): a reader that
// allows only padding there checks it itself (zeros, Ctrl-Z), never a
// further member; for the others the walk of the table checks it.
struct ArchiveExtent {
    uint64_t start = 0;
    uint64_t end = 0;
    bool archive_before_start = false;  // the stub around the archive (before `start`, or after `end` in a
                                        // self-extractor whose code follows its archive) holds an archive of its own
};

// The most members a reader lists: a million, some hundreds of megabytes of
// records, more than any archive a collection holds; beyond it an archive is
// too large to read rather than a cause to run out of memory.
constexpr std::size_t MEMBER_LIMIT = 1000000;

enum class ListResult {
    listed,   // every member's record read and bounds-checked
    unknown,  // not a format that the reader knows
    damaged,  // the reader's format, but a record is cut short or out of bounds
    too_large,  // the reader's format, but reading it would take more memory than a reader may
};

// Random access to an archive's bytes, so that the readers can jump over
// member data without reading it.
struct ByteSource {
    // Fills `out` with `count` bytes at `offset`; false when they are not all there.
    bool (*read_at)(void* context, uint64_t offset, unsigned char* out, std::size_t count) = nullptr;
    void* context = nullptr;
    uint64_t size = 0;
};

// An archive as a reader of the format table is handed it: random access to its
// bytes, and the descriptor they are read through (libarchive reads it
// itself).
struct ArchiveInput {
    ByteSource bytes;
    int fd = -1;
};

// A ByteSource over bytes in memory (the fuzz targets and the tables of tests).
struct MemoryBytes {
    const unsigned char* data = nullptr;
    std::size_t size = 0;
};
ByteSource memory_source(MemoryBytes& bytes);

// True when every byte from `from` to the end is padding that writers and
// transfers leave after an archive's end: 0x00 or Ctrl-Z (0x1A).
bool padding_only(const ByteSource& source, uint64_t from);

// The last component of a stored path: packers use '/', DOS ones '\'.
std::string flattened_name(const std::string& stored);

// A stored path with '/' between its parts, whichever separator it used.
std::string slashed_path(const std::string& stored);

// The modification time a DOS date and time (date in the high 16 bits)
// stands for, as local time, as DOS unpackers restore it; false for a stamp
// of no real date (month 0, second 60, ...), which no unpacker restores alike.
bool time_of_dos_stamp(uint32_t packed, int64_t& mtime);
