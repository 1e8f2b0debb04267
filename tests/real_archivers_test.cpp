// yelk end to end with the shipped examples/Yelk.Cfg and the real archivers it
// names: archives made by each format's own creator come out as ZIP archives
// holding the same bytes, and a damaged archive stops the run and is kept.
#include "test_support.h"
#include "yelk_scene.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <ostream>
#include <set>
#include <sys/stat.h>

namespace {

using kit_test::ProcessResult;
using kit_test::RunOptions;
using kit_test::TempDir;

const std::string CONFIG_PATH = std::string(EXAMPLES_DIR) + "/Yelk.Cfg";
// One line for the target and ten for the sources; each line is a 3-character
// extension and a command of up to 25 characters from column 4.
constexpr std::size_t CONFIG_LINES = 11;
constexpr std::size_t LINE_MAX_LEN = 3 + 25;
// The old archives' date: 2001-02-03 04:05:07 UTC, an odd second, so that the
// two-second step of a DOS stamp shows.
constexpr time_t OLD_MTIME = 981173107;
const std::string WORK_DIR_AS_CREATED = "Work_Dir";

struct ConfigLine {
    std::string ext;      // blanks at the end dropped
    std::string command;
};

// The shipped configuration split at its CR LF line ends.
std::vector<ConfigLine> shipped_config()
{
    std::string text = kit_test::read_file(CONFIG_PATH);
    std::vector<ConfigLine> lines;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        std::string ext = line.substr(0, 3);
        ext.erase(ext.find_last_not_of(' ') + 1);
        lines.push_back({ext, line.size() > 3 ? line.substr(3) : std::string()});
        start = end + 2;
    }
    return lines;
}

// The program that the shipped configuration runs for `ext`.
std::string configured_program(const std::string& ext)
{
    for (const ConfigLine& line : shipped_config())
        if (line.ext == ext)
            return line.command.substr(0, line.command.find(' '));
    return "(" + ext + " not configured)";
}

struct SourceFile {
    std::string name;
    std::string bytes;
};

// A binary file that hardly compresses, a text file, and a lower-case name.
std::vector<SourceFile> source_files()
{
    std::string binary;
    uint32_t x = 2463534242u;
    for (int i = 0; i < 6000; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        binary += static_cast<char>(x & 0xFF);
    }
    std::string text;
    for (int i = 1; i <= 60; ++i)
        text += "Line " + std::to_string(i) + " of the notes that travel with the data.\r\n";
    return {{"DATA.BIN", binary}, {"README.TXT", text}, {"lower.txt", "small lower-case file\n"}};
}

std::string upper(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

struct Case {
    std::string name;
    std::string ext;                   // as configured
    std::vector<std::string> creator;  // the archive name and the files follow
    std::string creates;               // the creator's extension when the format has no creator of its own
    off_t damaged_size;                // 0: half the archive
};

const Case CASES[] = {
    {"Arc", "ARC", {"arc", "a"}, "", 0},
    // No packer for ARK or PAK is packaged; both unpackers read ARC archives.
    {"Ark", "ARK", {"arc", "a"}, "ARC", 0},
    {"Pak", "PAK", {"arc", "a"}, "ARC", 0},
    {"Arj", "ARJ", {"arj", "a"}, "", 0},
    {"Lzh", "LZH", {"jlha", "a"}, "", 0},
    {"Lha", "LHA", {"jlha", "a"}, "", 0},
    {"CabStored", "CAB", {"gcab", "-c"}, "", 0},
    {"CabMsZip", "CAB", {"gcab", "-c", "-z"}, "", 0},
    {"SevenZip", "7Z", {"7z", "a"}, "", 0},
    // A tar archive is padded to 10 KiB records, so its second half holds
    // nothing but end blocks: cut inside the first member's data instead.
    {"Tar", "TAR", {"tar", "cf"}, "", 3000},
    {"TarGzip", "TGZ", {"tar", "czf"}, "", 0},
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<std::string> tools_of(const Case& c)
{
    return {c.creator[0], configured_program(c.ext), configured_program("ZIP"), "unzip"};
}

// Make `dir`/`name`.`c.ext` with the format's creator from `files`, written
// in `scratch`, and give it the old date.
void make_archive(const Case& c, const std::vector<SourceFile>& files, const std::string& scratch,
                  const std::string& dir, const std::string& name)
{
    for (const SourceFile& f : files)
        kit_test::write_file(scratch + "/" + f.name, f.bytes);
    std::string made = name + "." + (c.creates.empty() ? c.ext : c.creates);
    std::vector<std::string> argv = c.creator;
    argv.push_back(made);
    for (const SourceFile& f : files)
        argv.push_back(f.name);
    kit_test::must_run(argv, scratch);
    std::string archive = dir + "/" + name + "." + c.ext;
    ASSERT_EQ(std::rename((scratch + "/" + made).c_str(), archive.c_str()), 0) << archive;
    for (const SourceFile& f : files)
        std::remove((scratch + "/" + f.name).c_str());
    timespec times[2] = {{OLD_MTIME, 0}, {OLD_MTIME, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, archive.c_str(), times, 0), 0) << archive;
}

// The yelk scene with the shipped configuration (YELK names the examples
// directory); the archives are made in its source tree.
struct Workspace : kit_test::YelkScene {
    std::string scratch = src;
    Workspace() { run_env["YELK"] = EXAMPLES_DIR; }
};

// yelk's screen without the CR of a terminal's line ends.
std::string screen_of(const ProcessResult& r)
{
    std::string text;
    for (char ch : r.err)
        if (ch != '\r')
            text += ch;
    return text;
}

off_t size_of(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

time_t mtime_of(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
}

using kit_test::summary;

// Member names in upper case, each with its bytes as unzip gives them back.
std::map<std::string, std::string> zip_members(const std::string& zip)
{
    std::map<std::string, std::string> members;
    ProcessResult list = kit_test::run({"unzip", "-Z1", zip});
    EXPECT_EQ(list.exit_code, 0) << zip << "\n" << list.out << list.err;
    std::size_t start = 0;
    for (std::size_t end; (end = list.out.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string name = list.out.substr(start, end - start);
        ProcessResult member = kit_test::run({"unzip", "-p", zip, name});
        EXPECT_EQ(member.exit_code, 0) << zip << " " << name << "\n" << member.err;
        members[upper(name)] = member.out;
    }
    return members;
}

std::map<std::string, std::string> by_upper_name(const std::vector<SourceFile>& files)
{
    std::map<std::string, std::string> want;
    for (const SourceFile& f : files)
        want[upper(f.name)] = f.bytes;
    return want;
}

void expect_converted(const std::string& zip, const std::vector<SourceFile>& files)
{
    EXPECT_TRUE(zip_members(zip) == by_upper_name(files)) << zip << " does not hold exactly the original files";
    EXPECT_LT(std::llabs(static_cast<long long>(mtime_of(zip) - OLD_MTIME)), 2) << zip << " lost the old date";
}

TEST(ShippedConfiguration, HasTheFixedLayoutAndACasePerSourceFormat)
{
    std::string text = kit_test::read_file(CONFIG_PATH);
    ASSERT_FALSE(text.empty()) << CONFIG_PATH;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            ASSERT_TRUE(i + 1 < text.size() && text[i + 1] == '\n') << "CR without LF at " << i;
        }
        if (text[i] == '\n') {
            ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "LF without CR at " << i;
        }
        ASSERT_NE(text[i], '\x1a') << "Ctrl-Z at " << i;
    }
    ASSERT_EQ(text.substr(text.size() - 2), "\r\n");
    // The eleven lines, "[trees]", then the tree line of each of them, in
    // the same layout and for the same extension (or none).
    std::vector<ConfigLine> lines = shipped_config();
    ASSERT_EQ(lines.size(), 2 * CONFIG_LINES + 1);
    EXPECT_EQ(lines[CONFIG_LINES].ext + lines[CONFIG_LINES].command, "[trees]");
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i == CONFIG_LINES || lines[i].command.empty())
            continue;
        EXPECT_LE(3 + lines[i].command.size(), LINE_MAX_LEN) << lines[i].ext << ": command past column 28";
        EXPECT_NE(lines[i].command.substr(0, 1), " ") << lines[i].ext << ": command not in column 4";
        if (i > CONFIG_LINES) {
            EXPECT_EQ(lines[i].ext, lines[i - CONFIG_LINES - 1].ext) << "tree line " << i + 1;
        }
    }
    EXPECT_EQ(lines[0].ext, "ZIP");
    std::vector<std::string> configured;
    for (std::size_t i = 1; i < CONFIG_LINES; ++i)
        configured.push_back(lines[i].ext);
    std::vector<std::string> covered;
    for (const Case& c : CASES)
        if (covered.empty() || covered.back() != c.ext)
            covered.push_back(c.ext);
    EXPECT_EQ(covered, configured) << "every source format needs its case, in configuration order";
}

class RealArchivers : public testing::TestWithParam<Case> {};

TEST_P(RealArchivers, ConvertsToZipWithTheSameBytesAndDate)
{
    const Case& c = GetParam();
    for (const std::string& tool : tools_of(c))
        KIT_REQUIRE_TOOL(tool);
    Workspace w;
    const std::string& dir = w.dir;
    const std::string& scratch = w.scratch;
    std::vector<SourceFile> files = source_files();
    ASSERT_NO_FATAL_FAILURE(make_archive(c, files, scratch, dir, "OLD"));
    std::string old_name = "OLD." + c.ext;
    long long old_bytes = size_of(dir + "/" + old_name);

    ProcessResult r = w.yelk();
    std::string screen = screen_of(r);

    ASSERT_EQ(r.exit_code, 0) << screen << r.out;
    EXPECT_EQ(kit_test::list_dir(dir), std::vector<std::string>{"OLD.ZIP"})
        << old_name << " and WORK_DIR must be gone\n" << screen;
    expect_converted(dir + "/OLD.ZIP", files);
    EXPECT_NE(screen.find("Converting " + old_name + " to OLD.ZIP\n"), std::string::npos) << screen;
    EXPECT_NE(screen.find(summary(1, old_bytes, size_of(dir + "/OLD.ZIP"))), std::string::npos) << screen;
}

TEST_P(RealArchivers, DamagedArchiveStopsTheRunAndIsKept)
{
    const Case& c = GetParam();
    for (const std::string& tool : tools_of(c))
        KIT_REQUIRE_TOOL(tool);
    Workspace w;
    const std::string& dir = w.dir;
    const std::string& scratch = w.scratch;
    ASSERT_NO_FATAL_FAILURE(make_archive(c, source_files(), scratch, dir, "OLD"));
    std::string old_name = "OLD." + c.ext;
    std::string old_path = dir + "/" + old_name;
    off_t cut = c.damaged_size != 0 ? c.damaged_size : size_of(old_path) / 2;
    ASSERT_EQ(truncate(old_path.c_str(), cut), 0);
    std::string damaged = kit_test::read_file(old_path);

    ProcessResult r = w.yelk();
    std::string screen = screen_of(r);

    EXPECT_EQ(r.exit_code, kit_test::YELK_KEPT) << screen;
    EXPECT_NE(screen.find("Error: unpacking " + old_name + " failed, " + old_name + " retained\n"), std::string::npos)
        << screen;
    EXPECT_EQ(kit_test::read_file(old_path), damaged) << old_name << " changed";
    EXPECT_EQ(kit_test::list_dir(dir), std::vector<std::string>{old_name}) << "no OLD.ZIP, no WORK_DIR\n" << screen;
}

INSTANTIATE_TEST_SUITE_P(EachSourceFormat, RealArchivers, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(RealArchiversTogether, ConvertsEveryFormatInConfigurationOrderAndAddsUpTheTotals)
{
    // One archive per configured format, named so that name order runs
    // against configuration order: J.ARC first in the file, A.TGZ last.
    std::vector<const Case*> formats;
    for (const Case& c : CASES)
        if (formats.empty() || formats.back()->ext != c.ext)
            formats.push_back(&c);
    for (const Case* c : formats)
        for (const std::string& tool : tools_of(*c))
            KIT_REQUIRE_TOOL(tool);
    Workspace w;
    const std::string& dir = w.dir;
    const std::string& scratch = w.scratch;
    std::vector<SourceFile> files = source_files();
    std::vector<std::string> bases;
    long long old_bytes = 0;
    for (std::size_t i = 0; i < formats.size(); ++i) {
        std::string base(1, static_cast<char>('A' + formats.size() - 1 - i));
        bases.push_back(base);
        ASSERT_NO_FATAL_FAILURE(make_archive(*formats[i], files, scratch, dir, base));
        old_bytes += size_of(dir + "/" + base + "." + formats[i]->ext);
    }

    ProcessResult r = w.yelk();
    std::string screen = screen_of(r);

    ASSERT_EQ(r.exit_code, 0) << screen << r.out;
    std::set<std::string> want_names;
    long long new_bytes = 0;
    std::size_t last_seen = 0;
    for (std::size_t i = 0; i < formats.size(); ++i) {
        std::string zip = bases[i] + ".ZIP";
        want_names.insert(zip);
        new_bytes += size_of(dir + "/" + zip);
        expect_converted(dir + "/" + zip, files);
        std::size_t at = screen.find("Converting " + bases[i] + "." + formats[i]->ext + " to " + zip + "\n");
        ASSERT_NE(at, std::string::npos) << formats[i]->ext << " not converted\n" << screen;
        EXPECT_GE(at, last_seen) << formats[i]->ext << " out of configuration order\n" << screen;
        last_seen = at;
    }
    std::vector<std::string> left = kit_test::list_dir(dir);
    EXPECT_EQ(std::set<std::string>(left.begin(), left.end()), want_names) << screen;
    EXPECT_NE(screen.find(summary(static_cast<int>(formats.size()), old_bytes, new_bytes)), std::string::npos)
        << screen;
}

TEST(RealArchiversTar, DirectoryMemberIsConvertedByTheTreeLinesWithItsFolder)
{
    // The flat line would leave tar's directory member an empty directory
    // that packing WORK_DIR\*.* misses; the tree lines carry it.
    KIT_REQUIRE_TOOL("tar");
    KIT_REQUIRE_TOOL(configured_program("TAR"));
    KIT_REQUIRE_TOOL("unzip");
    Workspace w;
    const std::string& dir = w.dir;
    const std::string& scratch = w.scratch;
    ASSERT_EQ(mkdir((scratch + "/SUB").c_str(), 0755), 0);
    kit_test::write_file(scratch + "/DATA.BIN", source_files()[0].bytes);
    kit_test::write_file(scratch + "/SUB/INNER.TXT", "inner\n");
    kit_test::must_run({"tar", "cf", dir + "/OLD.TAR", "DATA.BIN", "SUB"}, scratch);

    ProcessResult r = w.yelk();
    std::string screen = screen_of(r);

    EXPECT_EQ(r.exit_code, 0) << screen;
    EXPECT_EQ(kit_test::list_dir(dir), (std::vector<std::string>{"OLD.ZIP"})) << screen;
    EXPECT_EQ(kit_test::zip_names(dir + "/OLD.ZIP"), (std::vector<std::string>{"DATA.BIN", "SUB/", "SUB/INNER.TXT"}));
    EXPECT_EQ(kit_test::zip_member(dir + "/OLD.ZIP", "SUB/INNER.TXT"), "inner\n");
}

// Two members of one name in two directories: flattened, 7z would rename
// the second, arj write it over the first, tar refuse it; the tree lines
// convert the archive with both, each under its path.
struct ClashCase {
    std::string name;
    std::string ext;
    std::vector<std::string> creator;  // the archive name and the members follow
};

const ClashCase CLASH_CASES[] = {
    {"Arj", "ARJ", {"arj", "a", "-r"}},
    {"SevenZip", "7Z", {"7z", "a"}},
    {"Tar", "TAR", {"tar", "cf"}},
};

void PrintTo(const ClashCase& c, std::ostream* os)
{
    *os << c.name;
}

class SameNameInTwoDirectories : public testing::TestWithParam<ClashCase> {};

TEST_P(SameNameInTwoDirectories, ConvertsTheArchiveWithBothUnderTheirPaths)
{
    const ClashCase& c = GetParam();
    KIT_REQUIRE_TOOL(c.creator[0]);
    KIT_REQUIRE_TOOL(configured_program(c.ext));
    KIT_REQUIRE_TOOL("unzip");
    Workspace w;
    for (const char* sub : {"/D1", "/D2"})
        ASSERT_EQ(mkdir((w.scratch + sub).c_str(), 0755), 0);
    kit_test::write_file(w.scratch + "/D1/README", "the first readme\n");
    kit_test::write_file(w.scratch + "/D2/README", "the second readme\n");
    std::string old_name = "OLD." + c.ext;
    std::vector<std::string> argv = c.creator;
    argv.insert(argv.end(), {w.dir + "/" + old_name, "D1/README", "D2/README"});
    kit_test::must_run(argv, w.scratch);

    ProcessResult r = w.yelk();
    std::string screen = screen_of(r);

    EXPECT_EQ(r.exit_code, 0) << screen;
    EXPECT_EQ(kit_test::list_dir(w.dir), std::vector<std::string>{"OLD.ZIP"}) << screen;
    EXPECT_EQ(kit_test::zip_member(w.dir + "/OLD.ZIP", "D1/README"), "the first readme\n");
    EXPECT_EQ(kit_test::zip_member(w.dir + "/OLD.ZIP", "D2/README"), "the second readme\n");
}

INSTANTIATE_TEST_SUITE_P(TreeLines, SameNameInTwoDirectories, testing::ValuesIn(CLASH_CASES),
                         [](const testing::TestParamInfo<ClashCase>& info) { return info.param.name; });

}  // namespace
