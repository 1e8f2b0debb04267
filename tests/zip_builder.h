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
};

// Entries added one at a time, the archive made by finish(). An entry's data
// is copied straight into the archive, so a large one is held only once.
class ZipBuilder {
public:
    void reserve(std::size_t bytes) { locals_.reserve(bytes); }
    void add(const std::string& name, const std::string& data, const std::string& extra = "",
             const std::string& comment = "", bool descriptor = false);
    void add(const ZipEntry& e) { add(e.name, e.data, e.extra, e.comment, e.descriptor); }
    // The archive with `comment` in its end record; `end` receives the
    // offset of the end record.
    std::string finish(const std::string& comment = "", std::size_t* end = nullptr);

private:
    std::string locals_;
    std::string central_;
    uint32_t count_ = 0;
};

std::string build_zip(const std::vector<ZipEntry>& entries, const std::string& comment = "",
                      std::size_t* end = nullptr);

}  // namespace kit_test
