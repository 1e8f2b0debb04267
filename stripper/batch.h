// The archives of one directory rewritten in batches, and the old archives
// released off the main path.
#pragma once

#include <string>
#include <vector>

// One archive that a file specification matched: the path that messages
// give (directory prefix and DOS name) and its name on the disk, which the
// rewrite uses.
struct Match {
    std::string path;
    std::string host_name;
};

// Every archive of one directory's list, in batches: the copies of a batch
// made one after another, flushed together, then each committed in order,
// with the messages of each printed in order exactly as one archive at a
// time prints them. STRIP_DISK_FULL stops at the archive where one archive
// at a time would have met the full disk; else STRIP_FAILED when any
// failed. Each archive as for strip_archive_at in `dir_fd`.
int strip_batch_at(int dir_fd, const std::vector<Match>& matches);

// Closes the old archives still being released off the main path; called
// before the process ends.
void release_old_archives();
