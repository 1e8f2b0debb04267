// The readers that list an archive's members and the formats that the
// member proof knows by an archive's extension: the one place that knows
// them. list_members walks the readers in the table's order, as libarchive
// asks each format it has registered to bid: the first that knows the
// archive lists it, and what it found after the archive's end (and before
// its start) is held against that reader's rules. Each format known by its
// extension names the reader that proves it, which README.md and yelk(1)
// describe.
#pragma once

#include "member_list.h"

#include <cstdint>
#include <string>
#include <vector>

// A reader of the table: the archive's members and where it lies in its
// file; a reader that says itself what follows the archive's end that its
// format does not allow there (AfterEnd::told) says it in `told`.
using ReadMembers = ListResult (*)(const ArchiveInput& input, std::vector<Member>& members, ArchiveExtent& extent,
                                   std::string& told);

// What may follow the end of an archive that a reader listed.
enum class AfterEnd {
    no_members,  // anything but a further member, which `members_follow` finds (PAK keeps comments there)
    nothing,     // not one byte
    padding,     // padding only, which the reader checks itself: an archive that it reads whole up to its
                 // end, with something else after that, is listed, and goes on after its end
    told,        // what the format allows, as the reader tells it
};

// What may precede an archive's first header.
enum class BeforeStart {
    nothing,  // the archive starts at the file's first byte
    stub,     // an executable stub (or a program around the archive), which must hold no archive of its own
};

// A reader of the table, bound by its name. A reader of the kit's own has
// its files named after it: converter/NAME_headers.h and .cpp, the fuzz
// target fuzz/NAME_headers_fuzz.cpp and its seeds in fuzz/corpus-NAME/.
struct ReaderRow {
    const char* name;
    bool kit_own;  // one of the kit's header readers; else libarchive, which yelk links
    ReadMembers read;
    AfterEnd after_end;
    bool (*members_follow)(const ByteSource& bytes, uint64_t archive_end);  // AfterEnd::no_members only
    BeforeStart before_start;
};

// Every reader, in the order that list_members tries them.
const std::vector<ReaderRow>& reader_table();

// The row of the reader named `name`, or nullptr.
const ReaderRow* reader_named(const std::string& name);

// A format the proof knows by its extension (its record's name is its own:
// the configuration's FormatEntry is another).
struct KnownFormat {
    const char* extension;  // upper case, as DOS names it
    const char* reader;     // the name of the row of the reader that proves it
};

// Every format known by its extension, in the order the documents list them.
const std::vector<KnownFormat>& format_table();

// The reader that proves an archive of extension `ext` (any case, blanks
// that fill it to three columns ignored); nullptr for an extension the
// table does not hold.
const ReaderRow* proof_reader_for_extension(const std::string& ext);
