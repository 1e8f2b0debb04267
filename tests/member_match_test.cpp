// The matching of an archive's members with the files of a directory, over
// plain records: counts, sizes, checksums, names (regardless of case only for
// a DOS archiver's members), dates to a DOS stamp's two seconds, and what
// the proof says when one fails; which members are not flat; and which
// entries of a directory its measurement counts.
#include "member_proof.h"

#include "arc_headers.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int64_t WHEN = 981173106;  // 2001-02-03 04:05:06 UTC, an even second

Member member(const std::string& path, uint64_t size, uint32_t crc, bool dos_name = false)
{
    Member m;
    m.path = path;
    m.name = flattened_name(path);
    m.dos_name = dos_name;
    m.size = size;
    m.checksum_kind = ChecksumKind::crc32;
    m.checksum = crc;
    m.dated = true;
    m.mtime = WHEN;
    return m;
}

Member dos(const std::string& name, uint64_t size, uint32_t crc)
{
    return member(name, size, crc, true);
}

Member dated(Member m, int64_t mtime)
{
    m.mtime = mtime;
    return m;
}

Member undated(Member m)
{
    m.dated = false;
    m.mtime = 0;
    return m;
}

DirectoryFile file(const std::string& name, uint64_t size, uint32_t crc, int64_t mtime = WHEN)
{
    DirectoryFile f;
    f.name = name;
    f.size = size;
    f.crc32 = crc;
    f.mtime = mtime;
    return f;
}

struct Case {
    std::string name;
    std::vector<Member> members;
    std::vector<DirectoryFile> files;
    std::string want;  // "" proven, else the detail of not_whole
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

const Case CASES[] = {
    {"DosNamesRegardlessOfCase", {dos("Readme.Txt", 5, 1), dos("DATA.BIN", 9, 2)},
     {file("DATA.BIN", 9, 2), file("readme.txt", 5, 1)}, ""},
    {"OtherNamesExactly", {member("Readme.Txt", 5, 1)}, {file("README.TXT", 5, 1)}, "Readme.Txt renamed README.TXT"},
    {"CaseTwinsEachTheirOwn", {member("README", 3, 1), member("readme", 4, 2)},
     {file("readme", 4, 2), file("README", 3, 1)}, ""},
    {"DosCaseTwinsEachTheirOwn", {dos("README", 3, 1), dos("readme", 4, 2)},
     {file("readme", 4, 2), file("README", 3, 1)}, ""},
    // A file that one member names exactly is no other member's, whatever its case.
    {"DosTwinNotTakenByTheOther", {dos("A", 3, 1), dos("a", 4, 2)}, {file("a", 3, 1), file("A", 4, 2)}, "A changed"},
    {"NothingAgainstNothing", {}, {}, ""},
    {"AMemberMissing", {member("A", 1, 1), member("B", 2, 2)}, {file("A", 1, 1)}, "B missing"},
    {"AFileTooMany", {member("A", 1, 1)}, {file("A", 1, 1), file("B", 2, 2)}, "B not in the archive"},
    {"ShorterFile", {member("A", 10, 1)}, {file("A", 9, 1)}, "A changed"},
    {"OtherChecksum", {member("A", 10, 1)}, {file("A", 10, 7)}, "A changed"},
    {"Renamed", {dos("A", 1, 1)}, {file("B", 1, 1)}, "A renamed B"},
    // Two members of one name: the second kept under another name is not
    // what was stored, nor is one of them folded into the other.
    {"DuplicateRenamed", {dos("READ.ME", 3, 1), dos("READ.ME", 4, 2)},
     {file("READ.ME", 3, 1), file("READ_1.ME", 4, 2)}, "READ.ME renamed READ_1.ME"},
    {"DuplicateFolded", {member("README", 3, 1), member("README", 4, 2)}, {file("README", 4, 2)}, "README missing"},
    // Dates to the two seconds of a DOS stamp, which writers round either way.
    {"DateOneSecondOff", {dated(member("A", 1, 1), WHEN + 1)}, {file("A", 1, 1)}, ""},
    {"DateOneSecondOffTheOtherWay", {dated(member("A", 1, 1), WHEN - 1)}, {file("A", 1, 1)}, ""},
    {"DateTwoSecondsOff", {member("A", 1, 1), dated(member("B", 2, 2), WHEN + 2)},
     {file("A", 1, 1), file("B", 2, 2)}, "dates not kept"},
    {"DateOfTheUnpacking", {member("A", 1, 1)}, {file("A", 1, 1, 1798400000)}, "dates not kept"},
    {"UndatedMember", {undated(member("A", 1, 1))}, {file("A", 1, 1, 1798400000)}, ""},
};

class MemberMatch : public testing::TestWithParam<Case> {};

TEST_P(MemberMatch, Proves)
{
    const Case& c = GetParam();
    std::string detail;
    EXPECT_EQ(match_members(c.members, c.files, detail), c.want.empty() ? ProofResult::proven : ProofResult::not_whole);
    EXPECT_EQ(detail, c.want);
}

INSTANTIATE_TEST_SUITE_P(MemberProof, MemberMatch, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// The ARC family's CRC-16 against the file's, not its CRC-32.
TEST(MemberMatchChecksums, EachFormatItsOwnChecksum)
{
    Member m = member("A", 3, 0x1234);
    m.checksum_kind = ChecksumKind::crc16_arc;
    DirectoryFile f = file("A", 3, 0x1234);
    std::string detail;
    EXPECT_EQ(match_members({m}, {f}, detail), ProofResult::not_whole);
    f.crc16_arc = 0x1234;
    EXPECT_EQ(match_members({m}, {f}, detail), ProofResult::proven);
}

// What keeps an archive whose members are not all files of one directory.
TEST(MemberMatchFlat, WhyMembersAreNotFlat)
{
    auto kind = [](Member m, MemberKind k) {
        m.kind = k;
        return m;
    };
    const struct {
        std::vector<Member> members;
        std::string want;
    } cases[] = {
        {{member("A", 1, 1), member("./B", 1, 1)}, ""},
        {{member("A", 1, 1), member("DOCS/READ.ME", 1, 1)}, "holds directories"},
        {{member("A", 1, 1), kind(member("DOCS/", 0, 0), MemberKind::directory)}, "holds directories"},
        {{member("A", 1, 1), member("/etc/B", 1, 1)}, "holds a path outside the archive"},
        {{member("A", 1, 1), member("x/../../B", 1, 1)}, "holds a path outside the archive"},
        {{member("A", 1, 1), member("..B", 1, 1)}, ""},
        // What would keep the archive with its folders too comes first.
        {{member("D/A", 1, 1), kind(member("L", 1, 1), MemberKind::link)}, "holds a link"},
        {{kind(member("A", 1, 1), MemberKind::encrypted), kind(member("L", 1, 1), MemberKind::link)},
         "holds an encrypted member"},
        {{kind(member("A", 1, 1), MemberKind::device)}, "holds a device or special file"},
        {{kind(member("A", 1, 1), MemberKind::other)}, "holds a split, deleted or unknown member"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(not_flat_reason(c.members), c.want) << c.members.back().path;
    }
}

// ------------------------------------------- what both proofs count of a directory --

// The directory that both proofs measure holds regular files only: the
// packer is handed nothing else, and no flat member unpacks as anything
// else. A subdirectory, a link or a FIFO fails the measurement, so neither
// proof can pass over what it holds.
struct DirectoryCase {
    const char* name;
    void (*make)(const std::string& dir);
    bool want_measured;
};

const DirectoryCase DIRECTORY_CASES[] = {
    {"FilesOnly", [](const std::string&) {}, true},
    {"Subdirectory", [](const std::string& d) { ASSERT_EQ(mkdir((d + "/sub").c_str(), 0755), 0); }, false},
    {"SymbolicLink", [](const std::string& d) { ASSERT_EQ(symlink("a.txt", (d + "/link").c_str()), 0); }, false},
    {"Fifo", [](const std::string& d) { ASSERT_EQ(mkfifo((d + "/pipe").c_str(), 0644), 0); }, false},
};

TEST(MeasuredDirectory, RegularFilesOnly)
{
    for (const DirectoryCase& c : DIRECTORY_CASES) {
        kit_test::TempDir dir;
        kit_test::write_file(dir / "a.txt", "hello, world\n");
        kit_test::write_file(dir / "B.BIN", std::string(70000, 'x'));
        c.make(dir.path);
        int dir_fd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dir_fd, 0);
        std::vector<DirectoryFile> files;
        EXPECT_EQ(measure_directory(dir_fd, true, files), c.want_measured) << c.name;
        close(dir_fd);
        if (!c.want_measured)
            continue;
        std::sort(files.begin(), files.end(),
                  [](const DirectoryFile& a, const DirectoryFile& b) { return a.name < b.name; });
        ASSERT_EQ(files.size(), 2u) << c.name;
        EXPECT_EQ(files[0].name, "B.BIN");
        EXPECT_EQ(files[0].size, 70000u);
        EXPECT_EQ(files[1].name, "a.txt");
        EXPECT_EQ(files[1].size, 13u);
        EXPECT_EQ(files[1].crc32, crc32_update(0, "hello, world\n", 13));
        EXPECT_EQ(files[1].crc16_arc, crc16_arc_update(0, reinterpret_cast<const unsigned char*>("hello, world\n"), 13));
    }
}

}  // namespace
