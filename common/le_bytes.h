// Little-endian fields of the archive formats both programs read, loaded
// byte by byte: no alignment assumed, each byte widened to 32 bits before
// it is shifted.
#pragma once

#include <cstdint>

inline uint16_t load_le16(const unsigned char* p)
{
    return static_cast<uint16_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8);
}

inline uint32_t load_le32(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

inline uint64_t load_le64(const unsigned char* p)
{
    return uint64_t{load_le32(p)} | uint64_t{load_le32(p + 4)} << 32;
}
