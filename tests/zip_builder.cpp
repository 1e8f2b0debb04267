/*
 * Builds archives in memory from two growing strings: one takes the local headers with their data,
 * the other the central directory records that point back into it. Each added entry appends to
 * both and raises a count. Finishing joins the two, puts the end records behind them and empties
 * the builder, so entries have to be added before that call. Bytes are appended in file order
 * through the little-endian helpers, which makes the length of the first string the archive offset
 * of the next entry.
 */
#include "zip_builder.h"

namespace kit_test {

std::string le16(uint32_t v)
{
    // Higher bits are dropped, so callers may pass a wider value: 0x031e gives the bytes 1e 03.
    return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
}

std::string le32(uint32_t v)
{
    return le16(v & 0xFFFF) + le16(v >> 16);
}

uint32_t crc32_of(const std::string& data)
{
    static uint32_t table[256];
    // The table is filled on the first call. Entry 0 is zero even when filled, so entry 1, which
    // ends up nonzero, serves as the sign that the work is done.
    if (table[1] == 0)
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            // The subtraction yields all ones when the low bit is set and zero otherwise, so the
            // polynomial is applied without a branch.
            for (int k = 0; k < 8; ++k)
                c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
            table[i] = c;
        }
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : data)
        crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
    // The start value and this inversion cancel out for empty data, whose CRC is 0.
    return ~crc;
}

// The low five bits of the time count two-second steps: 0x6dbd ends in 29, which means 58 seconds.
const std::string DOS_STAMP = le16(0x6dbd) + le16(0x585d);

std::string le64(uint64_t v)
{
    return le32(static_cast<uint32_t>(v)) + le32(static_cast<uint32_t>(v >> 32));
}

void ZipBuilder::add(const std::string& name, const std::string& data, const std::string& extra,
                     const std::string& comment, bool descriptor)
{
    ZipEntry e;
    e.name = name;
    e.data = data;
    e.extra = extra;
    e.comment = comment;
    e.descriptor = descriptor;
    // The ZIP64 and descriptor-form members keep their defaults here, so this overload ends in the
    // plain layout.
    add(e);
}

void ZipBuilder::add(const ZipEntry& e)
{
    if (e.zip64 || !e.descriptor_signature || e.descriptor_64)
        return add_zip64(e);
    const std::string& name = e.name;
    const std::string& data = e.data;
    const std::string& extra = e.extra;
    const std::string& comment = e.comment;
    const bool descriptor = e.descriptor;
    const uint32_t crc = crc32_of(data);
    const uint32_t size = static_cast<uint32_t>(data.size());
    const uint16_t flags = descriptor ? 0x0008 : 0;
    // Must be read before anything is appended, since the central record has to point at the first
    // byte of this local header.
    const uint32_t offset = static_cast<uint32_t>(locals_.size());
    locals_ += "PK\x03\x04" + le16(10) + le16(flags) + le16(0) + DOS_STAMP;
    // With a descriptor the local fields stay zero and the real values follow the data; the
    // central record carries them in both cases.
    locals_ += descriptor ? le32(0) + le32(0) + le32(0) : le32(crc) + le32(size) + le32(size);
    locals_ += le16(static_cast<uint32_t>(name.size())) + le16(static_cast<uint32_t>(extra.size()));
    locals_ += name;
    locals_ += extra;
    locals_ += data;
    if (descriptor)
        locals_ += "PK\x07\x08" + le32(crc) + le32(size) + le32(size);
    central_ += "PK\x01\x02" + le16(0x031e) + le16(10) + le16(flags) + le16(0) + DOS_STAMP;
    central_ += le32(crc) + le32(size) + le32(size);
    central_ += le16(static_cast<uint32_t>(name.size())) + le16(static_cast<uint32_t>(extra.size())) +
                le16(static_cast<uint32_t>(comment.size()));
    central_ += le16(0) + le16(0) + le32(0) + le32(offset);
    central_ += name + extra + comment;
    ++count_;
}

// An entry with the sizes marked and kept in ZIP64 extra fields (local:
// both sizes; central: both sizes and the offset), or a descriptor of
// another form.
void ZipBuilder::add_zip64(const ZipEntry& e)
{
    const uint32_t crc = crc32_of(e.data);
    const uint64_t size = e.data.size();
    const uint16_t flags = e.descriptor ? 0x0008 : 0;
    const uint64_t offset = locals_.size();
    const uint32_t mark = 0xFFFFFFFFu;
    // The 16 is the payload length, two 8-byte sizes, without the 4 bytes of id and length. This
    // field goes ahead of the caller's extra bytes, and both count towards the extra length in the
    // header.
    std::string local_extra = e.zip64 ? le16(1) + le16(16) + le64(e.descriptor ? 0 : size) + le64(e.descriptor ? 0 : size) : "";
    local_extra += e.extra;
    locals_ += "PK\x03\x04" + le16(45) + le16(flags) + le16(0) + DOS_STAMP;
    if (e.descriptor)
        locals_ += le32(0) + (e.zip64 ? le32(mark) + le32(mark) : le32(0) + le32(0));
    else
        locals_ += le32(crc) + (e.zip64 ? le32(mark) + le32(mark) : le32(static_cast<uint32_t>(size)) + le32(static_cast<uint32_t>(size)));
    locals_ += le16(static_cast<uint32_t>(e.name.size())) + le16(static_cast<uint32_t>(local_extra.size()));
    locals_ += e.name + local_extra + e.data;
    if (e.descriptor) {
        if (e.descriptor_signature)
            locals_ += "PK\x07\x08";
        locals_ += le32(crc) + (e.descriptor_64 ? le64(size) + le64(size) : le32(static_cast<uint32_t>(size)) + le32(static_cast<uint32_t>(size)));
    }
    // Three 8-byte values here, hence 24: the offset is included because its 32-bit field is
    // marked as well.
    std::string central_extra = e.zip64 ? le16(1) + le16(24) + le64(size) + le64(size) + le64(offset) : "";
    central_extra += e.extra;
    central_ += "PK\x01\x02" + le16(0x032d) + le16(45) + le16(flags) + le16(0) + DOS_STAMP;
    central_ += le32(crc) + (e.zip64 ? le32(mark) + le32(mark) : le32(static_cast<uint32_t>(size)) + le32(static_cast<uint32_t>(size)));
    central_ += le16(static_cast<uint32_t>(e.name.size())) + le16(static_cast<uint32_t>(central_extra.size())) +
                le16(static_cast<uint32_t>(e.comment.size()));
    central_ += le16(0) + le16(0) + le32(0) + (e.zip64 ? le32(mark) : le32(static_cast<uint32_t>(offset)));
    central_ += e.name + central_extra + e.comment;
    ++count_;
}

std::string ZipBuilder::finish(const std::string& comment, std::size_t* end, bool zip64_records)
{
    // Taken before the move below, which leaves the string's content unspecified.
    const uint64_t central_offset = locals_.size();
    std::string out = std::move(locals_);
    out += central_;
    if (zip64_records) {
        const uint64_t zip64_end = out.size();
        // The 44 counts the bytes after the signature and this size field itself: 2 + 2 + 4 + 4
        // and four 8-byte values.
        out += "PK\x06\x06" + le64(44) + le16(0x032d) + le16(45) + le32(0) + le32(0) + le64(count_) + le64(count_) +
               le64(central_.size()) + le64(central_offset);
        out += "PK\x06\x07" + le32(0) + le64(zip64_end) + le32(1);
    }
    if (end != nullptr)
        *end = out.size();
    const uint32_t count16 = zip64_records ? 0xFFFF : count_;
    out += "PK\x05\x06" + le16(0) + le16(0) + le16(count16) + le16(count16);
    out += zip64_records ? le32(0xFFFFFFFFu) + le32(0xFFFFFFFFu)
                         : le32(static_cast<uint32_t>(central_.size())) + le32(static_cast<uint32_t>(central_offset));
    out += le16(static_cast<uint32_t>(comment.size())) + comment;
    // Clearing gives the moved-from string a known state, so the builder can start another archive
    // from offset 0.
    locals_.clear();
    central_.clear();
    count_ = 0;
    return out;
}

std::string build_zip(const std::vector<ZipEntry>& entries, const std::string& comment, std::size_t* end,
                      bool zip64_records)
{
    ZipBuilder zip;
    for (const ZipEntry& e : entries)
        zip.add(e);
    return zip.finish(comment, end, zip64_records);
}

}  // namespace kit_test
