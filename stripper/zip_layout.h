// The three ZIP records that korvanel walks, as the public ZIP file format
// note lays them out. Every record starts with "PK" and a second word that
// names it; all fields are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zip {

constexpr uint16_t SIGNATURE_PK = 0x4B50;  // the bytes 50 4B
constexpr std::size_t SIGNATURE_LEN = 4;   // "PK" + record word

// Local file header: 30 bytes, then name, extra field and compressed data.
constexpr uint16_t LOCAL_WORD = 0x0403;
constexpr std::size_t LOCAL_COMPRESSED_SIZE = 18;  // 32-bit
constexpr std::size_t LOCAL_NAME_LEN = 26;         // 16-bit
constexpr std::size_t LOCAL_EXTRA_LEN = 28;        // 16-bit
constexpr std::size_t LOCAL_HEADER_LEN = LOCAL_EXTRA_LEN + 2;  // 30

// Central directory header: 46 bytes, then name, extra field and comment.
constexpr uint16_t CENTRAL_WORD = 0x0201;
constexpr std::size_t CENTRAL_NAME_LEN = 28;     // 16-bit
constexpr std::size_t CENTRAL_EXTRA_LEN = 30;    // 16-bit
constexpr std::size_t CENTRAL_COMMENT_LEN = 32;  // 16-bit
constexpr std::size_t CENTRAL_HEADER_LEN = 46;   // ... disk, attributes (2 + 2 + 4), local offset (4)

// End of central directory record: 22 bytes, then the archive comment.
constexpr uint16_t END_WORD = 0x0605;
constexpr std::size_t END_DISK_NUMBER = 4;      // 16-bit, this disk
constexpr std::size_t END_CENTRAL_DISK = 6;     // 16-bit, the disk the central directory starts on
constexpr uint16_t ZIP64_DISK_MARK = 0xFFFF;    // the field is in the ZIP64 end record
constexpr std::size_t END_TOTAL_ENTRIES = 10;    // 16-bit
constexpr std::size_t END_CENTRAL_SIZE = 12;     // 32-bit
constexpr std::size_t END_CENTRAL_OFFSET = 16;   // 32-bit
constexpr std::size_t END_COMMENT_LEN = 20;      // 16-bit
constexpr std::size_t END_RECORD_LEN = END_COMMENT_LEN + 2;  // 22

inline uint16_t load_le16(const unsigned char* p)
{
    return static_cast<uint16_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8);
}

inline uint32_t load_le32(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

inline void store_le16(unsigned char* p, uint16_t v)
{
    p[0] = static_cast<unsigned char>(v & 0xFF);
    p[1] = static_cast<unsigned char>(v >> 8);
}

}  // namespace zip
