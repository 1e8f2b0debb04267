// A download folder handled whole, with the real programs and archivers:
// korvanel strips the ZIP comments, then yelk with the shipped configuration
// converts every archive it can in one pass, under long names, case twins
// and non-ASCII names, keeps every damaged archive exactly as it was, names
// it in the summary, and touches nothing else.
#include "dos_host.h"
#include "member_proof.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// yelk's status for a run that went through but kept archives.
constexpr int YELK_KEPT = 3;

using kit_test::ProcessResult;
using kit_test::RunOptions;
using kit_test::TempDir;
using kit_test::list_dir;
using kit_test::read_file;
using kit_test::write_file;

// 2019-06-01 10:20:31 UTC: an odd second, so that the two-second step of a
// DOS stamp shows.
constexpr time_t OLD_MTIME = 1559384431;
const std::string UMLAUT_ZIP = "\xc3\xa4rger.zip";  // "ärger.zip"
const std::string UMLAUT_TAR = "\xc3\xa4rger.tar";
const std::string COMMENT = "Downloaded from the file area, enjoy!";

struct File {
    std::string name;
    std::string bytes;
};

// A member of `n` bytes that hardly compresses, or a line of text repeated.
std::string binary(std::size_t n, unsigned seed)
{
    return kit_test::random_bytes(n, seed);
}

std::string text(const std::string& line, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += line + " " + std::to_string(i) + "\r\n";
    return out;
}

RunOptions in_dir(const std::string& dir)
{
    RunOptions o;
    o.cwd = dir;
    o.env = {{"COMSPEC", COMSPEC_PATH}, {"YELK", EXAMPLES_DIR}};
    for (char letter = 'A'; letter <= 'Z'; ++letter)
        o.env.emplace(std::string("DOS_DRIVE_") + letter, "\x01unset");
    return o;
}

void set_mtime(const std::string& path, time_t when)
{
    timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// What a file is, for "left exactly as it was".
struct Snapshot {
    std::string bytes;
    mode_t mode = 0;
    timespec mtime{};
    bool operator==(const Snapshot& o) const
    {
        return bytes == o.bytes && mode == o.mode && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

Snapshot snapshot(const std::string& path)
{
    Snapshot s;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return s;
    s.bytes = read_file(path);
    s.mode = st.st_mode;
    s.mtime = st.st_mtim;
    return s;
}

// An archive of the folder: made by `creator` (the archive's name and the
// member names follow) from `members`, written in a scratch directory, then
// moved to `name`, cut to `cut` bytes when damaged, dated OLD_MTIME.
struct Archive {
    std::string name;
    std::vector<std::string> creator;
    std::vector<File> members;
    std::string new_name;  // the ZIP it becomes; empty: retained
    std::string reason;    // why it is retained
    off_t cut = 0;
};

void make_archive(const Archive& a, const std::string& scratch, const std::string& dir)
{
    std::string made = "made.out";
    std::vector<std::string> argv = a.creator;
    // gcab and tar take the archive after their options, the rest after a command letter.
    argv.push_back(made);
    for (const File& f : a.members) {
        write_file(scratch + "/" + f.name, f.bytes);
        argv.push_back(f.name);
    }
    kit_test::must_run(argv, scratch);
    // Some creators add their own extension.
    std::string got = scratch + "/" + made;
    for (const char* ext : {"", ".arc", ".ARC", ".arj", ".ARJ", ".7z", ".lzh"})
        if (kit_test::file_exists(scratch + "/" + made + ext)) {
            got = scratch + "/" + made + ext;
            break;
        }
    std::string path = dir + "/" + a.name;
    ASSERT_EQ(std::rename(got.c_str(), path.c_str()), 0) << a.name;
    if (a.cut > 0) {
        ASSERT_EQ(truncate(path.c_str(), a.cut), 0) << a.name;
    }
    for (const File& f : a.members)
        std::remove((scratch + "/" + f.name).c_str());
    set_mtime(path, OLD_MTIME);
}

// A ZIP file of the folder, with an archive comment, made by zip.
void make_zip(const std::string& name, const std::vector<File>& members, const std::string& comment,
              const std::string& scratch, const std::string& dir)
{
    std::vector<std::string> argv = {"zip", "-jq", "made.zip"};
    for (const File& f : members) {
        write_file(scratch + "/" + f.name, f.bytes);
        argv.push_back(f.name);
    }
    kit_test::must_run(argv, scratch);
    if (!comment.empty()) {
        RunOptions o;
        o.cwd = scratch;
        o.stdin_data = comment + "\n";
        ProcessResult r = kit_test::run({"zip", "-zq", "made.zip"}, o);
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    ASSERT_EQ(std::rename((scratch + "/made.zip").c_str(), (dir + "/" + name).c_str()), 0) << name;
    for (const File& f : members)
        std::remove((scratch + "/" + f.name).c_str());
    set_mtime(dir + "/" + name, OLD_MTIME);
}

// Member name -> bytes, as unzip lists and extracts them.
std::map<std::string, std::string> zip_contents(const std::string& zip)
{
    std::map<std::string, std::string> out;
    // unzip shows a name that is not ASCII as it is only in a UTF-8 locale.
    RunOptions utf8;
    utf8.env = {{"LC_ALL", "C.UTF-8"}};
    ProcessResult list = kit_test::run({"unzip", "-Z1", zip}, utf8);
    EXPECT_EQ(list.exit_code, 0) << zip << "\n" << list.out << list.err;
    std::size_t start = 0;
    for (std::size_t end; (end = list.out.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string name = list.out.substr(start, end - start);
        // unzip -p takes a wildcard pattern; a member name is matched literally
        // once its brackets and wildcards are escaped.
        std::string pattern;
        for (char ch : name) {
            if (ch == '[' || ch == ']' || ch == '*' || ch == '?' || ch == '\\')
                pattern += '\\';
            pattern += ch;
        }
        ProcessResult member = kit_test::run({"unzip", "-p", zip, pattern}, utf8);
        EXPECT_EQ(member.exit_code, 0) << zip << " " << name << "\n" << member.err;
        out[name] = member.out;
    }
    return out;
}

// The names of a listing, for a failure's message (bytes are not shown).
std::string names_of(const std::map<std::string, std::string>& contents)
{
    std::string out;
    for (const auto& entry : contents)
        out += " [" + entry.first + "]";
    return out;
}

std::map<std::string, std::string> by_name(const std::vector<File>& files)
{
    std::map<std::string, std::string> out;
    for (const File& f : files)
        out[f.name] = f.bytes;
    return out;
}

// The name a file is shown under, alone in its directory.
std::string dos_name_of(const std::string& host_name)
{
    return host::is_dos_name(host_name) ? host::dos_upper(host_name) : host::dos_alias(host_name);
}

// A retained archive as the summary names it: its DOS name, and its name on
// the disk beside an alias.
std::string summary_name_of(const std::string& host_name)
{
    std::string dos_name = dos_name_of(host_name);
    return dos_name == host::dos_upper(host_name) ? dos_name : dos_name + " (" + host_name + ")";
}

std::string screen_of(const ProcessResult& r)
{
    std::string out;
    for (char ch : r.err)
        if (ch != '\r')
            out += ch;
    return out;
}

// The folder: every archiver of the shipped configuration, long names with
// blanks, lower-case and upper-case 8.3 names, case twins inside an archive,
// a non-ASCII name, damaged archives, ZIP files, a dot file, other files.
std::vector<Archive> folder_archives()
{
    const std::vector<std::string> seven = {"7z", "a", "-bd", "-y"};
    const std::vector<std::string> tar = {"tar", "cf"};
    const std::vector<std::string> tgz = {"tar", "czf"};
    const std::vector<std::string> arc = {"arc", "a"};
    const std::vector<std::string> arj = {"arj", "a"};
    const std::vector<std::string> lha = {"jlha", "a"};
    const std::vector<std::string> cab = {"gcab", "-c", "-z"};
    return {
        {"Holiday 2019.7z", seven,
         {{"Holiday Photo.jpg", binary(30000, 1)}, {"read me.txt", text("Pictures from the beach", 40)}},
         "Holiday 2019.zip", "", 0},
        {"Source Code.7Z", seven, {{"main.c", text("int main(void) { return 0; }", 30)}, {"Make File", "all:\n"},
          {"Caf\xc3\xa9 Men\xc3\xbc.txt", "a name that is not ASCII\n"}},
         "Source Code.ZIP", "", 0},
        {"backup-2020-01.tar", tar,
         {{"README", "the upper-case one\n"}, {"readme", "the lower-case one, longer\n"},
          {"long file name.txt", text("kept under its long name", 50)}, {".profile", "a dot file\n"}},
         "backup-2020-01.zip", "", 0},
        {"OLD.TAR", tar, {{"DATA.BIN", binary(8000, 2)}}, "OLD.ZIP", "", 0},
        {"Gr\xc3\xbc\xc3\x9f" "e.tar", tar, {{"Gr\xc3\xbc\xc3\x9f" "e.txt", "Gr\xc3\xbc\xc3\x9f" "e aus dem Netz\n"}},
         "Gr\xc3\xbc\xc3\x9f" "e.zip", "", 0},
        {"letters.tgz", tgz, {{"Dear Friend.txt", text("A letter", 80)}, {"P.S.txt", "more\n"}}, "letters.zip", "", 0},
        {"PROGRAM.ARC", arc, {{"PROG.EXE", binary(5000, 3)}, {"PROG.DOC", text("Manual", 60)}}, "PROGRAM.ZIP", "", 0},
        {"tools.ark", arc, {{"TOOL.COM", binary(3000, 4)}}, "tools.zip", "", 0},
        {"FONTS.PAK", arc, {{"FONT.FNT", binary(2000, 5)}}, "FONTS.ZIP", "", 0},
        {"games.arj", arj, {{"game.dat", binary(7000, 6)}, {"game.txt", text("How to play", 20)}}, "games.zip", "",
         0},
        {"Music Collection.lzh", lha, {{"Track 01.mod", binary(9000, 7)}, {"liner notes.txt", text("Notes", 10)}},
         "Music Collection.zip", "", 0},
        // Mixed case: lhasa writes an all upper-case name in lower case, as LHa for Unix does.
        {"DRIVERS.LHA", lha, {{"Mouse.Sys", binary(4000, 8)}}, "DRIVERS.ZIP", "", 0},
        {"setup.cab", cab, {{"setup.exe", binary(6000, 9)}, {"setup.inf", text("[Setup]", 5)}}, "setup.zip", "", 0},
        // Damaged downloads: each cut inside its first member's data.
        {"broken.7z", seven, {{"part.bin", binary(20000, 10)}}, "", "unpacking failed", 4000},
        {"Damaged Archive.arj", arj, {{"lost.bin", binary(20000, 11)}}, "", "unpacking failed", 4000},
        {"CUT.TGZ", tgz, {{"cut.bin", binary(20000, 12)}}, "", "unpacking failed", 4000},
        {"BAD.TAR", tar, {{"bad.bin", binary(20000, 13)}}, "", "unpacking failed", 3000},
    };
}

const std::vector<File> PHOTO_MEMBERS = {{"Holiday Photo.jpg", binary(20000, 20)}, {"a.txt", "hello\n"}};
const std::vector<std::string> ZIPS = {"My Photos 2019.zip", "notes.zip", "NOTES.ZIP", UMLAUT_ZIP};
const std::vector<File> OTHER_FILES = {{"Invoice 2020.pdf", binary(3000, 30)},
                                       {"readme.txt", "read me first\n"},
                                       {"SETUP.EXE", binary(1000, 31)},
                                       {"INSTALL.TXT", "run SETUP\n"},
                                       {".hidden notes", "dot file\n"}};

class FolderRun : public ::testing::Test {
protected:
    TempDir tmp;
    std::string dir = tmp / "Downloads";
    std::string scratch = tmp / "make";
    std::vector<Archive> archives = folder_archives();

    void SetUp() override
    {
        for (const char* tool : {"zip", "unzip", "7z", "tar", "gzip", "arc", "nomarch", "arj", "jlha", "gcab"})
            KIT_REQUIRE_TOOL(tool);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(scratch.c_str(), 0755), 0);
        for (const Archive& a : archives)
            ASSERT_NO_FATAL_FAILURE(make_archive(a, scratch, dir));
        for (const std::string& z : ZIPS)
            ASSERT_NO_FATAL_FAILURE(make_zip(z, PHOTO_MEMBERS, COMMENT + " " + z, scratch, dir));
        ASSERT_NO_FATAL_FAILURE(make_zip(".secret.zip", PHOTO_MEMBERS, COMMENT, scratch, dir));
        ASSERT_NO_FATAL_FAILURE(make_zip("PLAIN.ZIP", PHOTO_MEMBERS, "", scratch, dir));
        for (const File& f : OTHER_FILES) {
            write_file(dir + "/" + f.name, f.bytes);
            set_mtime(dir + "/" + f.name, OLD_MTIME);
        }
        ASSERT_EQ(chmod((dir + "/Damaged Archive.arj").c_str(), 0640), 0);
    }
};

TEST_F(FolderRun, KorvanelThenYelkHandleItWholeInOnePass)
{
    std::map<std::string, Snapshot> before;
    for (const std::string& name : list_dir(dir))
        before[name] = snapshot(dir + "/" + name);
    ASSERT_EQ(before.size(), 28u);

    ProcessResult k = kit_test::run({KORVANEL_PATH, "*.zip"}, in_dir(dir));
    EXPECT_EQ(k.exit_code, 0) << k.out << k.err;
    for (const std::string& z : ZIPS) {
        std::string bytes = read_file(dir + "/" + z);
        EXPECT_EQ(bytes.find(COMMENT), std::string::npos) << z << " keeps its comment";
        std::map<std::string, std::string> got = zip_contents(dir + "/" + z);
        EXPECT_TRUE(got == by_name(PHOTO_MEMBERS)) << z << " holds" << names_of(got);
        EXPECT_EQ(snapshot(dir + "/" + z).mtime.tv_sec, OLD_MTIME) << z;
    }
    EXPECT_TRUE(snapshot(dir + "/.secret.zip") == before[".secret.zip"]) << ".secret.zip was touched";
    EXPECT_TRUE(snapshot(dir + "/PLAIN.ZIP") == before["PLAIN.ZIP"]) << "PLAIN.ZIP was touched";
    std::map<std::string, Snapshot> stripped;
    for (const std::string& z : ZIPS)
        stripped[z] = snapshot(dir + "/" + z);

    ProcessResult y = kit_test::run({YELK_PATH}, in_dir(dir));
    std::string screen = screen_of(y);

    // Some were retained: the run says so in its status.
    EXPECT_EQ(y.exit_code, YELK_KEPT) << screen;
    std::vector<std::string> want_names;
    int converted = 0;
    for (const Archive& a : archives) {
        if (a.new_name.empty()) {
            EXPECT_TRUE(snapshot(dir + "/" + a.name) == before[a.name]) << a.name << " not retained as it was";
            EXPECT_NE(screen.find("  " + summary_name_of(a.name) + " retained: " + a.reason + "\n"), std::string::npos)
                << a.name << "\n" << screen;
            want_names.push_back(a.name);
            continue;
        }
        ++converted;
        want_names.push_back(a.new_name);
        EXPECT_FALSE(kit_test::file_exists(dir + "/" + a.name)) << a.name << " not converted\n" << screen;
        std::map<std::string, std::string> got = zip_contents(dir + "/" + a.new_name);
        EXPECT_TRUE(got == by_name(a.members)) << a.new_name << " holds" << names_of(got);
        Snapshot now = snapshot(dir + "/" + a.new_name);
        EXPECT_LE(std::abs(static_cast<long long>(now.mtime.tv_sec - OLD_MTIME)), 1) << a.new_name;
        EXPECT_EQ(now.mode, before[a.name].mode) << a.new_name;
    }
    EXPECT_NE(screen.find("  yelk converted " + std::to_string(converted) + " file(s)"), std::string::npos) << screen;
    // Nothing else was touched, and no WORK_DIR is left.
    for (const auto& [name, snap] : before) {
        bool archive = std::any_of(archives.begin(), archives.end(), [&](const Archive& a) { return a.name == name; });
        if (archive)
            continue;
        want_names.push_back(name);
        const Snapshot& want = stripped.count(name) != 0 ? stripped[name] : snap;
        EXPECT_TRUE(snapshot(dir + "/" + name) == want) << name << " was touched";
    }
    std::sort(want_names.begin(), want_names.end());
    EXPECT_EQ(list_dir(dir), want_names) << screen;
}

// The guard "already exists" stops the run before anything is copied, on
// the new archive's host name in any case as well as on the name the packer
// writes under; nothing is touched.
struct TakenCase {
    std::string name;
    std::string archive;
    std::string in_the_way;  // empty: the packer's own 8.3 name
};

void PrintTo(const TakenCase& c, std::ostream* os)
{
    *os << c.name;
}

class TakenName : public ::testing::TestWithParam<TakenCase> {};

TEST_P(TakenName, StopsTheRunWithNothingTouched)
{
    KIT_REQUIRE_TOOL("tar");
    KIT_REQUIRE_TOOL("zip");
    const TakenCase& c = GetParam();
    TempDir tmp;
    std::string dir = tmp / "run";
    std::string scratch = tmp / "make";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(scratch.c_str(), 0755), 0);
    Archive a{c.archive, {"tar", "cf"}, {{"member.txt", "member\n"}}, "", "", 0};
    ASSERT_NO_FATAL_FAILURE(make_archive(a, scratch, dir));
    std::string dos_name = dos_name_of(c.archive);
    std::string in_the_way = c.in_the_way.empty() ? dos_name.substr(0, dos_name.find('.')) + ".ZIP" : c.in_the_way;
    write_file(dir + "/" + in_the_way, "someone else's\n");
    Snapshot old = snapshot(dir + "/" + c.archive);

    ProcessResult y = kit_test::run({YELK_PATH}, in_dir(dir));

    EXPECT_EQ(y.exit_code, 1);
    EXPECT_NE(screen_of(y).find(" already exists! " + dos_name + " retained."), std::string::npos) << screen_of(y);
    EXPECT_TRUE(snapshot(dir + "/" + c.archive) == old);
    EXPECT_EQ(read_file(dir + "/" + in_the_way), "someone else's\n");
    std::vector<std::string> want = {c.archive, in_the_way};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(list_dir(dir), want);
}

const TakenCase TAKEN_CASES[] = {
    {"HostNameExactly", "backup-2020-01.tar", "backup-2020-01.zip"},
    {"HostNameInOtherCase", "backup-2020-01.tar", "BACKUP-2020-01.ZIP"},
    {"UpperCaseExtensionInLowerCase", "OLD.TAR", "old.zip"},
    {"NonAsciiName", UMLAUT_TAR, UMLAUT_ZIP},
    // A name of blanks is packed under the old DOS name first.
    {"ThePackersName", "My Photos 2019.tar", ""},
};

INSTANTIATE_TEST_SUITE_P(FolderRun, TakenName, testing::ValuesIn(TAKEN_CASES),
                         [](const testing::TestParamInfo<TakenCase>& i) { return i.param.name; });

// A file that takes the new archive's long name while the packer runs (a
// packer that writes it beside the archive): the proven archive is never
// renamed over it; the old archive is retained, the packer's file deleted,
// and the run goes on.
TEST(FolderRunRace, TheLongNameTakenWhilePackingIsNeverOverwritten)
{
    KIT_REQUIRE_TOOL("tar");
    KIT_REQUIRE_TOOL("zip");
    TempDir tmp;
    std::string dir = tmp / "run";
    std::string scratch = tmp / "make";
    std::string bin = tmp / "bin";
    for (const std::string& d : {dir, scratch, bin})
        ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    Archive photos{"My Photos 2019.tar", {"tar", "cf"}, {{"Holiday Photo.jpg", binary(5000, 40)}}, "", "", 0};
    Archive other{"OTHER.TAR", {"tar", "cf"}, {{"other.txt", "other\n"}}, "", "", 0};
    ASSERT_NO_FATAL_FAILURE(make_archive(photos, scratch, dir));
    ASSERT_NO_FATAL_FAILURE(make_archive(other, scratch, dir));
    Snapshot old = snapshot(dir + "/" + photos.name);
    write_file(bin + "/zipx",
               "#!/bin/sh\n"
               "zip -jqMM \"$@\" || exit\n"
               "[ -e 'My Photos 2019.zip' ] || echo intruder > 'My Photos 2019.zip'\n"
               "exit 0\n");
    ASSERT_EQ(chmod((bin + "/zipx").c_str(), 0755), 0);
    write_file(dir + "/Yelk.Cfg", "ZIPzipx\r\nTARtar --xform=s,.*/,, -xokf\r\n");
    RunOptions o = in_dir(dir);
    o.env["YELK"] = dir;
    o.env["PATH"] = bin + ":" + (getenv("PATH") != nullptr ? getenv("PATH") : "/usr/bin:/bin");
    // One at a time: the packer then runs in the run directory, and its
    // file lands beside the archives.
    o.env["YELK_JOBS"] = "1";

    ProcessResult y = kit_test::run({YELK_PATH}, o);

    std::string screen = screen_of(y);
    EXPECT_EQ(y.exit_code, YELK_KEPT) << screen;
    std::string alias = host::dos_alias(photos.name);
    EXPECT_NE(screen.find("  " + alias + " (" + photos.name + ") retained: the new archive cannot take its name\n"),
              std::string::npos)
        << screen;
    EXPECT_EQ(read_file(dir + "/My Photos 2019.zip"), "intruder\n");
    EXPECT_TRUE(snapshot(dir + "/" + photos.name) == old);
    EXPECT_TRUE(zip_contents(dir + "/OTHER.ZIP") == by_name(other.members));
    EXPECT_EQ(list_dir(dir),
              (std::vector<std::string>{"My Photos 2019.tar", "My Photos 2019.zip", "OTHER.ZIP", "Yelk.Cfg"}));
}

// The member proof's matching by the names on the disk: long names, in any
// case for a DOS archiver's members only, and case twins, each member to the
// file of its own name.
TEST(FolderRunMatching, LongNamesAndCaseTwins)
{
    auto member = [](const std::string& name, uint64_t size, uint32_t crc, bool dos_name) {
        Member m;
        m.path = m.name = name;
        m.dos_name = dos_name;
        m.size = size;
        m.checksum_kind = ChecksumKind::crc32;
        m.checksum = crc;
        return m;
    };
    auto file = [](const std::string& name, uint64_t size, uint32_t crc) {
        DirectoryFile f;
        f.name = name;
        f.size = size;
        f.crc32 = crc;
        return f;
    };
    const ProofResult OK = ProofResult::proven;
    const ProofResult NO = ProofResult::not_whole;
    std::string detail;
    for (bool dos_name : {true, false}) {
        SCOPED_TRACE(dos_name ? "a DOS archiver's names" : "names as stored");
        Member holiday = member("Holiday Photo.jpg", 5, 1, dos_name);
        EXPECT_EQ(match_members({holiday}, {file("Holiday Photo.jpg", 5, 1)}, detail), OK);
        EXPECT_EQ(match_members({holiday}, {file("HOLIDAY PHOTO.JPG", 5, 1)}, detail), dos_name ? OK : NO);
        // Never against an alias.
        EXPECT_EQ(match_members({holiday}, {file(host::dos_alias("Holiday Photo.jpg"), 5, 1)}, detail), NO);
        // Twins: each member goes to its own file.
        std::vector<Member> twins = {member("README", 3, 1, dos_name), member("readme", 4, 2, dos_name)};
        EXPECT_EQ(match_members(twins, {file("readme", 4, 2), file("README", 3, 1)}, detail), OK);
        EXPECT_EQ(match_members(twins, {file("README", 4, 2), file("readme", 3, 1)}, detail), NO);
        EXPECT_EQ(match_members(twins, {file("README", 3, 1), file("readme", 4, 9)}, detail), NO);
    }
}

}  // namespace
