// The checks shared by the header readers' fuzz targets: whatever the
// input, the reader returns one of its three results, stays inside the
// input, and a listed archive has no more members than bytes to hold them.
#pragma once

#include "member_list.h"

#include <cstdio>
#include <cstdlib>

[[noreturn]] inline void header_fuzz_finding(const char* target, const char* what)
{
    std::fprintf(stderr, "%s: %s\n", target, what);
    std::abort();
}

inline void check_header_read(const char* target, ListResult (*reader)(const ByteSource&, std::vector<Member>&),
                              const uint8_t* data, size_t size, std::size_t smallest_record,
                              std::size_t longest_name)
{
    MemoryBytes memory{data, size};
    std::vector<Member> members;
    ListResult got = reader(memory_source(memory), members);
    if (got != ListResult::listed && got != ListResult::unknown && got != ListResult::damaged &&
        got != ListResult::too_large)
        header_fuzz_finding(target, "result out of range");
    if (got == ListResult::listed && members.size() > size / smallest_record)
        header_fuzz_finding(target, "more members than records fit in the input");
    for (const Member& m : members)
        if (m.name.size() > longest_name)
            header_fuzz_finding(target, "a name longer than its field");
    // The same bytes give the same answer.
    std::vector<Member> again;
    if (reader(memory_source(memory), again) != got || again.size() != members.size())
        header_fuzz_finding(target, "a second read differs");
}
