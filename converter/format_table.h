// The formats the member proof knows by an archive's extension, and the
// reader that proves each: the one list that the proof of old and new
// archives asks, and that README.md and yelk(1) describe.
#pragma once

#include <string>
#include <vector>

// Which reader proves an archive: the kit's own header readers, libarchive,
// or none (the archive is converted unproven).
enum class ProofReader { none, arc_family, arj, lzh, zoo, libarchive };

// A format the proof knows by its extension (its record's name is its own:
// the configuration's FormatEntry is another).
struct KnownFormat {
    const char* extension;  // upper case, as DOS names it
    ProofReader reader;
};

// Every format known by its extension, in the order the documents list them.
const std::vector<KnownFormat>& format_table();

// The reader that proves an archive of extension `ext` (any case, blanks
// that fill it to three columns ignored); none for an extension the table
// does not hold.
ProofReader proof_reader_for_extension(const std::string& ext);
