// Helpers shared by the host layer's own files; not for its callers.
#pragma once

#include "dos_host.h"
#include "host_seam.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

namespace host {

// The system calls in use (host_seam.h): every call to the system goes
// through here.
inline const SystemCalls& sys()
{
    return system_calls();
}

// The result of `call`, made again for as long as it fails with EINTR: a
// call that a signal interrupted has not failed. Every retry of the host
// layer goes through here.
template <typename Call>
auto retry_interrupted(Call call) -> decltype(call())
{
    for (;;) {
        auto result = call();
        if (!(result < 0 && errno == EINTR))
            return result;
    }
}

// The host name in `host_dir` that `name` stands for: the exact name when it
// exists, else the first in byte order that equals it ignoring ASCII case,
// else the name whose alias it is; empty when none does.
std::string lookup_name(const std::string& host_dir, const std::string& name);

// The hash digits of a host name's first alias, as a number; and those of an
// upper-case name of the alias form (false when it is not of that form). Two
// numbers compared spare making the alias of every name of a directory.
uint32_t alias_hash_value(const char* host_name, std::size_t length);
bool alias_hash_in(const std::string& alias, uint32_t& value);

// A DOS name is at most 8 + 1 + 3 characters long.
constexpr std::size_t MAX_DOS_NAME = 12;

// The alias of `host_name` in round `round` (dos_alias) written into `out`;
// its length.
std::size_t alias_of(std::string_view host_name, unsigned round, char out[MAX_DOS_NAME]);

// The listing of a host directory (dos_host.h), read when the one kept for
// it is not known to be current; a DOS error when the directory cannot be
// read (DOS_PATH_NOT_FOUND when it is not there) or its reading failed part
// way.
int listing_of(const std::string& host_dir, Listing& listing);

// Every name of the open directory `dir` but "." and "..", appended to
// `names` as read; DOS_READ_FAULT when the reading failed part way, with the
// names read before the failure left in `names`.
int read_names(DIR* dir, std::vector<std::string>& names);

// The DOS wildcard rule in two halves: a pattern's padded fields, made once,
// and whether a DOS name matches them. And the one DOS name a pattern
// without wildcards matches (its fields, blanks dropped).
std::string dos_pattern_fields(const std::string& pattern);
bool dos_fields_match(const std::string& fields, std::string_view name);
std::string dos_literal_name(const std::string& pattern);

// Open a regular file at `dir_fd` (AT_FDCWD for a path), links not
// followed, without waiting: a FIFO or a device would block the open or
// the reads, so the descriptor is checked before it is used and made
// blocking again only then. DOS_ACCESS_DENIED for anything else but a
// regular file.
int open_regular(int dir_fd, const std::string& path, int flags, int& fd, struct stat* st_out = nullptr);

// A sharing mode taken on an open file: an advisory lock without waiting,
// deny-write shared, deny-all exclusive; DOS_SHARING_VIOLATION when another
// holds one that excludes it.
int take_share_lock(int fd, Share share);

// A regular file that the DOS view shows read-only (no write bit for its owner).
bool is_read_only_file(const struct stat& st);

// A write past the file size limit must come back short, as one on a full
// disk does, instead of ending the process with SIGXFSZ and leaving its
// partial output behind: once per process, before the first such write.
void ignore_file_size_signal();

// What a stat says of a file, as the identity a replacement checks; and
// whether two stats are of the same file (device and inode).
FileIdentity identity_of(const struct stat& st);
bool same_file(const struct stat& a, const struct stat& b);

// The signals that interrupt a program (catch_interrupts) added to `set`.
void add_interrupt_signals(sigset_t& set);

// A change of owner refused because this process may not give that owner
// or group (EPERM), or the owner has no name in this user namespace
// (EINVAL): left as the system allows.
bool may_not_give_owner(int err);

}  // namespace host
