// The proof that a new ZIP archive holds what it was packed from.
#pragma once

#include <string>

// True when the ZIP archive `zip_path` holds every file of the directory
// `dir_path` that a search sees (by name, ignoring case and any directory
// part, with the same size and CRC-32), every entry of the archive reads back
// whole with its CRC-32 checked, and every entry other than a directory is
// one of those files. An encrypted entry cannot be read back. Both are DOS
// paths.
bool zip_holds_directory(const std::string& zip_path, const std::string& dir_path);
