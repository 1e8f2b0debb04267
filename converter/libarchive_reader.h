// The format table's reader of what libarchive reads from an archive's
// bytes alone.
#pragma once

#include "member_list.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// What a reader says of bytes after an archive's end that its format does
// not allow there.
inline constexpr const char* DATA_AFTER_END = "data after its end";

// Through the archive's descriptor: each regular member's data read back
// whole and its CRC-32 computed; `told` says what follows the archive's
// end that its format does not allow there. `extent` is left as it was.
ListResult list_with_libarchive(const ArchiveInput& input, std::vector<Member>& members, ArchiveExtent& extent,
                                std::string& told);

// True when the stream open on `fd` (gzip, bzip2, xz, compress) decompresses
// whole and holds no TAR header at its start.
bool decompresses_whole_to_no_tar(int fd);

// The CRC-32 of `count` more bytes after `crc` (0 to start).
uint32_t crc32_update(uint32_t crc, const void* bytes, std::size_t count);
