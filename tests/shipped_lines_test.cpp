// Every line of the three shipped configurations (examples/Yelk.Cfg,
// Download.cfg, Lzh.cfg) on its own, with archives made by the format's own
// archiver (or laid out by the kit's builder where no Debian archiver writes
// the format): a flat archive of old member dates is converted with every
// name and date, an archive with folders is kept for its folders, and
// nothing is ever converted with a path, a name or a date lost.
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

// READ.ME twice, in two folders: flattened, one would take the other's name.
const std::vector<Dated> TREE = {
    {"READ.ME", "the top readme\n", README_DATE},
    {"DOCS/READ.ME", "the readme of the docs\n", DATA_DATE},
    {"DOCS/MANUAL.TXT", kit_test::text_file("manual", 2000), DATA_DATE},
};

// How an archive of the format is made from files in the current directory.
struct Maker {
    std::string tool;                  // what must be installed
    std::vector<std::string> command;  // the archive's path and the members' follow
    bool folders = true;               // the format stores folders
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
    {"7Z", {"7z", {"7z", "a", "-bd"}}},
    {"TAR", {"tar", {"tar", "cf"}}},
    {"TGZ", {"tar", {"tar", "czf"}}},
    {"GZ", {"tar", {"tar", "czf"}}},
    {"BZ2", {"tar", {"tar", "cjf"}}},
    {"XZ", {"tar", {"tar", "cJf"}}},
    {"TBZ", {"tar", {"tar", "cjf"}}},
    {"TXZ", {"tar", {"tar", "cJf"}}},
    {"RAR", {"", {}, true, kit_test::rar_archive}},
    {"ZOO", {"", {}, true, kit_test::zoo_archive}},
};

struct Line {
    std::string config;
    std::string ext;
    std::string command;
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

// The source lines of the three shipped configurations.
std::vector<Line> shipped_lines()
{
    std::vector<Line> lines;
    for (const char* config : {"Yelk.Cfg", "Download.cfg", "Lzh.cfg"}) {
        std::string text = read_file(std::string(EXAMPLES_DIR) + "/" + config);
        bool target = true;
        for (std::size_t at = 0, end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2, target = false) {
            std::string line = text.substr(at, end - at);
            std::string ext = line.substr(0, 3);
            ext.erase(ext.find_last_not_of(' ') + 1);
            if (!target)
                lines.push_back({config, ext, line.substr(3)});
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

std::map<std::string, Unzipped> unzipped(const std::string& zip, const std::string& into)
{
    std::map<std::string, Unzipped> got;
    kit_test::must_run({"unzip", "-q", "-o", zip, "-d", into}, "/");
    DIR* d = opendir(into.c_str());
    EXPECT_NE(d, nullptr);
    while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
        std::string name = e->d_name;
        if (name != "." && name != "..")
            got[name] = {read_file(into + "/" + name), kit_test::mtime_of(into + "/" + name).tv_sec};
    }
    if (d != nullptr)
        closedir(d);
    return got;
}

struct Scene : kit_test::YelkScene {
    std::string old_name;
    std::string old_bytes;

    // OLD.<ext> of `files`, each with its date.
    void make(const Line& l, const std::vector<Dated>& files)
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
        kit_test::must_run(argv, src);
        old_bytes = read_file(made);
        write_file(dir + "/" + old_name, old_bytes);
    }

    ProcessResult run(const Line& l)
    {
        config({"ZIPzip -jqMM", (l.ext + "  ").substr(0, 3) + l.command});
        return yelk();
    }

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

    ProcessResult r = s.run(l);

    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(kit_test::list_dir(s.dir), (std::vector<std::string>{"OLD.ZIP", "Yelk.Cfg"})) << r.err;
    std::map<std::string, Unzipped> got = unzipped(s.dir + "/OLD.ZIP", s.tmp / "out");
    ASSERT_EQ(got.size(), FLAT.size()) << r.err;
    for (const Dated& f : FLAT) {
        // lhasa writes an upper-case DOS name in lower case.
        auto member = got.count(f.path) != 0 ? got.find(f.path) : got.find(kit_test::run({"sh", "-c", "printf %s \"$0\" | tr A-Z a-z", f.path}).out);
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

// The lines of a format that stores folders (ARC and its kin store none).
class ShippedLineOfFolders : public testing::TestWithParam<Line> {};

std::vector<Line> shipped_lines_of_folders()
{
    std::vector<Line> lines;
    for (const Line& l : shipped_lines())
        if (MAKERS.at(l.ext).folders)
            lines.push_back(l);
    return lines;
}

TEST_P(ShippedLineOfFolders, KeepsAnArchiveWithFolders)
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
