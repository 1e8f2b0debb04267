// The member headers of LZH and LHA archives (and of LArc's LZS and PMarc's
// PMA, which share them), as the archivers' published technical notes lay
// them out. Four header levels share the first fields: a method id of five
// characters ("-lh5-") at offset 2, the compressed and original sizes, a
// time stamp and the level byte at offset 20. A member's compressed data
// follows its header; a zero byte where the next header would start ends the
// archive. All fields are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lzh {

// Shared by every level.
constexpr std::size_t METHOD_AT = 2;                 // "-lh5-"
constexpr std::size_t METHOD_LEN = 5;
constexpr std::size_t COMPRESSED_SIZE_AT = 7;        // 32-bit; level 1: with the extended headers
constexpr std::size_t ORIGINAL_SIZE_AT = 11;         // 32-bit
constexpr std::size_t STAMP_AT = 15;                 // 32-bit: a DOS stamp at levels 0 and 1, Unix time at 2 and 3
constexpr std::size_t LEVEL_AT = 20;                 // 8-bit
constexpr std::size_t COMMON_LEN = LEVEL_AT + 1;     // 21: what the level is read from

constexpr unsigned char END_MARKER = 0;              // where a header's first byte would be

// Levels 0 and 1: a header size counted from offset 2, a checksum (the sum
// of those bytes), the name, then the CRC-16 of the data.
constexpr std::size_t SIZE_AT = 0;                   // 8-bit
constexpr std::size_t CHECKSUM_AT = 1;               // 8-bit
constexpr std::size_t SIZE_FIELDS_LEN = 2;           // size and checksum, not counted in the size
constexpr std::size_t NAME_LEN_AT = 21;              // 8-bit
constexpr std::size_t NAME_AT = 22;
constexpr std::size_t CRC_LEN = 2;
// Level 1 goes on with an OS id and the size of the first extended header,
// the last two bytes of its basic header.
constexpr std::size_t LEVEL1_TAIL_LEN = 1 + 2;       // OS id, next size

// Level 2: the whole header's size (basic and extended headers) at 0.
constexpr std::size_t LEVEL2_SIZE_AT = 0;            // 16-bit
constexpr std::size_t LEVEL2_CRC_AT = 21;            // 16-bit, of the data
constexpr std::size_t OS_ID_AT = 23;                 // 8-bit, levels 2 and 3
constexpr std::size_t LEVEL2_NEXT_SIZE_AT = 24;      // 16-bit
constexpr std::size_t LEVEL2_BASIC_LEN = 26;
// The archiver of OS-9/68000 writes the size of a level 2 header without
// its own two bytes.
constexpr unsigned char OS_ID_OS9_68K = 'K';
constexpr std::size_t OS9_68K_SIZE_SHORTFALL = 2;

// Level 3: the size of the size fields at 0 (always 4), the whole header's
// size at 24 and the first extended header's size at 28, each 32-bit.
constexpr std::size_t LEVEL3_WORD_SIZE_AT = 0;       // 16-bit
constexpr unsigned LEVEL3_WORD_SIZE = 4;
constexpr std::size_t LEVEL3_CRC_AT = 21;            // 16-bit, of the data
constexpr std::size_t LEVEL3_SIZE_AT = 24;           // 32-bit
constexpr std::size_t LEVEL3_NEXT_SIZE_AT = 28;      // 32-bit
constexpr std::size_t LEVEL3_BASIC_LEN = 32;

// An extended header: its type, its data, the size of the next one (a size
// of zero ends the chain). The size counts all of it: 2-byte size fields at
// levels 1 and 2, 4-byte ones at level 3.
constexpr std::size_t EXT_TYPE_LEN = 1;
constexpr unsigned char EXT_HEADER_CRC = 0x00;       // the CRC-16 of the header, this field zero
constexpr unsigned char EXT_FILE_NAME = 0x01;
constexpr unsigned char EXT_DIRECTORY = 0x02;        // parts separated by 0xFF
constexpr unsigned char EXT_DOS_ATTRIBUTES = 0x40;   // 16-bit
constexpr unsigned char EXT_SIZES_64 = 0x42;         // compressed, original: 64-bit each
constexpr unsigned char EXT_UNIX_TIME = 0x54;        // 32-bit, in place of a level 1 header's DOS stamp
constexpr unsigned char EXT_UNIX_MODE = 0x50;        // 16-bit, the st_mode bits

constexpr unsigned char PATH_SEPARATOR = 0xFF;       // in directory parts, and in some old names
constexpr unsigned DOS_ATTR_DIRECTORY = 0x10;
constexpr unsigned UNIX_TYPE_MASK = 0170000;
constexpr unsigned UNIX_TYPE_REGULAR = 0100000;
constexpr unsigned UNIX_TYPE_DIRECTORY = 0040000;
constexpr unsigned UNIX_TYPE_LINK = 0120000;

// The method id of a directory (or, with "name|target", a symbolic link).
constexpr const char* METHOD_DIRECTORY = "-lhd-";

// PMarc's self-extractor starts with a pseudo-header instead of a jump: a
// level 0 header's size and checksum (the sum holds), the method id "-pms-"
// and, where a member's compressed size stands, the length of the extractor
// that follows the header. The rest of the header is the extractor's own
// (its first two bytes are a jump of the machine it runs on, its level
// byte is text); the archive starts where the extractor ends.
constexpr const char* METHOD_SFX_PSEUDO = "-pms-";
constexpr std::size_t PSEUDO_STUB_LEN_AT = COMPRESSED_SIZE_AT;  // 32-bit

// LHArc's self-extractor for the Atari ST is a GEMDOS program (its fields
// big-endian): a header of 28 bytes (the magic 0x601A, the lengths of the
// text, data, bss and symbol segments, then reserved bytes, flags and the
// flag that says no relocation table follows), the text, data and symbol
// segments, then, for a relocatable program, the relocation table: the
// offset of the first long to relocate (0: none), then a byte for each
// further one, the distance from the one before (1: 254 on, no long), a
// zero byte last. The archive lies inside the text segment: the text
// starts with a short branch over a record of the archive's length and
// its offset in the text, and the tag "SFX" and a NUL, to the code that
// finds the archive and jumps over it.
constexpr std::size_t PRG_HEADER_LEN = 28;
constexpr unsigned char PRG_MAGIC[2] = {0x60, 0x1A};
constexpr std::size_t PRG_TEXT_LEN_AT = 2;           // 32-bit each, big-endian
constexpr std::size_t PRG_DATA_LEN_AT = 6;
constexpr std::size_t PRG_SYMBOLS_LEN_AT = 14;
constexpr std::size_t PRG_NO_RELOCATION_AT = 26;     // 16-bit: nonzero when no table follows
constexpr std::size_t PRG_RELOCATION_FIRST_LEN = 4;  // the first offset
constexpr unsigned char PRG_RELOCATION_SKIP = 1;     // a byte that moves 254 on
constexpr uint64_t PRG_RELOCATION_SKIP_LEN = 254;
// In the text segment:
constexpr unsigned char SFX_BRANCH[2] = {0x60, 0x0C};  // BRA.S over the record to its end
constexpr std::size_t SFX_ARCHIVE_LEN_AT = 2;        // 32-bit, big-endian
constexpr std::size_t SFX_ARCHIVE_AT_AT = 6;         // 32-bit: the archive's offset in the text
constexpr std::size_t SFX_TAG_AT = 10;
constexpr unsigned char SFX_TAG[4] = {'S', 'F', 'X', 0};
constexpr std::size_t SFX_RECORD_LEN = 14;           // the branch, the record, the tag

// Where a self-extracting archive's stub may end and the archive begin: the
// stubs of the DOS, Windows, Amiga, Atari and X68000 archivers run to some
// tens of kilobytes.
constexpr uint64_t STUB_SEARCH_LIMIT = 256 * 1024;

}  // namespace lzh
