// The guard of a file being made: removed again unless it was kept, or
// until it took another file's place (replace_in_place.cpp).
#pragma once

#include "dos_host.h"
#include "owned_file.h"

#include <string>

namespace host {

// A new file that is not to outlive a failure: removed, when the guard ends,
// unless commit() or a successful replace() kept it. Two kinds: the
// temporary copy of an archive in an open directory (create_temporary_at;
// removed only while its name still holds this file, as
// remove_temporary_at does), or a new file by DOS path (create_new; removed
// with delete_file).
class TemporaryFile {
public:
    TemporaryFile() = default;
    TemporaryFile(TemporaryFile&& other) noexcept;
    TemporaryFile& operator=(TemporaryFile&& other) noexcept;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() { discard(); }

    // The temporary copy beside an archive, in `dir_fd` (which must stay
    // open while the guard holds the file), named after `name_template`.
    [[nodiscard]] int create_at(int dir_fd, const std::string& name_template, Share share);
    // A new file by DOS path; fails with DOS_FILE_EXISTS when it exists.
    [[nodiscard]] int create(const std::string& dos_path, Share share);

    int fd() const noexcept { return file_.fd(); }
    bool is_open() const noexcept { return file_.is_open(); }
    // The host name in the directory (create_at, also the name tried when it
    // failed), or the DOS path (create).
    const std::string& name() const noexcept { return name_; }
    bool committed() const noexcept { return committed_; }

    // Close the file and say how it went (a failed close of a written file
    // may be lost data). A new file by DOS path stays guarded: still removed
    // unless committed. A temporary copy can take an archive's place only
    // while open, so one closed uncommitted is removed first.
    [[nodiscard]] int close() noexcept;

    // Keep the file: the guard no longer removes it.
    void commit() noexcept { committed_ = true; }

    // The temporary copy takes the place of `target` in its directory, as
    // replace_at does (the copy still open); on success it is committed and
    // closed, and the result is that of the close.
    [[nodiscard]] int replace(const std::string& target, const FileIdentity& original);

    // Remove the file now unless committed, then close it; every result is
    // ignored. The destructor does this.
    void discard() noexcept;

private:
    File file_;
    std::string name_;
    int dir_fd_ = -1;   // create_at's directory; -1 for a DOS path
    bool guarded_ = false;
    bool committed_ = false;
};

}  // namespace host
