// The archive's bytes as the walk of its records asks for them, each page
// read from the file once rather than each record: the end of the file and
// the central directory are held whole once read, the local headers are
// kept as the walk passes them (for the central directory's look back at
// each), and every other read is served from the last pages read, so that
// records sharing a page cost one read between them.
//
// What it holds is what the file held when each part was read, for one
// walk of one archive: reset() forgets it all. A file changed meanwhile is
// not noticed here; the walk asks unchanged() when it is done, and a copy
// never replaces an archive whose identity moved.
#pragma once

#include "dos_host.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

class ArchiveReader {
public:
    // A new archive, open on `fd` with `identity` as opened: nothing held.
    void reset(int fd, const host::FileIdentity& identity);
    // Everything held let go (its memory too).
    void clear();

    // As host::read_at: `count` bytes at `offset` into `buffer`, fewer
    // where the file ends, -1 for a read that failed.
    long long read(void* buffer, std::size_t count, uint64_t offset);

    // The bytes at `offset`, up to `count` of them (fewer where the file
    // ends: `got` says how many), held until the next reset; nullptr with
    // `got` -1 for a read that failed.
    const unsigned char* hold(std::size_t count, uint64_t offset, long long& got);

    // True when hold() holds the bytes at `offset` already.
    bool holds(uint64_t offset, std::size_t count) const;

    // The bytes at `offset` kept for reading again, while the room for
    // them lasts: read now unless they are at hand. False for a read that
    // failed; bytes past the end of the file are simply not kept.
    bool keep(uint64_t offset, std::size_t count);

    // True while the file has the size and the modification and change
    // times it was opened with (so that nothing held can be stale).
    bool unchanged() const;

    // Reads that reached the file since the last reset (for the record of
    // what a walk cost).
    std::size_t reads() const { return reads_; }

private:
    // Bytes read at `start`; `ends_file` when the read came back short,
    // so that the file ends where they do.
    struct Span {
        uint64_t start = 0;
        std::vector<unsigned char> bytes;
        bool ends_file = false;
    };
    struct Kept {
        uint64_t offset;
        std::size_t at;  // in kept_bytes_
        std::size_t length;
    };

    // Bytes of `span` served into `buffer`: the count, or -2 when the span
    // does not hold them all.
    static long long serve(const Span& span, void* buffer, std::size_t count, uint64_t offset);
    long long serve_kept(void* buffer, std::size_t count, uint64_t offset) const;
    long long read_file(void* buffer, std::size_t count, uint64_t offset);

    int fd_ = -1;
    host::FileIdentity identity_;
    std::deque<Span> held_;     // deque: what hold() returned stays where it is
    std::vector<Span> windows_; // the last pages read, a few at a time
    std::size_t next_window_ = 0;
    std::size_t window_size_ = 0;
    uint64_t last_start_ = 0;         // where the last window read began
    uint64_t last_end_ = UINT64_MAX;  // and where it ended
    std::vector<unsigned char> kept_bytes_;
    std::vector<Kept> kept_;    // ascending, as the walk passes them
    std::size_t reads_ = 0;
};
