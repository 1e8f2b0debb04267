// The kit's ARC-family and ARJ header readers on archives made by arc and
// arj, whole, cut at every length, and with single fields damaged.
#include "arc_headers.h"
#include "arc_layout.h"
#include "arj_headers.h"
#include "arj_layout.h"
#include "le_bytes.h"
#include "test_support.h"
#include "zip_builder.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

namespace {

using Bytes = std::string;

// One input file. The same values are written to disk for the archiver and later serve as the
// expected name, size and checksum.
struct Source {
    std::string name;
    std::string bytes;
};

// A file that hardly compresses and one that does, so that the archivers
// pick different methods; in name order, as arc stores them.
std::vector<Source> sources()
{
    std::string text;
    for (int i = 0; i < 200; ++i)
        text += "line " + std::to_string(i) + " of the text\n";
    // The checks call sources() again to get their expected values, so repeated calls must give
    // the same bytes. A different random block on the second call would make the checksums
    // disagree.
    return {{"DATA.BIN", kit_test::random_bytes(3000, 11)}, {"TEXT.TXT", text}};
}

Bytes make_with(const std::vector<std::string>& creator, const std::string& archive)
{
    kit_test::TempDir tmp;
    std::vector<std::string> argv = creator;
    argv.push_back(archive);
    for (const Source& s : sources()) {
        kit_test::write_file(tmp / s.name, s.bytes);
        argv.push_back(s.name);
    }
    // The arguments are bare file names, so the program has to run inside the temporary directory,
    // and after the files are written.
    kit_test::must_run(argv, tmp.path);
    return kit_test::read_file(tmp / archive);
}

// The type of the function pointer picks the reader overload without an ArchiveExtent. The memory
// source is built on a pointer into bytes, so bytes has to stay alive and unchanged until the
// reader returns; a temporary argument does.
ListResult read_with(ListResult (*reader)(const ByteSource&, std::vector<Member>&), const Bytes& bytes,
                     std::vector<Member>& members)
{
    MemoryBytes memory{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()};
    return reader(memory_source(memory), members);
}

// Overwrites four bytes, lowest first: 0x01020304 is stored as 04 03 02 01. The string does not
// grow, so at + 4 must lie within it.
void store_le32(Bytes& b, std::size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

using kit_test::crc32_of;

// CRC-16 of a whole string in one step, starting from 0, for comparison with the checksum a reader
// reports for the uncompressed data.
uint16_t crc16_of(const std::string& s)
{
    return crc16_arc_update(0, reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// ------------------------------------------------------------------- ARC --

// Offset of the second member's header.
std::size_t arc_second_header(const Bytes& b)
{
    // The first header starts at offset 0, so its size field can be read directly; with 3000
    // compressed bytes the second header is at HEADER_LEN + 3000. This holds while the first
    // member has the full-length header and an undamaged size.
    return arc::HEADER_LEN +
           load_le32(reinterpret_cast<const unsigned char*>(b.data()) + arc::COMPRESSED_SIZE_AT);
}

// One row of the ARC table: damage edits a good archive in place, want is the reader's result, and
// check looks at the members or is null. The name becomes part of the test's name, so it must be
// unique and made of letters and digits.
struct ArcCase {
    std::string name;
    std::function<void(Bytes&)> damage;
    ListResult want;
    std::function<void(const std::vector<Member>&)> check;
};

// GoogleTest finds this overload through the type's namespace and prints the case by name instead
// of dumping the bytes of the struct.
void PrintTo(const ArcCase& c, std::ostream* os)
{
    *os << c.name;
}

// A wrong marker or unknown method in the first header means the bytes are not this format, hence
// unknown. Once the first header is recognised, a broken chain of members gives damaged. An
// unknown method in a later member does not break the chain, so the archive is still listed.
const ArcCase ARC_CASES[] = {
    {"Whole", [](Bytes&) {}, ListResult::listed,
     [](const std::vector<Member>& m) {
         // An assertion, because the loop indexes both members and must not run on a shorter list.
         ASSERT_EQ(m.size(), 2u);
         for (std::size_t i = 0; i < 2; ++i) {
             EXPECT_EQ(m[i].name, sources()[i].name);
             EXPECT_EQ(m[i].size, sources()[i].bytes.size());
             EXPECT_EQ(m[i].kind, MemberKind::regular);
             EXPECT_EQ(m[i].checksum_kind, ChecksumKind::crc16_arc);
             EXPECT_EQ(m[i].checksum, crc16_of(sources()[i].bytes));
         }
     }},
    {"NotAnArchive", [](Bytes& b) { b[arc::MARKER_AT] = 'P'; }, ListResult::unknown, nullptr},
    {"FirstMethodUnknown", [](Bytes& b) { b[arc::METHOD_AT] = 0x7F; }, ListResult::unknown, nullptr},
    {"SecondMarkerLost", [](Bytes& b) { b[arc_second_header(b) + arc::MARKER_AT] = 0; }, ListResult::damaged,
     nullptr},
    {"CompressedSizePastTheEnd", [](Bytes& b) { store_le32(b, arc::COMPRESSED_SIZE_AT, 0xFFFFFFFFu); },
     ListResult::damaged, nullptr},
    {"SecondCompressedSizeOneTooMany",
     [](Bytes& b) {
         // One byte more makes the second member swallow the first byte of the end record, so the
         // next header is looked for one byte late and no marker is found there.
         std::size_t at = arc_second_header(b) + arc::COMPRESSED_SIZE_AT;
         store_le32(b, at, load_le32(reinterpret_cast<const unsigned char*>(b.data()) + at) + 1);
     },
     ListResult::damaged, nullptr},
    {"NoEndRecord", [](Bytes& b) { b.resize(b.size() - arc::END_LEN); }, ListResult::damaged, nullptr},
    {"NameFillsItsField",
     [](Bytes& b) {
         // Overwrites the terminating zero along with the rest of the field, so the name has to
         // end at the field's width and not run on into the next field.
         for (std::size_t i = 0; i < arc::NAME_LEN; ++i)
             b[arc::NAME_AT + i] = 'N';
     },
     ListResult::listed, [](const std::vector<Member>& m) { EXPECT_EQ(m.at(0).name, std::string(arc::NAME_LEN, 'N')); }},
    {"UnknownLaterMethod", [](Bytes& b) { b[arc_second_header(b) + arc::METHOD_AT] = 20; }, ListResult::listed,
     [](const std::vector<Member>& m) { EXPECT_EQ(m.at(1).kind, MemberKind::other); }},
    {"Subdirectory", [](Bytes& b) { b[arc_second_header(b) + arc::METHOD_AT] = arc::METHOD_DIRECTORY; },
     ListResult::listed, [](const std::vector<Member>& m) { EXPECT_EQ(m.at(1).kind, MemberKind::directory); }},
    {"OldStoredHeaderWithoutOriginalSize",
     [](Bytes& b) {
         // One stored member in the oldest layout, then the end record.
         Bytes data = "abc";
         // Zero filling supplies the terminator after the name and leaves the unset fields at 0.
         // The archive that arc made is discarded in this case.
         Bytes h(arc::OLD_HEADER_LEN, '\0');
         h[arc::MARKER_AT] = static_cast<char>(arc::MARKER);
         h[arc::METHOD_AT] = static_cast<char>(arc::METHOD_OLD_STORED);
         h.replace(arc::NAME_AT, 5, "A.TXT");
         // This layout has no original size, so the size of 3 expected below has to come from the
         // compressed size, which is the same for stored data.
         store_le32(h, arc::COMPRESSED_SIZE_AT, 3);
         uint16_t crc = crc16_of(data);
         h[arc::CRC_AT] = static_cast<char>(crc & 0xFF);
         h[arc::CRC_AT + 1] = static_cast<char>(crc >> 8);
         // The end record is a marker byte and a zero. The zero is built as a one-character string
         // because a "\0" literal would be taken as empty and add nothing.
         b = h + data + "\x1a" + std::string(1, '\0');
     },
     ListResult::listed,
     [](const std::vector<Member>& m) {
         ASSERT_EQ(m.size(), 1u);
         EXPECT_EQ(m[0].size, 3u);
         EXPECT_EQ(m[0].checksum, crc16_of("abc"));
     }},
};

class ArcHeaders : public testing::TestWithParam<ArcCase> {};

TEST_P(ArcHeaders, ReadAsExpected)
{
    KIT_REQUIRE_TOOL("arc");
    const ArcCase& c = GetParam();
    // The archive is made anew for each case, so damage from one row cannot reach another.
    Bytes b = make_with({"arc", "a"}, "T.ARC");
    c.damage(b);
    std::vector<Member> members;
    // A wrong result does not stop the test here, so the checks may meet a short list; they guard
    // themselves with a size assertion or with at(), which throws.
    EXPECT_EQ(read_with(read_arc_members, b, members), c.want);
    // A null check converts to false; calling it would throw std::bad_function_call.
    if (c.check)
        c.check(members);
}

// Takes the test suffix from the case, giving names such as
// HeaderReaders/ArcHeaders.ReadAsExpected/Whole.
INSTANTIATE_TEST_SUITE_P(HeaderReaders, ArcHeaders, testing::ValuesIn(ARC_CASES),
                         [](const testing::TestParamInfo<ArcCase>& info) { return info.param.name; });

TEST(HeaderReaders, ArcCutAtEveryLengthIsNeverListed)
{
    KIT_REQUIRE_TOOL("arc");
    Bytes b = make_with({"arc", "a"}, "T.ARC");
    std::vector<Member> members;
    // Runs from the empty prefix to one byte short of the whole. Unknown and damaged are both
    // accepted, since that depends on where the cut falls; the failing length is printed.
    for (std::size_t len = 0; len < b.size(); ++len)
        ASSERT_NE(read_with(read_arc_members, b.substr(0, len), members), ListResult::listed) << len;
}

// ------------------------------------------------------------------- ARJ --

// Offset of the first member's header: after the archive header, its CRC
// and the empty extended header.
std::size_t arj_member_header(const Bytes& b)
{
    // The archive header starts at offset 0, so its size field is read directly. The sum covers
    // the prefix, the basic header, its CRC and the extended header's size field.
    std::size_t basic = load_le16(reinterpret_cast<const unsigned char*>(b.data()) + arj::BASIC_SIZE_AT);
    return arj::PREFIX_LEN + basic + arj::CRC_LEN + arj::EXTENDED_SIZE_LEN;
}

// Change the member's basic header, then give it a CRC-32 that holds.
void patch_member(Bytes& b, const std::function<void(Bytes&, std::size_t)>& change)
{
    std::size_t at = arj_member_header(b);
    // The callback gets the offset just past the prefix, from which the field offsets in arj::
    // count.
    change(b, at + arj::PREFIX_LEN);
    std::size_t basic = load_le16(reinterpret_cast<const unsigned char*>(b.data()) + at + arj::BASIC_SIZE_AT);
    // The CRC covers the basic header without its prefix and is stored right behind it. Left
    // stale, it would have the header rejected for its checksum before the changed field mattered.
    store_le32(b, at + arj::PREFIX_LEN + basic, crc32_of(b.substr(at + arj::PREFIX_LEN, basic)));
}

struct ArjCase {
    std::string name;
    std::function<void(Bytes&)> damage;
    ListResult want;
    std::function<void(const std::vector<Member>&)> check;
};

void PrintTo(const ArjCase& c, std::ostream* os)
{
    *os << c.name;
}

// Damage to the archive header gives unknown, damage to a member's header gives damaged. Rows that
// test a field inside the basic header go through patch_member; the size field, the header id and
// the extended header lie outside the CRC and are changed directly.
const ArjCase ARJ_CASES[] = {
    {"Whole", [](Bytes&) {}, ListResult::listed,
     [](const std::vector<Member>& m) {
         ASSERT_EQ(m.size(), 2u);
         for (std::size_t i = 0; i < 2; ++i) {
             EXPECT_EQ(m[i].name, sources()[i].name);
             EXPECT_EQ(m[i].size, sources()[i].bytes.size());
             EXPECT_EQ(m[i].kind, MemberKind::regular);
             EXPECT_EQ(m[i].checksum_kind, ChecksumKind::crc32);
             EXPECT_EQ(m[i].checksum, crc32_of(sources()[i].bytes));
         }
     }},
    {"NotAnArchive", [](Bytes& b) { b[0] = 'P'; }, ListResult::unknown, nullptr},
    {"ArchiveHeaderCrcWrong", [](Bytes& b) { b[arj::PREFIX_LEN + 1] ^= 1; }, ListResult::unknown, nullptr},
    {"MemberHeaderCrcWrong", [](Bytes& b) { b[arj_member_header(b) + arj::PREFIX_LEN + 1] ^= 1; },
     ListResult::damaged, nullptr},
    {"MemberHeaderIdLost", [](Bytes& b) { b[arj_member_header(b)] = 0; }, ListResult::damaged, nullptr},
    {"BasicHeaderPastItsLimit",
     [](Bytes& b) {
         // One above the limit is the smallest size that has to be refused; it is stored low byte
         // first.
         std::size_t at = arj_member_header(b) + arj::BASIC_SIZE_AT;
         b[at] = static_cast<char>((arj::BASIC_MAX_LEN + 1) & 0xFF);
         b[at + 1] = static_cast<char>((arj::BASIC_MAX_LEN + 1) >> 8);
     },
     ListResult::damaged, nullptr},
    {"CompressedSizePastTheEnd",
     [](Bytes& b) { patch_member(b, [](Bytes& h, std::size_t at) { store_le32(h, at + arj::COMPRESSED_SIZE_AT, 0xFFFFFFF0u); }); },
     ListResult::damaged, nullptr},
    {"NameRunsPastTheHeader",
     [](Bytes& b) {
         patch_member(b, [](Bytes& h, std::size_t at) {
             // Here at points to the basic header itself, and its size is the two bytes just
             // before it.
             std::size_t basic = load_le16(reinterpret_cast<const unsigned char*>(h.data()) + at - 2);
             // The name begins where the first header ends. Filling from there to the end of the
             // basic header leaves no terminating zero inside it. Without the unsigned cast, a
             // size above 127 would turn into a huge start value and the loop would not run.
             for (std::size_t i = static_cast<unsigned char>(h[at + arj::FIRST_HEADER_SIZE_AT]); i < basic; ++i)
                 h[at + i] = 'N';
         });
     },
     ListResult::damaged, nullptr},
    {"FirstHeaderSizePastTheHeader",
     [](Bytes& b) { patch_member(b, [](Bytes& h, std::size_t at) { h[at + arj::FIRST_HEADER_SIZE_AT] = '\xff'; }); },
     ListResult::damaged, nullptr},
    {"ExtendedHeaderPastTheEnd",
     [](Bytes& b) {
         std::size_t at = arj_member_header(b);
         std::size_t basic = load_le16(reinterpret_cast<const unsigned char*>(b.data()) + at + arj::BASIC_SIZE_AT);
         // The extended header's size follows the CRC of the basic header. The two bytes FF 7F
         // make it 32767, far more than an archive of about 7 KB of input has left.
         std::size_t ext = at + arj::PREFIX_LEN + basic + arj::CRC_LEN;
         b[ext] = '\xff';
         b[ext + 1] = '\x7f';
     },
     ListResult::damaged, nullptr},
    {"Garbled", [](Bytes& b) { patch_member(b, [](Bytes& h, std::size_t at) { h[at + arj::FLAGS_AT] |= arj::FLAG_GARBLED; }); },
     ListResult::listed, [](const std::vector<Member>& m) { EXPECT_EQ(m.at(0).kind, MemberKind::encrypted); }},
    {"Directory",
     [](Bytes& b) { patch_member(b, [](Bytes& h, std::size_t at) { h[at + arj::FILE_TYPE_AT] = arj::TYPE_DIRECTORY; }); },
     ListResult::listed, [](const std::vector<Member>& m) { EXPECT_EQ(m.at(0).kind, MemberKind::directory); }},
    {"SplitAcrossVolumes",
     [](Bytes& b) { patch_member(b, [](Bytes& h, std::size_t at) { h[at + arj::FLAGS_AT] |= arj::FLAG_VOLUME; }); },
     ListResult::listed, [](const std::vector<Member>& m) { EXPECT_EQ(m.at(0).kind, MemberKind::other); }},
    {"NoEndRecord", [](Bytes& b) { b.resize(b.size() - arj::PREFIX_LEN); }, ListResult::damaged, nullptr},
};

class ArjHeaders : public testing::TestWithParam<ArjCase> {};

TEST_P(ArjHeaders, ReadAsExpected)
{
    KIT_REQUIRE_TOOL("arj");
    const ArjCase& c = GetParam();
    // Each case damages its own fresh archive.
    Bytes b = make_with({"arj", "a"}, "T.ARJ");
    c.damage(b);
    std::vector<Member> members;
    EXPECT_EQ(read_with(read_arj_members, b, members), c.want);
    if (c.check)
        c.check(members);
}

INSTANTIATE_TEST_SUITE_P(HeaderReaders, ArjHeaders, testing::ValuesIn(ARJ_CASES),
                         [](const testing::TestParamInfo<ArjCase>& info) { return info.param.name; });

TEST(HeaderReaders, ArjCutAtEveryLengthIsNeverListed)
{
    KIT_REQUIRE_TOOL("arj");
    Bytes b = make_with({"arj", "a"}, "T.ARJ");
    std::vector<Member> members;
    // The full length is left out, as that is the one that must be listed.
    for (std::size_t len = 0; len < b.size(); ++len)
        ASSERT_NE(read_with(read_arj_members, b.substr(0, len), members), ListResult::listed) << len;
}

// Each reader leaves the other's archives to the next reader.
TEST(HeaderReaders, EachTakesOnlyItsOwnFormat)
{
    KIT_REQUIRE_TOOL("arc");
    KIT_REQUIRE_TOOL("arj");
    std::vector<Member> members;
    EXPECT_EQ(read_with(read_arc_members, make_with({"arj", "a"}, "T.ARJ"), members), ListResult::unknown);
    EXPECT_EQ(read_with(read_arj_members, make_with({"arc", "a"}, "T.ARC"), members), ListResult::unknown);
    // An empty input is unknown and not damaged, so it too is passed on to the next reader.
    EXPECT_EQ(read_with(read_arc_members, "", members), ListResult::unknown);
    EXPECT_EQ(read_with(read_arj_members, "", members), ListResult::unknown);
}

// Each reader tells where its archive ends, whatever follows: the whole
// file for an archive as its archiver wrote it, and the same offset with
// a second archive after it; after the ARC family's end record, members
// of a second archive are told from other bytes (PAK's comments).
TEST(HeaderReaders, EachTellsWhereItsArchiveEnds)
{
    KIT_REQUIRE_TOOL("arc");
    KIT_REQUIRE_TOOL("arj");
    for (bool arj : {false, true}) {
        Bytes one = arj ? make_with({"arj", "a"}, "T.ARJ") : make_with({"arc", "a"}, "T.ARC");
        // Three tails: nothing, the same archive again, and plain text.
        for (const Bytes& after : {Bytes(), one, Bytes("a comment after the end\r\n")}) {
            Bytes b = one + after;
            MemoryBytes memory{reinterpret_cast<const unsigned char*>(b.data()), b.size()};
            // The source is kept in a variable because arc_members_follow reads from it after the
            // reader is done; b and memory have to outlive it.
            ByteSource source = memory_source(memory);
            std::vector<Member> members;
            ArchiveExtent extent;
            ListResult got =
                arj ? read_arj_members(source, members, extent) : read_arc_members(source, members, extent);
            // The extent is compared only after a successful listing, so a failure stops here.
            ASSERT_EQ(got, ListResult::listed) << (arj ? "ARJ" : "ARC") << " + " << after.size();
            EXPECT_EQ(extent.start, 0u) << (arj ? "ARJ" : "ARC") << " + " << after.size();
            // The end stays at the first archive's size even when a second one follows, so the two
            // are not merged into one listing.
            EXPECT_EQ(extent.end, one.size()) << (arj ? "ARJ" : "ARC") << " + " << after.size();
            if (!arj) {
                // True only for the tail that is a second archive; the empty tail and the text
                // must both give false.
                EXPECT_EQ(arc_members_follow(source, extent.end), after == one) << after.size();
            }
        }
    }
}

}  // namespace
