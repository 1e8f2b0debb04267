// korvanel: deletes the archive comment of ZIP files in place. The rewrite
// of one archive (strip_archive.cpp, archive_path.cpp) is the korvanel_core
// library, which the program's entry (file_list.cpp) and the fuzz target
// link.
#pragma once

#include <string>

// Set by "/B": progress lines are left out, error messages never are.
extern bool brief_mode;

// Rewrite one archive without its comment; the per-file status (0 or 1).
int strip_archive(const std::string& path);

// The directory part of a path: up to and including its last '\' or '/',
// else up to and including its last ':', else empty.
std::string directory_prefix(const std::string& path);
