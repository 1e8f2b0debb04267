// The plumbing that the header readers, the proof and the fuzz targets share.
#include "member_list.h"

ByteSource memory_source(MemoryBytes& bytes)
{
    ByteSource source;
    source.context = &bytes;
    source.size = bytes.size;
    source.read_at = [](void* context, uint64_t offset, unsigned char* out, std::size_t count) {
        const MemoryBytes& b = *static_cast<const MemoryBytes*>(context);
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
    std::size_t slash = stored.find_last_of("/\\");
    return slash == std::string::npos ? stored : stored.substr(slash + 1);
}
