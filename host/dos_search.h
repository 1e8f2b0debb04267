// Directory searches over DOS patterns, and the kept listings of a
// directory's names that every search and lookup of a name goes through.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "dos_codes.h"

namespace host {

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
// lookup of a name, every search and every list of names (list_names_at) goes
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

}  // namespace host
