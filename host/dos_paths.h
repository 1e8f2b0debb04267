// DOS names (8.3 names and the aliases of host names that are not), the
// packed stamps of directory entries, and DOS paths: how one leads to a
// host path, the current drive and directory, and directories entered and
// removed.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "dos_codes.h"

namespace host {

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

}  // namespace host
