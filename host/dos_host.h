// The DOS view of the host: the one seam through which korvanel, yelk and
// comspec reach the operating system.
//
// Paths given to these functions are DOS paths: an optional drive letter and
// colon, components separated by '\' or '/', names looked up regardless of
// case or by alias. Drives map to host directories (C: is '/' unless DOS_DRIVE_C says
// otherwise; any other letter X exists only when DOS_DRIVE_X names a
// directory). Every operation returns a DOS error code (DOS_OK on success);
// errno is turned into one in dos_error_from_errno() alone.
//
// This header gathers the host layer's parts, each in a header of its own:
// error codes and attributes (dos_codes.h), names, stamps and paths
// (dos_paths.h), searches and kept listings (dos_search.h), files and
// replacing in place (dos_files.h), the entries of an open directory
// (dos_at_directory.h), processes and signals (dos_process.h), and yelk's
// console (dos_console.h).
#pragma once

#include "dos_codes.h"
#include "dos_paths.h"
#include "dos_search.h"
#include "dos_files.h"
#include "dos_at_directory.h"
#include "dos_process.h"
#include "dos_console.h"
