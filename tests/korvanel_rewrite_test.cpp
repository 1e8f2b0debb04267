// What korvanel's rewrite makes of an archive: everything but the comment
// copied, malformed archives left alone, on archives built by the tests
// and by Info-ZIP's zip.
#include "korvanel_cases.h"
#include "korvanel_run.h"
#include "test_support.h"
#include "zip_builder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// ------------------------------------------------- what the rewrite makes --

std::string replace_at(std::string s, std::size_t at, const std::string& with)
{
    // Overwrites bytes in place, so the offsets of later records stay valid: replace_at("abcdef",
    // 2, "XY") gives "abXYef". The patch must lie wholly inside the string; one that runs over the
    // end would lengthen it. The caller's string is not changed, as `s` is a copy.
    return s.replace(at, with.size(), with);
}

uint32_t field_at(const std::string& s, std::size_t at, std::size_t width)
{
    uint32_t v = 0;
    for (std::size_t i = width; i-- > 0;)
        v = v << 8 | static_cast<unsigned char>(s[at + i]);
    return v;
}

// The first central header of `archive` given again right after itself,
// with `change` made to the copy; the end record counts it too: two names
// of one entry.
std::string named_twice(const std::string& archive, const std::function<std::string(std::string)>& change =
                                                         [](std::string header) { return header; })
{
    const std::size_t end = archive.rfind(std::string("PK\x05\x06", 4));
    const std::size_t central = field_at(archive, end + 16, 4);
    const std::size_t len = 46 + field_at(archive, central + 28, 2) + field_at(archive, central + 30, 2) +
                            field_at(archive, central + 32, 2);
    const std::string again = change(archive.substr(central, len));
    const uint32_t count = field_at(archive, end + 10, 2) + 1;
    return archive.substr(0, central + len) + again + archive.substr(central + len, end - central - len) +
           "PK\x05\x06" + le16(0) + le16(0) + le16(count) + le16(count) +
           le32(field_at(archive, end + 12, 4) + static_cast<uint32_t>(again.size())) +
           le32(static_cast<uint32_t>(central)) + archive.substr(end + 20);
}

struct RewriteCase {
    const char* name;
    std::string archive;
    std::string want;  // the archive afterwards
    // The text printed right after "X.ZIP", with its leading spaces.
    const char* want_note;
};

TEST(KorvanelRewrite, CopiesEverythingButTheComment)
{
    const std::string plain = small_zip("");
    const std::string rich = build_zip(
        {
            {"data.bin", random_bytes(40000, 1), "XY" + le16(4) + "abcd", "file comment"},
            {"empty/", "", "", ""},
            {"exact.bin", random_bytes(16384, 2), "", ""},  // one whole copy block
        },
        "archive comment");
    std::string with_junk = small_zip("abc") + " and more bytes after the comment";
    // A stored entry whose sizes follow its data, and whose data is itself a
    // ZIP archive: walked by the central directory's sizes, the inner one
    // is data.
    const std::string nested = build_zip({{"inner.zip", small_zip("inner comment"), "", "", true}}, "outer comment");
    // The same with an inner end record that agrees with a walk that would
    // enter it (its central directory where it lies in the outer file).
    std::size_t inner_end = 0;
    std::string two = build_zip({{"a", "aaaa", "", ""}, {"b", "bbbb", "", ""}}, "", &inner_end);
    const uint32_t delta = 30 + 9;  // the outer local header and "inner.zip"
    two = replace_at(two, inner_end + 16, le32(static_cast<uint32_t>(inner_end - 2 * (46 + 1)) + delta));
    const std::string fitted_nested = build_zip({{"inner.zip", two, "", "", true}}, "");
    // Data descriptors of every form, and ZIP64 fields and records.
    auto entry = [](const std::string& name, const std::string& data, bool descriptor, bool zip64, bool signature,
                    bool wide) {
        kit_test::ZipEntry e;
        e.name = name;
        e.data = data;
        e.descriptor = descriptor;
        e.zip64 = zip64;
        e.descriptor_signature = signature;
        e.descriptor_64 = wide;
        return e;
    };
    const std::string DATA = random_bytes(20000, 9);
    const std::string descriptors = build_zip(
        {entry("signed32", DATA, true, false, true, false), entry("bare32", "bare", true, false, false, false),
         entry("signed64", DATA, true, false, true, true), entry("bare64", "", true, false, false, true),
         entry("plain", "plain", false, false, true, false)},
        "descriptors");
    const std::string zip64 = build_zip(
        {entry("a", DATA, false, true, true, false), entry("b", "b", true, true, true, true)}, "zip64", nullptr, true);
    const std::string zip64_entries_only =
        build_zip({entry("a", DATA, false, true, true, false), entry("b", "b", true, true, false, true)}, "fields");
    // One entry named by two identical central headers, its sizes before
    // its data or in a descriptor after it: the same entry either way.
    const std::string twice = named_twice(build_zip({entry("t", DATA, false, false, true, false)}, "twice"));
    const std::string twice_described =
        named_twice(build_zip({entry("t", DATA, true, false, true, false)}, "twice"));
    const RewriteCase cases[] = {
        {"comment", small_zip("thirty bytes of archive comment"), stripped(small_zip("thirty bytes of archive comment")),
         "  striping comment"},
        {"no comment: identical bytes", plain, plain, "  no comment found"},
        {"junk after the end record dropped", plain + "JUNK", plain, "  no comment found"},
        {"comment longer than announced", with_junk, small_zip(""), "  striping comment"},
        {"entries past one block, extra fields, file comments", rich, stripped(rich), "  striping comment"},
        {"stored archive in an entry with a descriptor", nested, stripped(nested), "  striping comment"},
        {"stored archive with a fitted end record, in an entry with a descriptor", fitted_nested, fitted_nested,
         "  no comment found"},
        {"data descriptors of all four forms", descriptors, stripped(descriptors), "  striping comment"},
        {"ZIP64 extra fields, end record and locator", zip64, stripped(zip64), "  striping comment"},
        {"ZIP64 extra fields without the ZIP64 records", zip64_entries_only, stripped(zip64_entries_only),
         "  striping comment"},
        {"one entry named by two central headers", twice, stripped(twice), "  striping comment"},
        {"one entry with a descriptor named by two central headers", twice_described, stripped(twice_described),
         "  striping comment"},
    };
    for (const RewriteCase& c : cases) {
        TempDir dir;
        write_file(dir / "x.zip", c.archive);
        set_mtime(dir / "x.zip");
        ProcessResult r = korvanel({"x"}, dir.path);
        EXPECT_EQ(r.out, BANNER + "ZIP File: X.ZIP" + c.want_note + "\n") << c.name;
        EXPECT_EQ(r.exit_code, 0) << c.name;
        EXPECT_EQ(read_file(dir / "x.zip"), c.want) << c.name;
        EXPECT_TRUE(has_mtime(dir / "x.zip")) << c.name;
        EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"x.zip"}) << c.name;
    }
}

struct BadCase {
    const char* name;
    std::string archive;
    // Printed directly after "X.ZIP" without a space, and followed by an empty line.
    const char* want_message;
};

TEST(KorvanelRewrite, MalformedArchivesAreLeftAlone)
{
    std::size_t end = 0;
    const std::string big = build_zip({{"data.bin", random_bytes(40000, 3), "", ""}, {"b", "b", "", ""}}, "c", &end);
    const std::size_t second_local = 30 + 8 + 40000;
    const std::size_t central = second_local + 30 + 1 + 1;
    // An entry of 4 bytes with a signed 32-bit descriptor: local header 30 +
    // 1, data 4, descriptor 16; the central header follows.
    std::size_t d_end = 0;
    const std::string with_descriptor = build_zip({{"d", "dddd", "", "", true}, {"e", "e", "", ""}}, "c", &d_end);
    const std::size_t descriptor_at = 30 + 1 + 4;
    const std::size_t d_central = descriptor_at + 16 + 30 + 1 + 1;
    // ZIP64: one entry of 5 bytes with ZIP64 fields (local 30 + 1 + 20),
    // central header 46 + 1 + 28, then the ZIP64 end record and locator.
    kit_test::ZipEntry big64;
    big64.name = "z";
    big64.data = "zzzzz";
    big64.zip64 = true;
    std::size_t z_end = 0;
    const std::string zip64 = build_zip({big64}, "c", &z_end, true);
    const std::size_t z_record = z_end - 20 - 56;
    const std::size_t z_central = 30 + 1 + 20 + 5;

    const char* NOT_ZIP = "Not a ZIP file";
    const char* INVALID = "Invalid ZIP file format";
    const BadCase cases[] = {
        {"empty file", "", NOT_ZIP},
        {"shorter than a signature", "PK\x03", NOT_ZIP},
        {"text", "hello there, this is text", NOT_ZIP},
        {"end record only", build_zip({}), NOT_ZIP},
        {"stub in front", "MZ\x90 self-extracting stub " + big, NOT_ZIP},
        {"unknown record between entries", replace_at(big, second_local, "PK\x07\x08"), NOT_ZIP},
        {"unknown record after the central directory", replace_at(big, end, "PK\x05\x05"), NOT_ZIP},
        {"ends inside a local header", big.substr(0, 20), INVALID},
        {"ends inside entry data, past one block", big.substr(0, 30000), INVALID},
        {"ends before the next signature", big.substr(0, second_local), INVALID},
        {"ends inside a central header", big.substr(0, central + 20), INVALID},
        {"ends inside the end record", big.substr(0, end + 10), INVALID},
        {"end record: central directory elsewhere", replace_at(big, end + 16, le32(central - 1)), INVALID},
        {"end record: central directory size", replace_at(big, end + 12, le32(end - central + 1)), INVALID},
        {"end record: entry count", replace_at(big, end + 10, le16(3)), INVALID},
        {"end record: entry count on this disk", replace_at(big, end + 8, le16(3)), INVALID},
        {"descriptor: CRC not the central directory's", replace_at(with_descriptor, descriptor_at + 4, le32(1)), INVALID},
        {"descriptor: size not the central directory's", replace_at(with_descriptor, descriptor_at + 8, le32(5)),
         INVALID},
        {"descriptor: the next record not right after it",
         with_descriptor.substr(0, descriptor_at + 16) + "X" + with_descriptor.substr(descriptor_at + 16), INVALID},
        {"descriptor missing", with_descriptor.substr(0, descriptor_at) + with_descriptor.substr(descriptor_at + 16),
         INVALID},
        {"descriptor: local size neither zero nor the central directory's",
         replace_at(with_descriptor, 18, le32(3)), INVALID},
        {"descriptor: local CRC neither zero nor the central directory's", replace_at(with_descriptor, 14, le32(3)),
         INVALID},
        {"descriptor: one entry named by two central headers of other sizes",
         named_twice(with_descriptor, [](std::string h) { return replace_at(h, 24, le32(5)); }), INVALID},
        {"one entry named by two central headers of other CRCs",
         named_twice(big, [](std::string h) { return replace_at(h, 16, le32(5)); }), INVALID},
        {"descriptor: central size leads into the data", replace_at(with_descriptor, d_central + 20, le32(2)), INVALID},
        {"descriptor: archive ends inside it", with_descriptor.substr(0, descriptor_at + 10), INVALID},
        {"ZIP64 end record: entry count", replace_at(zip64, z_record + 32, le32(2)), INVALID},
        {"ZIP64 end record: central directory offset", replace_at(zip64, z_record + 48, le32(1)), INVALID},
        {"ZIP64 end record: central directory size", replace_at(zip64, z_record + 40, le32(1)), INVALID},
        {"ZIP64 end record: another disk", replace_at(zip64, z_record + 16, le32(1)), INVALID},
        {"ZIP64 locator pointing elsewhere", replace_at(zip64, z_end - 20 + 8, le32(0)), INVALID},
        {"ZIP64 locator missing", zip64.substr(0, z_end - 20) + zip64.substr(z_end), NOT_ZIP},
        {"ZIP64 end record: its size past the locator", replace_at(zip64, z_record + 4, le32(48)), NOT_ZIP},
        {"end record beside ZIP64: count neither the count nor marked", replace_at(zip64, z_end + 10, le16(2)),
         INVALID},
        {"end record beside ZIP64: count on this disk neither the count nor marked",
         replace_at(zip64, z_end + 8, le16(2)), INVALID},
        {"end record beside ZIP64: offset neither the offset nor marked", replace_at(zip64, z_end + 16, le32(7)),
         INVALID},
        {"ZIP64 local size field cut short", replace_at(zip64, 30 + 1 + 2, le16(12)), INVALID},
        {"ZIP64 local size past the end of the file", replace_at(zip64, 30 + 1 + 4 + 8, kit_test::le64(1u << 20)),
         INVALID},
        {"ZIP64 local size that would carry the walk round to the start",
         replace_at(zip64, 30 + 1 + 4 + 8, kit_test::le64(~uint64_t{0} - 50)), INVALID},
        {"ZIP64 central offset field missing", replace_at(zip64, z_central + 46 + 1 + 2, le16(16)), INVALID},
        {"two archives end to end", small_zip("first") + big_zip("second"), INVALID},
        {"two archives end to end, the first without comment", small_zip("") + small_zip(""), INVALID},
        // A ZIP64 archive's end record says 0xFFFFFFFF where the central
        // directory starts; readers still take the last end record.
        {"two archives end to end, the second's offset a ZIP64 mark",
         small_zip("") + replace_at(build_zip({}), 16, le32(0xFFFFFFFFu)), INVALID},
        {"two archives end to end, the second's offset past its record",
         small_zip("") + replace_at(build_zip({}), 16, le32(0x7FFFFFFFu)), INVALID},
        {"central header pointing past its local header", replace_at(big, central + 54 + 42, le32(second_local + 1)),
         INVALID},
    };
    for (const BadCase& c : cases) {
        TempDir dir;
        write_file(dir / "x.zip", c.archive);
        set_mtime(dir / "x.zip");
        ProcessResult r = korvanel({"x"}, dir.path);
        EXPECT_EQ(r.out, BANNER + "ZIP File: X.ZIP" + c.want_message + "\n\n") << c.name;
        EXPECT_EQ(r.exit_code, 1) << c.name;
        EXPECT_EQ(read_file(dir / "x.zip"), c.archive) << c.name;
        EXPECT_TRUE(has_mtime(dir / "x.zip")) << c.name;
        EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"x.zip"}) << c.name;
    }
}

// Two archives joined end to end, the second's end record a few bytes
// before the edge of each 16 KiB block in which the bytes after the first
// end record are searched (blocks that overlap by a signature's length less
// one, or not at all): a search that misses a record there cuts the file to
// the first archive.
TEST(KorvanelRewrite, JoinedArchivesFoundAtEveryScanBlockEdge)
{
    const std::size_t BLOCK = 16384;
    const std::string second = small_zip("");
    const std::string first = small_zip("");
    // An end record without a comment is 22 bytes long, so this is the byte just after the
    // signature of the first one. A search from here cannot find that record again.
    const std::size_t scan_from = first.size() - 22 + 4;  // inside the first end record
    std::set<std::size_t> distances;  // of the second end record from scan_from
    // Blocks that do not overlap meet at edge * 16384. With an overlap of 3 each further block
    // starts 3 bytes earlier, hence 3 * edge. The record is put 1 to 4 bytes before such an edge,
    // so its signature is split there or ends exactly at it. The set drops the one distance that
    // arises twice, 16380.
    for (std::size_t edge = 1; edge <= 3; ++edge)
        for (std::size_t overlap : {std::size_t{0}, 3 * edge})
            for (std::size_t before = 1; before <= 4; ++before)
                distances.insert(edge * BLOCK - overlap - before);
    for (std::size_t distance : distances) {
        // first, its comment filling the gap, then the second archive
        const std::size_t second_end = scan_from + distance;
        // Solved from second_end = first.size() + comment_len + second.size() - 22, as the second
        // archive ends with its end record. The largest distance is 49151, so the length fits the
        // 16-bit field.
        const std::size_t comment_len = second_end - (second.size() - 22) - first.size();
        // The first archive has no comment of its own, so its last two bytes are the comment
        // length. With the gap announced there, the first archive is valid by itself and only the
        // bytes beyond its comment betray the second.
        const std::string joined =
            replace_at(first, first.size() - 2, le16(static_cast<uint32_t>(comment_len))) +
            std::string(comment_len, 'c') + second;
        // Checks the arithmetic above: if the record were elsewhere, the test would pass without
        // trying the block edge.
        ASSERT_EQ(joined.rfind(std::string("PK\x05\x06", 4)), second_end);
        TempDir dir;
        write_file(dir / "x.zip", joined);
        ProcessResult r = korvanel({"x"}, dir.path);
        EXPECT_EQ(r.out, BANNER + "ZIP File: X.ZIPInvalid ZIP file format\n\n") << distance;
        EXPECT_EQ(r.exit_code, 1) << distance;
        EXPECT_EQ(read_file(dir / "x.zip"), joined) << distance;
    }
}

// Reads the comment length that the archive itself states. The last signature in the file is taken
// for the end record, so the comment must not contain one. Without a complete record of 22 bytes
// the result is 0, the same as for an empty comment.
uint16_t end_comment_length(const std::string& archive)
{
    std::size_t end = archive.rfind(std::string("PK\x05\x06", 4));
    if (end == std::string::npos || archive.size() < end + 22)
        return 0;
    // The length is stored low byte first: 1E 00 is 30. The casts keep a byte of 0x80 or more from
    // turning negative and spoiling the other half.
    return static_cast<uint16_t>(static_cast<unsigned char>(archive[end + 20]) |
                                 static_cast<unsigned char>(archive[end + 21]) << 8);
}

// ------------------------------------------------- archives made by zip --

class RealZip : public ::testing::Test {
protected:
    // Kept apart from the sources so that a listing after the run shows nothing but archives.
    TempDir dir;  // where the archives lie
    TempDir src;  // what goes into them

    void SetUp() override
    {
        KIT_REQUIRE_TOOL("zip");
        write_file(src / "a.txt", "hello hello hello hello\n");
        // Random bytes hardly compress, so this entry stays larger than one copy block, while the
        // repeated text above does compress.
        write_file(src / "data.bin", random_bytes(50000, 11));
    }
    // Builds the archive in one run of zip and adds the comment in a second, which reads it from
    // standard input. An empty comment skips the second run. A failed assertion in here ends only
    // this function, not the test that called it.
    void make_zip(const std::string& archive, const std::string& comment)
    {
        kit_test::must_run({"zip", "-q", "-j", archive, src / "a.txt", src / "data.bin"}, src.path);
        if (!comment.empty()) {
            RunOptions o;
            o.cwd = src.path;
            o.stdin_data = comment;
            ASSERT_EQ(kit_test::run({"zip", "-q", "-z", archive}, o).exit_code, 0);
        }
    }
};

TEST_F(RealZip, CommentStrippedAndTheRestKept)
{
    make_zip(dir / "old.zip", "A comment written by zip -z.\n");
    const std::string before = read_file(dir / "old.zip");
    // Without this, an archive that had no comment would make the size comparison below hold for
    // nothing.
    ASSERT_GT(end_comment_length(before), 0);
    set_mtime(dir / "old.zip");

    ProcessResult r = korvanel({"old"}, dir.path);
    EXPECT_EQ(r.out, BANNER + "ZIP File: OLD.ZIP  striping comment\n");
    EXPECT_EQ(r.exit_code, 0);
    const std::string after = read_file(dir / "old.zip");
    // A check that does not depend on `stripped`: the file shrinks by exactly the length its end
    // record announced.
    EXPECT_EQ(after.size(), before.size() - end_comment_length(before));
    EXPECT_EQ(after, stripped(before));
    EXPECT_TRUE(has_mtime(dir / "old.zip"));
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"old.zip"});
    // An outside opinion on the result, asked for only where unzip is installed; the test does not
    // depend on it.
    if (kit_test::have_tool("unzip"))
        kit_test::must_run({"unzip", "-tq", dir / "old.zip"}, dir.path);
}

TEST_F(RealZip, NoCommentGivesIdenticalBytes)
{
    make_zip(dir / "old.zip", "");
    const std::string before = read_file(dir / "old.zip");
    set_mtime(dir / "old.zip");
    // The name is given in upper case though the file is "old.zip" on the disk.
    ProcessResult r = korvanel({"OLD.ZIP"}, dir.path);
    EXPECT_EQ(r.out, BANNER + "ZIP File: OLD.ZIP  no comment found\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(read_file(dir / "old.zip"), before);
    EXPECT_TRUE(has_mtime(dir / "old.zip"));
}

// Sizes deferred to a data descriptor are taken from the central directory,
// and the descriptor is found right after the data.
TEST_F(RealZip, DataDescriptorArchivesAreStripped)
{
    // The comment given with the same command: zip -z on its own rewrites
    // the entries without their descriptors.
    RunOptions o;
    o.cwd = src.path;
    // Both runs of zip below read this as the comment.
    o.stdin_data = "a comment of zip -z\n";
    // -fd makes zip write data descriptors even though it could go back and fill in the sizes.
    ASSERT_EQ(kit_test::run({"zip", "-q", "-fd", "-z", dir / "fd.zip", "a.txt"}, o).exit_code, 0);
    // Written to a pipe, where zip cannot go back to the local headers, so it uses descriptors
    // unasked. The archive arrives as the captured output and is saved as a file afterwards.
    ProcessResult piped = kit_test::run({"zip", "-q", "-z", "-", "a.txt", "data.bin"}, o);
    ASSERT_EQ(piped.exit_code, 0);
    write_file(dir / "piped.zip", piped.out);
    for (const char* name : {"fd.zip", "piped.zip"}) {
        const std::string before = read_file(dir / name);
        // Makes sure that zip really produced a descriptor; otherwise the run would only repeat
        // the tests above.
        ASSERT_NE(before.find("PK\x07\x08"), std::string::npos) << name << ": no data descriptor";
        ASSERT_GT(end_comment_length(before), 0) << name;
        ProcessResult r = korvanel({name}, dir.path);
        EXPECT_EQ(r.out, BANNER + "ZIP File: " + upper(name) + "  striping comment\n") << name;
        EXPECT_EQ(r.exit_code, 0) << name;
        EXPECT_EQ(read_file(dir / name), stripped(before)) << name;
    }
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"fd.zip", "piped.zip"}));
}

// A local header whose ZIP64 field holds both sizes, the uncompressed one
// first, as the format asks of local headers (zip -fz writes them so), is
// valid whichever of its 32-bit sizes are marked: here only the compressed
// one, the uncompressed size written out. Its sizes differ (the data is
// deflated), so a field read from the wrong place does not hold up.
TEST_F(RealZip, Zip64LocalFieldWithOnlyTheCompressedSizeMarkedIsStripped)
{
    std::string text;
    for (int i = 0; i < 400; ++i)
        text += "line " + std::to_string(i % 7) + " of a text that deflates well\n";
    write_file(src / "text.txt", text);
    RunOptions o;
    o.cwd = src.path;
    o.stdin_data = "a comment of zip -z\n";
    ASSERT_EQ(kit_test::run({"zip", "-q", "-fz", "-z", dir / "z64.zip", "text.txt"}, o).exit_code, 0);
    std::string archive = read_file(dir / "z64.zip");
    constexpr std::size_t COMPRESSED_AT = 18;
    constexpr std::size_t UNCOMPRESSED_AT = 22;
    ASSERT_EQ(field_at(archive, COMPRESSED_AT, 4), 0xFFFFFFFFu) << "zip -fz marked no local size";
    ASSERT_EQ(field_at(archive, UNCOMPRESSED_AT, 4), 0xFFFFFFFFu) << "zip -fz marked no local size";
    archive = replace_at(archive, UNCOMPRESSED_AT, le32(static_cast<uint32_t>(text.size())));
    write_file(dir / "z64.zip", archive);
    ASSERT_GT(end_comment_length(archive), 0);

    ProcessResult r = korvanel({"z64"}, dir.path);

    EXPECT_EQ(r.out, BANNER + "ZIP File: Z64.ZIP  striping comment\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(read_file(dir / "z64.zip"), stripped(archive));
}

}  // namespace
