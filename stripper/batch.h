// The archives of one directory rewritten in batches, and the old archives
// released off the main path.
#pragma once

#include "dos_host.h"

#include <cstdint>
#include <string>
#include <vector>

// One archive that a file specification matched: the path that messages
// give (directory prefix and DOS name) and its name on the disk, which the
// rewrite uses.
struct Match {
    std::string path;
    std::string host_name;
};

// Every archive one file specification matched, in the order of DOS names:
// each made into a Match when asked for, from the listing the search kept,
// so that a directory of many names costs no copy of each.
class MatchList {
public:
    MatchList(std::string prefix, host::FoundNames found) : prefix_(std::move(prefix)), found_(std::move(found)) {}
    std::size_t size() const { return found_.found.size(); }
    Match operator[](std::size_t i) const
    {
        const uint32_t at = found_.found[i];
        return Match{prefix_ + std::string(found_.listing->dos_name(at)), std::string(found_.listing->host_name(at))};
    }

private:
    std::string prefix_;
    host::FoundNames found_;
};

// Every archive of one directory's list, in batches: the copies of a batch
// made one after another, flushed together, then each committed in order,
// with the messages of each printed in order exactly as one archive at a
// time prints them. STRIP_DISK_FULL stops at the archive where one archive
// at a time would have met the full disk; else STRIP_FAILED when any
// failed. Each archive as for strip_archive_at in `dir_fd`.
int strip_batch_at(int dir_fd, const MatchList& matches);

// Closes the old archives still being released off the main path; called
// before the process ends.
void release_old_archives();
