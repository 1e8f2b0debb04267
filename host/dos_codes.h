// The DOS error codes every host operation returns, how a failed host call
// becomes one, and the attribute bits of a directory entry.
#pragma once

#include <cstdint>
#include <string>

namespace host {

// DOS error codes, as the DOS services report them.
enum : int {
    DOS_OK = 0,
    DOS_INVALID_FUNCTION = 1,
    DOS_FILE_NOT_FOUND = 2,
    DOS_PATH_NOT_FOUND = 3,
    DOS_TOO_MANY_OPEN_FILES = 4,
    DOS_ACCESS_DENIED = 5,
    DOS_INVALID_HANDLE = 6,
    DOS_OUT_OF_MEMORY = 8,
    DOS_BAD_ENVIRONMENT = 10,
    DOS_INVALID_DRIVE = 15,
    DOS_NOT_SAME_DEVICE = 17,
    DOS_NO_MORE_FILES = 18,
    DOS_WRITE_FAULT = 29,
    DOS_READ_FAULT = 30,
    DOS_GENERAL_FAILURE = 31,  // a host call failed and gave no reason
    DOS_SHARING_VIOLATION = 32,
    DOS_DISK_FULL = 39,
    DOS_FILE_EXISTS = 80,
};

// Attribute bits of a directory entry.
enum : uint8_t {
    ATTR_READ_ONLY = 0x01,
    ATTR_HIDDEN = 0x02,
    ATTR_SYSTEM = 0x04,
    ATTR_VOLUME = 0x08,
    ATTR_DIRECTORY = 0x10,
    ATTR_ARCHIVE = 0x20,
    // Every file a search may return, and every attribute a file can be
    // given back: read-only, hidden, system and archive (0x27).
    ATTR_ANY_FILE = ATTR_READ_ONLY | ATTR_HIDDEN | ATTR_SYSTEM | ATTR_ARCHIVE,
};

// What a failed call was doing, where one errno means another DOS error
// for it: a directory opened to be searched (an unreadable one is
// DOS_ACCESS_DENIED, a missing one DOS_PATH_NOT_FOUND), a directory made
// current (a missing one DOS_PATH_NOT_FOUND), a directory removed (one
// still holding entries DOS_ACCESS_DENIED), data written (DOS_DISK_FULL or
// DOS_WRITE_FAULT), a flush (DOS_INVALID_FUNCTION where the file system has
// none), a program started (DOS_FILE_NOT_FOUND, DOS_BAD_ENVIRONMENT for
// arguments too long), a directory opened without following links (a link,
// a mount point or a file on the way is DOS_ACCESS_DENIED).
enum class FailedStep { any, search, enter, remove_directory, write, flush, exec, beneath };

// The errno of a failed host call, as a DOS error code; never DOS_OK: a
// failure that left errno 0 is DOS_GENERAL_FAILURE.
int dos_error_from_errno(int err, FailedStep step = FailedStep::any);

// What a DOS error code means, in DOS's words ("Access denied").
[[nodiscard]] std::string dos_error_text(int code);

}  // namespace host
