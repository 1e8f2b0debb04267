// The entries of a directory held open, reached through its descriptor by
// their host names, links never followed; and a few operations on open
// files and host paths that go with them.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "dos_codes.h"
#include "dos_files.h"

namespace host {

// -------------------------------------------- at an open directory --
//
// A program that must keep working on the very directory it started with,
// whatever its name leads to later, holds it open and reaches its entries
// through the descriptor: names are host names as they are on the disk,
// and links are never followed.

// What a name holds, and which file it is.
enum class EntryKind { regular, directory, other };
struct EntryStatus {
    EntryKind kind = EntryKind::other;
    FileIdentity identity;
    bool read_only = false;  // a regular file with the read-only attribute
};

// What `host_name` in `dir_fd`, a DOS path, or an open file holds; a link
// is reported as itself (EntryKind::other), never followed.
[[nodiscard]] int status_at(int dir_fd, const std::string& host_name, EntryStatus& status);
[[nodiscard]] int get_status(const std::string& dos_path, EntryStatus& status);
[[nodiscard]] int status_of_open(int fd, EntryStatus& status);
// What `host_name` in `dir_fd` holds, as status_at says, with its
// generation where the file system keeps one (the entry opened for it
// without following a link or waiting; one that cannot be opened is
// reported without).
[[nodiscard]] int identify_at(int dir_fd, const std::string& host_name, EntryStatus& status);

// Open the process's working directory and lock it exclusively, without
// waiting; DOS_SHARING_VIOLATION when another process holds the lock.
[[nodiscard]] int lock_working_directory(int& dir_fd);

// True when the process's working directory is the directory open on `dir_fd`.
[[nodiscard]] bool is_working_directory(int dir_fd);

// Make the directory open on `dir_fd` the working directory again, as a way
// back; the drives' current directories stay as they were.
[[nodiscard]] int return_to_directory(int dir_fd);

// Make `host_name` in `dir_fd` a new owner-only directory and hold it open:
// DOS_FILE_EXISTS when the name is taken, DOS_ACCESS_DENIED when what was
// opened is not a directory of this process's user.
[[nodiscard]] int make_private_directory_at(int dir_fd, const std::string& host_name, int& sub_fd,
                                            FileIdentity& identity);

// Remove everything inside the directory open on `dir_fd`, never following
// a link nor entering another file system; DOS_OK only when nothing is left.
[[nodiscard]] int empty_directory_at(int dir_fd);

// Every name in the directory open on `dir_fd` but "." and "..", from its
// listing (dos_search.h); a reading cut short fails with DOS_READ_FAULT.
[[nodiscard]] int list_names_at(int dir_fd, std::vector<std::string>& names);

// Remove `host_name` of `dir_fd`: a file (a link itself, never what it
// leads to), or an empty directory (DOS_ACCESS_DENIED when it holds entries).
[[nodiscard]] int delete_at(int dir_fd, const std::string& host_name);
[[nodiscard]] int remove_directory_at(int dir_fd, const std::string& host_name);

// Open the directory `host_name` of `dir_fd`, links not followed, with its
// identity: DOS_ACCESS_DENIED when it is not a directory of this process's user.
[[nodiscard]] int open_directory_at(int dir_fd, const std::string& host_name, int& sub_fd, FileIdentity& identity);

// Open the directory `host_name` of `dir_fd` to read it, links not
// followed, whoever owns it: a folder an unpacker made inside a directory
// of this process's own, with the owner its archive gave it.
[[nodiscard]] int open_folder_at(int dir_fd, const std::string& host_name, int& sub_fd);

// Create `host_name` in `dir_fd`, a new owner-only file for writing (links
// not followed): DOS_FILE_EXISTS when the name is taken.
[[nodiscard]] int create_file_at(int dir_fd, const std::string& host_name, int& fd);

// Flush what a directory holds (its new, renamed and removed names) to the
// disk; a file system that cannot flush a directory (EINVAL) has nothing
// to flush.
[[nodiscard]] int flush_directory(int dir_fd);

// Move `from` of `from_dir` to `to` of `to_dir` with one rename (one file
// system): over a file of that name when `replace` is set, else failing with
// DOS_FILE_EXISTS.
[[nodiscard]] int move_at(int from_dir, const std::string& from, int to_dir, const std::string& to, bool replace);

// Rename `from` to `to`, both in `dir_fd`, never replacing: DOS_FILE_EXISTS
// when `to` is taken (a file system that cannot rename so refuses every one).
[[nodiscard]] int rename_at(int dir_fd, const std::string& from, const std::string& to);

// Open `host_name` of `dir_fd` for reading and writing, links not followed,
// never waiting: anything but a regular file fails with DOS_ACCESS_DENIED.
[[nodiscard]] int open_read_write_at(int dir_fd, const std::string& host_name, int& fd);

// Flush an open file's data and metadata to the disk (fsync); for an open
// directory, the names it holds. DOS_INVALID_FUNCTION where the file system
// has no such flush (EINVAL), DOS_WRITE_FAULT when the disk failed (EIO).
[[nodiscard]] int sync_file(int fd);

// The attributes of an open file (read-only, hidden, system and archive as
// given; the directory bit is ignored), set through its descriptor: the
// very file that was opened, whatever its name holds by now.
[[nodiscard]] int set_open_file_attributes(int fd, uint8_t attributes);

// True when `host_name` in `dir_fd` still holds the file open on `fd` and
// that file is still what `identity` recorded: device, inode, size,
// modification and change time.
[[nodiscard]] bool name_holds_unchanged(int dir_fd, const std::string& host_name, int fd,
                                        const FileIdentity& identity);

// Give the open file `to_fd` the owner and group of the open file `from_fd`
// where this process may (else its group alone), and its permission bits.
[[nodiscard]] int copy_owner_and_mode(int from_fd, int to_fd);

// Who owns an open file, and who else may write it.
struct FileOwnership {
    uint32_t owner = 0;             // the owner's user id
    bool owned_by_process = false;  // the owner is this process's effective user
    bool group_writable = false;
    bool other_writable = false;
};
[[nodiscard]] int ownership_of_open(int fd, FileOwnership& ownership);

// Set the access and modification time of an open file.
[[nodiscard]] int set_open_file_times(int fd, const timespec& atime, const timespec& mtime);

// Open the directory that a DOS path relative to the current directory
// names (no drive, no root, no ".."), beneath it and never through a link:
// each component looked up as a search would (exactly, regardless of case,
// or by alias) and opened with openat2's RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS where the kernel has them, else with O_NOFOLLOW. A
// link on the way fails with DOS_ACCESS_DENIED; a path that is not of this
// form with DOS_PATH_NOT_FOUND.
[[nodiscard]] int open_directory_beneath(const std::string& dos_dir, int& dir_fd);

// Make `host_name` in `dir_fd` a new file for reading and writing (mode
// 0666 less the umask), never through a link: DOS_FILE_EXISTS when taken.
[[nodiscard]] int create_new_at(int dir_fd, const std::string& host_name, int& fd);

// Open a file by its host path for reading, links followed: for a file that
// lies outside every drive (a program's system configuration).
[[nodiscard]] int open_read_host(const std::string& host_path, int& fd);

// A second descriptor of the open file `fd`, closed on exec: for a library
// that takes over the descriptor it is given.
[[nodiscard]] int duplicate_file(int fd, int& copy);

// Move the file position of `fd` back to the start.
[[nodiscard]] int rewind_file(int fd);

}  // namespace host
