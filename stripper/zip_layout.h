// The ZIP records that korvanel walks, as the public ZIP file format note
// lays them out. Every record starts with "PK" and a second word that names
// it; all fields are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zip {

constexpr uint16_t SIGNATURE_PK = 0x4B50;  // the bytes 50 4B
constexpr std::size_t SIGNATURE_LEN = 4;   // "PK" + record word

// A 32-bit size or offset, or a 16-bit count or disk number, that does not
// fit says so with all ones; the value is then in a ZIP64 field.
constexpr uint32_t ZIP64_MARK = 0xFFFFFFFFu;
constexpr uint16_t ZIP64_MARK16 = 0xFFFF;

// Local file header: 30 bytes, then name, extra field and compressed data.
constexpr uint16_t LOCAL_WORD = 0x0403;
constexpr std::size_t LOCAL_FLAGS = 6;               // 16-bit
constexpr std::size_t LOCAL_CRC = 14;                // 32-bit
constexpr std::size_t LOCAL_COMPRESSED_SIZE = 18;    // 32-bit
constexpr std::size_t LOCAL_UNCOMPRESSED_SIZE = 22;  // 32-bit
constexpr std::size_t LOCAL_NAME_LEN = 26;           // 16-bit
constexpr std::size_t LOCAL_EXTRA_LEN = 28;          // 16-bit
constexpr std::size_t LOCAL_HEADER_LEN = LOCAL_EXTRA_LEN + 2;  // 30

// Flag bit 3: the CRC and sizes follow the data in a data descriptor.
constexpr uint16_t FLAG_DATA_DESCRIPTOR = 0x0008;

// Data descriptor: an optional signature, the CRC-32, then the compressed
// and uncompressed sizes in 32 bits, or in 64 for a ZIP64 entry.
constexpr uint16_t DESCRIPTOR_WORD = 0x0807;
constexpr std::size_t DESCRIPTOR_CRC_LEN = 4;
constexpr std::size_t DESCRIPTOR_MAX_LEN = SIGNATURE_LEN + DESCRIPTOR_CRC_LEN + 8 + 8;  // 24

// Central directory header: 46 bytes, then name, extra field and comment.
constexpr uint16_t CENTRAL_WORD = 0x0201;
constexpr std::size_t CENTRAL_FLAGS = 8;               // 16-bit
constexpr std::size_t CENTRAL_CRC = 16;                // 32-bit
constexpr std::size_t CENTRAL_COMPRESSED_SIZE = 20;    // 32-bit
constexpr std::size_t CENTRAL_UNCOMPRESSED_SIZE = 24;  // 32-bit
constexpr std::size_t CENTRAL_NAME_LEN = 28;           // 16-bit
constexpr std::size_t CENTRAL_EXTRA_LEN = 30;          // 16-bit
constexpr std::size_t CENTRAL_COMMENT_LEN = 32;        // 16-bit
constexpr std::size_t CENTRAL_DISK_START = 34;         // 16-bit
constexpr std::size_t CENTRAL_LOCAL_OFFSET = 42;       // 32-bit
constexpr std::size_t CENTRAL_HEADER_LEN = CENTRAL_LOCAL_OFFSET + 4;  // 46

// The ZIP64 extended information extra field (tag 1): the 64-bit values
// of the fields marked in its header, in this order, 8 bytes each (the disk
// number 4); a local header's holds both sizes.
constexpr uint16_t ZIP64_EXTRA_TAG = 0x0001;
constexpr std::size_t EXTRA_FIELD_HEADER_LEN = 2 + 2;  // tag, length

// A central header's variable tail: name, extra field and comment, each at
// most 65535 bytes.
constexpr std::size_t MAX_CENTRAL_TAIL_LEN = 3 * std::size_t{0xFFFF};

// ZIP64 end of central directory record: 56 bytes and extensible data,
// between the central directory and its locator.
constexpr uint16_t ZIP64_END_WORD = 0x0606;
constexpr std::size_t ZIP64_END_RECORD_SIZE = 4;     // 64-bit, the bytes after this field
constexpr std::size_t ZIP64_END_DISK_NUMBER = 16;    // 32-bit
constexpr std::size_t ZIP64_END_CENTRAL_DISK = 20;   // 32-bit
constexpr std::size_t ZIP64_END_DISK_ENTRIES = 24;   // 64-bit
constexpr std::size_t ZIP64_END_TOTAL_ENTRIES = 32;  // 64-bit
constexpr std::size_t ZIP64_END_CENTRAL_SIZE = 40;   // 64-bit
constexpr std::size_t ZIP64_END_CENTRAL_OFFSET = 48; // 64-bit
constexpr std::size_t ZIP64_END_LEN = ZIP64_END_CENTRAL_OFFSET + 8;  // 56
constexpr std::size_t ZIP64_END_SIZE_COUNTED_FROM = ZIP64_END_RECORD_SIZE + 8;  // 12

// ZIP64 end of central directory locator: 20 bytes, right before the end
// record.
constexpr uint16_t ZIP64_LOCATOR_WORD = 0x0706;
constexpr std::size_t LOCATOR_END_DISK = 4;     // 32-bit, the disk of the ZIP64 end record
constexpr std::size_t LOCATOR_END_OFFSET = 8;   // 64-bit
constexpr std::size_t LOCATOR_TOTAL_DISKS = 16; // 32-bit
constexpr std::size_t LOCATOR_LEN = LOCATOR_TOTAL_DISKS + 4;  // 20

// End of central directory record: 22 bytes, then the archive comment.
constexpr uint16_t END_WORD = 0x0605;
constexpr std::size_t END_DISK_NUMBER = 4;      // 16-bit, this disk
constexpr std::size_t END_CENTRAL_DISK = 6;     // 16-bit, the disk the central directory starts on
constexpr uint16_t ZIP64_DISK_MARK = ZIP64_MARK16;  // the field is in the ZIP64 end record
constexpr std::size_t END_DISK_ENTRIES = 8;     // 16-bit
constexpr std::size_t END_TOTAL_ENTRIES = 10;   // 16-bit
constexpr std::size_t END_CENTRAL_SIZE = 12;    // 32-bit
constexpr std::size_t END_CENTRAL_OFFSET = 16;  // 32-bit
constexpr std::size_t END_COMMENT_LEN = 20;     // 16-bit
constexpr std::size_t END_RECORD_LEN = END_COMMENT_LEN + 2;  // 22
constexpr std::size_t MAX_COMMENT_LEN = 0xFFFF;

}  // namespace zip
