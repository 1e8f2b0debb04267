// Where an archive of the formats that libarchive reads ends, as each
// format's published description records it, and what may follow there.
// All fields are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace archive_end {

// 7z: a signature header of fixed length, then the packed streams, then
// the "next header" that the signature header points at, last in the file.
constexpr unsigned char SEVEN_ZIP_SIGNATURE[] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
constexpr std::size_t SEVEN_ZIP_NEXT_OFFSET_AT = 6 + 2 + 4;                    // 12: signature, version, CRC; 64-bit
constexpr std::size_t SEVEN_ZIP_NEXT_SIZE_AT = SEVEN_ZIP_NEXT_OFFSET_AT + 8;   // 20, 64-bit
constexpr std::size_t SEVEN_ZIP_HEADER_LEN = SEVEN_ZIP_NEXT_SIZE_AT + 8 + 4;   // 32: ... and its CRC

// CAB: the cabinet header holds the cabinet's whole size.
constexpr unsigned char CAB_SIGNATURE[] = {'M', 'S', 'C', 'F'};
constexpr std::size_t CAB_SIZE_AT = 4 + 4;                                     // 8: signature, reserved; 32-bit
constexpr std::size_t CAB_HEADER_LEN = CAB_SIZE_AT + 4;

// ZIP: the end of central directory record, then the archive comment.
constexpr uint32_t ZIP_END_SIGNATURE = 0x06054b50;                             // "PK\5\6"
constexpr std::size_t ZIP_END_DIRECTORY_SIZE_AT = 12;                          // 32-bit
constexpr std::size_t ZIP_END_DIRECTORY_OFFSET_AT = 16;                        // 32-bit
constexpr std::size_t ZIP_END_COMMENT_LENGTH_AT = 20;                          // 16-bit
constexpr std::size_t ZIP_END_LEN = 22;
constexpr std::size_t ZIP_COMMENT_MAX_LEN = 0xFFFF;
constexpr uint32_t ZIP64_MARK = 0xFFFFFFFF;                                    // the real value is in ZIP64 records

// RAR 5: the end of archive header closes the archive: its CRC-32 (of what
// follows it up to the header's end), the header's size and then its type,
// its flags and the end's own flags, each a variable-length number of 7-bit
// groups, low first, the high bit saying another follows.
constexpr std::size_t RAR5_CRC_LEN = 4;
constexpr std::size_t RAR5_VINT_MAX_LEN = 3;                                   // a header's size is below 2 MiB
constexpr unsigned RAR5_END_OF_ARCHIVE = 5;
// libarchive leaves part of it unread: where its reading stops, the header
// starts at most its own smallest length before.
constexpr std::size_t RAR5_END_MIN_LEN = RAR5_CRC_LEN + 1 + 1 + 1 + 1;         // 8: CRC, size, type, flags, end flags

// gzip: every member starts with these two bytes.
constexpr unsigned char GZIP_MAGIC[] = {0x1F, 0x8B};

// TAR: headers and data in blocks; tar pads the end with zero blocks to a
// whole record. The LHA family ends an archive with one zero byte.
constexpr std::size_t TAR_BLOCK_LEN = 512;
constexpr std::size_t LHA_END_LEN = 1;

}  // namespace archive_end
