// What the files of one archive's rewrite share, not for korvanel's other
// files: strip_archive.cpp holds the steps, the copy and the messages,
// strip_central.cpp the central directory read before the walk and the
// reading ahead of the places it reads, strip_walk.cpp the walk itself and
// its checks.
#pragma once

#include "archive_reader.h"
#include "le_bytes.h"
#include "strip_archive.h"
#include "zip_layout.h"

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace strip {

// The archive being walked, each page read once; one walk at a time.
extern ArchiveReader reader;

// The failures of a rewrite, each said and the rewrite finished with its
// status (strip_archive.cpp).
void finish(Rewrite& rw, int status);
void fail_not_a_zip(Rewrite& rw);
void fail_invalid_zip(Rewrite& rw);
void fail_read_fault(Rewrite& rw);
void fail_disk_full(Rewrite& rw);
void fail_cannot_replace(Rewrite& rw);
// The line that tells whether there is a comment to strip (not in brief mode).
void say_what_was_found(Rewrite& rw);

enum class Record { local, central, zip64_end, locator, end, other };

inline Record record_of(const unsigned char* signature)
{
    if (load_le16(signature) != zip::SIGNATURE_PK)
        return Record::other;
    switch (load_le16(signature + 2)) {
    case zip::LOCAL_WORD:
        return Record::local;
    case zip::CENTRAL_WORD:
        return Record::central;
    case zip::ZIP64_END_WORD:
        return Record::zip64_end;
    case zip::ZIP64_LOCATOR_WORD:
        return Record::locator;
    case zip::END_WORD:
        return Record::end;
    default:
        return Record::other;
    }
}

enum class Got { whole, short_read, fault };

inline Got read_record(unsigned char* buffer, std::size_t count, uint64_t offset)
{
    long long got = reader.read(buffer, count, offset);
    if (got < 0)
        return Got::fault;
    return got == static_cast<long long>(count) ? Got::whole : Got::short_read;
}

// The ZIP64 field of the `len` bytes of an extra field at `extra`, as a
// central or a local header has it (strip_central.cpp).
bool zip64_field(const unsigned char* extra, std::size_t len, const unsigned char*& field, std::size_t& field_len);

// What a central header says of its entry, 64-bit values taken from its
// ZIP64 field where the 32-bit ones are marked.
struct CentralEntry {
    uint64_t local = 0;  // offset of the local header
    uint64_t compressed = 0;
    uint64_t uncompressed = 0;
    uint32_t crc = 0;
    uint16_t name_len = 0;
    uint16_t extra_len = 0;
};

// What the central header `header`, with its extra field at `extra`, says
// of its entry; false when a marked value is missing from the ZIP64 field.
bool central_entry_of(const unsigned char* header, const unsigned char* extra, CentralEntry& e);

// The central directory as the end of the file gives it, read before the
// walk: the entries by the offsets of their local headers, and the end
// record they came from. It decides nothing the walk can tell by itself:
// its places are read ahead, and it gives the sizes of entries whose local
// header defers them to a data descriptor, which the walk then checks
// against the descriptor, and against the central directory it walks.
struct CentralMap {
    std::vector<CentralEntry> entries;  // by local offset
    uint64_t end_record = UINT64_MAX;   // none read
    unsigned char end_bytes[zip::END_RECORD_LEN] = {};  // that end record's fixed part
    bool whole = false;  // every byte of the central directory was a central header
};

// The central directory that the last plausible end record of the file
// points at, read into `map`; false when a read failed.
bool read_central_directory(Rewrite& rw, CentralMap& map);

// The places the walk will read, asked for before it: each local header,
// and the data descriptor that may end the entry before it; near ones go
// as one range, those held already with the end of the file not at all.
// Each request of a page not yet cached starts its reading from the disk
// (a few microseconds each): for an archive alone, many of them are made by
// a helper thread while the copy is made, else here and now.
struct ReadAhead {
    struct Range {
        uint64_t offset;
        uint64_t length;
    };
    int fd = -1;
    std::vector<Range> ranges;
    pthread_t thread{};
    bool threaded = false;
};

// The ranges of `map` asked for, by a thread of their own when
// `may_use_thread` and there are many; finish_read_ahead waits for it.
void start_read_ahead(const Rewrite& rw, const CentralMap& map, bool may_use_thread, ReadAhead& ahead);
void finish_read_ahead(ReadAhead& ahead);

// The walk of the archive's records, checked against `map`: leaves
// rw.end_record set, or the rewrite finished (strip_walk.cpp).
void walk_records(Rewrite& rw, const CentralMap& map);

}  // namespace strip
