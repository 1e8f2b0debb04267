// Owned descriptors: a file that is closed exactly once, by close() where
// its result matters (a file written: a failed close may be lost data) or
// else by the destructor. The host calls that hand out descriptors fill an
// `int&`; reset() takes it over. The ground floor of the host layer: it
// calls nothing of the host but the system's table and the errno mapping.
#pragma once

#include "dos_host.h"

namespace host {

class File {
public:
    File() = default;
    explicit File(int fd) noexcept : fd_(fd) {}
    File(File&& other) noexcept : fd_(other.release()) {}
    File& operator=(File&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() { reset(); }

    int fd() const noexcept { return fd_; }
    bool is_open() const noexcept { return fd_ >= 0; }

    // Give up the descriptor without closing it.
    int release() noexcept
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

    // Close the descriptor held (its result ignored) and hold `fd` instead.
    void reset(int fd = -1) noexcept;

    // Close now and say how it went. The descriptor is gone whatever the
    // result, as the system releases it even when the close fails; DOS_OK
    // when nothing is open.
    [[nodiscard]] int close() noexcept;

private:
    int fd_ = -1;
};

// The file closed by a thread of the host's own while the caller goes on:
// for a last close that gives a deleted file's blocks back. Its result is
// not reported.
void close_in_background(File&& file);

// Every close handed over so far made.
void finish_background_closes();

// How many more descriptors this process may open: its limit
// (RLIMIT_NOFILE) less those open now; at least 0.
int descriptor_room();

}  // namespace host
