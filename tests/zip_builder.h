// ZIP archives built byte by byte for the tests: stored entries laid out as
// the ZIP format note describes, so that a test can place every field where
// it wants it, and the CRC-32 they carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kit_test {

// Little-endian fields as they stand in a ZIP (or ARJ) header.
std::string le16(uint32_t v);
std::string le32(uint32_t v);

// The CRC-32 of ZIP, ARJ and gzip (reflected polynomial 0xEDB88320).
uint32_t crc32_of(const std::string& data);

// The stamp every built entry carries, 2024-02-29 13:45:58: time, then date.
extern const std::string DOS_STAMP;

struct ZipEntry {
    std::string name;
    std::string data;
    std::string extra;
    std::string comment;
    bool descriptor = false;  // sizes and CRC deferred to a data descriptor
    bool zip64 = false;       // sizes (and offset) in ZIP64 extra fields, the 32-bit ones marked
    bool descriptor_signature = true;
    bool descriptor_64 = false;  // the descriptor's sizes in 64 bits
};

// Entries added one at a time, the archive made by finish(). An entry's data
// is copied straight into the archive, so a large one is held only once.
class ZipBuilder {
public:
    void reserve(std::size_t bytes) { locals_.reserve(bytes); }
    void add(const std::string& name, const std::string& data, const std::string& extra = "",
             const std::string& comment = "", bool descriptor = false);
    void add(const ZipEntry& e);
    // The archive with `comment` in its end record; `end` receives the
    // offset of the end record. With `zip64_records`, a ZIP64 end record and
    // its locator come before it, and its counts, size and offset are marked.
    std::string finish(const std::string& comment = "", std::size_t* end = nullptr, bool zip64_records = false);

private:
    void add_zip64(const ZipEntry& e);
    std::string locals_;
    std::string central_;
    uint32_t count_ = 0;
};

std::string build_zip(const std::vector<ZipEntry>& entries, const std::string& comment = "",
                      std::size_t* end = nullptr, bool zip64_records = false);

// Little-endian 64-bit field.
std::string le64(uint64_t v);

}  // namespace kit_test
