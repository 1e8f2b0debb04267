// libFuzzer target for yelk's reader of LZH and LHA member headers.
#include "header_fuzz.h"
#include "lzh_headers.h"
#include "lzh_layout.h"

namespace {

// The reader as the shared checks call it, its extent checked too: inside
// the input, the start before the end.
ListResult read_checked(const ByteSource& source, std::vector<Member>& members)
{
    ArchiveExtent extent;
    ListResult got = read_lzh_members(source, members, extent);
    if (got == ListResult::listed && (extent.start > extent.end || extent.end > source.size))
        header_fuzz_finding("lzh_headers_fuzz", "an extent outside the input");
    return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The shortest member: a level 0 header with an empty name and its CRC;
    // a level 3 header may hold the longest name.
    check_header_read("lzh_headers_fuzz", read_checked, data, size, lzh::NAME_AT + lzh::CRC_LEN,
                      1024 * 1024);
    return 0;
}
