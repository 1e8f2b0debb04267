// The plumbing that the header readers, the proof and the fuzz targets share.
#include "member_list.h"

#include "dos_host.h"

#include <algorithm>

// The source keeps a pointer to `bytes` and copies only its size, so `bytes` must outlive every
// read made through it.
ByteSource memory_source(MemoryBytes& bytes)
{
    ByteSource source;
    source.context = &bytes;
    source.size = bytes.size;
    source.read_at = [](void* context, uint64_t offset, unsigned char* out, std::size_t count) {
        const MemoryBytes& b = *static_cast<const MemoryBytes*>(context);
        // Subtracting after the first test keeps a huge `offset` plus `count` from wrapping past
        // the check: with 10 bytes, offset 8 and count 3, 3 > 2 fails.
        if (offset > b.size || count > b.size - offset)
            return false;
        for (std::size_t i = 0; i < count; ++i)
            out[i] = b.data[offset + i];
        return true;
    };
    return source;
}

std::string flattened_name(const std::string& stored)
{
    // The last separator of either kind counts; a stored name that ends in one gives an empty
    // string.
    std::size_t slash = stored.find_last_of("/\\");
    return slash == std::string::npos ? stored : stored.substr(slash + 1);
}

std::string slashed_path(const std::string& stored)
{
    std::string path = stored;
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

bool time_of_dos_stamp(uint32_t packed, int64_t& mtime)
{
    unsigned date = packed >> 16;
    unsigned time = packed & 0xFFFFu;
    unsigned month = (date >> 5) & 0x0F;
    unsigned day = date & 0x1F;
    // Seconds are stored halved, so 29 means 58 and 30 would be second 60. On false, `mtime` is
    // left untouched.
    if (month < 1 || month > 12 || day < 1 || (time >> 11) > 23 || ((time >> 5) & 0x3F) > 59 || (time & 0x1F) > 29)
        return false;
    mtime = static_cast<int64_t>(host::time_from_packed(packed));
    return true;
}

bool padding_only(const ByteSource& source, uint64_t from)
{
    unsigned char block[4096];
    // With `from` at or past the end nothing is read and the answer is true.
    for (uint64_t at = from; at < source.size;) {
        std::size_t count = static_cast<std::size_t>(std::min<uint64_t>(sizeof block, source.size - at));
        if (!source.read_at(source.context, at, block, count))
            return false;
        for (std::size_t i = 0; i < count; ++i)
            if (block[i] != 0x00 && block[i] != 0x1A)
                return false;
        at += count;
    }
    return true;
}
