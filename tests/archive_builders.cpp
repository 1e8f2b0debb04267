// ZOO and RAR archives written as their notes lay them out.
#include "archive_builders.h"

#include "zip_builder.h"

#include <algorithm>
#include <cstdint>

namespace kit_test {

namespace {

void put16(std::string& b, uint32_t v)
{
    b += static_cast<char>(v & 0xFF);
    b += static_cast<char>((v >> 8) & 0xFF);
}

void put32(std::string& b, uint32_t v)
{
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

void set32(std::string& b, std::size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The CRC-16 of ZOO (and ARC, and LZH): polynomial 0xA001, reflected, from 0.
uint16_t crc16(const std::string& s)
{
    uint32_t crc = 0;
    for (unsigned char ch : s) {
        crc ^= ch;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) != 0 ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return static_cast<uint16_t>(crc);
}

constexpr uint32_t ZOO_TAG = 0xFDC4A7DC;
constexpr std::size_t ZOO_HEADER_LEN = 42;
constexpr std::size_t ZOO_ENTRY_LEN = 56;

// A directory entry of type 2 at `at`, its member's data at `data_at`.
std::string zoo_entry(const StoredMember& m, uint32_t next, uint32_t data_at)
{
    // A name with a folder: the folder in the entry's directory field.
    std::size_t slash = m.name.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : m.name.substr(0, slash);
    std::string name = slash == std::string::npos ? m.name : m.name.substr(slash + 1);
    std::string long_name = name.size() > 12 ? name : std::string();
    std::string e;
    put32(e, ZOO_TAG);
    e += '\x02';                   // type 2
    e += '\x00';                   // stored
    put32(e, next);
    put32(e, data_at);
    put16(e, 0x2A21);              // 2001-01-01
    put16(e, 0);
    put16(e, crc16(m.bytes));
    put32(e, static_cast<uint32_t>(m.bytes.size()));
    put32(e, static_cast<uint32_t>(m.bytes.size()));
    e += '\x02';                   // made by 2.1
    e += '\x01';
    e += m.deleted ? '\x01' : '\x00';
    e += '\x00';                   // file structure
    put32(e, 0);                   // no comment
    put16(e, 0);
    std::string short_name = name.substr(0, 12);
    short_name.resize(13, '\0');
    e += short_name;
    std::string var;
    var += static_cast<char>(long_name.empty() ? 0 : long_name.size() + 1);
    var += static_cast<char>(folder.empty() ? 0 : folder.size() + 1);
    if (!long_name.empty())
        var += long_name + '\0';
    if (!folder.empty())
        var += folder + '\0';
    put16(e, static_cast<uint32_t>(var.size()));
    e += '\x7F';                   // no time zone
    put16(e, 0);                   // the entry's CRC, not checked by readers
    return e + var;
}

}  // namespace

std::string zoo_archive(const std::vector<StoredMember>& members)
{
    std::string z = "ZOO 2.10 Archive.\x1a";
    z.resize(20, '\0');
    put32(z, ZOO_TAG);
    put32(z, ZOO_HEADER_LEN);
    put32(z, static_cast<uint32_t>(-static_cast<int32_t>(ZOO_HEADER_LEN)));
    z += '\x02';                   // version needed 2.0
    z += '\x00';
    z += '\x01';                   // archive header type
    put32(z, 0);                   // no archive comment
    put16(z, 0);
    z += '\x00';
    for (const StoredMember& m : members) {
        std::size_t at = z.size();
        std::string entry = zoo_entry(m, 0, 0);
        uint32_t data_at = static_cast<uint32_t>(at + entry.size());
        uint32_t next = static_cast<uint32_t>(data_at + m.bytes.size());
        z += zoo_entry(m, next, data_at) + m.bytes;
    }
    // The end entry: an entry whose next pointer is zero.
    std::string end(ZOO_ENTRY_LEN, '\0');
    set32(end, 0, ZOO_TAG);
    end[4] = '\x02';
    return z + end;
}

std::string rar_archive(const std::vector<StoredMember>& members)
{
    // Each block: CRC (low 16 bits of the CRC-32 of what follows it, up to
    // the header's end), type, flags, header size.
    auto block = [](unsigned char type, uint16_t flags, const std::string& rest) {
        std::string body;
        body += static_cast<char>(type);
        put16(body, flags);
        put16(body, static_cast<uint32_t>(2 + body.size() + 2 + rest.size()));
        body += rest;
        std::string b;
        put16(b, crc32_of(body) & 0xFFFF);
        return b + body;
    };
    std::string r("Rar!\x1a\x07\x00", 7);
    r += block(0x73, 0, std::string(6, '\0'));  // archive header: two reserved fields
    for (const StoredMember& m : members) {
        // A path goes as the DOS and Windows versions store it, its folders
        // before '\\', which every reader takes for folders.
        std::string name = m.name;
        const bool in_folder = name.find('/') != std::string::npos;
        std::replace(name.begin(), name.end(), '/', '\\');
        std::string h;
        put32(h, static_cast<uint32_t>(m.bytes.size()));  // packed
        put32(h, static_cast<uint32_t>(m.bytes.size()));  // unpacked
        h += in_folder ? '\x02' : '\x03';                 // made on Windows, or on Unix
        put32(h, crc32_of(m.bytes));
        put32(h, 0x2A210000);                             // DOS time stamp
        h += '\x14';                                      // version 2.0 to unpack
        h += '\x30';                                      // stored
        put16(h, static_cast<uint32_t>(name.size()));
        put32(h, in_folder ? 0x20 : 0100644);             // the archive attribute, or a Unix mode
        h += name;
        r += block(0x74, 0x8000, h) + m.bytes;            // 0x8000: data follows
    }
    return r + block(0x7B, 0x4000, "");
}

namespace {

// A RAR 5 variable-length number: 7-bit groups, low first, the high bit
// saying another follows.
std::string vint(uint64_t v)
{
    std::string b;
    do {
        unsigned char byte = v & 0x7F;
        v >>= 7;
        b += static_cast<char>(byte | (v != 0 ? 0x80 : 0));
    } while (v != 0);
    return b;
}

// A RAR 5 header: its CRC-32 (of the size field and what follows), its
// size, then `body` (type, flags and the fields of the type).
std::string rar5_header(const std::string& body)
{
    std::string sized = vint(body.size()) + body;
    std::string h;
    put32(h, crc32_of(sized));
    return h + sized;
}

}  // namespace

std::string rar5_archive(const std::vector<StoredMember>& members)
{
    constexpr uint32_t MTIME = 978307200;  // 2001-01-01 00:00:00 UTC
    std::string r("Rar!\x1a\x07\x01\x00", 8);
    r += rar5_header(vint(1) + vint(0) + vint(0));  // main archive header: no flags
    for (const StoredMember& m : members) {
        std::string body = vint(2) + vint(0x0002);   // file header, a data area follows
        body += vint(m.bytes.size());                 // the data area's size
        body += vint(0x0002 | 0x0004);                // a Unix time and the data's CRC-32 follow
        body += vint(m.bytes.size());                 // unpacked size
        body += vint(0100644);                        // attributes: the Unix mode
        put32(body, MTIME);
        put32(body, crc32_of(m.bytes));
        body += vint(0);                              // stored, version 0
        body += vint(1);                              // made on Unix
        body += vint(m.name.size()) + m.name;
        r += rar5_header(body) + m.bytes;
    }
    return r + rar5_header(vint(5) + vint(0) + vint(0));  // end of archive
}

}  // namespace kit_test
