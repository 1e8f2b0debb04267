// The member header of the ARC family (ARC, ARK, PAK), as the archivers'
// published notes lay it out. Every header starts with the marker byte and a
// method byte; method 0 ends the archive, method 1 (the oldest, stored) has
// no original-size field. All fields are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace arc {

constexpr unsigned char MARKER = 0x1A;
constexpr std::size_t MARKER_AT = 0;
constexpr std::size_t METHOD_AT = 1;
constexpr std::size_t NAME_AT = 2;
constexpr std::size_t NAME_LEN = 13;                              // 8.3 name and its NUL
constexpr std::size_t COMPRESSED_SIZE_AT = NAME_AT + NAME_LEN;    // 15, 32-bit
constexpr std::size_t DATE_AT = COMPRESSED_SIZE_AT + 4;           // 19, 16-bit
constexpr std::size_t TIME_AT = DATE_AT + 2;                      // 21, 16-bit
constexpr std::size_t CRC_AT = TIME_AT + 2;                       // 23, 16-bit
constexpr std::size_t OLD_HEADER_LEN = CRC_AT + 2;                // 25: method 1
constexpr std::size_t ORIGINAL_SIZE_AT = OLD_HEADER_LEN;          // 25, 32-bit
constexpr std::size_t HEADER_LEN = ORIGINAL_SIZE_AT + 4;          // 29
constexpr std::size_t END_LEN = METHOD_AT + 1;                    // marker and method 0

constexpr unsigned METHOD_END = 0;
constexpr unsigned METHOD_OLD_STORED = 1;
// 2 stored ... 9 squashed; 10 crushed and 11 distilled are PAK's.
constexpr unsigned METHOD_LAST_FILE = 11;
// A later ARC's subdirectory: a nested archive of its own, and its end.
constexpr unsigned METHOD_DIRECTORY = 30;
constexpr unsigned METHOD_DIRECTORY_END = 31;

}  // namespace arc
