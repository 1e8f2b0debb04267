// The kit's reader of ARC, ARK and PAK member headers: names, sizes, methods
// and CRC-16s, every field bounds-checked; no member is decompressed.
#pragma once

#include "member_list.h"

// `unknown` when the first byte is not the marker or the first method is not
// one the family uses; `damaged` when a header or a member's data runs past
// the end, or the archive has no end record.
ListResult read_arc_members(const ByteSource& source, std::vector<Member>& members);
// The same, and where the archive lies when listed: from 0 to just past its
// end record, where PAK's comments (or anything else) may follow.
ListResult read_arc_members(const ByteSource& source, std::vector<Member>& members, ArchiveExtent& extent);

// True when bytes that follow an archive's end record hold further members:
// a header with the marker and a member's method, as a second archive
// joined to the first begins.
bool arc_members_follow(const ByteSource& source, uint64_t archive_end);

// The ARC family's CRC-16 (polynomial 0x8005, reflected, starting at zero)
// carried on over `count` bytes.
uint16_t crc16_arc_update(uint16_t crc, const unsigned char* bytes, std::size_t count);
