// The DOS view of the host: the one seam through which korvanel, yelk and
// comspec reach the operating system.
//
// Paths given to these functions are DOS paths: an optional drive letter and
// colon, components separated by '\' or '/', names looked up regardless of
// case or by alias. Drives map to host directories (C: is '/' unless DOS_DRIVE_C says
// otherwise; any other letter X exists only when DOS_DRIVE_X names a
// directory). Every operation returns a DOS error code (DOS_OK on success);
// errno is turned into one in dos_error_from_errno() alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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

// ---------------------------------------------------------------- names --

// True when `name` is a valid DOS 8.3 name: a base of 1 to 8 and an optional
// extension of 1 to 3 characters from letters, digits and `!#$%&'()-@^_{}~,
// no second dot, no leading dot.
bool is_dos_name(std::string_view name);

// The alias of a host name that is not seen as itself: a valid 8.3 name
// holding '~', made from the name alone (two leading characters, a base-36
// hash of the whole name, '~', the first characters of the last extension;
// dos_names.cpp gives the exact form). `round` > 0 settles a collision.
std::string dos_alias(const std::string& host_name, unsigned round = 0);

// The DOS name of each of a directory's host names, in the same order: a
// valid 8.3 name that is the first in byte order among its case twins is
// itself upper-cased, every other name its alias, collisions settled the
// same way whatever the order of `host_names`.
std::vector<std::string> dos_names_of(const std::vector<std::string>& host_names);


// The directory part of a DOS path: up to and including its last '\' or
// '/', else up to and including its last ':', else empty.
std::string dos_directory_part(const std::string& path);

// ASCII upper case; no other character changes.
std::string dos_upper(std::string text);

// --------------------------------------------------------- packed stamps --

// The FAT directory-entry stamp of a local time: time in the low 16 bits
// (seconds / 2, minutes, hours), date in the high 16 bits (day, month,
// years since 1980). Years are clamped to 1980..2107.
uint32_t packed_from_time(std::time_t t);

// The local time a packed stamp stands for.
std::time_t time_from_packed(uint32_t packed);

// ---------------------------------------------------------------- paths --

// The host path a DOS path names. The last component need not exist (it is
// then kept as written, so that it can be created); every directory on the
// way must. Fails with DOS_INVALID_DRIVE or DOS_PATH_NOT_FOUND.
[[nodiscard]] int resolve_path(const std::string& dos_path, std::string& host_path);

// The host directory a DOS path names, split off its last component: the
// directory part of `dos_path` resolved, and the last component as written.
[[nodiscard]] int resolve_parent(const std::string& dos_path, std::string& host_dir, std::string& last);

// Current drive (0 = A). When the working directory could not be named
// (removed, too long) or lies on no drive, the current drive has no current
// directory: names relative to it fail, and working_directory_problem()
// says why (else it is empty).
std::string working_directory_problem();
int current_drive();

// Change directory; "X:..." makes drive X current first; "" changes nothing.
[[nodiscard]] int change_directory(const std::string& dos_path);

// Make the directory at `host_path`, a path of the host as a user types it
// (not a DOS path), the working directory; the drives and their current
// directories are worked out anew from it at their next use.
[[nodiscard]] int enter_host_directory(const std::string& host_path);

// Remove a directory. One that still holds entries fails with
// DOS_ACCESS_DENIED, an absent one with DOS_PATH_NOT_FOUND.
[[nodiscard]] int remove_directory(const std::string& dos_path);

// ------------------------------------------------------------- searching --

// What one step of a directory search returns. `host_name` is the name as it
// is on the disk; `name` is its DOS form, upper case: the name itself or its
// alias (see dos_names_of). A host name with a leading dot is hidden.
struct FindResult {
    std::string name;
    std::string host_name;
    uint64_t size = 0;
    uint32_t packed_time = 0;
    uint8_t attributes = 0;
};

// One search: a sorted snapshot taken at find_first, walked by find_next.
// Searches are independent of each other.
struct FindState {
    std::vector<FindResult> entries;
    std::size_t next = 0;
};

// Start a search over `pattern` (a DOS path whose last component may hold
// wildcards) and return its first result, results sorted by DOS name. A last
// component without wildcards also finds the host name it names (exactly,
// else regardless of case). Entries with hidden, system or
// directory attributes are returned only when that bit is in `mask`.
// Fails with DOS_FILE_NOT_FOUND / DOS_NO_MORE_FILES when nothing matches.
// A directory that exists but cannot be read fails with DOS_ACCESS_DENIED
// or DOS_TOO_MANY_OPEN_FILES, never as a search without matches.
[[nodiscard]] int find_first(const std::string& pattern, uint8_t mask, FindState& state, FindResult& out);
[[nodiscard]] int find_next(FindState& state, FindResult& out);

// The same search for a program that goes through very many matches: each
// match is the index of its name in the listing it came from, held with
// it, in the order of DOS names; nothing of a name is copied. The errors
// are those of find_first; DOS_FILE_NOT_FOUND when nothing matches.
class DirectoryListing;
struct FoundNames {
    std::shared_ptr<const DirectoryListing> listing;
    std::vector<uint32_t> found;
};
[[nodiscard]] int find_all(const std::string& pattern, uint8_t mask, FoundNames& out);

// -------------------------------------------------------------- listings --
//
// A directory's names as a search sees them, read once and kept: every
// lookup of a name, every search and every list of names below goes
// through the listing kept for its directory. A listing is kept only on a
// local file system that reports every change (ext4, XFS, Btrfs, tmpfs).
// There a process that called watch_kept_listings watches the directory
// (inotify) from before its reading, and every change that anyone makes to
// its names, this process included, is applied to the listing before its
// next use. Elsewhere, or where no watch can be had, the listing is kept only while the directory's change time
// (or identity, size or link count) has not moved, and only where those
// times are fine enough to show any change made after they were looked
// at; otherwise the directory is read for each use.

class DirectoryListing {
public:
    DirectoryListing() = default;
    explicit DirectoryListing(const std::vector<std::string>& host_names);
    DirectoryListing(const DirectoryListing& other);
    DirectoryListing& operator=(const DirectoryListing&) = delete;

    // How many names it holds, each one's host name, in the order read
    // ("." and ".." never among them), and its DOS name (the name itself,
    // upper case, or its settled alias).
    std::size_t size() const { return at_.size(); }
    std::string_view host_name(std::size_t i) const;
    std::string_view dos_name(std::size_t i) const;
    // Copies of them all, for a caller that wants every one.
    std::vector<std::string> host_names() const;
    std::vector<std::string> dos_names() const;

    // The host name that `name` stands for: itself, else the first in byte
    // order that equals it ignoring ASCII case, else the name whose alias it
    // is; empty when none does.
    std::string host_name_of(const std::string& name) const;

    // True when a host name equals `name` ignoring ASCII case.
    bool holds_ignoring_case(const std::string& name) const;

    // The indices of the names a search for `pattern` (one component, DOS
    // wildcards) takes, in no order: each whose DOS name the pattern
    // matches, and, for a pattern without wildcards that is no 8.3 name, the
    // host name it names.
    std::vector<std::size_t> matching(const std::string& pattern) const;

    // A name added to the directory, or gone from it: the listing then is
    // what a reading would give, but for the order of its names, once
    // settled. A name already there (or not there) changes nothing. A name
    // whose coming or going may move its siblings' DOS names (a long name,
    // a case twin) leaves the listing unsettled, so that a batch of changes
    // costs one settling, not one each.
    void add(const std::string& name);
    void remove(const std::string& name);
    // A name as a reading of the directory gives it (each name once); the
    // listing may be used again only once settled.
    void add_read(std::string_view name);
    // The listing settled again where a change left it unsettled (its DOS
    // names are worked out anew when next asked for); every other member
    // may be used only on a settled listing.
    void settle();

private:
    // The names of a listing by one of their keys, each index once: open
    // addressing over the indices (plus one; 0 is a free slot), so that a
    // key costs four bytes a slot and no copy of its text.
    enum class Key { exact, upper, dos };
    struct Index {
        std::vector<uint32_t> slots;
        std::size_t used = 0;
    };

    Index& index(Key key) { return key == Key::exact ? exact_ : key == Key::upper ? by_upper_ : by_dos_; }
    const Index& index(Key key) const
    {
        return key == Key::exact ? exact_ : key == Key::upper ? by_upper_ : by_dos_;
    }
    std::string_view key_text(Key key, std::size_t i) const;
    static uint64_t hash(Key key, std::string_view text);
    bool same_key(Key key, std::size_t i, std::string_view text) const;
    // The slot that holds the name of `text` under `key`, or the free slot
    // where it would go.
    std::size_t slot_of(Key key, std::string_view text) const;
    // The first free slot on the way of `text`, for a key not held yet.
    std::size_t free_slot(Key key, std::string_view text) const;
    std::size_t find(Key key, std::string_view text) const;  // SIZE_MAX when none
    void insert(Key key, std::size_t i);
    void erase(Key key, std::size_t i);
    void renumber(Key key, std::size_t from, std::size_t to);
    void grow(Key key, std::size_t names);

    void keep_name(std::string_view name);  // at the end, in no index yet
    void append(std::string_view name);     // and in the index of names
    void drop(std::size_t i);  // the name at `i` gone, the last one in its place
    void rebuild();
    // The DOS names worked out, when first asked for: a listing read only
    // to find a name as it is spelled (a part of a path) needs none.
    void need_dos_names() const;
    void make_dos_names();

    std::string pool_;                // each name: its length (two bytes), then its bytes
    std::vector<uint32_t> at_;        // where each name starts in pool_
    std::size_t garbage_ = 0;         // bytes of pool_ held by names removed
    Index exact_;     // host name
    Index by_upper_;  // upper-cased host name -> the first in byte order
    bool case_twins_ = false;  // some names differ only in case
    bool settled_ = true;      // by_upper_ follows the names
    bool exact_behind_ = false;  // names read since the last settling are in no index
    // Made by the first reader that needs them (under dos_lock_), kept up by
    // add() and remove() once made; until then dos_ready_ is false.
    mutable std::vector<char> dos_;   // each name's DOS name in 12 bytes, padded with NULs
    mutable Index by_dos_;            // DOS name
    mutable std::atomic<bool> dos_ready_{true};
    mutable std::mutex dos_lock_;
};

using Listing = std::shared_ptr<const DirectoryListing>;

// From now on this process keeps its listings watched where it can, so
// that its own changes and others' are applied rather than read again; for
// a process that changes the directories it lists, and lives long enough
// to repay the few milliseconds the watches cost it when it ends. A
// process forked from it watches nothing.
void watch_kept_listings();

// The listing of the directory open on `dir_fd`; a DOS error when it cannot
// be read (DOS_READ_FAULT when its reading failed part way).
[[nodiscard]] int listing_at(int dir_fd, Listing& listing);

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
// listing (above); a reading cut short fails with DOS_READ_FAULT.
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

// ------------------------------------------------------------ processes --

// An environment variable, its name matched regardless of case. Returns
// false when it is not set.
bool get_environment(const std::string& name, std::string& value);

struct RunResult {
    bool started = false;
    int status = 0;       // exit status, or 128 + signal number, or STATUS_UNKNOWN
    int start_error = 0;  // the DOS error of a program that could not be started
};
// The status of a program that ran but could not be collected.
constexpr int STATUS_UNKNOWN = -1;

// Run `program` with `args`, directly (never through a shell), and wait.
// The child inherits the terminal, the standard streams and the current
// directory. A `program` without a separator is looked up through PATH when
// `search_path` is set, as exec_program looks it up (without the C
// library's fall-back of running a file that is no program through
// /bin/sh). Once interrupted (catch_interrupts) nothing is
// started; an interruption during the wait is passed on to the child unless
// the terminal gave it to the child as well, and a child still running
// CHILD_GRACE_MS later, or at a second interruption, is killed. The child
// is always waited for.
constexpr int CHILD_GRACE_MS = 5000;
RunResult run_program(const std::string& program, const std::vector<std::string>& args, bool search_path);

// SIGCHLD at its default, whatever this process inherited (an ignored one
// takes every child's status away), and SIGPIPE ignored: a reader that went
// away is no failure of the program, which loses what it cannot write. The
// programs started from here get SIGPIPE back at its default.
void set_program_signals();

// From now on SIGINT, SIGTERM and SIGHUP, where they were not ignored at
// start, no longer end the process: the first is noted, for the program to
// finish what it must and then end by it (end_by_signal).
void catch_interrupts();
// The signal noted, or 0.
[[nodiscard]] int interrupt_signal();
// How many interruptions have come so far.
[[nodiscard]] int interruptions();
// End the process by `sig` as its default action does (exit status 128 + sig
// to a shell).
[[noreturn]] void end_by_signal(int sig);

// The command interpreter's host path: COMSPEC resolved as a DOS path, else
// as a host path (a relative one made absolute), or, when COMSPEC is unset
// or empty, the first of `defaults` that is an executable file, each a host
// path (a relative one taken from the running program's directory). Fails
// with DOS_FILE_NOT_FOUND when there is none, DOS_ACCESS_DENIED when COMSPEC
// names something that is not an executable file.
[[nodiscard]] int command_interpreter(const std::vector<std::string>& defaults, std::string& host_path);

// The first of `places` that is an executable file, as command_interpreter
// takes its defaults, whatever COMSPEC says; DOS_FILE_NOT_FOUND for none.
[[nodiscard]] int interpreter_in_places(const std::vector<std::string>& places, std::string& host_path);

// Split a command tail at blanks and tabs.
std::vector<std::string> split_tail(const std::string& tail);

// Replace this process with `program` and `args`, directly (never through a
// shell), SIGCHLD and the signals the host layer ignores at their defaults.
// A `program` without a separator is looked up through PATH when
// `search_path` is set. Returns only on failure: DOS_FILE_NOT_FOUND,
// DOS_ACCESS_DENIED, DOS_OUT_OF_MEMORY, or DOS_BAD_ENVIRONMENT when the
// arguments are more than the host can pass.
[[nodiscard]] int exec_program(const std::string& program, const std::vector<std::string>& args, bool search_path);

// -------------------------------------------------------------- console --

// yelk's screen: the controlling terminal, or standard error (plain text)
// when there is none.
void console_write(const std::string& text);
void console_line_end();
void console_bell();
// A 16-colour PC palette index (0 black ... 14 yellow, 15 white).
void console_set_color(int pc_color);
void console_clear();
// `text` in the terminal's status line (its title, on terminals that show
// one there), where its terminfo entry has one (hs, tsl, fsl); nothing
// anywhere else, and nothing on standard error. "" empties a status line
// that was written.
void console_status(const std::string& text);
// The terminal's attributes put back to normal now, when an escape sequence
// has gone out: for a process about to end by a signal.
void console_reset();

}  // namespace host
