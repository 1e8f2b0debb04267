// korvanel end to end: the built program run as a process on archives made
// by Info-ZIP's zip and by the tests themselves, in scratch directories.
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

using kit_test::ProcessResult;
using kit_test::RunOptions;
using kit_test::TempDir;
using kit_test::TmpfsMount;
using kit_test::random_bytes;
using kit_test::list_dir;
using kit_test::read_file;
using kit_test::write_file;
using kit_test::korvanel;
using kit_test::spawn_korvanel;
using kit_test::sanitizer_options_under_strace;
using kit_test::stripped;
using kit_test::temporaries;

namespace {

const std::string& BANNER = kit_test::KORVANEL_BANNER;
const std::string USAGE = "\nSyntax: KORVANEL [/B] file_spec1[.ZIP] [file_spec2[.ZIP] ...]\n";

// ------------------------------------------------------ archives by hand --

using kit_test::build_zip;
using kit_test::le16;
using kit_test::le32;

uint16_t end_comment_length(const std::string& archive)
{
    std::size_t end = archive.rfind(std::string("PK\x05\x06", 4));
    if (end == std::string::npos || archive.size() < end + 22)
        return 0;
    return static_cast<uint16_t>(static_cast<unsigned char>(archive[end + 20]) |
                                 static_cast<unsigned char>(archive[end + 21]) << 8);
}

std::string small_zip(const std::string& comment = "an archive comment")
{
    return build_zip({{"readme.txt", "hello, world\n", "", ""}}, comment);
}

std::string big_zip(const std::string& comment = "an archive comment")
{
    return build_zip({{"data.bin", random_bytes(40000, 7), "", ""}, {"note.txt", "note\n", "", ""}}, comment);
}

// ------------------------------------------------------------- plumbing --

std::string canonical(const std::string& path)
{
    char buffer[PATH_MAX];
    return realpath(path.c_str(), buffer) != nullptr ? buffer : path;
}

std::string upper(std::string s)
{
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

const timespec OLD_TIME{1600000000, 987654321};

void set_mtime(const std::string& path, const timespec& t = OLD_TIME)
{
    const timespec times[2] = {t, t};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

::testing::AssertionResult has_mtime(const std::string& path, const timespec& want = OLD_TIME)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return ::testing::AssertionFailure() << path << " is gone";
    if (st.st_mtim.tv_sec != want.tv_sec || st.st_mtim.tv_nsec != want.tv_nsec)
        return ::testing::AssertionFailure()
               << path << " mtime " << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec << ", want " << want.tv_sec
               << "." << want.tv_nsec;
    return ::testing::AssertionSuccess();
}

mode_t mode_of(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A directory in which no file can be created: a read-only tmpfs as root
// (permission bits do not stop root), permission bits otherwise.
struct UnwritableDir {
    std::unique_ptr<TmpfsMount> mount;
    std::string path;
    std::string error;

    // `fill` puts the files in before the directory is made unwritable.
    template <typename Fill>
    UnwritableDir(const std::string& where, Fill fill) : path(where)
    {
        if (geteuid() == 0) {
            mount = std::make_unique<TmpfsMount>(where, "size=1m");
            if (!mount->mounted) {
                error = mount->error;
                return;
            }
            fill(path);
            if (!mount->remount_read_only())
                error = std::string("remount read-only: ") + std::strerror(errno);
        } else {
            mkdir(where.c_str(), 0755);
            fill(path);
            chmod(where.c_str(), 0555);
        }
    }
};

// -------------------------------------------------------- the command line --

struct CommandCase {
    const char* name;
    std::vector<std::string> args;
    std::string want_out;  // after the banner
    int want_status;
};

// A directory with A.ZIP (not an archive at all), B.ZIP (an archive with a
// comment) and OLD.DIR\X (an archive without an extension).
void command_fixture(const std::string& dir)
{
    write_file(dir + "/a.zip", "this is not a ZIP archive");
    write_file(dir + "/b.zip", small_zip());
    ASSERT_EQ(mkdir((dir + "/old.dir").c_str(), 0755), 0);
    write_file(dir + "/old.dir/x", small_zip());
}

TEST(KorvanelCommandLine, ArgumentsSwitchesAndStatus)
{
    const std::string long82 = std::string(78, 'x') + ".zip";
    const std::string long83 = std::string(79, 'x') + ".zip";
    const std::string A_FAILS = "ZIP File: A.ZIPNot a ZIP file\n\n";
    const std::string B_STRIPPED = "ZIP File: B.ZIP  striping comment\n";
    const CommandCase cases[] = {
        {"no arguments", {}, USAGE, 1},
        {"only the switch", {"/B"}, USAGE, 1},
        {"only switches", {"/b", "/B"}, USAGE, 1},
        {"82 characters is a file name", {long82}, "File not found: " + upper(long82) + "\n\n", 1},
        {"83 characters: usage after earlier ones, later ignored", {"b", long83, "a"}, B_STRIPPED + USAGE, 1},
        {"a failure before a success", {"a", "b"}, A_FAILS + B_STRIPPED, 1},
        {"a failure after a success", {"b", "a"}, B_STRIPPED + A_FAILS, 1},
        {"wildcard in search order, one failed", {"*.zip"}, A_FAILS + B_STRIPPED, 1},
        {"every archive through", {"b"}, B_STRIPPED, 0},
        {"brief before: only errors", {"/b", "*.zip"}, "Not a ZIP file\n\n", 1},
        {"brief after: full progress", {"*.zip", "/B"}, A_FAILS + B_STRIPPED, 1},
        {"brief acts on what follows", {"b", "/B", "a"}, B_STRIPPED + "Not a ZIP file\n\n", 1},
        {"brief clean run prints nothing", {"/B", "b"}, "", 0},
        {"extension added", {"old"}, "File not found: OLD.ZIP\n\n", 1},
        {"extension kept", {"old.arc"}, "File not found: OLD.ARC\n\n", 1},
        {"mixed case", {"Old.Zip"}, "File not found: OLD.ZIP\n\n", 1},
        {"only ASCII letters change", {"caf\xc3\xa9"}, "File not found: CAF\xc3\xa9.ZIP\n\n", 1},
        {"wildcard without match", {"*.arc"}, "No matching files found: *.ARC\n\n", 0},
        {"question mark without match", {"?ld"}, "No matching files found: ?LD.ZIP\n\n", 0},
        {"missing directory", {"nodir/*.zip"}, "No matching files found: NODIR/*.ZIP\n\n", 0},
        {"unmapped drive", {"Q:*.zip"}, "No matching files found: Q:*.ZIP\n\n", 0},
        {"dot in a directory name: no extension added", {"old.dir/x"}, "ZIP File: OLD.DIR/X  striping comment\n",
         0},
        {"backslash separates too", {"old.dir\\x"}, "ZIP File: OLD.DIR\\X  striping comment\n", 0},
        {"a name matching nothing after a success", {"b", "nothing"}, B_STRIPPED + "File not found: NOTHING.ZIP\n\n", 1},
        {"a wildcard matching nothing after a success", {"b", "*.arc"}, B_STRIPPED + "No matching files found: *.ARC\n\n", 0},
    };
    for (const CommandCase& c : cases) {
        TempDir dir;
        command_fixture(dir.path);
        ProcessResult r = korvanel(c.args, dir.path);
        EXPECT_EQ(r.out, BANNER + c.want_out) << c.name;
        EXPECT_EQ(r.exit_code, c.want_status) << c.name;
        EXPECT_EQ(r.err, "") << c.name;
        EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"a.zip", "b.zip", "old.dir"})) << c.name;
        EXPECT_EQ(read_file(dir / "a.zip"), "this is not a ZIP archive") << c.name;
    }
}

// ------------------------------------------------- what the rewrite makes --

std::string replace_at(std::string s, std::size_t at, const std::string& with)
{
    return s.replace(at, with.size(), with);
}

struct RewriteCase {
    const char* name;
    std::string archive;
    std::string want;  // the archive afterwards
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
    std::string with_junk = small_zip("abc") + "PK\x05\x06 and more bytes after the comment";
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
        {"descriptor: CRC not the central directory's", replace_at(with_descriptor, descriptor_at + 4, le32(1)), INVALID},
        {"descriptor: size not the central directory's", replace_at(with_descriptor, descriptor_at + 8, le32(5)),
         INVALID},
        {"descriptor: the next record not right after it",
         with_descriptor.substr(0, descriptor_at + 16) + "X" + with_descriptor.substr(descriptor_at + 16), INVALID},
        {"descriptor missing", with_descriptor.substr(0, descriptor_at) + with_descriptor.substr(descriptor_at + 16),
         INVALID},
        {"descriptor: local size neither zero nor the central directory's",
         replace_at(with_descriptor, 18, le32(3)), INVALID},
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
    const std::size_t scan_from = first.size() - 22 + 4;  // inside the first end record
    std::set<std::size_t> distances;  // of the second end record from scan_from
    for (std::size_t edge = 1; edge <= 3; ++edge)
        for (std::size_t overlap : {std::size_t{0}, 3 * edge})
            for (std::size_t before = 1; before <= 4; ++before)
                distances.insert(edge * BLOCK - overlap - before);
    for (std::size_t distance : distances) {
        // first, its comment filling the gap, then the second archive
        const std::size_t second_end = scan_from + distance;
        const std::size_t comment_len = second_end - (second.size() - 22) - first.size();
        const std::string joined =
            replace_at(first, first.size() - 2, le16(static_cast<uint32_t>(comment_len))) +
            std::string(comment_len, 'c') + second;
        ASSERT_EQ(joined.rfind(std::string("PK\x05\x06", 4)), second_end);
        TempDir dir;
        write_file(dir / "x.zip", joined);
        ProcessResult r = korvanel({"x"}, dir.path);
        EXPECT_EQ(r.out, BANNER + "ZIP File: X.ZIPInvalid ZIP file format\n\n") << distance;
        EXPECT_EQ(r.exit_code, 1) << distance;
        EXPECT_EQ(read_file(dir / "x.zip"), joined) << distance;
    }
}

// ------------------------------------------------- archives made by zip --

class RealZip : public ::testing::Test {
protected:
    TempDir dir;  // where the archives lie
    TempDir src;  // what goes into them

    void SetUp() override
    {
        KIT_REQUIRE_TOOL("zip");
        write_file(src / "a.txt", "hello hello hello hello\n");
        write_file(src / "data.bin", random_bytes(50000, 11));
    }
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
    ASSERT_GT(end_comment_length(before), 0);
    set_mtime(dir / "old.zip");

    ProcessResult r = korvanel({"old"}, dir.path);
    EXPECT_EQ(r.out, BANNER + "ZIP File: OLD.ZIP  striping comment\n");
    EXPECT_EQ(r.exit_code, 0);
    const std::string after = read_file(dir / "old.zip");
    EXPECT_EQ(after.size(), before.size() - end_comment_length(before));
    EXPECT_EQ(after, stripped(before));
    EXPECT_TRUE(has_mtime(dir / "old.zip"));
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"old.zip"});
    if (kit_test::have_tool("unzip"))
        kit_test::must_run({"unzip", "-tq", dir / "old.zip"}, dir.path);
}

TEST_F(RealZip, NoCommentGivesIdenticalBytes)
{
    make_zip(dir / "old.zip", "");
    const std::string before = read_file(dir / "old.zip");
    set_mtime(dir / "old.zip");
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
    o.stdin_data = "a comment of zip -z\n";
    ASSERT_EQ(kit_test::run({"zip", "-q", "-fd", "-z", dir / "fd.zip", "a.txt"}, o).exit_code, 0);
    ProcessResult piped = kit_test::run({"zip", "-q", "-z", "-", "a.txt", "data.bin"}, o);
    ASSERT_EQ(piped.exit_code, 0);
    write_file(dir / "piped.zip", piped.out);
    for (const char* name : {"fd.zip", "piped.zip"}) {
        const std::string before = read_file(dir / name);
        ASSERT_NE(before.find("PK\x07\x08"), std::string::npos) << name << ": no data descriptor";
        ASSERT_GT(end_comment_length(before), 0) << name;
        ProcessResult r = korvanel({name}, dir.path);
        EXPECT_EQ(r.out, BANNER + "ZIP File: " + upper(name) + "  striping comment\n") << name;
        EXPECT_EQ(r.exit_code, 0) << name;
        EXPECT_EQ(read_file(dir / name), stripped(before)) << name;
    }
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"fd.zip", "piped.zip"}));
}

// --------------------------------------------------------- names on disk --

struct NameCase {
    const char* name;
    std::vector<std::string> args;
    std::string want_out;
};

TEST(KorvanelNames, CaseOnDiskIgnoredReportedUpperAndKept)
{
    const NameCase cases[] = {
        {"wildcard", {"*.zip"}, "ZIP File: LOWER.ZIP  striping comment\nZIP File: MIXED.ZIP  striping comment\n"},
        {"named in upper case", {"MIXED"}, "ZIP File: MIXED.ZIP  striping comment\n"},
        {"named in lower case", {"mixed.zip"}, "ZIP File: MIXED.ZIP  striping comment\n"},
        {"named in its own case", {"lower.zip"}, "ZIP File: LOWER.ZIP  striping comment\n"},
    };
    for (const NameCase& c : cases) {
        TempDir dir;
        write_file(dir / "lower.zip", small_zip());
        write_file(dir / "MiXeD.Zip", big_zip());
        ProcessResult r = korvanel(c.args, dir.path);
        EXPECT_EQ(r.out, BANNER + c.want_out) << c.name;
        EXPECT_EQ(r.exit_code, 0) << c.name;
        EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"MiXeD.Zip", "lower.zip"})) << c.name;
        const bool mixed = c.want_out.find("MIXED") != std::string::npos;
        const bool lower = c.want_out.find("LOWER") != std::string::npos;
        EXPECT_EQ(read_file(dir / "MiXeD.Zip"), mixed ? stripped(big_zip()) : big_zip()) << c.name;
        EXPECT_EQ(read_file(dir / "lower.zip"), lower ? stripped(small_zip()) : small_zip()) << c.name;
    }
}

TEST(KorvanelNames, HiddenAndSystemFilesAreNotFound)
{
    // An attribute too long for a short read still hides.
    for (const std::string& bits : {std::string("0x22"), std::string("0x24"), "0x22" + std::string(300, '\0')}) {
        TempDir dir;
        write_file(dir / "visible.zip", small_zip());
        write_file(dir / "hidden.zip", small_zip());
        ASSERT_EQ(setxattr((dir / "hidden.zip").c_str(), "user.DOSATTRIB", bits.data(), bits.size(), 0), 0)
            << std::strerror(errno);
        ProcessResult r = korvanel({"*.zip", "hidden"}, dir.path);
        EXPECT_EQ(r.out, BANNER + "ZIP File: VISIBLE.ZIP  striping comment\nFile not found: HIDDEN.ZIP\n\n") << bits.size();
        EXPECT_EQ(r.exit_code, 1) << bits.size();
        EXPECT_EQ(read_file(dir / "hidden.zip"), small_zip()) << bits.size();
        EXPECT_EQ(read_file(dir / "visible.zip"), stripped(small_zip())) << bits.size();
    }
}

TEST(KorvanelNames, DriveLetterThroughTheEnvironment)
{
    for (const char* var : {"DOS_DRIVE_D", "dos_drive_d", "Dos_Drive_D"}) {
        TempDir drive;
        TempDir elsewhere;
        write_file(drive / "a.zip", small_zip());
        write_file(drive / "B.ZIP", small_zip(""));
        RunOptions options;
        options.env[var] = drive.path;
        ProcessResult r = korvanel({"D:*.ZIP", "d:a"}, elsewhere.path, options);
        EXPECT_EQ(r.out, BANNER +
                             "ZIP File: D:A.ZIP  striping comment\n"
                             "ZIP File: D:B.ZIP  no comment found\n"
                             "ZIP File: D:A.ZIP  no comment found\n")
            << var;
        EXPECT_EQ(r.exit_code, 0) << var;
        EXPECT_EQ(read_file(drive / "a.zip"), stripped(small_zip())) << var;
        EXPECT_EQ(list_dir(drive.path), (std::vector<std::string>{"B.ZIP", "a.zip"})) << var;
        EXPECT_EQ(list_dir(elsewhere.path), std::vector<std::string>{}) << var;
    }
}

// The copy is made beside the archive, not in the current directory: here
// the current directory is on another file system and nothing can be created
// in it.
TEST(KorvanelNames, HostPathFromAnUnwritableDirectory)
{
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "arc").c_str(), 0755), 0);
    write_file(dir / "arc/old.zip", big_zip());
    set_mtime(dir / "arc/old.zip");
    UnwritableDir cwd(dir / "cwd", [](const std::string&) {});
    if (!cwd.error.empty())
        GTEST_SKIP() << "no unwritable directory: " << cwd.error;
    const std::string path = canonical(dir / "arc") + "/old.zip";
    ProcessResult r = korvanel({path}, cwd.path);
    EXPECT_EQ(r.out, BANNER + "ZIP File: " + upper(path) + "  striping comment\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(read_file(dir / "arc/old.zip"), stripped(big_zip()));
    EXPECT_TRUE(has_mtime(dir / "arc/old.zip"));
    EXPECT_EQ(list_dir(dir / "arc"), std::vector<std::string>{"old.zip"});
    EXPECT_EQ(list_dir(cwd.path), std::vector<std::string>{});
}

// ---------------------------------------------------------------- faults --

// A.ZIP does not fit in what is left of the disk; B.ZIP and C.ZIP would.
void expect_disk_full(const std::string& dir, RunOptions options, std::vector<std::string> wrapper = {})
{
    write_file(dir + "/a.zip", big_zip());
    write_file(dir + "/b.zip", small_zip());
    write_file(dir + "/c.zip", small_zip());
    set_mtime(dir + "/a.zip");
    ProcessResult r = korvanel({"*.zip", "c"}, dir, options, std::move(wrapper));
    EXPECT_EQ(r.out, BANNER + "ZIP File: A.ZIPDisk Full\n\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(read_file(dir + "/a.zip"), big_zip());
    EXPECT_TRUE(has_mtime(dir + "/a.zip"));
    EXPECT_EQ(read_file(dir + "/b.zip"), small_zip());
    EXPECT_EQ(read_file(dir + "/c.zip"), small_zip());
    EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"a.zip", "b.zip", "c.zip"}));
}

TEST(KorvanelFaults, DiskFullOnATinyTmpfs)
{
    TempDir dir;
    // 16 pages: the three archives take 12, the copy of A.ZIP needs 10.
    TmpfsMount disk(dir / "disk", "size=64k");
    if (!disk.mounted)
        GTEST_SKIP() << disk.error << " (the file size limit case covers Disk Full)";
    expect_disk_full(disk.path, {});
}

TEST(KorvanelFaults, DiskFullThroughTheFileSizeLimit)
{
    TempDir dir;
    RunOptions options;
    options.file_size_limit = 20000;  // A.ZIP is twice that
    expect_disk_full(dir.path, options);
}

// As a shell's "ulimit -f" leaves it: SIGXFSZ at its default, which would end
// the process in the middle of the copy.
TEST(KorvanelFaults, DiskFullThroughTheFileSizeLimitWithItsSignal)
{
    KIT_REQUIRE_TOOL("prlimit");
    TempDir dir;
    expect_disk_full(dir.path, {}, {"prlimit", "--fsize=20000"});
}

TEST(KorvanelFaults, ReadOnlyArchiveIsNotReplaced)
{
    TempDir dir;
    write_file(dir / "ro.zip", small_zip());
    ASSERT_EQ(chmod((dir / "ro.zip").c_str(), 0444), 0);
    set_mtime(dir / "ro.zip");
    ProcessResult r = korvanel({"*.zip"}, dir.path);  // read-only files are found
    EXPECT_EQ(r.out, BANNER + "ZIP File: RO.ZIP  striping comment\nCannot replace: RO.ZIP\n\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(read_file(dir / "ro.zip"), small_zip());
    EXPECT_EQ(mode_of(dir / "ro.zip"), 0444u);
    EXPECT_TRUE(has_mtime(dir / "ro.zip"));
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"ro.zip"});
}

TEST(KorvanelFaults, LockedArchiveIsSkipped)
{
    TempDir dir;
    write_file(dir / "held.zip", small_zip());
    write_file(dir / "next.zip", small_zip());
    int fd = open((dir / "held.zip").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    ProcessResult r = korvanel({"next", "held"}, dir.path);
    close(fd);
    EXPECT_EQ(r.out, BANNER +
                         "ZIP File: NEXT.ZIP  striping comment\n"
                         "File is currently locked, cannot open: HELD.ZIP\n\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(read_file(dir / "held.zip"), small_zip());
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"held.zip", "next.zip"}));
}

// A directory without write permission, where the archive itself may be
// written: the copy cannot be made. Root is kept to the permission bits by
// dropping the capability that overrides them.
TEST(KorvanelFaults, TempFileCannotBeCreated)
{
    std::vector<std::string> wrapper;
    if (geteuid() == 0) {
        KIT_REQUIRE_TOOL("setpriv");
        wrapper = {"setpriv", "--bounding-set=-dac_override", "--"};
    }
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    write_file(dir / "sub/x.zip", small_zip());
    write_file(dir / "sub/y.zip", small_zip(""));
    ASSERT_EQ(chmod((dir / "sub").c_str(), 0555), 0);
    ProcessResult r = korvanel({"sub/x", "sub/x", "sub/y"}, dir.path, {}, wrapper);
    chmod((dir / "sub").c_str(), 0755);
    const std::string once = "ZIP File: SUB/X.ZIPCan not open temp file: SUB/tm[0-9a-z][0-9]{5}\n\n:";
    ASSERT_EQ(r.out.substr(0, BANNER.size()), BANNER);
    EXPECT_TRUE(std::regex_match(r.out.substr(BANNER.size()),
                                 std::regex(once + once + "ZIP File: SUB/Y.ZIP  no comment found\n")))
        << r.out;
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(read_file(dir / "sub/x.zip"), small_zip());
    EXPECT_EQ(list_dir(dir / "sub"), (std::vector<std::string>{"x.zip", "y.zip"}));
}

TEST(KorvanelFaults, PermissionsAndOwnerKept)
{
    TempDir dir;
    write_file(dir / "perm.zip", small_zip());
    ASSERT_EQ(chmod((dir / "perm.zip").c_str(), 0640), 0);
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown((dir / "perm.zip").c_str(), 1234, 2345), 0);
    }
    ProcessResult r = korvanel({"perm"}, dir.path);
    EXPECT_EQ(r.out, BANNER + "ZIP File: PERM.ZIP  striping comment\n");
    EXPECT_EQ(read_file(dir / "perm.zip"), stripped(small_zip()));
    EXPECT_EQ(mode_of(dir / "perm.zip"), 0640u);
    if (root) {
        struct stat st {};
        ASSERT_EQ(stat((dir / "perm.zip").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 2345u);
    }
}

// ------------------------------------------------- a run caught midway --

bool wait_for_temporary(const std::string& dir, pid_t pid)
{
    for (int i = 0; i < 1000; ++i) {
        if (!temporaries(dir).empty())
            return true;
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return false;
        usleep(10000);
    }
    return false;
}

struct Ended {
    int exit_code = -1;
    int signal = 0;
};

Ended wait_for(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    Ended e;
    if (WIFEXITED(status))
        e.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        e.signal = WTERMSIG(status);
    return e;
}

// korvanel held for two seconds as it enters `call` (once), under strace;
// `during` runs once its temporary copy is there and it is held. The log
// of standard output comes back in `out`.
struct PausedRun {
    Ended ended;
    std::string out;
    bool caught = false;
};

template <typename During>
PausedRun run_paused(const std::vector<std::string>& args, const std::string& cwd, const std::string& call,
                     During during)
{
    TempDir logs;
    const std::string log = logs / "log";
    int out_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<std::string> argv = {"timeout", "30", "strace", "-f", "-qq", "-o", "/dev/null", "-e",
                                     "trace=" + call, "-e", "inject=" + call + ":delay_enter=2000000:when=1",
                                     KORVANEL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = spawn_korvanel(argv, cwd, out_fd, {{"ASAN_OPTIONS", sanitizer_options_under_strace()}});
    close(out_fd);
    PausedRun run;
    run.caught = wait_for_temporary(cwd, pid);
    if (run.caught) {
        usleep(300000);  // into the held call
        during(log, pid);
    }
    run.ended = wait_for(pid);
    run.out = read_file(log);
    return run;
}

// The copy is owner-only while it is made, whatever the umask and the
// archive's mode; the archive's mode, owner, extended attributes and ACL
// come over to it at the end.
std::string acl_entry(uint16_t tag, uint16_t perm, uint32_t id)
{
    return le16(tag) + le16(perm) + le32(id);
}

// An ACL as the kernel keeps it in system.posix_acl_*: owner rw-, user 4321
// rw-, group::---, mask::rw-, other::---.
std::string acl_with_user_4321()
{
    return le32(2) + acl_entry(0x01, 6, 0xFFFFFFFF) + acl_entry(0x02, 6, 4321) + acl_entry(0x04, 0, 0xFFFFFFFF) +
           acl_entry(0x10, 6, 0xFFFFFFFF) + acl_entry(0x20, 0, 0xFFFFFFFF);
}

TEST(KorvanelReplace, CopyIsOwnerOnlyUntilItTakesTheArchivesPlace)
{
    KIT_REQUIRE_TOOL("strace");
    TempDir dir;
    write_file(dir / "x.zip", big_zip());
    ASSERT_EQ(chmod((dir / "x.zip").c_str(), 0644), 0);
    mode_t seen = 0;
    PausedRun run = run_paused({"x"}, dir.path, "copy_file_range", [&](const std::string&, pid_t) {
        std::vector<std::string> t = temporaries(dir.path);
        if (!t.empty())
            seen = mode_of(dir / t[0]);
    });
    ASSERT_TRUE(run.caught) << run.out;
    EXPECT_EQ(seen, 0600u);
    EXPECT_EQ(run.ended.exit_code, 0);
    EXPECT_EQ(read_file(dir / "x.zip"), stripped(big_zip()));
    EXPECT_EQ(mode_of(dir / "x.zip"), 0644u);
}

TEST(KorvanelReplace, ExtendedAttributesAndAclKept)
{
    TempDir dir;
    const std::string path = dir / "x.zip";
    write_file(path, small_zip());
    ASSERT_EQ(chmod(path.c_str(), 0660), 0);
    // group::--- with mask::rw-: the group bits of the mode show the mask.
    const std::string acl = acl_with_user_4321();
    const std::map<std::string, std::string> attrs = {
        {"user.note", "kept across the rewrite"},
        {"user.DOSATTRIB", "0x20"},
        {"system.posix_acl_access", acl},
    };
    for (const auto& [name, value] : attrs)
        if (setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) != 0)
            GTEST_SKIP() << name << ": " << std::strerror(errno);
    ProcessResult r = korvanel({"x"}, dir.path);
    EXPECT_EQ(r.out, BANNER + "ZIP File: X.ZIP  striping comment\n");
    EXPECT_EQ(read_file(path), stripped(small_zip()));
    for (const auto& [name, value] : attrs) {
        char buffer[256];
        ssize_t n = getxattr(path.c_str(), name.c_str(), buffer, sizeof buffer);
        EXPECT_EQ(n >= 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string("(missing)"), value)
            << name;
    }
    EXPECT_EQ(mode_of(path), 0660u);
}

// A directory's default ACL is inherited by every new file, the copy too;
// it must not come with the copy into the archive's place. Here it would
// have given user 4321 read access to an archive that has no ACL.
TEST(KorvanelReplace, DirectorysDefaultAclStaysOutOfTheArchive)
{
    TempDir dir;
    const std::string path = dir / "x.zip";
    write_file(path, small_zip());
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    const std::string inherited = acl_with_user_4321();
    if (setxattr(dir.path.c_str(), "system.posix_acl_default", inherited.data(), inherited.size(), 0) != 0)
        GTEST_SKIP() << "system.posix_acl_default: " << std::strerror(errno);
    ProcessResult r = korvanel({"x"}, dir.path);
    EXPECT_EQ(r.out, BANNER + "ZIP File: X.ZIP  striping comment\n");
    EXPECT_EQ(read_file(path), stripped(small_zip()));
    char buffer[256];
    EXPECT_LT(getxattr(path.c_str(), "system.posix_acl_access", buffer, sizeof buffer), 0);
    EXPECT_EQ(errno, ENODATA);
    EXPECT_EQ(mode_of(path), 0640u);
}

// An archive whose group this user cannot give keeps the copy in the user's
// own group: the archive's group bits were meant for the other group.
TEST(KorvanelReplace, GroupBitsGoWhenTheGroupCannotBeKept)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make the archive another group's";
    KIT_REQUIRE_TOOL("setpriv");
    TempDir dir;
    const std::string path = dir / "x.zip";
    write_file(path, small_zip());
    ASSERT_EQ(chown(dir.path.c_str(), 4321, 4321), 0);
    ASSERT_EQ(chown(path.c_str(), 4321, 0), 0);  // the group of root, which user 4321 is not in
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    ProcessResult r = korvanel({"x"}, dir.path, {},
                               {"setpriv", "--reuid=4321", "--regid=4321", "--clear-groups", "--"});
    EXPECT_EQ(r.out, BANNER + "ZIP File: X.ZIP  striping comment\n");
    EXPECT_EQ(read_file(path), stripped(small_zip()));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, 4321u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// An attribute that cannot be carried over keeps the archive from being
// replaced by a copy without it.
TEST(KorvanelReplace, AttributeThatCannotBeCarriedOverKeepsTheArchive)
{
    KIT_REQUIRE_TOOL("strace");
    TempDir dir;
    write_file(dir / "x.zip", small_zip());
    const std::string note = "must not be lost";
    if (setxattr((dir / "x.zip").c_str(), "user.note", note.data(), note.size(), 0) != 0)
        GTEST_SKIP() << "user.note: " << std::strerror(errno);
    std::vector<std::string> wrapper = {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "inject=fsetxattr:error=EPERM"};
    ProcessResult r = korvanel({"x"}, dir.path, {}, wrapper);
    EXPECT_EQ(r.out, BANNER + "ZIP File: X.ZIP  striping comment\nCannot replace: X.ZIP\n\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(read_file(dir / "x.zip"), small_zip());
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"x.zip"});
}

// Right before the rename both names must still hold what korvanel worked
// on; otherwise nothing is renamed and the archive stays as the other
// process left it.
TEST(KorvanelReplace, NamesChangedMeanwhileAreNotReplaced)
{
    KIT_REQUIRE_TOOL("strace");
    KIT_REQUIRE_TOOL("zip");
    KIT_REQUIRE_TOOL("unzip");
    struct Case {
        const char* name;
        std::function<void(const std::string& dir)> change;
        bool temp_left;  // the temporary name holds another process's file
    };
    const Case cases[] = {
        {"zip -g adds a member to the archive",
         [](const std::string& dir) {
             write_file(dir + "/added.txt", "a member added while korvanel works\n");
             kit_test::must_run({"zip", "-q", "-g", dir + "/x.zip", "added.txt"}, dir);
             unlink((dir + "/added.txt").c_str());
         },
         false},
        {"another file renamed over the archive, same size and time",
         [](const std::string& dir) {
             write_file(dir + "/other", small_zip("another archive!!"));
             set_mtime(dir + "/other");
             rename((dir + "/other").c_str(), (dir + "/x.zip").c_str());
         },
         false},
        {"another file renamed over the temporary copy",
         [](const std::string& dir) {
             write_file(dir + "/other", "not the copy");
             rename((dir + "/other").c_str(), (dir + "/" + temporaries(dir).at(0)).c_str());
         },
         true},
    };
    // Changed while the copy is flushed, or after the last check, just
    // before the copy takes the archive's name.
    for (const char* pause : {"fdatasync", "renameat2"})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", paused at " + pause);
            TempDir dir;
            write_file(dir / "x.zip", small_zip(std::string(17, 'c')));
            set_mtime(dir / "x.zip");
            std::string after_change;
            PausedRun run = run_paused({"x"}, dir.path, pause, [&](const std::string&, pid_t) {
                c.change(dir.path);
                after_change = read_file(dir / "x.zip");
            });
            ASSERT_TRUE(run.caught);
            EXPECT_EQ(run.out, BANNER + "ZIP File: X.ZIP  striping comment\nCannot replace: X.ZIP\n\n");
            EXPECT_EQ(run.ended.exit_code, 1);
            EXPECT_EQ(read_file(dir / "x.zip"), after_change);
            EXPECT_EQ(temporaries(dir.path).size(), c.temp_left ? 1u : 0u);
        }
}

// Metadata changed while a batch is flushed (seconds on a slow stick)
// moves the archive's change time: it is not replaced by a copy that took
// the metadata before, and keeps what it was given.
TEST(KorvanelReplace, MetadataChangedMeanwhileIsNotUndone)
{
    KIT_REQUIRE_TOOL("strace");
    struct Case {
        const char* name;
        std::function<bool(const std::string& path)> change;
        std::function<std::string(const std::string& path)> seen;
    };
    auto attribute = [](const char* name) {
        return [name](const std::string& path) {
            char buffer[256];
            ssize_t n = getxattr(path.c_str(), name, buffer, sizeof buffer);
            return n < 0 ? std::string("(none)") : std::string(buffer, static_cast<std::size_t>(n));
        };
    };
    const std::string acl = acl_with_user_4321();
    const Case cases[] = {
        {"chmod 600", [](const std::string& p) { return chmod(p.c_str(), 0600) == 0; },
         [](const std::string& p) { return std::to_string(mode_of(p)); }},
        {"chown", [](const std::string& p) { return geteuid() == 0 && chown(p.c_str(), 1234, 1234) == 0; },
         [](const std::string& p) {
             struct stat st {};
             stat(p.c_str(), &st);
             return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
         }},
        {"setfacl",
         [&](const std::string& p) {
             return setxattr(p.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
         },
         attribute("system.posix_acl_access")},
        {"DOS attribute set", [](const std::string& p) { return setxattr(p.c_str(), "user.DOSATTRIB", "0x21", 4, 0) == 0; },
         attribute("user.DOSATTRIB")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        for (const char* name : {"a.zip", "b.zip", "c.zip"})
            write_file(dir / name, small_zip());
        ASSERT_EQ(chmod((dir / "b.zip").c_str(), 0644), 0);
        bool changed = false;
        std::string after_change;
        PausedRun run = run_paused({"*.zip"}, dir.path, "fdatasync", [&](const std::string&, pid_t) {
            changed = c.change(dir / "b.zip");
            after_change = c.seen(dir / "b.zip");
        });
        ASSERT_TRUE(run.caught);
        if (!changed)
            continue;  // not this user's to change, or no ACLs here
        EXPECT_EQ(run.out, BANNER +
                               "ZIP File: A.ZIP  striping comment\n"
                               "ZIP File: B.ZIP  striping comment\nCannot replace: B.ZIP\n\n"
                               "ZIP File: C.ZIP  striping comment\n");
        EXPECT_EQ(run.ended.exit_code, 1);
        EXPECT_EQ(read_file(dir / "b.zip"), small_zip());
        EXPECT_EQ(c.seen(dir / "b.zip"), after_change);
        EXPECT_EQ(read_file(dir / "a.zip"), stripped(small_zip()));
        EXPECT_EQ(read_file(dir / "c.zip"), stripped(small_zip()));
        EXPECT_TRUE(temporaries(dir.path).empty());
    }
}

// An archive with nothing to strip is not rewritten at all: the same file,
// its hard links and its attributes.
TEST(KorvanelReplace, NothingToStripLeavesTheFileAlone)
{
    TempDir dir;
    write_file(dir / "x.zip", small_zip(""));
    ASSERT_EQ(link((dir / "x.zip").c_str(), (dir / "y.zip").c_str()), 0);
    set_mtime(dir / "x.zip");
    struct stat before {};
    ASSERT_EQ(stat((dir / "x.zip").c_str(), &before), 0);
    ProcessResult r = korvanel({"x"}, dir.path);
    EXPECT_EQ(r.out, BANNER + "ZIP File: X.ZIP  no comment found\n");
    EXPECT_EQ(r.exit_code, 0);
    struct stat after {};
    ASSERT_EQ(stat((dir / "x.zip").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 2u);
    EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"x.zip", "y.zip"}));
}

// Each message is on standard output when it is printed: a log written
// while the flush of the copy is held already holds the archive's lines,
// and keeps them when the run is killed there.
TEST(KorvanelOutput, EachMessageReachesTheLogAsItIsPrinted)
{
    KIT_REQUIRE_TOOL("strace");
    TempDir dir;
    write_file(dir / "x.zip", big_zip());
    std::string during;
    PausedRun run = run_paused({"x"}, dir.path, "fdatasync", [&](const std::string& log, pid_t pid) {
        during = read_file(log);
        kill(-pid, SIGKILL);
    });
    ASSERT_TRUE(run.caught);
    EXPECT_EQ(during, BANNER + "ZIP File: X.ZIP  striping comment\n");
    EXPECT_EQ(run.out, during);
    EXPECT_EQ(read_file(dir / "x.zip"), big_zip());
}

// A name swapped for a FIFO after the listing is refused without waiting.
TEST(KorvanelReplace, FifoSwappedInIsRefusedAtOnce)
{
    KIT_REQUIRE_TOOL("strace");
    TempDir dir;
    write_file(dir / "a.zip", small_zip());
    write_file(dir / "b.zip", small_zip());
    // Held in A's copy: B is opened only after it, also in a batch.
    PausedRun run = run_paused({"*.zip"}, dir.path, "copy_file_range", [&](const std::string&, pid_t) {
        unlink((dir / "b.zip").c_str());
        mkfifo((dir / "b.zip").c_str(), 0644);
    });
    ASSERT_TRUE(run.caught);
    EXPECT_EQ(run.out, BANNER + "ZIP File: A.ZIP  striping comment\nFile is currently locked, cannot open: B.ZIP\n\n");
    EXPECT_EQ(run.ended.exit_code, 1);
    EXPECT_EQ(read_file(dir / "a.zip"), stripped(small_zip()));
    EXPECT_TRUE(temporaries(dir.path).empty());
}

// A signal that ends the run in the middle of a rewrite takes the
// temporary copy with it, through the directory it was made in even when
// that was renamed meanwhile. korvanel is held by a full pipe on standard
// output as it says what it found, its copy already made.
TEST(KorvanelSignals, TemporaryCopyRemovedBeforeTheSignalEndsTheRun)
{
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        TempDir dir;
        ASSERT_EQ(mkdir((dir / "arc").c_str(), 0755), 0);
        write_file(dir / "arc/x.zip", big_zip());
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        ASSERT_EQ(fcntl(p[1], F_SETPIPE_SZ, 4096), 4096);
        // Room for the banner and the archive's name, and not a byte more.
        const std::string fill(4096 - BANNER.size() - std::string("ZIP File: ARC/X.ZIP").size(), '.');
        ASSERT_EQ(write(p[1], fill.data(), fill.size()), static_cast<ssize_t>(fill.size()));
        pid_t pid = spawn_korvanel({KORVANEL_PATH, "arc/x"}, dir.path, p[1]);
        close(p[1]);
        ASSERT_TRUE(wait_for_temporary(dir / "arc", pid)) << strsignal(sig);
        usleep(100000);
        ASSERT_EQ(rename((dir / "arc").c_str(), (dir / "moved").c_str()), 0);
        if (sig == SIGPIPE)
            close(p[0]);  // the blocked write fails with the signal
        else
            kill(pid, sig);
        Ended e = wait_for(pid);
        if (sig != SIGPIPE)
            close(p[0]);
        EXPECT_EQ(e.signal, sig) << strsignal(sig);
        EXPECT_EQ(list_dir(dir / "moved"), std::vector<std::string>{"x.zip"}) << strsignal(sig);
        EXPECT_EQ(read_file(dir / "moved/x.zip"), big_zip()) << strsignal(sig);
    }
}

// --------------------------------------------------- what a run reports --

TEST(KorvanelOutput, FailedWritesToStandardOutputFailTheRun)
{
    TempDir dir;
    write_file(dir / "b.zip", small_zip());
    ProcessResult r = kit_test::run({"sh", "-c", "exec \"$0\" \"$@\" >/dev/full", KORVANEL_PATH, "b"}, [&] {
        RunOptions o;
        o.cwd = dir.path;
        return o;
    }());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("korvanel: write error"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(dir / "b.zip"), stripped(small_zip()));
}

TEST(KorvanelCommandLine, HelpAndVersionAlone)
{
    TempDir dir;
    ProcessResult help = korvanel({"--help"}, dir.path);
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(help.out.find("Usage: korvanel"), 0u) << help.out;
    for (const char* word : {"FILESPEC", "/B", "--help", "--version", "Exit status"})
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
    ProcessResult version = korvanel({"--version"}, dir.path);
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out.find(std::string("korvanel (archive kit) ") + KIT_VERSION + "\nCopyright (C) "), 0u)
        << version.out;
    // Not alone: a file specification as any other.
    ProcessResult with = korvanel({"--help", "x"}, dir.path);
    EXPECT_EQ(with.out, BANNER + "File not found: --HELP.ZIP\n\nFile not found: X.ZIP\n\n");
    EXPECT_EQ(with.exit_code, 1);
}

// A directory that exists but cannot be read is not a search without
// matches. Root is kept out of it by dropping the capabilities that let it
// read any directory.
TEST(KorvanelOutput, UnreadableDirectoryIsReported)
{
    std::vector<std::string> wrapper;
    if (geteuid() == 0) {
        KIT_REQUIRE_TOOL("setpriv");
        wrapper = {"setpriv", "--bounding-set=-dac_override,-dac_read_search", "--"};
    }
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "shut").c_str(), 0755), 0);
    write_file(dir / "shut/b.zip", small_zip());
    ASSERT_EQ(chmod((dir / "shut").c_str(), 0), 0);
    for (const char* spec : {"shut/*.zip", "shut/b"}) {
        ProcessResult r = korvanel({spec}, dir.path, {}, wrapper);
        EXPECT_EQ(r.out, BANNER + "Cannot read directory: " + upper(spec) + (std::strchr(spec, '.') ? "" : ".ZIP") +
                             "\n\n")
            << spec;
        EXPECT_EQ(r.exit_code, 1) << spec;
    }
    chmod((dir / "shut").c_str(), 0755);
    EXPECT_EQ(read_file(dir / "shut/b.zip"), small_zip());
}

// A working directory that cannot be named or lies on no drive is never
// replaced by another one: relative names fail, names with a drive work.
TEST(KorvanelNames, WorkingDirectoryWithoutAPlaceOnTheDrives)
{
    struct Case {
        const char* name;
        bool removed;  // else outside the drive
        std::vector<std::string> args;
        std::string want_out;
        int want_status;
        bool root_stripped;
    };
    const std::string REMOVED = "the working directory cannot be named (removed, or its path too long)";
    const Case cases[] = {
        {"removed", true, {"x"}, "No current directory (" + REMOVED + "): X.ZIP\n\n", 1, false},
        {"removed, wildcard", true, {"*.zip"}, "No current directory (" + REMOVED + "): *.ZIP\n\n", 1, false},
        // The parent of a directory that is not known is not known either:
        // ".." must not climb from nowhere to the drive's root.
        {"removed, its parent", true, {"..\\x"}, "No current directory (" + REMOVED + "): ..\\X\n\n", 1, false},
        {"removed, itself", true, {".\\x"}, "No current directory (" + REMOVED + "): .\\X\n\n", 1, false},
        {"outside the drive, its parent", false, {"../x"},
         "No current directory (the working directory @ lies on no drive): ../X\n\n", 1, false},
        {"outside the drive", false, {"x"}, "No current directory (the working directory @ lies on no drive): X.ZIP\n\n",
         1, false},
        {"outside the drive, root of the current drive", false, {"\\x"}, "ZIP File: \\X.ZIP  striping comment\n", 0,
         true},
        {"outside the drive, a drive named", false, {"c:\\x"}, "ZIP File: C:\\X.ZIP  striping comment\n", 0, true},
    };
    for (const Case& c : cases) {
        TempDir root;
        TempDir elsewhere;
        write_file(root / "x.zip", small_zip());
        write_file(elsewhere / "x.zip", small_zip());
        RunOptions options;
        options.env["DOS_DRIVE_C"] = root.path;
        std::vector<std::string> wrapper;
        std::string cwd = elsewhere.path;
        if (c.removed) {
            ASSERT_EQ(mkdir((root / "gone").c_str(), 0755), 0);
            cwd = root / "gone";
            wrapper = {"sh", "-c", "rmdir \"$0\" && exec \"$@\"", cwd};
        }
        ProcessResult r = korvanel(c.args, cwd, options, wrapper);
        std::string want = c.want_out;
        std::size_t at = want.find('@');
        if (at != std::string::npos)
            want.replace(at, 1, canonical(elsewhere.path));
        EXPECT_EQ(r.out, BANNER + want) << c.name;
        EXPECT_EQ(r.exit_code, c.want_status) << c.name;
        EXPECT_EQ(read_file(root / "x.zip"), c.root_stripped ? stripped(small_zip()) : small_zip()) << c.name;
        EXPECT_EQ(read_file(elsewhere / "x.zip"), small_zip()) << c.name;
    }
}

// A working directory deeper than a path can name is not replaced by the
// drive's root either.
TEST(KorvanelNames, WorkingDirectoryTooDeepToName)
{
    TempDir root;
    write_file(root / "x.zip", small_zip());
    const std::string component(250, 'd');
    const int DEPTH = 20;  // 5000 bytes and more
    int fd = open(root.path.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    std::string deep = root.path;
    for (int i = 0; i < DEPTH; ++i) {
        ASSERT_EQ(mkdirat(fd, component.c_str(), 0755), 0);
        int next = openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        ASSERT_GE(next, 0);
        fd = next;
        deep += "/" + component;
    }
    close(fd);
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    pid_t pid = spawn_korvanel({KORVANEL_PATH, "x"}, deep, p[1], {{"DOS_DRIVE_C", root.path}});
    close(p[1]);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = read(p[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<std::size_t>(n));
    close(p[0]);
    Ended e = wait_for(pid);
    EXPECT_EQ(out, BANNER +
                       "No current directory (the working directory cannot be named (removed, or its path too "
                       "long)): X.ZIP\n\n");
    EXPECT_EQ(e.exit_code, 1);
    EXPECT_EQ(read_file(root / "x.zip"), small_zip());
    // Taken down from the bottom, through descriptors.
    for (int depth = DEPTH; depth > 0; --depth) {
        int dir = open(root.path.c_str(), O_RDONLY | O_DIRECTORY);
        for (int i = 0; i < depth - 1 && dir >= 0; ++i) {
            int next = openat(dir, component.c_str(), O_RDONLY | O_DIRECTORY);
            close(dir);
            dir = next;
        }
        ASSERT_GE(dir, 0);
        EXPECT_EQ(unlinkat(dir, component.c_str(), AT_REMOVEDIR), 0);
        close(dir);
    }
}

// Any number of matches: the list is not torn down by recursion, here with
// a stack of 256 KiB.
TEST(KorvanelScale, ManyMatchesWithASmallStack)
{
    KIT_REQUIRE_TOOL("prlimit");
    TempDir dir;
    const int COUNT = 40000;
    for (int i = 0; i < COUNT; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "/f%05d.zip", i);
        int fd = open((dir.path + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    ProcessResult r = korvanel({"/B", "*.zip"}, dir.path, {}, {"prlimit", "--stack=262144"});
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_code, 1);  // every one of them is no archive
    std::size_t reported = 0;
    for (std::size_t at = 0; (at = r.out.find("Not a ZIP file\n\n", at)) != std::string::npos; ++at)
        ++reported;
    EXPECT_EQ(reported, static_cast<std::size_t>(COUNT));
}

// ------------------------------------------------------- the kernel copy --

// korvanel with the Nth call of a system call failing, through strace.
ProcessResult korvanel_failing(const std::vector<std::string>& injections, const std::vector<std::string>& args,
                               const std::string& cwd)
{
    std::vector<std::string> wrapper = {"strace", "-f", "-qq", "-o", "/dev/null"};
    for (const std::string& inject : injections) {
        wrapper.push_back("-e");
        wrapper.push_back("inject=" + inject);
    }
    return korvanel(args, cwd, {}, wrapper);
}

TEST(KorvanelCopy, BufferCopyWhereTheKernelCopyIsRefused)
{
    KIT_REQUIRE_TOOL("strace");
    for (const char* err : {"EXDEV", "EOPNOTSUPP", "ENOSYS", "EINVAL", "EIO"}) {
        TempDir dir;
        write_file(dir / "x.zip", big_zip());
        set_mtime(dir / "x.zip");
        ProcessResult r = korvanel_failing({std::string("copy_file_range:error=") + err}, {"x"}, dir.path);
        EXPECT_EQ(r.out, BANNER + "ZIP File: X.ZIP  striping comment\n") << err;
        EXPECT_EQ(r.exit_code, 0) << err;
        EXPECT_EQ(read_file(dir / "x.zip"), stripped(big_zip())) << err;
        EXPECT_TRUE(has_mtime(dir / "x.zip")) << err;
        EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"x.zip"}) << err;
    }
}

// A read that fails is a read fault, wherever it falls: in the walk, in the
// search for a later end record, in the buffer copy.
TEST(KorvanelCopy, ReadFaultIsNotAMalformedArchive)
{
    KIT_REQUIRE_TOOL("strace");
    struct Case {
        const char* name;
        std::vector<std::string> injections;
    };
    // The dynamic loader reads the libraries with pread64 first: korvanel's
    // own reads are counted from after those, which a run that reads no
    // archive shows.
    TempDir logs;
    RunOptions traced;
    traced.cwd = logs.path;
    traced.env["ASAN_OPTIONS"] = sanitizer_options_under_strace();
    ASSERT_EQ(kit_test::run({"strace", "-qq", "-o", logs / "trace", "-e", "trace=pread64", KORVANEL_PATH, "--version"},
                            traced)
                  .exit_code,
              0);
    std::size_t loader = 0;
    const std::string trace = read_file(logs / "trace");
    for (std::size_t at = 0; (at = trace.find("pread64(", at)) != std::string::npos; ++at)
        ++loader;
    auto nth = [&](std::size_t n) { return "pread64:error=EIO:when=" + std::to_string(loader + n); };
    const Case cases[] = {
        {"the end of the file, before the walk", {nth(1)}},
        {"the central directory, before the walk", {nth(2)}},
        {"first signature", {nth(3)}},
        {"a central header", {nth(6)}},
        {"the end record", {nth(8)}},
        {"bytes after the end record", {nth(9)}},
        {"the buffer copy", {"copy_file_range:error=EXDEV", nth(10)}},
        {"the kernel copy and the buffer copy", {"copy_file_range:error=EIO", nth(10)}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string archive = small_zip() + "trailing bytes";
        write_file(dir / "x.zip", archive);
        ProcessResult r = korvanel_failing(c.injections, {"x"}, dir.path);
        EXPECT_EQ(r.out, BANNER + "ZIP File: X.ZIPCannot read: X.ZIP\n\n") << c.name;
        EXPECT_EQ(r.exit_code, 1) << c.name;
        EXPECT_EQ(read_file(dir / "x.zip"), archive) << c.name;
        EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"x.zip"}) << c.name;
    }
}

// On a file system that shares extents the kernel copy is a clone; what
// comes out is the same as anywhere else.
TEST(KorvanelCopy, CloneOnXfsGivesTheSameBytes)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a file system image needs root";
    KIT_REQUIRE_TOOL("mkfs.xfs");
    TempDir dir;
    const std::string image = dir / "xfs.img";
    ASSERT_EQ(truncate((write_file(image, ""), image).c_str(), off_t{320} << 20), 0);
    kit_test::must_run({"mkfs.xfs", "-q", "-m", "reflink=1", image}, dir.path);
    ASSERT_EQ(mkdir((dir / "mnt").c_str(), 0755), 0);
    ProcessResult m = kit_test::run({"mount", "-o", "loop", image, dir / "mnt"});
    if (m.exit_code != 0)
        GTEST_SKIP() << "cannot mount the image: " << m.err;
    const std::string archive = build_zip({{"data.bin", random_bytes(6 << 20, 5), "", ""}}, "comment on XFS");
    write_file(dir / "mnt/x.zip", archive);
    set_mtime(dir / "mnt/x.zip");
    ProcessResult r = korvanel({"x"}, dir / "mnt");
    EXPECT_EQ(r.out, BANNER + "ZIP File: X.ZIP  striping comment\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(read_file(dir / "mnt/x.zip"), stripped(archive));
    EXPECT_TRUE(has_mtime(dir / "mnt/x.zip"));
    EXPECT_EQ(list_dir(dir / "mnt"), std::vector<std::string>{"x.zip"});
    kit_test::run({"umount", dir / "mnt"});
}

}  // namespace
