// The ARJ headers, as the archiver's technical notes lay them out: a header
// id, the size of the basic header, the basic header, its CRC-32, then
// extended headers (each a size, the header and its CRC-32) up to a size of
// zero. The first header describes the archive, each later one a member whose
// compressed data follows; a basic header size of zero ends the archive. All
// fields are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace arj {

constexpr uint16_t HEADER_ID = 0xEA60;              // the bytes 60 EA
constexpr std::size_t HEADER_ID_AT = 0;             // 16-bit
constexpr std::size_t BASIC_SIZE_AT = 2;            // 16-bit
constexpr std::size_t PREFIX_LEN = 4;               // id, size
constexpr std::size_t BASIC_MAX_LEN = 2600;         // the archiver's own limit
constexpr std::size_t CRC_LEN = 4;                  // after each basic or extended header
constexpr std::size_t EXTENDED_SIZE_LEN = 2;

// Fields of the basic header, from its first byte.
constexpr std::size_t FIRST_HEADER_SIZE_AT = 0;     // 8-bit: where the name starts
constexpr std::size_t HOST_OS_AT = 3;               // 8-bit
constexpr std::size_t FLAGS_AT = 4;                 // 8-bit
constexpr std::size_t METHOD_AT = 5;                // 8-bit
constexpr std::size_t FILE_TYPE_AT = 6;             // 8-bit
constexpr std::size_t DATE_TIME_AT = 8;             // 32-bit: a DOS date (high half) and time, or Unix time
constexpr std::size_t COMPRESSED_SIZE_AT = 12;      // 32-bit
constexpr std::size_t ORIGINAL_SIZE_AT = 16;        // 32-bit
constexpr std::size_t CRC_AT = 20;                  // 32-bit, of the original data
constexpr std::size_t FIRST_HEADER_MIN_LEN = 30;    // ... file spec position, mode, host data (2 + 2 + 2)

constexpr unsigned FLAG_GARBLED = 0x01;             // encrypted
constexpr unsigned FLAG_VOLUME = 0x04;              // continues in the next volume
constexpr unsigned FLAG_EXTFILE = 0x08;             // continued from the previous volume

constexpr unsigned TYPE_BINARY = 0;
constexpr unsigned TYPE_TEXT = 1;
constexpr unsigned TYPE_MAIN = 2;                   // the archive's own header
constexpr unsigned TYPE_DIRECTORY = 3;

constexpr unsigned METHOD_LAST = 4;
// The systems whose archivers store a Unix time, and names as they are on
// the disk, where the others store DOS stamps and names.
constexpr unsigned HOST_UNIX = 2;
constexpr unsigned HOST_NEXT = 8;                 // 0 stored ... 4 fastest

}  // namespace arj
