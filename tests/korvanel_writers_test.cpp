// korvanel on the ZIP archives that real software writes: Info-ZIP in its
// forms (plain, data descriptors, ZIP64, streamed, encrypted), Python's
// zipfile, 7-Zip, bsdtar, libzip's ziptool, Go's archive/zip and Perl's
// Archive::Zip, each comment given by the writer's own means where it has
// one; an archive of more entries than the end record can count, and a
// member past 4 GiB. For
// each, the result is the archive up to its comment length, that field
// zero, and unzip and bsdtar read it as they read the original.
#include "korvanel_run.h"
#include "test_support.h"
#include "zip_builder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <algorithm>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using kit_test::ProcessResult;
using kit_test::RunOptions;
using kit_test::TempDir;
using kit_test::korvanel;
using kit_test::list_dir;
using kit_test::read_file;
using kit_test::stripped;
using kit_test::write_file;

namespace {

const std::string& BANNER = kit_test::KORVANEL_BANNER;
// The Python scripts below spell this text out a second time as a bytes literal, so a change here
// must be made there too. The Go and Perl rows paste it between quotes in source code, so it must
// hold no quote mark or backslash.
const std::string COMMENT = "A comment given by the writer.";
const std::string PASSWORD = "secret";

// What a writer's archive must hold for its row to test what it says.
enum Feature : unsigned { PLAIN = 0, DESCRIPTOR = 1, ZIP64_FIELDS = 2, ZIP64_RECORDS = 4 };

// Searches the raw bytes and does not parse the archive: a set bit means the pattern occurs
// somewhere in it. The caller masks the result with the features its row asks for, so extra bits
// do no harm, and a row marked PLAIN (zero) demands nothing.
unsigned features_of(const std::string& zip)
{
    unsigned f = 0;
    // Bit 3 of a local header's flags (the first one is enough for a row).
    if (zip.size() > 8 && (static_cast<unsigned char>(zip[6]) & 0x08) != 0)
        f |= DESCRIPTOR;
    // A 32-bit field of all ones says that the real value is in the ZIP64 extra field, whose
    // header ID is 1, stored as 01 00. The explicit lengths matter: without the 2, the string
    // would end at its zero byte and the search would be for 01 alone.
    if (zip.find(std::string("\xFF\xFF\xFF\xFF", 4)) != std::string::npos &&
        zip.find(std::string("\x01\x00", 2)) != std::string::npos)
        f |= ZIP64_FIELDS;
    if (zip.find(std::string("PK\x06\x06", 4)) != std::string::npos)
        f |= ZIP64_RECORDS;
    return f;
}

// The comment put in the end record by hand, for a writer that has no way
// to give one: every byte before it is the writer's.
std::string with_comment(std::string zip)
{
    // The last signature is the one wanted, since the end record closes the archive. With no
    // comment it is 22 bytes long and must reach exactly to the end of the file; otherwise the
    // archive goes back unchanged, and the caller's search for COMMENT shows that nothing was
    // added.
    const std::size_t end = zip.rfind(std::string("PK\x05\x06", 4));
    if (end == std::string::npos || end + 22 != zip.size())
        return zip;
    // The comment length is the last two bytes of the 22, at offset 20. COMMENT has 30 characters,
    // so the field becomes 1E 00 and the text follows it directly.
    zip.replace(end + 20, 2, kit_test::le16(static_cast<uint32_t>(COMMENT.size())));
    return zip + COMMENT;
}

// Runs a command with `cwd` as its directory, so the bare file names in the argument lists resolve
// there. `input` becomes its standard input, which is how zip -z is given the comment.
ProcessResult in(const std::string& cwd, const std::vector<std::string>& argv, const std::string& input = "")
{
    RunOptions o;
    o.cwd = cwd;
    o.stdin_data = input;
    return kit_test::run(argv, o);
}

// How other readers see an archive: unzip's test and listing, bsdtar's
// listing, each with its exit status.
std::string readings(const std::string& dir, const std::string& name, bool encrypted)
{
    // The archive name must come last, after the password option where there is one. The label
    // built below takes only the first two words, so it reads "unzip -tqq" for encrypted and plain
    // archives alike.
    std::vector<std::string> test = {"unzip", "-tqq"};
    if (encrypted)
        test.insert(test.end(), {"-P", PASSWORD});
    test.push_back(name);
    std::string seen;
    for (const std::vector<std::string>& argv :
         {test, std::vector<std::string>{"unzip", "-Z1", name}, std::vector<std::string>{"bsdtar", "-tvf", name}}) {
        // Exit status and standard output both go into the string, so one comparison of two
        // readings covers all three commands. Standard error is left out.
        ProcessResult r = in(dir, argv);
        seen += argv[0] + " " + argv[1] + ": " + std::to_string(r.exit_code) + "\n" + r.out;
    }
    return seen;
}

struct Writer {
    const char* name;
    const char* tool;  // on PATH, or the test is skipped
    // Bits that must all be found in the finished archive; others may be present as well.
    unsigned features;
    // Makes readings() pass PASSWORD to unzip, which could not test the members without it.
    bool encrypted;
    // Makes the archive from a.txt and data.bin in `src` and returns its
    // bytes.
    std::function<std::string(const std::string& src)> make;
};

// Returns what the script printed, which is the archive itself when the script writes to
// sys.stdout.buffer; scripts that write out.zip have their result read separately. The check is an
// EXPECT because the fatal ASSERT forms work only in functions that return void.
std::string python(const std::string& src, const std::string& script)
{
    ProcessResult r = in(src, {"python3", "-c", script});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
}

// The command is run while the arguments are evaluated, so by the time the body starts it has
// ended and its output file can be read.
std::string file_of(const std::string& src, ProcessResult r, const std::string& name)
{
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return read_file(src + "/" + name);
}

// Only the start of a script: each user appends the line that opens the archive and calls fill(z).
// The comment is set inside the with block because zipfile writes the end record when the archive
// is closed.
const char* PY_FILES = "import zipfile, sys\n"
                       "def fill(z):\n"
                       "    z.write('a.txt'); z.write('data.bin')\n"
                       "    z.comment = b'A comment given by the writer.'\n";

// The table is built once, at the first call. Its lambdas run only when a test calls make, so a
// row whose tool is absent starts no process.
const std::vector<Writer>& writers()
{
    static const std::vector<Writer> table = {
        {"Info-ZIP", "zip", PLAIN, false,
         [](const std::string& src) {
             // With -z, zip reads the archive comment from standard input, hence COMMENT as the
             // input here and in the other zip rows.
             return file_of(src, in(src, {"zip", "-q", "-z", "out.zip", "a.txt", "data.bin"}, COMMENT), "out.zip");
         }},
        {"Info-ZIP -fd", "zip", DESCRIPTOR, false,
         [](const std::string& src) {
             return file_of(src, in(src, {"zip", "-q", "-fd", "-z", "out.zip", "a.txt", "data.bin"}, COMMENT),
                            "out.zip");
         }},
        {"Info-ZIP -fz", "zip", ZIP64_FIELDS, false,
         [](const std::string& src) {
             return file_of(src, in(src, {"zip", "-q", "-fz", "-z", "out.zip", "a.txt", "data.bin"}, COMMENT),
                            "out.zip");
         }},
        {"Info-ZIP streamed to a pipe", "zip", DESCRIPTOR, false,
         [](const std::string& src) {
             // A pipe cannot be rewound to fill in a local header once the sizes are known, so zip
             // puts them in a descriptor after the data. The archive is the command's standard
             // output, and there is no file to read.
             ProcessResult r = in(src, {"zip", "-q", "-z", "-", "a.txt", "data.bin"}, COMMENT);
             EXPECT_EQ(r.exit_code, 0) << r.err;
             return r.out;
         }},
        {"Info-ZIP encrypted (-P)", "zip", DESCRIPTOR, true,
         [](const std::string& src) {
             return file_of(src, in(src, {"zip", "-q", "-P", PASSWORD, "-z", "out.zip", "a.txt", "data.bin"}, COMMENT),
                            "out.zip");
         }},
        {"Python zipfile to a file", "python3", PLAIN, false,
         [](const std::string& src) {
             python(src, std::string(PY_FILES) +
                             "with zipfile.ZipFile('out.zip', 'w', zipfile.ZIP_DEFLATED) as z: fill(z)\n");
             return read_file(src + "/out.zip");
         }},
        {"Python zipfile to a pipe", "python3", DESCRIPTOR, false,
         [](const std::string& src) {
             return python(src, std::string(PY_FILES) +
                                    "with zipfile.ZipFile(sys.stdout.buffer, 'w', zipfile.ZIP_DEFLATED) as z: fill(z)\n");
         }},
        {"Python zipfile force_zip64", "python3", ZIP64_FIELDS, false,
         [](const std::string& src) {
             // PY_FILES is not used here because force_zip64 is an argument of z.open, not of
             // z.write. It gives these small members the ZIP64 fields that would otherwise need
             // sizes near 4 GiB.
             python(src, "import zipfile\n"
                         "with zipfile.ZipFile('out.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
                         "    for name in ('a.txt', 'data.bin'):\n"
                         "        with z.open(name, 'w', force_zip64=True) as f: f.write(open(name, 'rb').read())\n"
                         "    z.comment = b'A comment given by the writer.'\n");
             return read_file(src + "/out.zip");
         }},
        {"7-Zip (comment added by hand)", "7z", PLAIN, false,
         [](const std::string& src) {
             return with_comment(
                 file_of(src, in(src, {"7z", "a", "-tzip", "-bso0", "-bsp0", "out.zip", "a.txt", "data.bin"}),
                         "out.zip"));
         }},
        {"bsdtar (comment added by hand)", "bsdtar", DESCRIPTOR, false,
         [](const std::string& src) {
             return with_comment(
                 file_of(src, in(src, {"bsdtar", "--format", "zip", "-cf", "out.zip", "a.txt", "data.bin"}), "out.zip"));
         }},
        {"libzip ziptool", "ziptool", PLAIN, false,
         [](const std::string& src) {
             return file_of(src,
                            in(src, {"ziptool", "-n", "out.zip", "add_file", "a.txt", "a.txt", "0", "0", "add_file",
                                     "data.bin", "data.bin", "0", "0", "set_archive_comment", COMMENT}),
                            "out.zip");
         }},
        {"Go archive/zip", "go", DESCRIPTOR, false,
         [](const std::string& src) {
             // Go's writer puts every member's sizes in a data descriptor.
             write_file(src + "/writer.go",
                        "package main\n"
                        "import (\"archive/zip\"; \"io\"; \"os\")\n"
                        "func main() {\n"
                        "\tout, err := os.Create(\"out.zip\"); if err != nil { os.Exit(1) }\n"
                        "\tz := zip.NewWriter(out)\n"
                        "\tfor _, name := range []string{\"a.txt\", \"data.bin\"} {\n"
                        "\t\tw, err := z.Create(name); if err != nil { os.Exit(1) }\n"
                        "\t\tin, err := os.Open(name); if err != nil { os.Exit(1) }\n"
                        "\t\tif _, err := io.Copy(w, in); err != nil { os.Exit(1) }\n"
                        "\t\tin.Close()\n"
                        "\t}\n"
                        "\tif z.SetComment(\"" + COMMENT + "\") != nil || z.Close() != nil || out.Close() != nil { os.Exit(1) }\n"
                        "}\n");
             // The build cache in the scratch directory, so that no home is needed.
             return file_of(src, in(src, {"env", "GOCACHE=" + src + "/.gocache", "GOPATH=" + src + "/.gopath",
                                          "GOFLAGS=-mod=mod", "GO111MODULE=off", "go", "run", "writer.go"}),
                            "out.zip");
         }},
        {"Perl Archive::Zip to a file", "perl", PLAIN, false,
         [](const std::string& src) {
             // writeToFileNamed returns 0 on success, which the script turns into its exit status
             // so that file_of() notices a failure.
             return file_of(src,
                            in(src, {"perl", "-MArchive::Zip", "-e",
                                     "my $z = Archive::Zip->new; $z->addFile($_) for qw(a.txt data.bin);"
                                     "$z->zipfileComment('" + COMMENT + "');"
                                     "exit($z->writeToFileNamed('out.zip') == 0 ? 0 : 1)"}),
                            "out.zip");
         }},
        {"Perl Archive::Zip to a pipe", "perl", DESCRIPTOR, false,
         [](const std::string& src) {
             // The second argument, 0, tells Archive::Zip that the handle cannot seek, which makes
             // it write data descriptors. binmode keeps the archive's bytes from being altered on
             // the way out.
             ProcessResult r = in(src, {"perl", "-MArchive::Zip", "-e",
                                        "my $z = Archive::Zip->new; $z->addFile($_) for qw(a.txt data.bin);"
                                        "$z->zipfileComment('" + COMMENT + "'); binmode STDOUT;"
                                        "exit($z->writeToFileHandle(\\*STDOUT, 0) == 0 ? 0 : 1)"});
             EXPECT_EQ(r.exit_code, 0) << r.err;
             return r.out;
         }},
    };
    return table;
}

TEST(KorvanelWriters, EveryWritersArchiveStrippedByteForByte)
{
    KIT_REQUIRE_TOOL("unzip");
    KIT_REQUIRE_TOOL("bsdtar");
    for (const Writer& w : writers()) {
        SCOPED_TRACE(w.name);
        // A missing writer costs only its own row; the loop goes on with the others, and under CI
        // the gap also counts as a failure.
        if (!kit_test::have_tool(w.tool)) {
            if (kit_test::under_ci())
                ADD_FAILURE() << "required tool missing: " << w.tool;
            continue;
        }
        // The writer works in `src`, where its inputs and scratch files stay. `dir` holds nothing
        // but the archive, so the listing at the end of the row can show that korvanel left no
        // other file.
        TempDir src;
        TempDir dir;
        write_file(src / "a.txt", "hello hello hello hello\n");
        // The random part hardly shrinks under deflate while the 30000 equal bytes nearly vanish,
        // so one member exercises both cases.
        write_file(src / "data.bin", kit_test::random_bytes(70000, 3) + std::string(30000, 'z'));
        const std::string before = w.make(src.path);
        // These ASSERTs check the row's premises before korvanel runs. A failure ends the whole
        // test, later rows included, not just this row.
        ASSERT_FALSE(before.empty());
        ASSERT_EQ(features_of(before) & w.features, w.features) << "the writer did not write what the row is for";
        ASSERT_NE(before.find(COMMENT), std::string::npos) << "no comment";
        write_file(dir / "w.zip", before);
        const std::string read_before = readings(dir.path, "w.zip", w.encrypted);
        // The original must pass unzip's test first; otherwise the comparison after the run would
        // also hold for two equally unreadable archives.
        ASSERT_NE(read_before.find("unzip -tqq: 0\n"), std::string::npos) << read_before;
        ProcessResult r = korvanel({"w"}, dir.path);
        EXPECT_EQ(r.out, BANNER + "ZIP File: W.ZIP  striping comment\n");
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(read_file(dir / "w.zip"), stripped(before));
        // A check that does not rest on stripped(): exactly the 30 bytes of text go, while the
        // two-byte length field stays in place.
        EXPECT_EQ(read_file(dir / "w.zip").size(), before.size() - COMMENT.size());
        EXPECT_EQ(readings(dir.path, "w.zip", w.encrypted), read_before);
        EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"w.zip"});
    }
}

// More entries than the end record counts: the count, size and offset are
// in the ZIP64 end record, which the writer adds by itself.
TEST(KorvanelWriters, SeventyThousandEntries)
{
    KIT_REQUIRE_TOOL("python3");
    KIT_REQUIRE_TOOL("unzip");
    TempDir dir;
    // The end record's count has 16 bits and stops at 65535, so 70000 entries force the ZIP64 end
    // record. Sizes run from 0 to 6 bytes by i % 7, so empty members are among them.
    python(dir.path, "import zipfile\n"
                     "with zipfile.ZipFile('many.zip', 'w') as z:\n"
                     "    for i in range(70000): z.writestr('f%05d' % i, b'x' * (i % 7))\n"
                     "    z.comment = b'seventy thousand'\n");
    const std::string before = read_file(dir / "many.zip");
    ASSERT_EQ(features_of(before) & ZIP64_RECORDS, ZIP64_RECORDS);
    ProcessResult r = korvanel({"many"}, dir.path);
    EXPECT_EQ(r.out, BANNER + "ZIP File: MANY.ZIP  striping comment\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(read_file(dir / "many.zip"), stripped(before));
    EXPECT_EQ(in(dir.path, {"unzip", "-tqq", "many.zip"}).exit_code, 0);
    ProcessResult names = in(dir.path, {"unzip", "-Z1", "many.zip"});
    // unzip -Z1 prints one name per line, so the newlines count the entries a reader still finds.
    EXPECT_EQ(std::count(names.out.begin(), names.out.end(), '\n'), 70000);
}

// A member past 4 GiB, its data a hole of a sparse file: stored, sizes in
// ZIP64 fields, the central directory past 4 GiB so that the end record
// marks its offset. Its CRC is not that of the data: nothing here reads it.
struct HugeArchive {
    // 4294967296 + 4096 = 4294971392 bytes, just more than a 32-bit size can hold.
    uint64_t data_size = (uint64_t{1} << 32) + 4096;
    // Offset of the central directory in the file, and so also where `tail` is written.
    uint64_t central = 0;
    std::string head;  // the local header
    std::string tail;  // from the central directory on
};

HugeArchive huge_archive(const std::string& comment)
{
    using kit_test::le16;
    using kit_test::le32;
    using kit_test::le64;
    HugeArchive a;
    const std::string name = "huge.bin";
    // Header ID 1, then a length of 16 for two 8-byte sizes, equal because the member is stored.
    // The 32-bit size fields in the header must be all ones for a reader to look here.
    const std::string local_extra = le16(1) + le16(16) + le64(a.data_size) + le64(a.data_size);
    a.head = "PK\x03\x04" + le16(45) + le16(0) + le16(0) + kit_test::DOS_STAMP + le32(0) + le32(0xFFFFFFFFu) +
             le32(0xFFFFFFFFu) + le16(static_cast<uint32_t>(name.size())) +
             le16(static_cast<uint32_t>(local_extra.size())) + name + local_extra;
    // The head is 30 fixed bytes, 8 of name and 20 of extra field, 58 in all, which puts the
    // central directory at 58 + 4294971392 = 4294971450.
    a.central = a.head.size() + a.data_size;
    const std::string central_extra = le16(1) + le16(16) + le64(a.data_size) + le64(a.data_size);
    // The member starts at offset 0, which fits the ordinary 32-bit field, so the extra field
    // carries the two sizes and no offset.
    std::string central = "PK\x01\x02" + le16(0x032d) + le16(45) + le16(0) + le16(0) + kit_test::DOS_STAMP + le32(0) +
                          le32(0xFFFFFFFFu) + le32(0xFFFFFFFFu) + le16(static_cast<uint32_t>(name.size())) +
                          le16(static_cast<uint32_t>(central_extra.size())) + le16(0) + le16(0) + le16(0) + le32(0) +
                          le32(0) + name + central_extra;
    // The ZIP64 end record follows the 74-byte central directory, at 4294971524. The locator after
    // it must hold this offset, as readers find the record through it.
    const uint64_t zip64_end = a.central + central.size();
    // The 44 is the ZIP64 end record's length without its first 12 bytes (signature and this
    // field): 56 - 12. In the ordinary end record the counts and the directory size are real
    // values; only the offset is marked with all ones, so it has to be taken from the ZIP64
    // record.
    a.tail = central + "PK\x06\x06" + le64(44) + le16(0x032d) + le16(45) + le32(0) + le32(0) + le64(1) + le64(1) +
             le64(central.size()) + le64(a.central) + "PK\x06\x07" + le32(0) + le64(zip64_end) + le32(1) +
             "PK\x05\x06" + le16(0) + le16(0) + le16(1) + le16(1) + le32(static_cast<uint32_t>(central.size())) +
             le32(0xFFFFFFFFu) + le16(static_cast<uint32_t>(comment.size())) + comment;
    return a;
}

// Writes the two ends at their offsets and nothing between, so the member's data is a hole that
// takes no disk space and reads as zeros. A failed ASSERT returns from this helper only; the
// calling test goes on.
void write_sparse(const std::string& path, const HugeArchive& a)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(pwrite(fd, a.head.data(), a.head.size(), 0), static_cast<ssize_t>(a.head.size()));
    ASSERT_EQ(pwrite(fd, a.tail.data(), a.tail.size(), static_cast<off_t>(a.central)),
              static_cast<ssize_t>(a.tail.size()));
    close(fd);
}

// Reads part of a file, as loading all of a huge archive would take over 4 GiB of memory. On an
// error the result is empty, and at the end of the file it is shorter than `count`, so a
// comparison with the expected bytes then fails.
std::string read_range(const std::string& path, uint64_t offset, std::size_t count)
{
    std::string bytes(count, '\0');
    int fd = open(path.c_str(), O_RDONLY);
    ssize_t n = fd < 0 ? -1 : pread(fd, &bytes[0], count, static_cast<off_t>(offset));
    if (fd >= 0)
        close(fd);
    bytes.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return bytes;
}

// Gives 0 when the file cannot be examined, which matches none of the sizes expected here.
uint64_t size_of(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

TEST(KorvanelWriters, MemberPastFourGibibytesWithoutAComment)
{
    TempDir dir;
    const HugeArchive a = huge_archive("");
    write_sparse(dir / "huge.zip", a);
    ProcessResult r = korvanel({"huge"}, dir.path);
    EXPECT_EQ(r.out, BANNER + "ZIP File: HUGE.ZIP  no comment found\n");
    EXPECT_EQ(r.exit_code, 0);
    // The tail without a comment is 74 + 56 + 20 + 22 = 172 bytes, so the size must still be
    // 4294971622.
    EXPECT_EQ(size_of(dir / "huge.zip"), a.central + a.tail.size());
    // unzip is an extra witness here, not a requirement. -Z1 lists names from the central
    // directory and does not read the member's data, so the zero CRC does not matter.
    if (kit_test::have_tool("unzip")) {
        ProcessResult names = in(dir.path, {"unzip", "-Z1", "huge.zip"});
        EXPECT_EQ(names.out, "huge.bin\n") << names.err;
    }
}

// With a comment the copy is made: on XFS with reflink it is a clone, so
// that the hole stays a hole.
TEST(KorvanelWriters, MemberPastFourGibibytesStrippedOnXfs)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a file system image needs root";
    KIT_REQUIRE_TOOL("mkfs.xfs");
    TempDir dir;
    const std::string image = dir / "xfs.img";
    write_file(image, "");
    // The image is 320 MiB, far smaller than the member's 4 GiB. The archive fits only as long as
    // the hole stays a hole; a copy that wrote the zeros out would run out of space.
    ASSERT_EQ(truncate(image.c_str(), off_t{320} << 20), 0);
    kit_test::must_run({"mkfs.xfs", "-q", "-m", "reflink=1", image}, dir.path);
    ASSERT_EQ(mkdir((dir / "mnt").c_str(), 0755), 0);
    // Uses run, not must_run, because even root may be refused a loop mount, in a container for
    // example; that skips the test and does not fail it.
    ProcessResult m = kit_test::run({"mount", "-o", "loop", image, dir / "mnt"});
    if (m.exit_code != 0)
        GTEST_SKIP() << "cannot mount the image: " << m.err;
    const HugeArchive a = huge_archive("a comment past four gibibytes");
    write_sparse(dir / "mnt/huge.zip", a);
    ProcessResult r = korvanel({"huge"}, dir / "mnt");
    EXPECT_EQ(r.out, BANNER + "ZIP File: HUGE.ZIP  striping comment\n");
    EXPECT_EQ(r.exit_code, 0);
    const std::string path = dir / "mnt/huge.zip";
    // Cuts the 29 characters of comment, 201 bytes down to 172. The length field inside still says
    // 29, so the expected bytes below come from stripped().
    const std::string tail = a.tail.substr(0, a.tail.size() - std::strlen("a comment past four gibibytes"));
    EXPECT_EQ(size_of(path), a.central + tail.size());
    EXPECT_EQ(read_range(path, 0, a.head.size()), a.head);
    // Asks for the old tail's 201 bytes although 172 are expected: the read stops at the end of
    // the file, so any byte left behind would show up as a difference.
    EXPECT_EQ(read_range(path, a.central, a.tail.size()), stripped(tail));
    EXPECT_EQ(list_dir(dir / "mnt"), std::vector<std::string>{"huge.zip"});
    // The checks made in this body after the mount are EXPECTs, so a failed one still reaches this
    // line, and the image is unmounted before `dir` goes out of scope.
    kit_test::run({"umount", dir / "mnt"});
}

}  // namespace

namespace {

// The read-ahead is a hint: korvanel asks it for the places of the local
// headers, and its verdicts are the same where the system refuses every
// hint, on the seed corpus of the fuzz target (archives of real writers,
// damaged ones among them) and on an archive of many members.
TEST(KorvanelReadAhead, SameVerdictsWithoutIt)
{
    KIT_REQUIRE_TOOL("strace");
    TempDir with;
    TempDir without;
    // The trace gets its own directory, so that it is not one of the files compared between the
    // other two.
    TempDir logs;
    std::vector<std::string> names;
    for (const std::string& name : list_dir(FUZZ_CORPUS_DIR)) {
        const std::string bytes = read_file(std::string(FUZZ_CORPUS_DIR) + "/" + name);
        write_file(with / name, bytes);
        write_file(without / name, bytes);
        names.push_back(name);
    }
    // Without enough archives the comparisons below would prove little, so a corpus directory that
    // is empty or nearly so fails here.
    ASSERT_GT(names.size(), 10u);
    // 64 members of 40000 random bytes, which do not compress, put the local headers about 40000
    // bytes apart across some 2.5 MB.
    kit_test::ZipBuilder many;
    for (int i = 0; i < 64; ++i)
        many.add("m" + std::to_string(i), kit_test::random_bytes(40000, static_cast<unsigned>(i)));
    const std::string spread = many.finish("members far apart");
    write_file(with / "spread.zip", spread);
    write_file(without / "spread.zip", spread);
    // Both runs go through strace, so they differ only in the injected error. -f follows child
    // processes, and -o keeps the trace out of the output that is compared.
    const std::vector<std::string> trace = {"strace", "-f", "-qq", "-o", logs / "trace", "-e", "trace=fadvise64"};
    // Injection makes the fadvise64 calls return EINVAL without carrying them out.
    const std::vector<std::string> refuse = {"strace", "-f", "-qq", "-o", "/dev/null", "-e",
                                             "inject=fadvise64:error=EINVAL"};
    ProcessResult a = korvanel({"*.zip"}, with.path, {}, trace);
    ProcessResult b = korvanel({"*.zip"}, without.path, {}, refuse);
    EXPECT_EQ(a.out, b.out);
    EXPECT_EQ(a.exit_code, b.exit_code);
    EXPECT_NE(a.out.find("SPREAD.ZIP  striping comment"), std::string::npos) << a.out;
    EXPECT_EQ(kit_test::contents(with.path), kit_test::contents(without.path));
    const std::string log = read_file(logs / "trace");
    // Shows that hints were really given in the first run. A program that asked for none would
    // pass all the comparisons above.
    EXPECT_NE(log.find("POSIX_FADV_WILLNEED"), std::string::npos) << log;
}

}  // namespace
