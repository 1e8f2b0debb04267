// The extensions of the formats that the member proof reads. The kit's own
// readers take the ARC family, ARJ, LZH and ZOO; libarchive the rest, the
// compressed TAR forms too (x.tar.gz is seen as GZ by its alias).
#include "format_table.h"

#include "dos_host.h"

const std::vector<KnownFormat>& format_table()
{
    static const std::vector<KnownFormat> FORMATS = {
        {"ARC", ProofReader::arc_family}, {"ARK", ProofReader::arc_family}, {"PAK", ProofReader::arc_family},
        {"ARJ", ProofReader::arj},        {"7Z", ProofReader::libarchive},  {"LZH", ProofReader::lzh},
        {"LHA", ProofReader::lzh},        {"ZOO", ProofReader::zoo},        {"CAB", ProofReader::libarchive},
        {"TAR", ProofReader::libarchive}, {"TGZ", ProofReader::libarchive}, {"TBZ", ProofReader::libarchive},
        {"TXZ", ProofReader::libarchive}, {"GZ", ProofReader::libarchive},  {"BZ2", ProofReader::libarchive},
        {"XZ", ProofReader::libarchive},  {"ZIP", ProofReader::libarchive}, {"RAR", ProofReader::libarchive},
        {"ISO", ProofReader::libarchive}, {"CPI", ProofReader::libarchive}, {"XAR", ProofReader::libarchive},
    };
    return FORMATS;
}

ProofReader proof_reader_for_extension(const std::string& ext)
{
    std::string upper = host::dos_upper(ext);
    while (!upper.empty() && upper.back() == ' ')
        upper.pop_back();
    for (const KnownFormat& format : format_table())
        if (upper == format.extension)
            return format.reader;
    return ProofReader::none;
}
