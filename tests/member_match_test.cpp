// The matching of an archive's members with the files of a directory, over
// plain records: counts, sizes, checksums, names regardless of case, and
// duplicates of one name matched by size and checksum only where the
// unpacker may have renamed them; and which entries of a directory its
// measurement counts.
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

Member member(const std::string& name, uint64_t size, uint32_t crc)
{
    Member m;
    m.name = name;
    m.size = size;
    m.checksum_kind = ChecksumKind::crc32;
    m.checksum = crc;
    return m;
}

DirectoryFile file(const std::string& name, uint64_t size, uint32_t crc)
{
    DirectoryFile f;
    f.name = name;
    f.size = size;
    f.crc32 = crc;
    return f;
}

struct Case {
    std::string name;
    std::vector<Member> members;
    std::vector<DirectoryFile> files;
    ProofResult want_old;  // allow_renamed: the old archive
    ProofResult want_new;  // by name only: a new archive
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

const ProofResult OK = ProofResult::proven;
const ProofResult NO = ProofResult::not_whole;

const Case CASES[] = {
    {"SameFilesOtherCase", {member("Readme.Txt", 5, 1), member("DATA.BIN", 9, 2)},
     {file("DATA.BIN", 9, 2), file("README.TXT", 5, 1)}, OK, OK},
    {"NothingAgainstNothing", {}, {}, OK, OK},
    {"AMemberMissing", {member("A", 1, 1), member("B", 2, 2)}, {file("A", 1, 1)}, NO, NO},
    {"AFileTooMany", {member("A", 1, 1)}, {file("A", 1, 1), file("B", 2, 2)}, NO, NO},
    {"ShorterFile", {member("A", 10, 1)}, {file("A", 9, 1)}, NO, NO},
    {"OtherChecksum", {member("A", 10, 1)}, {file("A", 10, 7)}, NO, NO},
    // Same count, same data, other name: not a renamed duplicate.
    {"RenamedWithoutDuplicate", {member("A", 1, 1)}, {file("B", 1, 1)}, NO, NO},
    {"DuplicateRenamed", {member("README", 3, 1), member("README", 4, 2)},
     {file("README", 3, 1), file("README_1", 4, 2)}, OK, NO},
    // The unpacker kept the later one under the plain name.
    {"DuplicateRenamedTheOtherWay", {member("README", 3, 1), member("README", 4, 2)},
     {file("README", 4, 2), file("README_1", 3, 1)}, OK, NO},
    {"DuplicateFolded", {member("README", 3, 1), member("README", 4, 2)}, {file("README", 4, 2)}, NO, NO},
    // Two members with one name and the same data, kept twice.
    {"IdenticalDuplicatesKeptTwice", {member("README", 3, 1), member("README", 3, 1)},
     {file("README", 3, 1), file("README_1", 3, 1)}, OK, NO},
    {"DuplicateRenamedButChanged", {member("README", 3, 1), member("README", 4, 2)},
     {file("README", 3, 1), file("README_1", 4, 9)}, NO, NO},
};

class MemberMatch : public testing::TestWithParam<Case> {};

TEST_P(MemberMatch, Proves)
{
    const Case& c = GetParam();
    EXPECT_EQ(match_members(c.members, c.files, true), c.want_old);
    EXPECT_EQ(match_members(c.members, c.files, false), c.want_new);
}

INSTANTIATE_TEST_SUITE_P(MemberProof, MemberMatch, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// The ARC family's CRC-16 against the file's, not its CRC-32.
TEST(MemberMatchChecksums, EachFormatItsOwnChecksum)
{
    Member m = member("A", 3, 0x1234);
    m.checksum_kind = ChecksumKind::crc16_arc;
    DirectoryFile f = file("A", 3, 0x1234);
    EXPECT_EQ(match_members({m}, {f}, true), NO);
    f.crc16_arc = 0x1234;
    EXPECT_EQ(match_members({m}, {f}, true), OK);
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
