// libFuzzer target for yelk's reader of ARJ headers.
#include "arj_headers.h"
#include "arj_layout.h"
#include "header_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A member takes at least an id, a size, a basic header, its CRC and
    // the end of its extended headers.
    constexpr std::size_t smallest =
        arj::PREFIX_LEN + arj::FIRST_HEADER_MIN_LEN + 1 + arj::CRC_LEN + arj::EXTENDED_SIZE_LEN;
    check_header_read("arj_headers_fuzz", read_arj_members, data, size, smallest, arj::BASIC_MAX_LEN);
    return 0;
}
