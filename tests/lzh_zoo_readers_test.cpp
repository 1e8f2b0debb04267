// The kit's LZH and ZOO readers: archives of each LZH header level made by
// jlha-utils' lha (level 3, which it does not write, laid out by hand), ZOO
// archives laid out by hand; whole, cut at every length, with fields
// damaged, padded, followed by more data, behind an executable stub, or
// inside the self-extractors that say where their archive lies. Where
// LHASA_ARCHIVES names lhasa's test/archives folder, every archive of it that
// lhasa extracts whole is read too, member by member against the files.
#include "archive_builders.h"
#include "arc_headers.h"
#include "lzh_headers.h"
#include "member_proof.h"
#include "le_bytes.h"
#include "lzh_layout.h"
#include "test_support.h"
#include "zoo_headers.h"
#include "zoo_layout.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <ostream>
#include <sys/stat.h>

namespace {

using Bytes = std::string;

struct Read {
    ListResult result;
    std::vector<Member> members;
    ArchiveExtent extent;
};

Read read_lzh(const Bytes& b)
{
    MemoryBytes memory{reinterpret_cast<const unsigned char*>(b.data()), b.size()};
    Read r;
    r.result = read_lzh_members(memory_source(memory), r.members, r.extent);
    return r;
}

Read read_zoo(const Bytes& b)
{
    MemoryBytes memory{reinterpret_cast<const unsigned char*>(b.data()), b.size()};
    Read r;
    r.result = read_zoo_members(memory_source(memory), r.members, r.extent);
    return r;
}

uint16_t crc16_of(const std::string& s)
{
    return crc16_arc_update(0, reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

struct Source {
    std::string name;
    std::string bytes;
};

// One member that lha stores and one that it compresses.
std::vector<Source> sources()
{
    std::string text;
    for (int i = 0; i < 300; ++i)
        text += "line " + std::to_string(i) + " of the text\n";
    return {{"DATA.BIN", kit_test::random_bytes(3000, 5)}, {"TEXT.TXT", text}};
}

// T.LZH made by jlha-utils' lha with header level `level`, once per level
// (the archiver starts a Java machine).
Bytes jlha_archive(int level)
{
    static std::map<int, Bytes> made;
    if (made.count(level) != 0)
        return made[level];
    kit_test::TempDir tmp;
    std::vector<std::string> argv = {"jlha", "a" + std::to_string(level) + "q", "T.LZH"};
    for (const Source& s : sources()) {
        kit_test::write_file(tmp / s.name, s.bytes);
        argv.push_back(s.name);
    }
    kit_test::must_run(argv, tmp.path);
    return made[level] = kit_test::read_file(tmp / "T.LZH");
}

void put(Bytes& b, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        b += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A level 3 header and its stored data: a file-name extended header, a Unix
// mode one, with `header_crc` one holding the header's CRC-16, the end of
// the chain.
Bytes level3_member(const std::string& name, const std::string& data, unsigned mode, const std::string& method = "-lh0-",
                    bool header_crc = false)
{
    Bytes ext;
    put(ext, 4 + 1 + name.size(), 4);  // the first extended header's size, in the basic header
    Bytes chain;
    chain += static_cast<char>(lzh::EXT_FILE_NAME) + name;
    put(chain, 4 + 1 + 2, 4);
    chain += static_cast<char>(lzh::EXT_UNIX_MODE);
    put(chain, mode, 2);
    std::size_t crc_at = 0;
    if (header_crc) {
        put(chain, 4 + 1 + 2, 4);
        chain += static_cast<char>(lzh::EXT_HEADER_CRC);
        crc_at = lzh::LEVEL3_BASIC_LEN + chain.size();
        put(chain, 0, 2);
    }
    put(chain, 0, 4);
    Bytes h;
    put(h, lzh::LEVEL3_WORD_SIZE, 2);
    h += method;
    put(h, data.size(), 4);
    put(h, data.size(), 4);
    put(h, 981173107, 4);
    h += '\x20';
    h += '\x03';
    put(h, crc16_of(data), 2);
    h += 'U';
    put(h, lzh::LEVEL3_BASIC_LEN + chain.size(), 4);
    h += ext;
    h += chain;
    if (header_crc) {
        uint16_t crc = crc16_of(h);
        h[crc_at] = static_cast<char>(crc & 0xFF);
        h[crc_at + 1] = static_cast<char>(crc >> 8);
    }
    return h + data;
}

// A DOS executable's first bytes, saying that its image is `image` bytes
// long, filled to `len` bytes.
Bytes dos_stub(std::size_t image, std::size_t len)
{
    Bytes b = "MZ";
    put(b, image % 512, 2);
    put(b, (image + 511) / 512, 2);
    b.resize(len, '\x90');
    return b;
}

void put_be(Bytes& b, uint64_t v, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        b += static_cast<char>((v >> (8 * i)) & 0xFF);
}

uint32_t be32_at(const Bytes& b, std::size_t at)
{
    uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i)
        v = v << 8 | static_cast<unsigned char>(b[at + i]);
    return v;
}

// PMarc's self-extractor around `archive`: the pseudo-header (a level 0
// header's size and checksum, "-pms-", the extractor's length where a
// compressed size stands, then the extractor's text), the extractor, the
// archive.
Bytes pmarc_sfx(const Bytes& archive, const Bytes& extractor = Bytes(300, '\xcd'))
{
    Bytes h = "\x18";
    h += '\0';
    h += lzh::METHOD_SFX_PSEUDO;
    put(h, extractor.size(), 4);
    h += "\r\nSFX for CP/M\r\n$";
    h.resize(lzh::SIZE_FIELDS_LEN + 0x18, ' ');
    unsigned sum = 0;
    for (std::size_t i = lzh::SIZE_FIELDS_LEN; i < h.size(); ++i)
        sum += static_cast<unsigned char>(h[i]);
    h[lzh::CHECKSUM_AT] = static_cast<char>(sum & 0xFF);
    return h + extractor + archive;
}

// LHArc's Atari self-extractor around `archive`: a GEMDOS program whose
// text starts with a branch over the archive's record (its length, its
// offset in the text) and tag, then code, the archive, `code_after`; a data
// segment; a relocation table of longs in the code after the archive
// unless the program says it has none.
Bytes atari_sfx(const Bytes& archive, const Bytes& code_after = Bytes(600, '\x4e'), bool relocatable = true)
{
    Bytes text = "\x60\x0c";
    put_be(text, archive.size(), 4);
    put_be(text, 32, 4);
    text += std::string("SFX\0", 4);
    text.resize(32, '\x4e');
    text += archive;
    if (text.size() % 2 != 0)
        text += '\0';
    std::size_t code_at = text.size();
    text += code_after;
    Bytes data(100, 'd');
    Bytes prg = "\x60\x1a";
    for (uint64_t field : {uint64_t{text.size()}, uint64_t{data.size()}, uint64_t{2000}, uint64_t{0}, uint64_t{0},
                           uint64_t{7}})
        put_be(prg, field, 4);
    put_be(prg, relocatable ? 0 : 1, 2);
    prg += text + data;
    if (relocatable) {
        put_be(prg, code_at + 2, 4);
        prg += std::string("\x01\x04\x08\x00", 4);  // 254 on, no long; two longs; the end
    }
    return prg;
}

// Where the Atari program's relocation table starts.
std::size_t relocation_table_at(const Bytes& prg)
{
    return lzh::PRG_HEADER_LEN + be32_at(prg, lzh::PRG_TEXT_LEN_AT) + be32_at(prg, lzh::PRG_DATA_LEN_AT);
}

// ------------------------------------------------------------------- LZH --

struct LzhCase {
    std::string name;
    std::function<Bytes(const Bytes&)> change;
    ListResult want;
    std::function<void(const Read&, const Bytes&)> check;
};

void PrintTo(const LzhCase& c, std::ostream* os)
{
    *os << c.name;
}

void expect_sources(const Read& r)
{
    ASSERT_EQ(r.members.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(r.members[i].name, sources()[i].name);
        EXPECT_EQ(r.members[i].size, sources()[i].bytes.size());
        EXPECT_EQ(r.members[i].kind, MemberKind::regular);
        EXPECT_EQ(r.members[i].checksum_kind, ChecksumKind::crc16_arc);
        EXPECT_EQ(r.members[i].checksum, crc16_of(sources()[i].bytes));
    }
}

const LzhCase LZH_CASES[] = {
    {"Whole", [](const Bytes& b) { return b; }, ListResult::listed,
     [](const Read& r, const Bytes& b) {
         expect_sources(r);
         EXPECT_EQ(r.extent.start, 0u);
         EXPECT_EQ(r.extent.end, b.size());
     }},
    {"NoMethodId", [](Bytes b) { b[lzh::METHOD_AT] = 'x'; return b; }, ListResult::unknown, nullptr},
    {"UnknownLevel", [](Bytes b) { b[lzh::LEVEL_AT] = 4; return b; }, ListResult::unknown, nullptr},
    // The end marker, left out by some writers: the last member ends the file.
    {"EndMarkerLeftOut", [](const Bytes& b) { return b.substr(0, b.size() - 1); }, ListResult::listed,
     [](const Read& r, const Bytes& b) {
         expect_sources(r);
         EXPECT_EQ(r.extent.end, b.size() + 1 - 1);
     }},
    {"PaddedWithCtrlZAndZeros", [](const Bytes& b) { return b + std::string(60, '\x1a') + std::string(8, '\0'); },
     ListResult::listed,
     [](const Read& r, const Bytes& b) {
         expect_sources(r);
         EXPECT_EQ(r.extent.end, b.size() - 68);
     }},
    {"DataAfterTheEnd", [](const Bytes& b) { return b + "more"; }, ListResult::damaged, nullptr},
    {"SecondArchiveAfterTheEnd", [](const Bytes& b) { return b + b; }, ListResult::damaged, nullptr},
    {"EndMarkerReplaced", [](Bytes b) { b.back() = 'X'; return b; }, ListResult::damaged, nullptr},
    {"BehindADosStub", [](const Bytes& b) { return dos_stub(1500, 2000) + b; }, ListResult::listed,
     [](const Read& r, const Bytes& b) {
         expect_sources(r);
         EXPECT_EQ(r.extent.start, 2000u);
         EXPECT_EQ(r.extent.end, b.size());
         EXPECT_FALSE(r.extent.archive_before_start);
     }},
    // A whole archive of its own in the stub, before the one that lists the
    // rest of the file: the bytes before the archive hold members too.
    {"AnArchiveInTheStub", [](const Bytes& b) { return dos_stub(1500, 1500) + b + b; }, ListResult::listed,
     [](const Read& r, const Bytes& b) {
         expect_sources(r);
         EXPECT_EQ(r.extent.start, 1500u + (b.size() - 1500) / 2);
         EXPECT_TRUE(r.extent.archive_before_start);
     }},
    // A header lookalike inside the stub's code leads nowhere; the real one is found.
    {"BehindAStubWithAHeaderLookalike",
     [](const Bytes& b) {
         Bytes stub = dos_stub(100, 3000);
         stub.replace(200, 40, b.substr(0, 40));
         return stub + b;
     },
     ListResult::listed, [](const Read& r, const Bytes&) { EXPECT_EQ(r.extent.start, 3000u); }},
    // The stub says its image runs past where the archive would start.
    {"InsideADosImage", [](const Bytes& b) { return dos_stub(8000, 2000) + b; }, ListResult::unknown, nullptr},
    {"BehindJunkOfNoKnownStub", [](const Bytes& b) { return std::string(2000, 'J') + b; }, ListResult::unknown,
     nullptr},
    {"BehindAStubAndFollowedByData", [](const Bytes& b) { return dos_stub(1500, 2000) + b + "tail"; },
     ListResult::damaged, nullptr},
    // PMarc's self-extractor: no jump, a pseudo-header that says where the
    // archive starts.
    {"AfterAPseudoHeader", [](const Bytes& b) { return pmarc_sfx(b); }, ListResult::listed,
     [](const Read& r, const Bytes& b) {
         expect_sources(r);
         EXPECT_EQ(r.extent.start, 26u + 300u);
         EXPECT_EQ(r.extent.end, b.size());
         EXPECT_FALSE(r.extent.archive_before_start);
     }},
    {"AnArchiveInThePseudoHeadersExtractor",
     [](const Bytes& b) { return pmarc_sfx(b, Bytes(100, '\xcd') + b + Bytes(100, '\xcd')); }, ListResult::listed,
     [](const Read& r, const Bytes& b) {
         expect_sources(r);
         EXPECT_EQ(r.extent.start, 26u + 200u + (b.size() - 226) / 2);
         EXPECT_TRUE(r.extent.archive_before_start);
     }},
    {"PseudoHeaderChecksumWrong", [](const Bytes& b) { Bytes x = pmarc_sfx(b); x[1] ^= 1; return x; },
     ListResult::unknown, nullptr},
    // The archive is only where the pseudo-header says: no search for it.
    {"PseudoHeaderSaysTooShort",
     [](const Bytes& b) {
         Bytes x = pmarc_sfx(b, Bytes(301, '\xcd'));
         x[lzh::PSEUDO_STUB_LEN_AT] = '\x2c';  // 300
         x[lzh::CHECKSUM_AT] = static_cast<char>(x[lzh::CHECKSUM_AT] - 1);
         return x;
     },
     ListResult::damaged, nullptr},
    {"AfterAPseudoHeaderAndFollowedByData", [](const Bytes& b) { return pmarc_sfx(b) + "tail"; },
     ListResult::damaged, nullptr},
    // LHArc's Atari self-extractor: the archive inside the program's text
    // segment, the program's code, data and relocation table after it.
    {"InsideAnAtariProgram", [](const Bytes& b) { return atari_sfx(b); }, ListResult::listed,
     [](const Read& r, const Bytes& b) {
         expect_sources(r);
         EXPECT_EQ(r.extent.start, 28u + 32u);
         EXPECT_EQ(r.extent.end, 60u + be32_at(b, 30));
         EXPECT_FALSE(r.extent.archive_before_start);
     }},
    {"InsideAnAtariProgramWithoutRelocations", [](const Bytes& b) { return atari_sfx(b, Bytes(600, '\x4e'), false); },
     ListResult::listed, [](const Read& r, const Bytes&) { expect_sources(r); }},
    {"AnArchiveInTheAtariProgramsCode",
     [](const Bytes& b) { return atari_sfx(b, Bytes(100, '\x4e') + b + Bytes(100, '\x4e')); }, ListResult::listed,
     [](const Read& r, const Bytes&) {
         expect_sources(r);
         EXPECT_EQ(r.extent.start, 60u);
         EXPECT_TRUE(r.extent.archive_before_start);
     }},
    {"AtariRecordOffsetWrong", [](const Bytes& b) { Bytes x = atari_sfx(b); x[28 + 9] += 2; return x; },
     ListResult::damaged, nullptr},
    {"AtariRecordUntagged", [](const Bytes& b) { Bytes x = atari_sfx(b); x[28 + 10] = 'x'; return x; },
     ListResult::damaged, nullptr},
    {"AtariRelocationTableCut", [](const Bytes& b) { Bytes x = atari_sfx(b); x.pop_back(); return x; },
     ListResult::damaged, nullptr},
    {"AtariRelocationOutsideTheProgram",
     [](const Bytes& b) {
         Bytes x = atari_sfx(b);
         std::size_t at = relocation_table_at(x);
         Bytes first;
         put_be(first, at - 28, 4);  // the first long past the text and data
         return x.replace(at, 4, first);
     },
     ListResult::damaged, nullptr},
    {"InsideAnAtariProgramAndFollowedByData", [](const Bytes& b) { return atari_sfx(b) + "tail"; },
     ListResult::damaged, nullptr},
};

class LzhHeaders : public testing::TestWithParam<std::tuple<int, LzhCase>> {};

TEST_P(LzhHeaders, ReadAsExpected)
{
    KIT_REQUIRE_TOOL("jlha");
    const auto& [level, c] = GetParam();
    Bytes b = c.change(jlha_archive(level));
    ASSERT_EQ(jlha_archive(level)[lzh::LEVEL_AT], level);
    Read r = read_lzh(b);
    EXPECT_EQ(r.result, c.want);
    if (c.check)
        c.check(r, b);
}

INSTANTIATE_TEST_SUITE_P(HeaderReaders, LzhHeaders, testing::Combine(testing::Values(0, 1, 2), testing::ValuesIn(LZH_CASES)),
                         [](const testing::TestParamInfo<std::tuple<int, LzhCase>>& info) {
                             return "Level" + std::to_string(std::get<0>(info.param)) + std::get<1>(info.param).name;
                         });

// Cut anywhere, the archive is never listed, except where the cut falls
// between two members: LArc writes no end marker, so what is there reads as
// a whole archive of fewer members, and every byte of it is accounted for.
void expect_cuts_unlisted(const Bytes& b, const std::string& what)
{
    std::size_t whole = read_lzh(b).members.size();
    std::size_t listed_cuts = 0;
    for (std::size_t len = 0; len < b.size(); ++len) {
        Read r = read_lzh(b.substr(0, len));
        if (r.result != ListResult::listed)
            continue;
        ++listed_cuts;
        EXPECT_EQ(r.extent.end, len) << what << " " << len;
        EXPECT_LE(r.members.size(), whole) << what << " " << len;
    }
    // After each member but the last, and without the end marker.
    EXPECT_EQ(listed_cuts, whole) << what;
}

TEST(HeaderReaders, LzhCutAtEveryLengthIsListedOnlyBetweenMembers)
{
    KIT_REQUIRE_TOOL("jlha");
    for (int level : {0, 1, 2})
        expect_cuts_unlisted(jlha_archive(level), "level " + std::to_string(level));
}

// A level 0 header and its stored data, laid out by hand.
Bytes level0_member(const std::string& name, const std::string& data)
{
    Bytes h(lzh::NAME_AT, '\0');
    h[lzh::SIZE_AT] = static_cast<char>(lzh::NAME_AT + name.size());  // from offset 2, CRC included
    h.replace(lzh::METHOD_AT, lzh::METHOD_LEN, "-lh0-");
    for (int i = 0; i < 4; ++i) {
        h[lzh::COMPRESSED_SIZE_AT + i] = static_cast<char>((data.size() >> (8 * i)) & 0xFF);
        h[lzh::ORIGINAL_SIZE_AT + i] = static_cast<char>((data.size() >> (8 * i)) & 0xFF);
    }
    h[lzh::STAMP_AT + 2] = '\x21';  // 2001-01-01
    h[lzh::STAMP_AT + 3] = '\x2A';
    h[lzh::NAME_LEN_AT] = static_cast<char>(name.size());
    h += name;
    uint16_t crc = crc16_of(data);
    h += static_cast<char>(crc & 0xFF);
    h += static_cast<char>(crc >> 8);
    unsigned sum = 0;
    for (std::size_t i = lzh::SIZE_FIELDS_LEN; i < h.size(); ++i)
        sum += static_cast<unsigned char>(h[i]);
    h[lzh::CHECKSUM_AT] = static_cast<char>(sum & 0xFF);
    return h + data;
}

// Behind a stub, every place a header seems to start is tried, but a
// header that an earlier walk read is never read again: 8000 members with
// the last header cut are found damaged in time linear in the file (each
// walk to the end from every header took a minute).
TEST(HeaderReaders, LzhSearchBehindAStubIsLinear)
{
    Bytes b = dos_stub(100, 100);
    for (int i = 0; i < 8000; ++i)
        b += level0_member("F" + std::to_string(i), "data " + std::to_string(i));
    Bytes whole = b + '\0';
    Bytes cut = b.substr(0, b.size() - 10);
    auto started = std::chrono::steady_clock::now();
    Read listed = read_lzh(whole);
    Read damaged = read_lzh(cut);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(listed.result, ListResult::listed);
    EXPECT_EQ(listed.members.size(), 8000u);
    EXPECT_EQ(damaged.result, ListResult::damaged);
    EXPECT_LT(seconds, 10.0);
}

// Levels 0 and 1 carry the sum of their header's bytes: a changed size
// field does not pass for a header; with a sum that holds, the data it
// claims runs past the end.
TEST(HeaderReaders, LzhHeaderChecksumHolds)
{
    KIT_REQUIRE_TOOL("jlha");
    for (int level : {0, 1}) {
        Bytes b = jlha_archive(level);
        b[lzh::COMPRESSED_SIZE_AT + 3] = '\x7f';
        EXPECT_EQ(read_lzh(b).result, ListResult::unknown) << level;
        unsigned sum = 0;
        std::size_t len = lzh::SIZE_FIELDS_LEN + static_cast<unsigned char>(b[lzh::SIZE_AT]);
        for (std::size_t i = lzh::SIZE_FIELDS_LEN; i < len; ++i)
            sum += static_cast<unsigned char>(b[i]);
        b[lzh::CHECKSUM_AT] = static_cast<char>(sum & 0xFF);
        EXPECT_EQ(read_lzh(b).result, ListResult::damaged) << level;
    }
}

// Levels 2 and 3 carry the CRC-16 of their header in an extended header:
// a header changed after it was written (its date here) is no header, and
// no member of that date is taken for the file's.
TEST(HeaderReaders, LzhLevel2And3HeaderCrcHolds)
{
    KIT_REQUIRE_TOOL("jlha");
    const std::pair<std::string, Bytes> cases[] = {
        {"level 2", jlha_archive(2)},
        {"level 3", level3_member("a.txt", "abc", 0100644, "-lh0-", true) + '\0'},
    };
    for (const auto& [level, archive] : cases) {
        ASSERT_EQ(read_lzh(archive).result, ListResult::listed) << level;
        Bytes changed = archive;
        changed[lzh::STAMP_AT] = static_cast<char>(changed[lzh::STAMP_AT] ^ 1);
        EXPECT_EQ(read_lzh(changed).result, ListResult::unknown) << level;
    }
}

struct Level3Case {
    std::string name;
    Bytes archive;
    ListResult want;
    MemberKind kind;
};

TEST(HeaderReaders, LzhLevel3)
{
    const Level3Case cases[] = {
        {"Regular", level3_member("dir/hello.txt", "hello\n", 0100644) + '\0', ListResult::listed, MemberKind::regular},
        {"Directory", level3_member("dir", "", 040755, "-lhd-") + '\0', ListResult::listed, MemberKind::directory},
        {"LinkByMode", level3_member("l", "", 0120777) + '\0', ListResult::listed, MemberKind::link},
        // LHa for Unix writes a link as a directory entry: of a link's
        // mode, or named "NAME|TARGET" in its path.
        {"LinkAsDirectoryEntryByMode", level3_member("symlink", "", 0120777, "-lhd-") + '\0', ListResult::listed,
         MemberKind::link},
        {"LinkAsDirectoryEntryByName", level3_member("etc|/tmp", "", 040755, "-lhd-") + '\0', ListResult::listed,
         MemberKind::link},
        {"LinkAsDirectoryEntryInAFolder", level3_member("dir/symlink|path/to/target", "", 040755, "-lhd-") + '\0',
         ListResult::listed, MemberKind::link},
        {"Device", level3_member("d", "", 020644) + '\0', ListResult::listed, MemberKind::device},
        {"NoEndMarker", level3_member("a", "abc", 0100644), ListResult::listed, MemberKind::regular},
        {"TwoMembers", level3_member("a", "abc", 0100644) + level3_member("b", "xyz", 0100644) + '\0',
         ListResult::listed, MemberKind::regular},
    };
    for (const Level3Case& c : cases) {
        Read r = read_lzh(c.archive);
        EXPECT_EQ(r.result, c.want) << c.name;
        ASSERT_FALSE(r.members.empty()) << c.name;
        EXPECT_EQ(r.members[0].kind, c.kind) << c.name;
        EXPECT_EQ(r.extent.end, c.archive.size()) << c.name;
    }
    Read r = read_lzh(cases[0].archive);
    EXPECT_EQ(r.members[0].name, "hello.txt");
    EXPECT_EQ(r.members[0].size, 6u);
    EXPECT_EQ(r.members[0].checksum, crc16_of("hello\n"));
    Bytes wrong_word = cases[0].archive;
    wrong_word[lzh::LEVEL3_WORD_SIZE_AT] = 2;
    EXPECT_EQ(read_lzh(wrong_word).result, ListResult::unknown);
    // An extended header that runs past the header's stated size.
    Bytes overrun = cases[0].archive;
    overrun[lzh::LEVEL3_NEXT_SIZE_AT] = '\x70';
    EXPECT_EQ(read_lzh(overrun).result, ListResult::unknown);
    expect_cuts_unlisted(cases[5].archive, "level 3");
}

// lhasa's own test archives (fifteen archivers' headers of every level and
// method, self-extractors among them): each that lhasa extracts is listed,
// save those named below, and the members of each flat one are the files
// lhasa wrote, by size and CRC-16.
TEST(HeaderReaders, LzhCorpusAgainstLhasa)
{
    const char* corpus = std::getenv("LHASA_ARCHIVES");
    if (corpus == nullptr || *corpus == '\0')
        GTEST_SKIP() << "LHASA_ARCHIVES names no folder of lhasa's test archives";
    KIT_REQUIRE_TOOL("lhasa");
    std::vector<std::string> archives;
    std::function<void(const std::string&)> walk = [&](const std::string& dir) {
        DIR* d = opendir(dir.c_str());
        ASSERT_NE(d, nullptr) << dir;
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name, path = dir + "/" + name;
            struct stat st {};
            if (name == "." || name == ".." || lstat(path.c_str(), &st) != 0)
                continue;
            if (S_ISDIR(st.st_mode))
                walk(path);
            else if (name != "README" && name.find(".md") == std::string::npos)
                archives.push_back(path);
        }
        closedir(d);
    };
    walk(corpus);
    // What lhasa reads and the reader does not yet: OS-9's archives, whose
    // bytes after the end marker it does not take for padding. Each is
    // kept, never converted unproven.
    const std::set<std::string> NOT_YET_READ = {"lha_os9_211c/h0_lh0.lzh", "lha_os9_211c/h1_lh0.lzh",
                                                "lha_os9_211c/h2_lh0.lzh"};
    // Where lhasa writes other bytes than the archive stores: MacLHA's
    // members are MacBinary, which lhasa unwraps; the 4.7 GB member of
    // h2_huge is more than lhasa writes. The proof keeps these (changed).
    auto written_otherwise = [](const std::string& rel) {
        return rel.rfind("maclha_224/", 0) == 0 || rel == "morphos_lha_2717/h2_huge.lzh";
    };
    int proven = 0;
    for (const std::string& path : archives) {
        kit_test::TempDir out;
        kit_test::ProcessResult x = kit_test::run({"lhasa", "xfiqw=" + out.path, path});
        if (x.exit_code != 0)
            continue;
        Read r = read_lzh(kit_test::read_file(path));
        std::string rel = path.substr(std::string(corpus).size() + 1);
        if (NOT_YET_READ.count(rel) != 0)
            continue;
        // The stub of lha_amiga_122/sfx.run holds an archive of its own;
        // the reader lists the payload and says so.
        EXPECT_EQ(r.result, ListResult::listed) << rel << " not listed";
        EXPECT_EQ(r.extent.archive_before_start, rel == "lha_amiga_122/sfx.run") << rel;
        ++proven;
        // With folders, lhasa's flat extraction writes one file over another.
        if (!not_flat_reason(r.members).empty() || written_otherwise(rel))
            continue;
        for (const Member& m : r.members) {
            std::string file = out / m.name;
            if (access(file.c_str(), F_OK) != 0)
                file = out / kit_test::run({"sh", "-c", "printf %s \"$0\" | tr A-Z a-z", m.name}).out;
            if (access(file.c_str(), F_OK) != 0)
                continue;  // a later member of the same name, in another folder
            std::string bytes = kit_test::read_file(file);
            EXPECT_EQ(bytes.size(), m.size) << rel << ": " << m.name;
            EXPECT_EQ(crc16_of(bytes), m.checksum) << rel << ": " << m.name;
        }
    }
    EXPECT_GT(proven, 150) << "of " << archives.size();
}

// ------------------------------------------------------------------- ZOO --

const std::vector<kit_test::StoredMember> ZOO_MEMBERS = {
    {"README.TXT", "the notes\n"},
    {"a long name of a member.text", kit_test::random_bytes(700, 3)},
    {"EMPTY", ""},
};

struct ZooCase {
    std::string name;
    std::function<Bytes(const Bytes&)> change;
    ListResult want;
};

void PrintTo(const ZooCase& c, std::ostream* os)
{
    *os << c.name;
}

std::size_t first_entry(const Bytes& b)
{
    return load_le32(reinterpret_cast<const unsigned char*>(b.data()) + zoo::FIRST_ENTRY_AT);
}

const ZooCase ZOO_CASES[] = {
    {"Whole", [](const Bytes& b) { return b; }, ListResult::listed},
    {"NoTag", [](Bytes b) { b[zoo::HEADER_TAG_AT] ^= 1; return b; }, ListResult::unknown},
    {"FirstEntryCheckWrong", [](Bytes b) { b[zoo::FIRST_ENTRY_CHECK_AT] ^= 1; return b; }, ListResult::unknown},
    {"EntryTagLost", [](Bytes b) { b[first_entry(b)] = 0; return b; }, ListResult::damaged},
    {"NextPointsBack", [](Bytes b) {
         std::size_t at = first_entry(b) + zoo::NEXT_AT;
         b.replace(at, 4, std::string("\x10\x00\x00\x00", 4));
         return b;
     }, ListResult::damaged},
    {"DataPastTheEnd", [](Bytes b) { b[first_entry(b) + zoo::COMPRESSED_SIZE_AT + 3] = '\x40'; return b; },
     ListResult::damaged},
    {"PaddedWithCtrlZ", [](const Bytes& b) { return b + std::string(40, '\x1a'); }, ListResult::listed},
    {"DataAfterTheEnd", [](const Bytes& b) { return b + "more"; }, ListResult::damaged},
    {"EndEntryCut", [](const Bytes& b) { return b.substr(0, b.size() - 10); }, ListResult::damaged},
};

class ZooHeaders : public testing::TestWithParam<ZooCase> {};

TEST_P(ZooHeaders, ReadAsExpected)
{
    const ZooCase& c = GetParam();
    Bytes whole = kit_test::zoo_archive(ZOO_MEMBERS);
    Read r = read_zoo(c.change(whole));
    EXPECT_EQ(r.result, c.want);
    if (c.want != ListResult::listed)
        return;
    ASSERT_EQ(r.members.size(), ZOO_MEMBERS.size());
    for (std::size_t i = 0; i < ZOO_MEMBERS.size(); ++i) {
        EXPECT_EQ(r.members[i].name, ZOO_MEMBERS[i].name);
        EXPECT_EQ(r.members[i].size, ZOO_MEMBERS[i].bytes.size());
        EXPECT_EQ(r.members[i].kind, MemberKind::regular);
        EXPECT_EQ(r.members[i].checksum_kind, ChecksumKind::crc16_arc);
        EXPECT_EQ(r.members[i].checksum, crc16_of(ZOO_MEMBERS[i].bytes));
    }
    EXPECT_EQ(r.extent.end, whole.size());
}

INSTANTIATE_TEST_SUITE_P(HeaderReaders, ZooHeaders, testing::ValuesIn(ZOO_CASES),
                         [](const testing::TestParamInfo<ZooCase>& info) { return info.param.name; });

TEST(HeaderReaders, ZooCutAtEveryLengthIsNeverListed)
{
    Bytes b = kit_test::zoo_archive(ZOO_MEMBERS);
    for (std::size_t len = 0; len < b.size(); ++len)
        ASSERT_NE(read_zoo(b.substr(0, len)).result, ListResult::listed) << len;
}

// A deleted entry's data is in the archive but no unpacker writes it.
TEST(HeaderReaders, ZooDeletedEntryIsNotFlat)
{
    Read r = read_zoo(kit_test::zoo_archive({{"KEPT.TXT", "kept"}, {"GONE.TXT", "gone", true}}));
    ASSERT_EQ(r.result, ListResult::listed);
    ASSERT_EQ(r.members.size(), 2u);
    EXPECT_EQ(r.members[0].kind, MemberKind::regular);
    EXPECT_EQ(r.members[1].kind, MemberKind::other);
}

// Each reader leaves the other's archives (and everything else) alone.
TEST(HeaderReaders, LzhAndZooTakeOnlyTheirOwn)
{
    Bytes zoo_bytes = kit_test::zoo_archive(ZOO_MEMBERS);
    Bytes lzh_bytes = level3_member("a", "abc", 0100644) + '\0';
    EXPECT_EQ(read_lzh(zoo_bytes).result, ListResult::unknown);
    EXPECT_EQ(read_zoo(lzh_bytes).result, ListResult::unknown);
    EXPECT_EQ(read_lzh("").result, ListResult::unknown);
    EXPECT_EQ(read_zoo("").result, ListResult::unknown);
    EXPECT_EQ(read_lzh(std::string(1, '\0')).result, ListResult::unknown);
}

}  // namespace
