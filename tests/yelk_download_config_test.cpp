// yelk with the second shipped configuration (`yelk download`, examples/
// Download.cfg) over a download folder: compressed TAR archives under their
// long and short names, RAR and ZOO (laid out by hand: no Debian archiver
// writes them) converted in one run, each proven; a plain .gz and a ZOO
// archive that unar does not unpack whole kept with their reasons; the new archive of x.tar.gz named x.zip, and its guard; the
// summary naming a kept archive by its name on the disk.
#include "archive_builders.h"
#include "yelk_scene.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using kit_test::read_file;
using kit_test::write_file;

const std::vector<kit_test::Member> FILES = {
    {"notes.txt", kit_test::text_file("notes", 4000)},
    {"photo.bin", kit_test::binary_file(3000, 17)},
};

struct Folder : kit_test::YelkScene {
    Folder()
    {
        run_env["YELK"] = EXAMPLES_DIR;
        sources(FILES);
    }
    void tar(const std::string& archive, const std::string& mode) { YelkScene::tar(archive, {"notes.txt", "photo.bin"}, mode); }
};

std::string screen_of(const kit_test::ProcessResult& r)
{
    std::string text;
    for (char ch : r.err)
        if (ch != '\r')
            text += ch;
    return text;
}

void expect_holds_files(const Folder& f, const std::string& zip)
{
    SCOPED_TRACE(zip);
    EXPECT_EQ(kit_test::zip_names(f.in_run(zip)), (std::vector<std::string>{"notes.txt", "photo.bin"}));
    for (const kit_test::Member& m : FILES)
        EXPECT_EQ(kit_test::zip_member(f.in_run(zip), m.name), m.bytes);
}

TEST(DownloadConfiguration, ConvertsEveryFormatOfTheFolderInOneRun)
{
    REQUIRE_ARCHIVERS();
    KIT_REQUIRE_TOOL("unar");
    KIT_REQUIRE_TOOL("gzip");
    KIT_REQUIRE_TOOL("bzip2");
    KIT_REQUIRE_TOOL("xz");
    Folder f;
    f.tar("notes.tar.gz", "czf");
    f.tar("pics.tar.bz2", "cjf");
    f.tar("src.tar.xz", "cJf");
    f.tar("OLD.TGZ", "czf");
    f.tar("short.tbz", "cjf");
    write_file(f.in_run("docs.rar"), kit_test::rar_archive({{"notes.txt", FILES[0].bytes}, {"photo.bin", FILES[1].bytes}}));
    write_file(f.in_run("bbs.zoo"), kit_test::zoo_archive({{"notes.txt", FILES[0].bytes}, {"photo.bin", FILES[1].bytes}}));
    // Two members of one name: unar writes the second over the first, and
    // the proof keeps the archive.
    std::string twins = kit_test::zoo_archive({{"README", "first\n"}, {"README", "the second one\n"}});
    write_file(f.in_run("twins.zoo"), twins);
    // A plain compressed file, no archive.
    write_file(f.in_run("letter.txt"), "a letter\n");
    kit_test::must_run({"gzip", "-n", "letter.txt"}, f.dir);
    std::string letter = read_file(f.in_run("letter.txt.gz"));

    kit_test::ProcessResult r = f.yelk({"download"});
    std::string screen = screen_of(r);
    // A run that kept archives ends with the status of kept archives.
    EXPECT_EQ(r.exit_code, kit_test::YELK_KEPT) << screen;
    for (const char* zip : {"notes.zip", "pics.zip", "src.zip", "OLD.ZIP", "short.zip", "docs.zip", "bbs.zip"})
        expect_holds_files(f, zip);
    EXPECT_EQ(read_file(f.in_run("twins.zoo")), twins);
    EXPECT_NE(screen.find("  TWINS.ZOO retained: not unpacked whole (README missing)\n"), std::string::npos) << screen;
    // The plain .gz is kept as it was, named by its name on the disk too.
    EXPECT_EQ(read_file(f.in_run("letter.txt.gz")), letter);
    EXPECT_NE(screen.find(" (letter.txt.gz) retained: a compressed file, not an archive\n"), std::string::npos)
        << screen;
    EXPECT_NE(screen.find("yelk converted 7 file(s)"), std::string::npos) << screen;
    EXPECT_EQ(kit_test::list_dir(f.dir), (std::vector<std::string>{"OLD.ZIP", "bbs.zip", "docs.zip", "letter.txt.gz",
                                                                   "notes.zip", "pics.zip", "short.zip", "src.zip",
                                                                   "twins.zoo"}));
}

// A ZOO archive whose directory does not hold up is kept: the unpacker's
// success proves nothing.
TEST(DownloadConfiguration, ZooWithDataAfterItsEndIsKeptAsCannotBeProven)
{
    REQUIRE_ARCHIVERS();
    KIT_REQUIRE_TOOL("unar");
    Folder f;
    std::string zoo = kit_test::zoo_archive({{"notes.txt", FILES[0].bytes}}) + "a member the directory does not name";
    write_file(f.in_run("BBS.ZOO"), zoo);
    kit_test::ProcessResult r = f.yelk({"download"});
    std::string screen = screen_of(r);
    EXPECT_EQ(read_file(f.in_run("BBS.ZOO")), zoo);
    EXPECT_NE(screen.find("  BBS.ZOO retained: cannot be proven (data after its end)\n"), std::string::npos) << screen;
    EXPECT_EQ(kit_test::list_dir(f.dir), std::vector<std::string>{"BBS.ZOO"});
}

// RAR 5, the format RAR writes by default, read to the last byte of its end
// of archive header (libarchive leaves half of it unread), its members'
// names and dates kept by unar.
TEST(DownloadConfiguration, Rar5IsConvertedWithItsNamesAndDates)
{
    REQUIRE_ARCHIVERS();
    KIT_REQUIRE_TOOL("unar");
    Folder f;
    std::string rar = kit_test::rar5_archive({{"notes.txt", FILES[0].bytes}, {"photo.bin", FILES[1].bytes}});
    write_file(f.in_run("new.rar"), rar);
    kit_test::ProcessResult r = f.yelk({"download"});
    std::string screen = screen_of(r);
    ASSERT_EQ(r.exit_code, 0) << screen;
    expect_holds_files(f, "new.zip");
    EXPECT_EQ(kit_test::list_dir(f.dir), std::vector<std::string>{"new.zip"});
    std::string out = f.tmp / "out";
    kit_test::must_run({"unzip", "-q", f.in_run("new.zip"), "-d", out}, "/");
    for (const kit_test::Member& m : FILES)
        EXPECT_EQ(kit_test::mtime_of(out + "/" + m.name).tv_sec, 978307200) << m.name;
    // Bytes after the end of archive header are still data after its end.
    Folder g;
    write_file(g.in_run("more.rar"), rar + "more");
    r = g.yelk({"download"});
    EXPECT_NE(screen_of(r).find("  MORE.RAR retained: cannot be proven (data after its end)\n"), std::string::npos)
        << screen_of(r);
    EXPECT_EQ(read_file(g.in_run("more.rar")), rar + "more");
}

// A gzip file found by a fuzzer (libarchive's test suite carries it), whose
// streams nest for ever: libarchive, asked what it holds, takes gigabytes
// until the kernel ends it. yelk keeps it in a few megabytes, at once, with
// the reason, and leaves nothing behind.
const char* const RECURSIVE_GZIP_BASE64 =
    "H4sIAVAt7/c8AHD/AAD/H4sICQBkQAnr/3MJGwBw/wAA/x+LCAgIAFEACQkcAHD/AAD/H4sIEf8H"
    "/+/3PABw/wAA/x+LCAkAZEAJ6/9z7hsAcP8AAP8fiwgICABRAAkJHABw/wAA/x+LCBH/B///6wEJ"
    "dxH/B///cwkbAHD/AAD/H4sICAgAUQAJCRwAcP8AAP8fiwgR/wf/7/c8AHD/AAD/H4sICQBkQAnr"
    "/zwAcP8AAP8fiwgJAGRACev/c+5jaGEBCXcR/wf//3MJGwBw/wAA/x+LCAgIAFEACQkcAHD/AAD/"
    "H4sIEf8H/+/3PABw/wAA/x+LCAkAZEAJ6/88gcPCw8PDw8PDw8PBw8PDw8PDw8PDw8Plw8PDiAEA"
    "w0OfCAtdw8M=";

TEST(DownloadConfiguration, GzipThatNestsForEverIsKeptInBoundedMemory)
{
    REQUIRE_ARCHIVERS();
    KIT_REQUIRE_TOOL("base64");
    KIT_REQUIRE_TOOL("prlimit");
    Folder f;
    kit_test::RunOptions decode;
    decode.stdin_data = RECURSIVE_GZIP_BASE64;
    kit_test::ProcessResult decoded = kit_test::run({"base64", "-d"}, decode);
    ASSERT_EQ(decoded.exit_code, 0);
    ASSERT_EQ(decoded.out.size(), 293u);
    write_file(f.in_run("RECURSE.GZ"), decoded.out);
    std::vector<std::string> argv = {YELK_PATH, "download"};
#if !defined(__SANITIZE_ADDRESS__)
    // A sanitized build reserves its shadow memory up front: there only
    // the run's end and its time show the bound.
    argv.insert(argv.begin(), {"prlimit", "--as=1000000000", "--"});
#endif
    kit_test::RunOptions o = f.options({});
    auto started = std::chrono::steady_clock::now();
    kit_test::ProcessResult r = kit_test::run(argv, o);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::string screen = screen_of(r);
    EXPECT_EQ(r.exit_code, kit_test::YELK_KEPT) << screen;
    EXPECT_NE(screen.find("  RECURSE.GZ retained: cannot be proven (too large to read)\n"), std::string::npos) << screen;
    EXPECT_EQ(read_file(f.in_run("RECURSE.GZ")), decoded.out);
    EXPECT_EQ(kit_test::list_dir(f.dir), std::vector<std::string>{"RECURSE.GZ"});
    EXPECT_LT(seconds, 20.0);
}

// The new archive of x.tar.gz is x.zip, and the guard checks that name.
TEST(DownloadConfiguration, DoubleExtensionTakesTheTarAlongAndIsGuarded)
{
    REQUIRE_ARCHIVERS();
    Folder f;
    f.tar("Backup.tar.gz", "czf");
    std::string old = read_file(f.in_run("Backup.tar.gz"));
    write_file(f.in_run("Backup.zip"), "someone else's");
    kit_test::ProcessResult r = f.yelk({"download"});
    std::string screen = screen_of(r);
    EXPECT_EQ(r.exit_code, 1) << screen;
    EXPECT_NE(screen.find("BACKUP.ZIP already exists! "), std::string::npos) << screen;
    EXPECT_EQ(read_file(f.in_run("Backup.tar.gz")), old);
    EXPECT_EQ(read_file(f.in_run("Backup.zip")), "someone else's");

    ASSERT_EQ(unlink(f.in_run("Backup.zip").c_str()), 0);
    r = f.yelk({"download"});
    screen = screen_of(r);
    EXPECT_EQ(r.exit_code, 0) << screen;
    EXPECT_NE(screen.find(" to BACKUP.ZIP\n"), std::string::npos) << screen;
    expect_holds_files(f, "Backup.zip");
    EXPECT_EQ(kit_test::list_dir(f.dir), std::vector<std::string>{"Backup.zip"});
}

}  // namespace
