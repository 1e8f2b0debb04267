// The kit's reader of ARJ headers: the archive header, then each member's
// name, sizes, method, file type and CRC-32, with every header's own CRC-32
// checked and every field bounds-checked; no member is decompressed.
#pragma once

#include "member_list.h"

// `unknown` when the archive does not start with an ARJ archive header (a
// header id, a size within bounds and a basic header whose CRC-32 holds);
// `damaged` when a later header or a member's data is cut short, out of
// bounds or fails its CRC-32, or the end record is missing.
ListResult read_arj_members(const ByteSource& source, std::vector<Member>& members);
// The same, and where the archive lies when listed: from 0 to just past its
// end record.
ListResult read_arj_members(const ByteSource& source, std::vector<Member>& members, ArchiveExtent& extent);
