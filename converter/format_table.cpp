// The readers and the formats known by extension. The kit's own readers
// come first, for the formats that libarchive reads not at all, or not
// every method and header of; then libarchive, for the rest, the
// compressed TAR forms too (x.tar.gz is seen as GZ by its alias).
#include "format_table.h"

#include "arc_headers.h"
#include "arj_headers.h"
#include "dos_host.h"
#include "lzh_headers.h"
#include "libarchive_reader.h"
#include "zoo_headers.h"

namespace {

// A reader of the kit's own as the table calls it: on the archive's bytes.
template <ListResult (*READ)(const ByteSource&, std::vector<Member>&, ArchiveExtent&)>
ListResult from_bytes(const ArchiveInput& input, std::vector<Member>& members, ArchiveExtent& extent, std::string&)
{
    return READ(input.bytes, members, extent);
}

}  // namespace

const std::vector<ReaderRow>& reader_table()
{
    static const std::vector<ReaderRow> READERS = {
        {"arc", true, from_bytes<read_arc_members>, AfterEnd::no_members, arc_members_follow, BeforeStart::nothing},
        {"arj", true, from_bytes<read_arj_members>, AfterEnd::nothing, nullptr, BeforeStart::nothing},
        {"lzh", true, from_bytes<read_lzh_members>, AfterEnd::padding, nullptr, BeforeStart::stub},
        {"zoo", true, from_bytes<read_zoo_members>, AfterEnd::padding, nullptr, BeforeStart::nothing},
        {"libarchive", false, list_with_libarchive, AfterEnd::told, nullptr, BeforeStart::nothing},
    };
    return READERS;
}

const ReaderRow* reader_named(const std::string& name)
{
    for (const ReaderRow& row : reader_table())
        if (name == row.name)
            return &row;
    return nullptr;
}

const std::vector<KnownFormat>& format_table()
{
    static const std::vector<KnownFormat> FORMATS = {
        {"ARC", "arc"},        {"ARK", "arc"},        {"PAK", "arc"},        {"ARJ", "arj"},
        {"7Z", "libarchive"},  {"LZH", "lzh"},        {"LHA", "lzh"},        {"ZOO", "zoo"},
        {"CAB", "libarchive"}, {"TAR", "libarchive"}, {"TGZ", "libarchive"}, {"TBZ", "libarchive"},
        {"TXZ", "libarchive"}, {"GZ", "libarchive"},  {"BZ2", "libarchive"}, {"XZ", "libarchive"},
        {"ZIP", "libarchive"}, {"RAR", "libarchive"}, {"ISO", "libarchive"}, {"CPI", "libarchive"},
        {"XAR", "libarchive"},
    };
    return FORMATS;
}

const ReaderRow* proof_reader_for_extension(const std::string& ext)
{
    std::string upper = host::dos_upper(ext);
    while (!upper.empty() && upper.back() == ' ')
        upper.pop_back();
    for (const KnownFormat& format : format_table())
        if (upper == format.extension)
            return reader_named(format.reader);
    return nullptr;
}
