// The kit's reader of ZOO directory entries: names, sizes, methods and the
// CRC-16 of each member's data, every field bounds-checked; no member is
// decompressed.
#pragma once

#include "member_list.h"

// `unknown` when the archive header's tag or its check of the first entry's
// offset fails; `damaged` when an entry or a member's data lies out of
// bounds, the chain does not run forward to its end entry, or something
// other than padding follows the last of the archive's parts. `extent` tells
// where the archive starts (0) and ends.
ListResult read_zoo_members(const ByteSource& source, std::vector<Member>& members, ArchiveExtent& extent);
