// libFuzzer target for yelk's reader of ZOO directory entries.
#include "header_fuzz.h"
#include "zoo_headers.h"
#include "zoo_layout.h"

namespace {

ListResult read_checked(const ByteSource& source, std::vector<Member>& members)
{
    ArchiveExtent extent;
    ListResult got = read_zoo_members(source, members, extent);
    if (got == ListResult::listed && extent.end > source.size)
        header_fuzz_finding("zoo_headers_fuzz", "an extent outside the input");
    return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Every member has an entry of at least type 1's length; a long name
    // has a length byte.
    check_header_read("zoo_headers_fuzz", read_checked, data, size, zoo::TYPE1_LEN, 255);
    return 0;
}
