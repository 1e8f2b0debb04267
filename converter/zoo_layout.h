// The ZOO archive, as its archiver's published notes lay it out: an archive
// header with a tag and the offset of the first directory entry, then a
// chain of directory entries, each pointing at the next and at its member's
// data. An entry whose next pointer is zero ends the chain and names no
// member. All fields are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zoo {

constexpr uint32_t TAG = 0xFDC4A7DC;

// The archive header, after 20 bytes of text ("ZOO 2.10 Archive.^Z").
constexpr std::size_t HEADER_TAG_AT = 20;            // 32-bit
constexpr std::size_t FIRST_ENTRY_AT = 24;           // 32-bit
constexpr std::size_t FIRST_ENTRY_CHECK_AT = 28;     // 32-bit: minus the first entry's offset
constexpr std::size_t HEADER_LEN = 34;               // ... and the two version bytes
constexpr std::size_t COMMENT_AT = 35;               // 32-bit, when the header is long enough
constexpr std::size_t COMMENT_LEN_AT = 39;           // 16-bit
constexpr std::size_t LONG_HEADER_LEN = 42;

// A directory entry.
constexpr std::size_t ENTRY_TAG_AT = 0;              // 32-bit
constexpr std::size_t ENTRY_TYPE_AT = 4;             // 8-bit: 1, or 2 with the variable part
constexpr std::size_t METHOD_AT = 5;                 // 8-bit
constexpr std::size_t NEXT_AT = 6;                   // 32-bit
constexpr std::size_t DATA_AT = 10;                  // 32-bit
constexpr std::size_t DATE_AT = 14;                  // 16-bit, DOS
constexpr std::size_t TIME_AT = 16;                  // 16-bit, DOS
constexpr std::size_t CRC_AT = 18;                   // 16-bit, of the original data
constexpr std::size_t ORIGINAL_SIZE_AT = 20;         // 32-bit
constexpr std::size_t COMPRESSED_SIZE_AT = 24;       // 32-bit
constexpr std::size_t DELETED_AT = 30;               // 8-bit
constexpr std::size_t ENTRY_COMMENT_AT = 32;         // 32-bit
constexpr std::size_t ENTRY_COMMENT_LEN_AT = 36;     // 16-bit
constexpr std::size_t NAME_AT = 38;
constexpr std::size_t NAME_LEN = 13;                 // 8.3 name and its NUL
constexpr std::size_t TYPE1_LEN = NAME_AT + NAME_LEN;          // 51
constexpr std::size_t VAR_LEN_AT = TYPE1_LEN;        // 16-bit, type 2
constexpr std::size_t TYPE2_LEN = VAR_LEN_AT + 2 + 1 + 2;      // 56: ... time zone, entry CRC
// The variable part of a type 2 entry: the lengths of the long name and of
// the directory, then the two.
constexpr std::size_t LONG_NAME_LEN_AT = TYPE2_LEN;  // 8-bit
constexpr std::size_t DIR_NAME_LEN_AT = TYPE2_LEN + 1;
constexpr std::size_t LONG_NAME_AT = TYPE2_LEN + 2;

constexpr unsigned TYPE_SHORT = 1;
constexpr unsigned TYPE_LONG = 2;
constexpr unsigned METHOD_LAST = 2;                  // 0 stored, 1 LZW, 2 LZH

}  // namespace zoo
