#include "zip_builder.h"

namespace kit_test {

std::string le16(uint32_t v)
{
    return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
}

std::string le32(uint32_t v)
{
    return le16(v & 0xFFFF) + le16(v >> 16);
}

uint32_t crc32_of(const std::string& data)
{
    static uint32_t table[256];
    if (table[1] == 0)
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
            table[i] = c;
        }
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : data)
        crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

const std::string DOS_STAMP = le16(0x6dbd) + le16(0x585d);

void ZipBuilder::add(const std::string& name, const std::string& data, const std::string& extra,
                     const std::string& comment, bool descriptor)
{
    const uint32_t crc = crc32_of(data);
    const uint32_t size = static_cast<uint32_t>(data.size());
    const uint16_t flags = descriptor ? 0x0008 : 0;
    const uint32_t offset = static_cast<uint32_t>(locals_.size());
    locals_ += "PK\x03\x04" + le16(10) + le16(flags) + le16(0) + DOS_STAMP;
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

std::string ZipBuilder::finish(const std::string& comment, std::size_t* end)
{
    const uint32_t central_offset = static_cast<uint32_t>(locals_.size());
    std::string out = std::move(locals_);
    out += central_;
    if (end != nullptr)
        *end = out.size();
    out += "PK\x05\x06" + le16(0) + le16(0) + le16(count_) + le16(count_);
    out += le32(static_cast<uint32_t>(central_.size())) + le32(central_offset);
    out += le16(static_cast<uint32_t>(comment.size())) + comment;
    locals_.clear();
    central_.clear();
    count_ = 0;
    return out;
}

std::string build_zip(const std::vector<ZipEntry>& entries, const std::string& comment, std::size_t* end)
{
    ZipBuilder zip;
    for (const ZipEntry& e : entries)
        zip.add(e);
    return zip.finish(comment, end);
}

}  // namespace kit_test
