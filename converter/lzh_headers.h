// The kit's reader of LZH and LHA member headers (levels 0 to 3, and the
// LZS and PMA archives that share them): names, sizes, methods and the
// CRC-16 of each member's data, every field bounds-checked; no member is
// decompressed, so every method is read alike.
#pragma once

#include "member_list.h"

// `unknown` when no header chain starts at the first byte, nor after an
// executable stub that the reader recognises; `damaged` when a header or a
// member's data runs past the end, a header fails its checksum, something
// other than padding follows the end of the archive, or a self-extractor
// that says where its archive lies (PMarc's pseudo-header, LHArc's Atari
// program) has none there. `extent` tells where the archive's first header
// starts and where it ends (inside the Atari program, the program's code
// goes on after it); `archive_before_start` says that the stub, on either
// side of the archive, holds an archive of its own.
ListResult read_lzh_members(const ByteSource& source, std::vector<Member>& members, ArchiveExtent& extent);
