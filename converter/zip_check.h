// The proof that a new ZIP archive holds what it was packed from.
#pragma once

#include "member_proof.h"

#include <string>

// True when the ZIP archive open on `zip_fd` (which stays open) holds every
// file of the directory `dir_fd` (under the file's own name, with no
// directory part, with the same size, CRC-32 and date, its extended
// timestamp's or its DOS stamp's), every entry of the
// archive reads back whole with its CRC-32 checked, and every entry is one
// of those files. The directory's files are opened through its descriptor,
// never following a link; a directory entry that is not a regular file, or
// an encrypted entry, fails the proof.
//
// For a tree, each file under its path from the directory's top, and every
// folder below it an entry of its own ("DOCS/", empty) or on the path of
// one; no entry but those.
bool zip_holds_directory(int zip_fd, int dir_fd, Shape shape = Shape::flat);
