// libFuzzer target for yelk's reader of ARC, ARK and PAK member headers.
#include "arc_headers.h"
#include "arc_layout.h"
#include "header_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A member takes at least the old header; the end record follows it.
    check_header_read("arc_headers_fuzz", read_arc_members, data, size, arc::OLD_HEADER_LEN, arc::NAME_LEN);
    return 0;
}
