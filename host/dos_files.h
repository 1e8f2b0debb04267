// Files by their DOS paths: attributes, opening, reading, writing, flushing
// and closing, times; and a file replaced in place by a temporary copy
// beside it, with what a file was when it was opened (its identity).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "dos_codes.h"

namespace host {

// ------------------------------------------------------------ attributes --

[[nodiscard]] int get_attributes(const std::string& dos_path, uint8_t& attributes);

// ----------------------------------------------------------------- files --

// The host speaks a DOS version with file sharing.
int dos_major_version();

enum class Share { compat, deny_write, deny_all };

// Open for reading, binary; a sharing mode is an advisory lock taken without
// waiting, and a lock that cannot be had fails with DOS_SHARING_VIOLATION.
// Links are not followed.
[[nodiscard]] int open_read(const std::string& dos_path, Share share, int& fd);

// Create a new file for reading and writing; fails with DOS_FILE_EXISTS when
// the name is taken.
[[nodiscard]] int create_new(const std::string& dos_path, Share share, int& fd);

// Read or write up to `count` bytes, retrying on interruption; returns the
// count transferred, or -1 on error. Fewer than `count` is a short transfer.
[[nodiscard]] long long read_block(int fd, void* buffer, std::size_t count);
[[nodiscard]] long long write_block(int fd, const void* buffer, std::size_t count);

// Flush a file's data to the disk.
[[nodiscard]] int flush_file(int fd);

// Close a descriptor. It is released whatever the result, as the system
// frees it even when the close fails: never close it again. A failed close
// of a file that was written may be data that never reached the disk, and
// the caller takes it as a failed write (the file is not to be kept or
// trusted); for a file only read, a directory or a duplicate of a
// descriptor still open nothing is lost, and the caller may ignore it.
[[nodiscard]] int close_file(int fd);

// Delete a file; a read-only file or a directory fails with DOS_ACCESS_DENIED.
[[nodiscard]] int delete_file(const std::string& dos_path);

// Modification time of a file, whole; set access and modification time.
[[nodiscard]] int get_file_time(const std::string& dos_path, timespec& mtime);
[[nodiscard]] int set_file_times(const std::string& dos_path, const timespec& atime, const timespec& mtime);

// Set the packed date and time of an open file.
[[nodiscard]] int set_open_file_stamp(int fd, uint32_t packed);

// Free space of the current drive, in bytes.
[[nodiscard]] int free_space(uint64_t& bytes);

// ------------------------------------------------- replacing in place --
//
// A file rewritten into a temporary copy beside it, which then takes its
// place with one rename, all through a descriptor of the directory that
// holds both: a directory renamed meanwhile changes nothing, and no name is
// looked up again.

// What a file was when it was opened: a replacement goes ahead only while
// its name still holds this file, unchanged.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    timespec atime{};  // the last access before it was opened; not compared
    timespec mtime{};
    timespec ctime{};  // the last change of the file's data or metadata
    // The inode's generation, which a file system that keeps one (ext4,
    // XFS, Btrfs) gives anew each time it hands the inode number out again;
    // known only where a caller asked for it (read_generation, identify_at).
    uint32_t generation = 0;
    bool has_generation = false;
};

// The generation of the file open on `fd` added to `identity`, where its
// file system keeps one; elsewhere `identity` stays without.
void read_generation(int fd, FileIdentity& identity);

// Whether a file is still what was recorded of it, the one rule every part
// of the kit asks: the same file is the same device and inode, and the
// same generation where both identities know one (an inode number handed
// out again is another file); the same data is the same file of the same
// size and modification time; unchanged is the same data and the same
// change time, which every change of mode, owner, ACL or attribute moves
// (and a rename too, on most file systems).
[[nodiscard]] bool is_same_file(const FileIdentity& a, const FileIdentity& b);
[[nodiscard]] bool same_data(const FileIdentity& recorded, const FileIdentity& now);
[[nodiscard]] bool unchanged(const FileIdentity& recorded, const FileIdentity& now);

// True when two host paths lead to the same file, links followed.
[[nodiscard]] bool same_host_file(const std::string& a, const std::string& b);

// True when two host paths lead to regular files of the same bytes (the
// same file, or a copy of it), links followed: both read through, unless
// their sizes differ.
[[nodiscard]] bool same_host_contents(const std::string& a, const std::string& b);

// True when the files open on `a` and `b` hold the same bytes, read
// through from their starts to their ends.
[[nodiscard]] bool same_contents(int a, int b);

// Open the directory a DOS path names ("" and "X:" are a drive's current
// directory), or the directory that holds the file a DOS path names, whose
// name on the disk is returned in `host_name`.
[[nodiscard]] int open_directory(const std::string& dos_dir, int& dir_fd);
[[nodiscard]] int open_parent_directory(const std::string& dos_path, int& dir_fd, std::string& host_name);

// Open `host_name` of an open directory for reading, with a sharing mode,
// links not followed. The open never waits: anything but a regular file (a
// FIFO or a device swapped in) fails with DOS_ACCESS_DENIED.
[[nodiscard]] int open_read_at(int dir_fd, const std::string& host_name, Share share, int& fd, FileIdentity& identity);

// Create the temporary copy in an open directory, owner-only, under a name
// made of `name_template` (a host name ending in six X characters): the X
// characters replaced by a six-digit number of the process, then its first
// digit by a..z while the name is taken (taken in any case spelling of its
// first letters counts as taken); DOS_FILE_EXISTS when every candidate is.
// From its creation until replace_at or remove_temporary_at, SIGINT,
// SIGTERM, SIGHUP and SIGPIPE remove it before the process ends by them.
// At most MAX_GUARDED_TEMPORARIES are guarded at once (each removed by the
// signal); one more is refused with DOS_TOO_MANY_OPEN_FILES.
constexpr int MAX_GUARDED_TEMPORARIES = 32;
[[nodiscard]] int create_temporary_at(int dir_fd, const std::string& name_template, Share share, int& fd, std::string& name);

// Remove the temporary copy, if its name still holds the file `fd` is open
// on, and stop guarding it.
[[nodiscard]] int remove_temporary_at(int dir_fd, const std::string& name, int fd);

// Read or write `count` bytes at `offset`, retrying on interruption; the
// count transferred, or -1 on error. Fewer than `count` is the end of the
// file (a read) or a disk that took no more without saying why (a write).
[[nodiscard]] long long read_at(int fd, void* buffer, std::size_t count, uint64_t offset);
[[nodiscard]] long long write_at(int fd, const void* buffer, std::size_t count, uint64_t offset);

// Copy the first `length` bytes of `from` to the start of `to`, in the
// kernel where it can (a clone on file systems that share extents), else
// through a buffer. `copied` tells how far it got: less than `length` with
// DOS_OK when `from` ended first. DOS_READ_FAULT for a failed read,
// DOS_DISK_FULL for a write that found no room (or the file size limit),
// DOS_WRITE_FAULT for any other failed write.
[[nodiscard]] int copy_file_prefix(int from, int to, uint64_t length, uint64_t& copied);

// Give `to` what `from` has besides its data: its owner, its group where
// this process may give it, every extended attribute this process sees
// (ACLs, DOS attributes and security labels among them), permission bits,
// its modification time, and `atime` as its access time (the one `from`
// had before it was read). A group that cannot be given takes its rights
// along: the group bits, or with an ACL the owning group's entry (mask and
// named entries stay). DOS_ACCESS_DENIED when the copy would belong to
// another owner than `from` (this process may not give it, and the file
// system keeps owners) or an attribute cannot be carried over (a security.*
// one that only a privileged process may set, and that the copy did not
// get by itself).
[[nodiscard]] int copy_metadata(int from, int to, const timespec& atime);

// DOS_OK when this process may put a new file in the place of `host_name`
// of `dir_fd` (open as `fd`): it may open the file for writing (so not on
// read-only media, nor another user's file that it may only read), the
// file is not read-only in the DOS sense, neither the file nor the
// directory is append-only or immutable, which would refuse the rename and
// keep the copy, and in a sticky directory (/tmp's mode 1777) the file or
// the directory is this process's user's (or the process is root), without
// which the rename is refused. DOS_ACCESS_DENIED otherwise. A file system
// that keeps no such flags has none.
[[nodiscard]] int may_replace_at(int dir_fd, const std::string& host_name, int fd);

// Ask the system to start reading `length` bytes at `offset` of `fd` into
// its cache, without waiting; only a hint, so nothing is reported.
void read_ahead(int fd, uint64_t offset, uint64_t length);

// Put the temporary copy `temp_name` (open as `temp_fd`) in the place of
// `name`, both in `dir_fd`, with one rename, and stop guarding it. Refused
// with DOS_ACCESS_DENIED, nothing renamed, when `temp_name` no longer holds
// the copy, or `name` no longer holds the file described by `original`
// (device, inode, size, modification and change time: its data, mode,
// owner, ACL and attributes as they were), or is read-only.
[[nodiscard]] int replace_at(int dir_fd, const std::string& temp_name, int temp_fd, const std::string& name,
               const FileIdentity& original);

}  // namespace host
