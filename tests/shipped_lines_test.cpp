// Every line of the three shipped configurations (examples/Yelk.Cfg,
// Download.cfg, Lzh.cfg) on its own, with archives made by the format's own
// archiver (or laid out by the kit's builder where no Debian archiver writes
// the format): a flat archive of old member dates is converted with every
// name and date by the line itself (its command lines recorded as they
// run), an archive with folders by the line's tree line with every path,
// folder and date, or kept for its folders by the line alone, and nothing
// is ever converted with a path, a name or a date lost.
#include "archive_builders.h"
#include "yelk_scene.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <map>
#include <set>

namespace {

using kit_test::ProcessResult;
using kit_test::read_file;
using kit_test::write_file;

// Odd seconds, so that a DOS stamp's two-second step shows.
constexpr time_t README_DATE = 803211631;  // 1995-06-15 10:20:31 UTC
constexpr time_t DATA_DATE = 665553907;    // 1991-02-03 04:05:07 UTC

struct Dated {
    std::string path;
    std::string bytes;
    time_t mtime;
};

const std::vector<Dated> FLAT = {
    {"README.TXT", kit_test::text_file("readme", 3000), README_DATE},
    {"DATA.BIN", kit_test::binary_file(5000, 3), DATA_DATE},
};

// READ.ME three times, in two folders and at the top: flattened, one would
// take another's name.
const std::vector<Dated> TREE = {
    {"READ.ME", "the top readme\n", README_DATE},
    {"DOCS/READ.ME", "the readme of the docs\n", DATA_DATE},
    {"DOCS/MANUAL.TXT", kit_test::text_file("manual", 2000), DATA_DATE},
    {"DOCS/OLD/READ.ME", "the readme of the old docs\n", README_DATE},
};
// A folder of nothing, stored as a member of its own where the format
// stores folders so.
const std::string EMPTY_FOLDER = "EMPTY";

// How an archive of the format is made from files in the current directory.
struct Maker {
    std::string tool;                  // what must be installed
    std::vector<std::string> command;  // the archive's path and the members' follow
    bool folders = true;               // the format stores folders
    bool empty_folders = false;        // ... and an empty one, given to the archiver by its name
    // Laid out by the kit's builder instead.
    std::string (*build)(const std::vector<kit_test::StoredMember>&) = nullptr;
};

const std::map<std::string, Maker> MAKERS = {
    {"ARC", {"arc", {"arc", "a"}, false}},
    {"ARK", {"arc", {"arc", "a"}, false}},
    {"PAK", {"arc", {"arc", "a"}, false}},
    {"ARJ", {"arj", {"arj", "a"}}},
    {"LZH", {"jlha", {"jlha", "a"}}},
    {"LHA", {"jlha", {"jlha", "a"}}},
    {"CAB", {"gcab", {"gcab", "-c", "-z"}}},
    {"7Z", {"7z", {"7z", "a", "-bd"}, true, true}},
    {"TAR", {"tar", {"tar", "cf"}, true, true}},
    {"TGZ", {"tar", {"tar", "czf"}, true, true}},
    {"GZ", {"tar", {"tar", "czf"}, true, true}},
    {"BZ2", {"tar", {"tar", "cjf"}, true, true}},
    {"XZ", {"tar", {"tar", "cJf"}, true, true}},
    {"TBZ", {"tar", {"tar", "cjf"}, true, true}},
    {"TXZ", {"tar", {"tar", "cJf"}, true, true}},
    {"RAR", {"", {}, true, false, kit_test::rar_archive}},
    {"ZOO", {"", {}, true, false, kit_test::zoo_archive}},
};

struct Line {
    std::string config;
    std::string ext;
    std::string command;
    std::string tree_command;  // of its tree line, or empty
    std::string target;        // the configuration's target line
    std::string target_tree;   // and its tree line
};

std::string name_of(const Line& l)
{
    std::string name = l.config.substr(0, l.config.find('.')) + "_" + l.ext + "_" + l.command.substr(0, l.command.find(' '));
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return name;
}

void PrintTo(const Line& l, std::ostream* os)
{
    *os << l.config << ": " << l.ext << " " << l.command;
}

// The source lines of the three shipped configurations, each with its
// tree line (the same place after "[trees]").
std::vector<Line> shipped_lines()
{
    std::vector<Line> lines;
    for (const char* config : {"Yelk.Cfg", "Download.cfg", "Lzh.cfg"}) {
        std::string text = read_file(std::string(EXAMPLES_DIR) + "/" + config);
        std::vector<std::string> rows;
        for (std::size_t at = 0, end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
            rows.push_back(text.substr(at, end - at));
        const std::size_t mark = 11;
        EXPECT_GT(rows.size(), mark) << config;
        EXPECT_EQ(rows.size() > mark ? rows[mark] : std::string(), "[trees]") << config;
        auto tree_row = [&](std::size_t i) { return mark + 1 + i < rows.size() ? rows[mark + 1 + i] : std::string(); };
        for (std::size_t i = 1; i < std::min(mark, rows.size()); ++i) {
            if (rows[i].empty())
                continue;
            std::string ext = rows[i].substr(0, 3);
            ext.erase(ext.find_last_not_of(' ') + 1);
            std::string tree = tree_row(i);
            EXPECT_TRUE(tree.empty() || tree.compare(0, 3, rows[i], 0, 3) == 0) << config << ": " << tree;
            lines.push_back({config, ext, rows[i].substr(3), tree.size() > 3 ? tree.substr(3) : std::string(),
                             rows[0], tree_row(0)});
        }
    }
    return lines;
}

// What the new archive of the run holds: each member's bytes and date, as
// unzip restores them.
struct Unzipped {
    std::string bytes;
    time_t mtime;
};

// Every file below `dir`, by its path from there; folders end in '/'.
void walk(const std::string& dir, const std::string& prefix, std::map<std::string, Unzipped>& got)
{
    DIR* d = opendir((dir + "/" + prefix).c_str());
    ASSERT_NE(d, nullptr) << prefix;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        std::string path = dir + "/" + prefix + name;
        struct stat st {};
        EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
        if (S_ISDIR(st.st_mode)) {
            got[prefix + name + "/"] = {std::string(), st.st_mtime};
            walk(dir, prefix + name + "/", got);
        } else {
            got[prefix + name] = {read_file(path), st.st_mtime};
        }
    }
    closedir(d);
}

std::map<std::string, Unzipped> unzipped(const std::string& zip, const std::string& into)
{
    std::map<std::string, Unzipped> got;
    kit_test::must_run({"unzip", "-q", "-o", zip, "-d", into}, "/");
    walk(into, "", got);
    return got;
}

// A member as unzip restored it: under its path, or (lhasa writes an
// upper-case DOS name in lower case) under that path in lower case.
std::map<std::string, Unzipped>::const_iterator restored(const std::map<std::string, Unzipped>& got,
                                                         const std::string& path)
{
    auto member = got.find(path);
    if (member != got.end())
        return member;
    std::string lower = path;
    for (char& ch : lower)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return got.find(lower);
}

struct Scene : kit_test::YelkScene {
    std::string old_name;
    std::string old_bytes;

    // OLD.<ext> of `files`, each with its date, and of an empty folder
    // when asked and the archiver stores one.
    void make(const Line& l, const std::vector<Dated>& files, bool empty_folder = false)
    {
        const Maker& m = MAKERS.at(l.ext);
        old_name = "OLD." + l.ext;
        if (m.build != nullptr) {
            std::vector<kit_test::StoredMember> stored;
            for (const Dated& f : files)
                stored.push_back({f.path, f.bytes});
            old_bytes = m.build(stored);
            write_file(dir + "/" + old_name, old_bytes);
            return;
        }
        std::vector<std::string> argv = m.command;
        std::string made = src + "/MADE." + (l.ext == "ARK" || l.ext == "PAK" ? "ARC" : l.ext);
        argv.push_back(made);
        for (const Dated& f : files) {
            sources({{f.path, f.bytes}});
            kit_test::set_mtime(src + "/" + f.path, f.mtime);
            argv.push_back(f.path);
        }
        if (empty_folder && m.empty_folders) {
            ASSERT_EQ(mkdir((src + "/" + EMPTY_FOLDER).c_str(), 0755), 0);
            argv.push_back(EMPTY_FOLDER);
        }
        kit_test::must_run(argv, src);
        old_bytes = read_file(made);
        write_file(dir + "/" + old_name, old_bytes);
    }

    // The line alone, as a configuration of no tree lines has it.
    ProcessResult run(const Line& l)
    {
        config({"ZIPzip -jqMM", (l.ext + "  ").substr(0, 3) + l.command});
        return yelk();
    }

    // The line with its tree line, as shipped; each archiver's command
    // line recorded as it runs (in `recorded`), by a wrapper before the
    // real one on PATH.
    ProcessResult run_as_shipped(const Line& l)
    {
        std::string ext = (l.ext + "  ").substr(0, 3);
        config({l.target, ext + l.command, "", "", "", "", "", "", "", "", "", "[trees]", l.target_tree,
                ext + l.tree_command});
        for (const std::string& line : {l.command, l.tree_command, l.target, l.target_tree}) {
            if (line.empty())
                continue;
            std::string tool = line.substr(0, line.find(' '));
            if (tool.size() > 3 && tool.compare(0, 3, l.target, 0, 3) == 0)
                tool = tool.substr(3);  // a target line's command after its extension
            std::string real = kit_test::run({"sh", "-c", "command -v \"$0\"", tool}).out;
            real.erase(real.find_last_not_of('\n') + 1);
            script(tool, "printf '%s\\n' \"" + tool + " $*\" >>'" + recorded + "'\nexec '" + real + "' \"$@\"");
        }
        return yelk();
    }

    std::string recorded = tmp / "recorded";

    void expect_kept(const ProcessResult& r, const std::string& why)
    {
        EXPECT_EQ(r.exit_code, kit_test::YELK_KEPT) << r.err;
        EXPECT_NE(r.err.find("  " + old_name + " retained: " + why + "\n"), std::string::npos) << r.err;
        EXPECT_EQ(read_file(dir + "/" + old_name), old_bytes);
        EXPECT_EQ(kit_test::list_dir(dir), (std::vector<std::string>{old_name, "Yelk.Cfg"})) << r.err;
    }
};

void require_tools(const Line& l)
{
    std::string maker = MAKERS.at(l.ext).tool;
    if (!maker.empty())
        KIT_REQUIRE_TOOL(maker);
    KIT_REQUIRE_TOOL(l.command.substr(0, l.command.find(' ')));
    KIT_REQUIRE_TOOL("zip");
    KIT_REQUIRE_TOOL("unzip");
}

class ShippedLine : public testing::TestWithParam<Line> {};

TEST_P(ShippedLine, ConvertsAFlatArchiveWithEveryNameAndDate)
{
    const Line& l = GetParam();
    require_tools(l);
    Scene s;
    ASSERT_NO_FATAL_FAILURE(s.make(l, FLAT));
    bool built = MAKERS.at(l.ext).build != nullptr;

    ProcessResult r = s.run_as_shipped(l);

    ASSERT_EQ(r.exit_code, 0) << r.err;
    // A flat archive goes by the line itself, whatever its tree line: the
    // unpacker given the copy's name, the packer WORK_DIR's files.
    std::vector<std::string> commands = kit_test::lines_of(read_file(s.recorded));
    ASSERT_EQ(commands.size(), 2u) << read_file(s.recorded);
    EXPECT_EQ(commands[0], l.command + " OLD." + l.ext);
    std::string packing = l.target.substr(3) + " Pack_Dir/OLD.ZIP";
    std::string packed_upper = commands[1];
    for (char& ch : packed_upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    for (const std::string name : {"DATA.BIN", "README.TXT"})
        EXPECT_NE(packed_upper.find(" WORK_DIR/" + name), std::string::npos) << name << ": " << commands[1];
    EXPECT_EQ(commands[1].compare(0, packing.size(), packing), 0) << commands[1];
    EXPECT_EQ(kit_test::list_dir(s.dir), (std::vector<std::string>{"OLD.ZIP", "Yelk.Cfg"})) << r.err;
    std::map<std::string, Unzipped> got = unzipped(s.dir + "/OLD.ZIP", s.tmp / "out");
    ASSERT_EQ(got.size(), FLAT.size()) << r.err;
    for (const Dated& f : FLAT) {
        auto member = restored(got, f.path);
        ASSERT_NE(member, got.end()) << f.path;
        EXPECT_EQ(member->second.bytes, f.bytes) << f.path;
        // The archivers keep each file's own date, a DOS stamp to two seconds.
        if (!built) {
            EXPECT_LE(std::llabs(static_cast<long long>(member->second.mtime - f.mtime)), 1) << f.path << " lost its date";
        }
    }
    if (built) {
        // The builder's stamp: 2001-01-01 00:00:00, local time.
        std::tm when{};
        when.tm_year = 101;
        when.tm_mday = 1;
        when.tm_isdst = -1;
        for (const auto& member : got)
            EXPECT_EQ(member.second.mtime, std::mktime(&when)) << member.first << " lost its date";
    }
}

// The lines of a format that stores folders (ARC and its kin store none):
// by their tree lines, an archive with folders converts; by themselves,
// as a configuration of flat lines has them, it is kept.
class ShippedLineOfFolders : public testing::TestWithParam<Line> {};

// Lines whose unpacker fails on the tree's archive as its archiver makes
// it (unar reads jlha's -lh5- data of MANUAL.TXT short: "Attempted to read
// more data than was available"): the archive is kept, whole, and the
// configuration's earlier line for the format (lhasa) converts it.
const std::set<std::string> UNPACKER_FAILS_ON_TREE = {"Lzh_LZH_unar", "Lzh_LHA_unar"};

std::vector<Line> shipped_lines_of_folders()
{
    std::vector<Line> lines;
    for (const Line& l : shipped_lines())
        if (MAKERS.at(l.ext).folders)
            lines.push_back(l);
    return lines;
}

TEST_P(ShippedLineOfFolders, ConvertsAnArchiveWithFoldersByItsTreeLineWithEveryPathAndDate)
{
    const Line& l = GetParam();
    require_tools(l);
    if (l.tree_command.empty())
        GTEST_SKIP() << "the line has no tree line";
    Scene s;
    ASSERT_NO_FATAL_FAILURE(s.make(l, TREE, true));
    const bool built = MAKERS.at(l.ext).build != nullptr;
    const bool empty_folder = MAKERS.at(l.ext).empty_folders;

    ProcessResult r = s.run_as_shipped(l);

    if (UNPACKER_FAILS_ON_TREE.count(name_of(l)) != 0) {
        s.expect_kept(r, "unpacking failed");
        return;
    }
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(kit_test::list_dir(s.dir), (std::vector<std::string>{"OLD.ZIP", "Yelk.Cfg"})) << r.err;
    // The tree line's unpacker, given the copy's name in WORK_DIR; the
    // target's tree line run there, given it as ".".
    EXPECT_EQ(kit_test::lines_of(read_file(s.recorded)),
              (std::vector<std::string>{l.tree_command + " OLD." + l.ext, l.target_tree.substr(3) + " ../Pack_Dir/OLD.ZIP ."}));
    std::map<std::string, Unzipped> got = unzipped(s.dir + "/OLD.ZIP", s.tmp / "out");
    std::set<std::string> files;
    for (const auto& [path, member] : got)
        if (path.back() != '/')
            files.insert(path);
    EXPECT_EQ(files.size(), TREE.size()) << r.err;
    for (const Dated& f : TREE) {
        auto member = restored(got, f.path);
        ASSERT_NE(member, got.end()) << f.path << "\n" << r.err;
        EXPECT_EQ(member->second.bytes, f.bytes) << f.path;
        if (!built) {
            EXPECT_LE(std::llabs(static_cast<long long>(member->second.mtime - f.mtime)), 1) << f.path << " lost its date";
        }
    }
    if (empty_folder) {
        EXPECT_NE(restored(got, EMPTY_FOLDER + "/"), got.end()) << "the empty folder is lost";
    }
}

TEST_P(ShippedLineOfFolders, KeepsAnArchiveWithFoldersWithoutTreeLines)
{
    const Line& l = GetParam();
    require_tools(l);
    Scene s;
    ASSERT_NO_FATAL_FAILURE(s.make(l, TREE));

    ProcessResult r = s.run(l);

    s.expect_kept(r, "cannot be repacked (holds directories)");
}

INSTANTIATE_TEST_SUITE_P(Examples, ShippedLine, testing::ValuesIn(shipped_lines()),
                         [](const testing::TestParamInfo<Line>& info) { return name_of(info.param); });
INSTANTIATE_TEST_SUITE_P(Examples, ShippedLineOfFolders, testing::ValuesIn(shipped_lines_of_folders()),
                         [](const testing::TestParamInfo<Line>& info) { return name_of(info.param); });

}  // namespace
