// The archive's bytes for the walk, each page read once (archive_reader.h).
#include "archive_reader.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint64_t PAGE = 4096;

// The last pages read: a few windows, each a page or, where a read goes on
// from the last window (records close together), twice the last up to
// this size. A read larger than this goes to the file as it is.
constexpr std::size_t WINDOWS = 4;
constexpr std::size_t MAX_WINDOW = 65536;

// Local headers kept for the central directory's look back at them, up to
// this many bytes in all; beyond, the look back reads them again, from the
// windows where the central directory names them in order.
constexpr std::size_t KEPT_ROOM = std::size_t{1} << 20;

// Not served: the span lacks some of the bytes asked for.
constexpr long long NOT_HELD = -2;

bool same_time(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

void ArchiveReader::reset(int fd, const host::FileIdentity& identity)
{
    fd_ = fd;
    identity_ = identity;
    held_.clear();
    for (Span& w : windows_) {
        w.start = 0;
        w.bytes.clear();  // the buffer stays, for the next archive
        w.ends_file = false;
    }
    next_window_ = 0;
    window_size_ = PAGE;
    last_start_ = 0;
    last_end_ = UINT64_MAX;
    kept_bytes_.clear();
    kept_.clear();
    reads_ = 0;
}

void ArchiveReader::clear()
{
    reset(-1, host::FileIdentity{});
    held_.shrink_to_fit();
    windows_.clear();
    windows_.shrink_to_fit();
    kept_bytes_.shrink_to_fit();
    kept_.shrink_to_fit();
}

long long ArchiveReader::serve(const Span& span, void* buffer, std::size_t count, uint64_t offset)
{
    const uint64_t end = span.start + span.bytes.size();
    if (offset < span.start || offset > end)
        return NOT_HELD;
    const uint64_t there = end - offset;
    if (there < count && !span.ends_file)
        return NOT_HELD;
    const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(there, count));
    if (n > 0)
        std::memcpy(buffer, span.bytes.data() + (offset - span.start), n);
    return static_cast<long long>(n);
}

long long ArchiveReader::serve_kept(void* buffer, std::size_t count, uint64_t offset) const
{
    // The last kept span that starts at or before `offset`.
    auto it = std::upper_bound(kept_.begin(), kept_.end(), offset,
                               [](uint64_t at, const Kept& k) { return at < k.offset; });
    if (it == kept_.begin())
        return NOT_HELD;
    const Kept& k = *--it;
    if (offset - k.offset > k.length || count > k.length - (offset - k.offset))
        return NOT_HELD;
    if (count > 0)
        std::memcpy(buffer, kept_bytes_.data() + k.at + (offset - k.offset), count);
    return static_cast<long long>(count);
}

long long ArchiveReader::read_file(void* buffer, std::size_t count, uint64_t offset)
{
    ++reads_;
    return host::read_at(fd_, buffer, count, offset);
}

long long ArchiveReader::read(void* buffer, std::size_t count, uint64_t offset)
{
    // The file as it was opened: it ends where it ended then.
    if (offset >= identity_.size)
        return 0;
    count = static_cast<std::size_t>(std::min<uint64_t>(count, identity_.size - offset));
    for (const Span& span : held_) {
        long long n = serve(span, buffer, count, offset);
        if (n != NOT_HELD)
            return n;
    }
    long long n = serve_kept(buffer, count, offset);
    if (n != NOT_HELD)
        return n;
    for (const Span& w : windows_) {
        n = serve(w, buffer, count, offset);
        if (n != NOT_HELD)
            return n;
    }
    // The pages that hold the bytes asked for, in one read; more of them
    // where this read goes on where the last one ended.
    const uint64_t from = offset - offset % PAGE;
    const uint64_t last = offset + count;
    const uint64_t to = last % PAGE == 0 ? last : last + (PAGE - last % PAGE);
    const bool goes_on = last_end_ != UINT64_MAX && offset >= last_start_ && offset < last_end_ + PAGE;
    window_size_ = goes_on ? std::min(MAX_WINDOW, window_size_ * 2) : static_cast<std::size_t>(PAGE);
    const uint64_t want = std::min(std::max<uint64_t>(to - from, window_size_), identity_.size - from);
    if (want > MAX_WINDOW)
        return read_file(buffer, count, offset);  // larger than any window: not kept
    if (windows_.size() < WINDOWS)
        windows_.emplace_back();
    Span& w = windows_[next_window_ < windows_.size() ? next_window_ : 0];
    next_window_ = (next_window_ + 1) % WINDOWS;
    w.start = from;
    w.bytes.resize(static_cast<std::size_t>(want));
    const long long got = read_file(w.bytes.data(), w.bytes.size(), from);
    if (got < 0) {
        w.bytes.clear();
        return -1;
    }
    w.ends_file = got < static_cast<long long>(want) || from + want == identity_.size;
    w.bytes.resize(static_cast<std::size_t>(got));
    last_start_ = from;
    last_end_ = from + static_cast<uint64_t>(got);
    return serve(w, buffer, count, offset);
}

const unsigned char* ArchiveReader::hold(std::size_t count, uint64_t offset, long long& got)
{
    for (const Span& span : held_) {
        const uint64_t end = span.start + span.bytes.size();
        if (offset >= span.start && offset <= end && (end - offset >= count || span.ends_file)) {
            got = static_cast<long long>(std::min<uint64_t>(end - offset, count));
            return span.bytes.data() + (offset - span.start);
        }
    }
    count = offset >= identity_.size ? 0 : static_cast<std::size_t>(std::min<uint64_t>(count, identity_.size - offset));
    if (count == 0) {
        static const unsigned char nothing = 0;
        got = 0;
        return &nothing;
    }
    Span span;
    span.start = offset;
    span.bytes.resize(count);
    got = read_file(span.bytes.data(), count, offset);
    if (got < 0)
        return nullptr;
    span.ends_file = got < static_cast<long long>(count) || offset + count == identity_.size;
    span.bytes.resize(static_cast<std::size_t>(got));
    held_.push_back(std::move(span));
    return held_.back().bytes.data();
}

bool ArchiveReader::holds(uint64_t offset, std::size_t count) const
{
    for (const Span& span : held_)
        if (offset >= span.start && offset - span.start <= span.bytes.size() &&
            count <= span.bytes.size() - (offset - span.start))
            return true;
    return false;
}

bool ArchiveReader::keep(uint64_t offset, std::size_t count)
{
    if (kept_bytes_.size() + count > KEPT_ROOM || (!kept_.empty() && offset <= kept_.back().offset))
        return true;
    const std::size_t at = kept_bytes_.size();
    kept_bytes_.resize(at + count);
    const long long got = read(kept_bytes_.data() + at, count, offset);
    if (got != static_cast<long long>(count)) {
        kept_bytes_.resize(at);
        return got >= 0;
    }
    kept_.push_back(Kept{offset, at, count});
    return true;
}

bool ArchiveReader::unchanged() const
{
    host::EntryStatus now;
    if (host::status_of_open(fd_, now) != host::DOS_OK)
        return false;
    return now.identity.inode == identity_.inode && now.identity.size == identity_.size &&
           same_time(now.identity.mtime, identity_.mtime) && same_time(now.identity.ctime, identity_.ctime);
}
