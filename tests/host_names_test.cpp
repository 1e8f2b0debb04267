// The pure parts of the host layer: the DOS wildcard rule, 8.3 validity, FAT
// stamps, and how DOS paths, drives and per-drive current directories map
// onto host directories.
#include "dos_host.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

using kit_test::TempDir;

namespace {

// The current drive and its current directory as a host path ("D:/x/d"),
// or the drive alone and "none" when it has no current directory.
std::string current_place()
{
    std::string here;
    int err = host::resolve_path("", here);
    return std::string(1, static_cast<char>('A' + host::current_drive())) + ":" + (err == host::DOS_OK ? here : "none");
}

// With KIT_HOST_PROBE set, this binary only reports the drive table as the
// host layer first builds it from the environment and the working
// directory, then ends: the table is built once per process, so each start-up
// case needs a process of its own.
const bool probe_done = [] {
    if (std::getenv("KIT_HOST_PROBE") == nullptr)
        return false;
    const std::string current = current_place();  // builds the table
    char cwd[PATH_MAX];
    std::printf("%s\n%s\n", current.c_str(), getcwd(cwd, sizeof cwd) ? cwd : "?");
    std::fflush(stdout);
    std::_Exit(0);
}();

std::string canonical(const std::string& path)
{
    char buffer[PATH_MAX];
    return realpath(path.c_str(), buffer) != nullptr ? buffer : path;
}

// ------------------------------------------------------------ wildcards --

struct WildcardCase {
    const char* pattern;
    const char* name;
    bool want;
};

TEST(DosWildcard, FollowsTheFieldRuleNotFnmatch)
{
    const WildcardCase cases[] = {
        {"*.*", "TEST.EXE", true},
        {"*.*", "README", true},
        {"*", "README", true},
        {"*", "TEST.EXE", false},
        {"*.", "README", true},
        {"*.", "TEST.EXE", false},
        {"A?", "A", true},  // '?' matches the padding blank
        {"A?", "AB", true},
        {"A?", "ABC", false},
        {"A*B.TXT", "AXYZ.TXT", true},  // anything after '*' in its field is ignored
        {"*A.TXT", "B.TXT", true},
        {"*.ZIP", "OLD.ZIP", true},
        {"*.ZIP", "OLD.ZI", false},
        {"*.Z*", "OLD.ZOO", true},
        {"*.zip", "old.ZIP", true},  // both sides compared upper-cased
        {"OLD.ZIP", "old.zip", true},
        {"OLD.ZIP", "OLDX.ZIP", false},
        {"ABCDEFGHIJ.TXT", "ABCDEFGH.TXT", true},  // characters past the field dropped
        {"A.TEXT", "A.TEX", true},
        {"????????.???", "X", true},
        {"?.?", "AB.C", false},
        {"OLD", "OLD.ZIP", false},
    };
    // Each through a search, as the programs match: a directory of that
    // one name, searched for the pattern.
    for (const WildcardCase& c : cases) {
        TempDir dir;
        const std::string root = canonical(dir.path);
        kit_test::write_file(root + "/" + c.name, "x");
        host::FindState state;
        host::FindResult found;
        const bool matched = host::find_first(root + "/" + c.pattern, host::ATTR_ANY_FILE, state, found) == host::DOS_OK;
        EXPECT_EQ(matched, c.want) << c.pattern << " vs " << c.name;
        if (matched) {
            EXPECT_EQ(found.host_name, c.name);
        }
    }
}

struct NameCase {
    const char* name;
    bool want;
};

TEST(DosName, AcceptsOnlyValid83Names)
{
    const NameCase cases[] = {
        {"A", true},
        {"ABCDEFGH.TXT", true},
        {"old.zip", true},
        {"A~1.T_T", true},
        {"`!#$%&'(.)-@", true},
        {"^_{}~", true},
        {"ABCDEFGHI", false},  // base longer than 8
        {"A.TEXT", false},     // extension longer than 3
        {"A.B.C", false},      // second dot
        {".PROFILE", false},   // leading dot
        {"A.", false},
        {".", false},
        {"..", false},
        {"", false},
        {"A B", false},
        {"A+B", false},
        {"A,B", false},
        {"A*", false},
        {"A?", false},
        {"A\\B", false},
        {"caf\xc3\xa9", false},
    };
    for (const NameCase& c : cases)
        EXPECT_EQ(host::is_dos_name(c.name), c.want) << '"' << c.name << '"';
}

// ------------------------------------------------------------ FAT stamps --

// The stamp follows local time: each test fixes the zone it reads in.
class PackedStamp : public ::testing::Test {
protected:
    void use_zone(const char* tz)
    {
        setenv("TZ", tz, 1);
        tzset();
    }
    void TearDown() override
    {
        unsetenv("TZ");
        tzset();
    }
};

struct StampCase {
    const char* name;
    std::time_t time;
    uint32_t want;
};

TEST_F(PackedStamp, LayoutAndClamping)
{
    use_zone("UTC0");
    const StampCase cases[] = {
        {"leap day, odd second halved", 1709214359, 0x585d6dbd},  // 2024-02-29 13:45:59
        {"first FAT second", 315532800, 0x00210000},             // 1980-01-01 00:00:00
        {"one second in", 315532801, 0x00210000},
        {"two seconds in", 315532802, 0x00210001},
        {"end of 1999", 946684798, 0x279fbf7d},
        {"before 1980 clamps", 315532799, 0x00210000},
        {"epoch clamps", 0, 0x00210000},
        {"last FAT second", 4354819198LL, 0xff9fbf7d},  // 2107-12-31 23:59:58
        {"after 2107 clamps", 4354819200LL, 0xff9fbf7d},
        {"far future clamps", 9000000000LL, 0xff9fbf7d},
    };
    for (const StampCase& c : cases)
        EXPECT_EQ(host::packed_from_time(c.time), c.want) << c.name;
}

TEST_F(PackedStamp, ReadsLocalTime)
{
    use_zone("XYZ-3");  // three hours east of UTC, no daylight saving
    EXPECT_EQ(host::packed_from_time(1709203559), 0x585d6dbdu);  // 10:45:59 UTC is 13:45:59 here
    EXPECT_EQ(host::time_from_packed(0x585d6dbd), 1709203558);
}

TEST_F(PackedStamp, RoundTripKeepsTimeToTwoSeconds)
{
    for (const char* zone : {"UTC0", "XYZ-3", "ABC+5"}) {
        use_zone(zone);
        for (std::time_t t = 315532800 + 86400; t < 4354819198LL - 86400; t += 86400 * 97 + 3607) {
            std::time_t back = host::time_from_packed(host::packed_from_time(t));
            EXPECT_EQ(back, t - (t % 2)) << zone << " t=" << t;
        }
    }
    use_zone("UTC0");
    EXPECT_EQ(host::time_from_packed(0x00210000), 315532800);
    EXPECT_EQ(host::time_from_packed(0xff9fbf7d), 4354819198LL);
}

// ---------------------------------------------------------------- drives --

// The tree that the drive tests walk, and the environment that maps it. Set
// up before any test touches a path, since the drive table is read from the
// environment on first use.
//   <root>/d/          drive D:   (current directory \Sub at each test)
//   <root>/d/Sub/Inner/
//   <root>/d/Sub/File.Txt
//   <root>/d/afile
//   <root>/e/          drive E:
//   <root>/work/       the working directory, on drive C:
struct DriveTree {
    TempDir dir;
    std::string root;
    std::string d, e, work;
};

DriveTree* tree = nullptr;

void unset_drive_variables()
{
    for (char letter = 'A'; letter <= 'Z'; ++letter)
        unsetenv((std::string("DOS_DRIVE_") + letter).c_str());
}

class DriveEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        tree = new DriveTree;
        tree->root = canonical(tree->dir.path);
        tree->d = tree->root + "/d";
        tree->e = tree->root + "/e";
        tree->work = tree->root + "/work";
        for (const std::string& p : {tree->d, tree->d + "/Sub", tree->d + "/Sub/Inner", tree->e, tree->work})
            ASSERT_EQ(mkdir(p.c_str(), 0755), 0) << p;
        kit_test::write_file(tree->d + "/Sub/File.Txt", "x");
        kit_test::write_file(tree->d + "/afile", "x");
        unset_drive_variables();
        setenv("DOS_DRIVE_D", tree->d.c_str(), 1);
        setenv("DOS_DRIVE_E", tree->e.c_str(), 1);
        setenv("DOS_DRIVE_G", (tree->root + "/missing").c_str(), 1);  // names no directory
        ASSERT_EQ(chdir(tree->work.c_str()), 0);
    }
    void TearDown() override
    {
        if (chdir("/") != 0) {
        }
        delete tree;
        tree = nullptr;
    }
};

const auto* drive_environment = ::testing::AddGlobalTestEnvironment(new DriveEnvironment);

// Every test starts from the same drive state: D: at \Sub, E: at its root,
// C: current at the working directory.
class Drives : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(host::change_directory("D:\\Sub"), host::DOS_OK);
        ASSERT_EQ(host::change_directory("E:\\"), host::DOS_OK);
        ASSERT_EQ(host::change_directory("C:" + tree->work), host::DOS_OK);
        ASSERT_EQ(host::current_drive(), 2);
    }
};

struct ResolveCase {
    const char* dos_path;
    int want_err;
    std::string want;  // host path below <root>, or absolute when it starts with "="
};

TEST_F(Drives, ResolvePath)
{
    const ResolveCase cases[] = {
        {"D:\\", host::DOS_OK, "/d"},
        {"D:", host::DOS_OK, "/d/Sub"},  // the drive's current directory
        {"D:\\SUB\\FILE.TXT", host::DOS_OK, "/d/Sub/File.Txt"},  // case ignored, host name kept
        {"d:/sub/inner", host::DOS_OK, "/d/Sub/Inner"},
        {"D:file.txt", host::DOS_OK, "/d/Sub/File.Txt"},
        {"D:..\\AFILE", host::DOS_OK, "/d/afile"},
        {"D:\\..\\..\\afile", host::DOS_OK, "/d/afile"},  // ".." at the root stays there
        {"D:\\Sub\\.\\Inner\\..\\File.Txt", host::DOS_OK, "/d/Sub/File.Txt"},
        {"D:\\SUB\\NEW.TXT", host::DOS_OK, "/d/Sub/NEW.TXT"},  // a new name is kept as written
        {"D:\\SUB\\", host::DOS_OK, "/d/Sub"},
        {"E:X", host::DOS_OK, "/e/X"},
        {"NEW.TXT", host::DOS_OK, "/work/NEW.TXT"},  // current drive and directory
        {"\\", host::DOS_OK, "=/"},                  // root of the current drive, C:
        {"C:\\", host::DOS_OK, "=/"},
        {"D:\\NOPE\\X", host::DOS_PATH_NOT_FOUND, ""},
        {"D:\\AFILE\\X", host::DOS_PATH_NOT_FOUND, ""},  // a file is no directory
        {"G:\\X", host::DOS_INVALID_DRIVE, ""},          // mapped to a missing directory
        {"Q:X", host::DOS_INVALID_DRIVE, ""},            // not mapped at all
    };
    for (const ResolveCase& c : cases) {
        std::string got;
        int err = host::resolve_path(c.dos_path, got);
        EXPECT_EQ(err, c.want_err) << c.dos_path;
        if (err == host::DOS_OK && c.want_err == host::DOS_OK) {
            std::string want = c.want[0] == '=' ? c.want.substr(1) : tree->root + c.want;
            EXPECT_EQ(got, want) << c.dos_path;
        }
    }
}

struct CdStep {
    const char* path;
    int want_err;
    std::string want_current;  // the current directory, a DOS path of its drive
};

// The place a DOS path names: its drive and host path.
std::string place_of(const std::string& dos_path)
{
    std::string host_path;
    EXPECT_EQ(host::resolve_path(dos_path, host_path), host::DOS_OK) << dos_path;
    return dos_path.substr(0, 2) + host_path;
}

TEST_F(Drives, ChangeDirectoryKeepsOneCurrentDirectoryPerDrive)
{
    const CdStep steps[] = {
        {"D:", host::DOS_OK, "D:\\Sub"},  // switches drive, D: keeps its directory
        {"inner", host::DOS_OK, "D:\\Sub\\Inner"},
        {"..", host::DOS_OK, "D:\\Sub"},
        {"\\", host::DOS_OK, "D:\\"},
        {"..", host::DOS_OK, "D:\\"},
        {"SUB\\INNER", host::DOS_OK, "D:\\Sub\\Inner"},
        {"E:\\", host::DOS_OK, "E:\\"},
        {"D:", host::DOS_OK, "D:\\Sub\\Inner"},
        {"", host::DOS_OK, "D:\\Sub\\Inner"},
        {"NOPE", host::DOS_PATH_NOT_FOUND, "D:\\Sub\\Inner"},
        {"..\\File.Txt", host::DOS_PATH_NOT_FOUND, "D:\\Sub\\Inner"},
        {"Q:\\", host::DOS_INVALID_DRIVE, "D:\\Sub\\Inner"},
        {"G:", host::DOS_INVALID_DRIVE, "D:\\Sub\\Inner"},
        {"E:", host::DOS_OK, "E:\\"},
    };
    for (const CdStep& s : steps) {
        EXPECT_EQ(host::change_directory(s.path), s.want_err) << "cd " << s.path;
        EXPECT_EQ(current_place(), place_of(s.want_current)) << "after cd " << s.path;
        // The process's own working directory follows the DOS view.
        std::string here;
        ASSERT_EQ(host::resolve_path("", here), host::DOS_OK);
        EXPECT_EQ(canonical("."), here) << "after cd " << s.path;
    }
}

TEST_F(Drives, CurrentDirectoryOfDriveC)
{
    EXPECT_EQ(current_place(), "C:" + tree->work);
    ASSERT_EQ(host::change_directory("C:\\"), host::DOS_OK);
    EXPECT_EQ(current_place(), "C:/");
}

// The start-up state, each case in a fresh process of this binary.
struct StartCase {
    const char* name;
    std::map<std::string, std::string> drives;  // letter -> directory below <root>
    std::string cwd;                            // below <root>
    std::string want_current;                   // drive and directory below <root>, or "X:none"
    std::string want_cwd;                       // below <root>
};

TEST(DriveStart, CurrentDriveIsTheLongestMappedAncestor)
{
    TempDir dir;
    std::string root = canonical(dir.path);
    for (const char* p : {"/d", "/d/Sub", "/d/Sub/Inner", "/e", "/work"})
        ASSERT_EQ(mkdir((root + p).c_str(), 0755), 0);
    ASSERT_EQ(symlink((root + "/d").c_str(), (root + "/dlink").c_str()), 0);

    const StartCase cases[] = {
        {"inside D", {{"D", "/d"}}, "/d/Sub", "D:/d/Sub", "/d/Sub"},
        {"at D's root", {{"D", "/d"}}, "/d", "D:/d", "/d"},
        {"on C only", {{"D", "/d"}}, "/work", "C:/work", "/work"},
        {"nested drives: the longer root wins", {{"D", "/d"}, {"E", "/d/Sub"}}, "/d/Sub/Inner", "E:/d/Sub/Inner",
         "/d/Sub/Inner"},
        {"drive root through a link", {{"D", "/dlink"}}, "/d/Sub", "D:/d/Sub", "/d/Sub"},
        // No other directory takes the working directory's place: the first
        // mapped drive has a current directory that nothing can enter.
        {"outside every drive: first mapped drive, no current directory", {{"C", "/e"}, {"D", "/d"}}, "/work",
         "C:none", "/work"},
    };
    for (const StartCase& c : cases) {
        kit_test::RunOptions options;
        options.cwd = root + c.cwd;
        for (char letter = 'A'; letter <= 'Z'; ++letter)
            options.env[std::string("DOS_DRIVE_") + letter] = "\x01unset";
        for (const auto& [letter, path] : c.drives)
            options.env["DOS_DRIVE_" + letter] = root + path;
        options.env["KIT_HOST_PROBE"] = "1";
        kit_test::ProcessResult r = kit_test::run({"/proc/self/exe"}, options);
        ASSERT_EQ(r.exit_code, 0) << c.name << r.err;
        std::string want_current = c.want_current.compare(2, std::string::npos, "none") == 0
                                       ? c.want_current
                                       : c.want_current.substr(0, 2) + root + c.want_current.substr(2);
        EXPECT_EQ(r.out, want_current + "\n" + root + c.want_cwd + "\n") << c.name;
    }
}

}  // namespace
