// yelk end to end: the built program run as a process in scratch directories,
// with the kit's comspec as COMSPEC, tar archives as the source format and
// zip as the packer. Faulty archivers are small scripts on PATH; a full disk
// is a tiny tmpfs. The screen is read through a pseudo-terminal where its
// colours, bell and clearing matter, and from standard error (yelk's console
// without a terminal) elsewhere.
#include "test_support.h"
#include "yelk_pty.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <ostream>
#include <sstream>
#include <csignal>
#include <grp.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

using kit_test::ProcessResult;
using kit_test::RunOptions;
using kit_test::ScreenResult;
using kit_test::TempDir;
using kit_test::list_dir;
using kit_test::read_file;
using kit_test::write_file;

namespace {

// The old archives' date, 2001-02-03 04:05:07 UTC: an odd second, so that
// the two-second step of the packed stamp shows.
constexpr time_t OLD_MTIME = 981173107;
// Local time half an hour off any whole-hour zone: a stamp packed in one of
// local time and UTC and set back through the other would be hours off.
const std::string LOCAL_ZONE = "KIT-5:30";
const std::string TAR_TO_ZIP[] = {"ZIPzip -jq", "TARtar xf"};
// tar's default record: the size of every small archive it makes.
constexpr long long TAR_RECORD = 10240;
const std::string CREDIT_START = " yelk v1.00" + std::string(13, ' ') + "- ";
const std::string UNSET = "\x01unset";

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string text_file(const std::string& word, std::size_t size)
{
    std::string text;
    for (int i = 0; text.size() < size; ++i)
        text += word + " line " + std::to_string(i) + "\n";
    return text.substr(0, size);
}

std::string binary_file(std::size_t size, uint32_t seed)
{
    std::string bytes;
    for (uint32_t x = seed; bytes.size() < size;) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes += static_cast<char>(x & 0xFF);
    }
    return bytes;
}

void set_mtime(const std::string& path, time_t when)
{
    timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

timespec mtime_of(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mtim;
}

// DOS attributes as the host keeps them: hidden, system and archive in
// user.DOSATTRIB as the text "0x<hex>".
void set_dos_attributes(const std::string& path, const std::string& hex)
{
    kit_test::must_run({"setfattr", "-n", "user.DOSATTRIB", "-v", "\"" + hex + "\"", path}, "/");
    char value[16] = {};
    ASSERT_EQ(getxattr(path.c_str(), "user.DOSATTRIB", value, sizeof value - 1), static_cast<ssize_t>(hex.size()));
    ASSERT_EQ(std::string(value), hex);
}

std::vector<std::string> zip_names(const std::string& zip)
{
    ProcessResult r = kit_test::run({"unzip", "-Z1", zip});
    EXPECT_EQ(r.exit_code, 0) << zip << "\n" << r.out << r.err;
    std::vector<std::string> names = lines_of(r.out);
    std::sort(names.begin(), names.end());
    return names;
}

std::string zip_member(const std::string& zip, const std::string& name)
{
    ProcessResult r = kit_test::run({"unzip", "-p", zip, name});
    EXPECT_EQ(r.exit_code, 0) << zip << " " << name << "\n" << r.err;
    return r.out;
}

// The two summary lines, `eol` ending each; the figure through floating
// point, independently of the report's own digit arithmetic.
std::string summary(int count, long long old_bytes, long long new_bytes, const std::string& eol = "\n")
{
    bool grew = new_bytes > old_bytes;
    char figure[64];
    std::snprintf(figure, sizeof figure, "%5.3f", static_cast<double>(grew ? new_bytes - old_bytes : old_bytes - new_bytes) * 0.001);
    std::string n = std::to_string(count);
    if (grew)
        return "  yelk converted " + n + " file(s), taking up" + eol + "   " + figure + " extra Kbytes of disk space." + eol;
    return "  yelk converted " + n + " file(s), saving you " + eol + "    " + figure + " Kbytes of disk space." + eol;
}

// Checks that `screen` ends with the two credit lines (`prefix` before the
// first, typically a colour) and gives back what came before them.
std::string before_credits(std::string screen, const std::string& eol, const std::string& prefix = "")
{
    // A terminal is left with its attributes reset.
    const std::string reset = eol + "\x1b[0m";
    if (!prefix.empty() && screen.size() >= reset.size() && screen.compare(screen.size() - reset.size(), reset.size(), reset) == 0)
        screen.resize(screen.size() - 4);
    std::size_t at = screen.rfind(prefix + CREDIT_START);
    EXPECT_NE(at, std::string::npos) << "no credit lines in:\n" << screen;
    if (at == std::string::npos)
        return screen;
    std::string credits = screen.substr(at + prefix.size() + CREDIT_START.size());
    std::size_t first_end = credits.find(eol);
    EXPECT_NE(first_end, std::string::npos) << credits;
    EXPECT_GT(first_end, 0u) << "no author credit";
    std::string place = credits.substr(first_end == std::string::npos ? 0 : first_end + eol.size());
    if (place.compare(0, prefix.size(), prefix) == 0)
        place.erase(0, prefix.size());  // each line on a terminal sets its colour again
    EXPECT_EQ(place.substr(0, 24), std::string(24, ' ')) << credits;
    EXPECT_GT(place.size(), 24 + eol.size()) << "no place name";
    EXPECT_EQ(place.find(eol), place.size() - eol.size()) << "the screen does not end with the credits";
    return screen.substr(0, at);
}

// Without a terminal the console is plain text: no colour, clear or bell.
void expect_plain(const std::string& err)
{
    EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
    EXPECT_EQ(err.find('\a'), std::string::npos) << err;
    EXPECT_EQ(err.find('\r'), std::string::npos) << err;
}

// The report of a fatal stop on standard error: the message and the summary.
std::string fatal_report(const std::string& message, int count, long long old_bytes, long long new_bytes)
{
    return "\n" + message + "\n\n" + summary(count, old_bytes, new_bytes) + "\n";
}

bool ends_with(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Every entry of a directory with the bytes it reads as (a link's target's).
std::map<std::string, std::string> contents(const std::string& dir)
{
    std::map<std::string, std::string> all;
    for (const std::string& name : list_dir(dir))
        all[name] = read_file(dir + "/" + name);
    return all;
}

// A table row prints as its name.
#define PRINTS_AS_NAME(Case) \
    [[maybe_unused]] void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

struct Member {
    std::string name;  // relative to the source tree
    std::string bytes;
};

// A run directory with its own PATH entry for fixture archivers, a source
// tree for making archives, and yelk run there with comspec as COMSPEC.
struct Scene {
    TempDir tmp;
    std::string dir = tmp / "run";
    std::string bin = tmp / "bin";
    std::string src = tmp / "src";

    Scene()
    {
        for (const std::string& d : {dir, bin, src})
            EXPECT_EQ(mkdir(d.c_str(), 0755), 0) << d;
    }

    // Files written into the source tree (parent directories made).
    void sources(const std::vector<Member>& members)
    {
        for (const Member& m : members) {
            for (std::size_t cut = m.name.find('/'); cut != std::string::npos; cut = m.name.find('/', cut + 1))
                mkdir((src + "/" + m.name.substr(0, cut)).c_str(), 0755);
            write_file(src + "/" + m.name, m.bytes);
        }
    }

    // `tar cf` of source-tree entries into the run directory, dated
    // OLD_MTIME; returns the archive's bytes.
    std::string tar(const std::string& archive, const std::vector<std::string>& entries,
                    const std::string& mode = "cf")
    {
        std::vector<std::string> argv = {"tar", mode, dir + "/" + archive};
        if (entries.empty()) {
            argv.push_back("-T");
            argv.push_back("/dev/null");
        }
        argv.insert(argv.end(), entries.begin(), entries.end());
        kit_test::must_run(argv, src);
        set_mtime(dir + "/" + archive, OLD_MTIME);
        return read_file(dir + "/" + archive);
    }

    std::string tar_of(const std::string& archive, const std::vector<Member>& members)
    {
        sources(members);
        std::vector<std::string> names;
        for (const Member& m : members)
            names.push_back(m.name);
        return tar(archive, names);
    }

    // Yelk.Cfg (or `name`) in the run directory, every line ended by CR LF.
    void config(const std::vector<std::string>& lines, const std::string& name = "Yelk.Cfg")
    {
        std::string text;
        for (const std::string& line : lines)
            text += line + "\r\n";
        write_file(dir + "/" + name, text);
    }

    // A fixture archiver: a shell script on the run's PATH.
    void script(const std::string& name, const std::string& body)
    {
        write_file(bin + "/" + name, "#!/bin/sh\n" + body + "\n");
        ASSERT_EQ(chmod((bin + "/" + name).c_str(), 0755), 0);
    }

    RunOptions options(const std::map<std::string, std::string>& extra) const
    {
        RunOptions o;
        o.cwd = dir;
        const char* path = std::getenv("PATH");
        o.env = {{"COMSPEC", COMSPEC_PATH},
                 {"PATH", bin + ":" + (path != nullptr ? path : "/usr/bin:/bin")},
                 {"YELK", UNSET},
                 {"DOS_DRIVE_C", UNSET},
                 {"TZ", LOCAL_ZONE}};
        for (const auto& [name, value] : extra)
            o.env[name] = value;
        return o;
    }

    ProcessResult yelk(const std::vector<std::string>& args = {}, const std::map<std::string, std::string>& extra = {},
                       rlim_t file_size_limit = RLIM_INFINITY) const
    {
        std::vector<std::string> argv = {YELK_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        RunOptions o = options(extra);
        o.file_size_limit = file_size_limit;
        return kit_test::run(argv, o);
    }

    ScreenResult yelk_on_terminal(bool streams_to_null = true) const
    {
        return kit_test::run_on_terminal({YELK_PATH}, options({{"TERM", "xterm"}, {"NO_COLOR", UNSET}}), streams_to_null);
    }

    std::string in_run(const std::string& name) const { return dir + "/" + name; }
};

#define REQUIRE_ARCHIVERS()         \
    do {                            \
        KIT_REQUIRE_TOOL("tar");    \
        KIT_REQUIRE_TOOL("zip");    \
        KIT_REQUIRE_TOOL("unzip");  \
    } while (0)

const std::vector<Member> OLD_MEMBERS = {
    {"alpha.txt", text_file("alpha", 3000)},
    {"beta.bin", binary_file(2048, 2463534242u)},
    {"empty.dat", ""},
};

// ----------------------------------------------------------- conversion --

TEST(Conversion, TarBecomesZipWithTheSameBytesAndTheOldStamp)
{
    REQUIRE_ARCHIVERS();
    Scene s;
    s.config({TAR_TO_ZIP[0], TAR_TO_ZIP[1]});
    std::string old_tar = s.tar_of("OLD.TAR", OLD_MEMBERS);

    ProcessResult r = s.yelk();

    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(list_dir(s.dir), (std::vector<std::string>{"OLD.ZIP", "Yelk.Cfg"})) << r.err;
    const std::string zip = s.in_run("OLD.ZIP");
    EXPECT_EQ(zip_names(zip), (std::vector<std::string>{"alpha.txt", "beta.bin", "empty.dat"}));
    for (const Member& m : OLD_MEMBERS)
        EXPECT_EQ(zip_member(zip, m.name), m.bytes) << m.name;
    // The packed stamp keeps even seconds: 07 becomes 06.
    timespec stamp = mtime_of(zip);
    EXPECT_EQ(stamp.tv_sec, OLD_MTIME - 1);
    EXPECT_EQ(stamp.tv_nsec, 0);
    long long new_size = static_cast<long long>(read_file(zip).size());
    ASSERT_LT(new_size, static_cast<long long>(old_tar.size()));
    EXPECT_NE(r.err.find("Converting OLD.TAR to OLD.ZIP\n\n"), std::string::npos) << r.err;
    EXPECT_TRUE(ends_with(before_credits(r.err, "\n"), "\n" + summary(1, old_tar.size(), new_size) + "\n")) << r.err;
    expect_plain(r.err);
}

TEST(Conversion, FormatsInConfigurationOrderAndTotalsAddUp)
{
    REQUIRE_ARCHIVERS();
    Scene s;
    // ARJ has no archives here; TBZ comes before TAR although it sorts after.
    s.config({"ZIPzip -jq", "ARJarj e -y", "TBZtar xf", "TARtar xf"});
    std::map<std::string, Member> members = {
        {"B.TBZ", {"b.txt", text_file("bee", 5000)}},
        {"A.TAR", {"a.txt", text_file("ay", 7000)}},
        {"C.TAR", {"c.bin", binary_file(4000, 7u)}},
    };
    long long old_total = 0;
    for (const auto& [archive, member] : members)
        old_total += static_cast<long long>(s.tar_of(archive, {member}).size());

    ProcessResult r = s.yelk();

    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(list_dir(s.dir), (std::vector<std::string>{"A.ZIP", "B.ZIP", "C.ZIP", "Yelk.Cfg"})) << r.err;
    long long new_total = 0;
    for (const auto& [archive, member] : members) {
        std::string zip = s.in_run(archive.substr(0, 2) + "ZIP");
        EXPECT_EQ(zip_names(zip), std::vector<std::string>{member.name});
        EXPECT_EQ(zip_member(zip, member.name), member.bytes) << archive;
        new_total += static_cast<long long>(read_file(zip).size());
    }
    std::size_t b = r.err.find("Converting B.TBZ to B.ZIP");
    std::size_t a = r.err.find("Converting A.TAR to A.ZIP");
    std::size_t c = r.err.find("Converting C.TAR to C.ZIP");
    ASSERT_NE(c, std::string::npos) << r.err;
    EXPECT_LT(b, a);
    EXPECT_LT(a, c);
    EXPECT_TRUE(ends_with(before_credits(r.err, "\n"), "\n" + summary(3, old_total, new_total) + "\n")) << r.err;
}

TEST(Conversion, DirectoryWithoutArchivesMakesAndRemovesWorkDirAndReportsZero)
{
    Scene s;
    s.config({TAR_TO_ZIP[0], TAR_TO_ZIP[1]});
    write_file(s.in_run("README"), "no extension\n");
    write_file(s.in_run("DATA.TXT"), "not an archive\n");
    ASSERT_EQ(mkdir(s.in_run("work_dir").c_str(), 0755), 0);  // left empty by an earlier run
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, s.dir.c_str(), IN_CREATE | IN_DELETE), 0);

    ProcessResult r = s.yelk();

    std::vector<std::string> events;
    alignas(inotify_event) char buf[8192];
    for (ssize_t n; (n = read(watch, buf, sizeof buf)) > 0;)
        for (char* p = buf; p < buf + n;) {
            auto* e = reinterpret_cast<inotify_event*>(p);
            if (e->mask & IN_ISDIR)
                events.push_back(std::string(e->mask & IN_CREATE ? "create " : "delete ") + e->name);
            p += sizeof(inotify_event) + e->len;
        }
    close(watch);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(events, (std::vector<std::string>{"delete work_dir", "create Work_Dir", "delete Work_Dir"}));
    EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"DATA.TXT", "README", "Yelk.Cfg"}));
    EXPECT_EQ(read_file(s.in_run("README")), "no extension\n");
    EXPECT_EQ(before_credits(r.err, "\n"), "\n  yelk converted 0 file(s), saving you \n    0.000 Kbytes of disk space.\n\n");
    expect_plain(r.err);
}

// ---------------------------------------------------------- the summary --

// A packer that writes exactly NEW_SIZE bytes makes the difference exact;
// its bytes are no format that yelk reads, so the new archive passes unproven.
struct FigureCase {
    std::string name;
    long long new_minus_old;
    std::vector<std::string> want;  // the two summary lines
};
PRINTS_AS_NAME(FigureCase)

class SummaryFigures : public testing::TestWithParam<FigureCase> {};

TEST_P(SummaryFigures, ShowTheByteDifferenceInKbytes)
{
    KIT_REQUIRE_TOOL("tar");
    const FigureCase& c = GetParam();
    Scene s;
    s.script("mkzap", "head -c \"$NEW_SIZE\" /dev/zero | tr '\\0' Z > \"$1\"");
    s.config({"ZAPmkzap", "TARtar xf"});
    long long old_size = static_cast<long long>(s.tar_of("OLD.TAR", {{"zeros.dat", std::string(60000, '\0')}}).size());
    long long new_size = old_size + c.new_minus_old;
    ASSERT_GT(new_size, 0);

    ProcessResult r = s.yelk({}, {{"NEW_SIZE", std::to_string(new_size)}});

    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"OLD.ZAP", "Yelk.Cfg"}));
    std::vector<std::string> lines = lines_of(before_credits(r.err, "\n"));
    ASSERT_GE(lines.size(), 3u) << r.err;
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end() - 1), c.want) << r.err;
    EXPECT_EQ(lines.back(), "");
}

const FigureCase FIGURE_CASES[] = {
    {"NoDifference", 0, {"  yelk converted 1 file(s), saving you ", "    0.000 Kbytes of disk space."}},
    {"HalfAKbyteSaved", -500, {"  yelk converted 1 file(s), saving you ", "    0.500 Kbytes of disk space."}},
    {"DigitsOfTheByteCount", -45678, {"  yelk converted 1 file(s), saving you ", "    45.678 Kbytes of disk space."}},
    {"SevenBytesMore", 7, {"  yelk converted 1 file(s), taking up", "   0.007 extra Kbytes of disk space."}},
    {"WiderThanTheField", 1234567, {"  yelk converted 1 file(s), taking up", "   1234.567 extra Kbytes of disk space."}},
};

INSTANTIATE_TEST_SUITE_P(Yelk, SummaryFigures, testing::ValuesIn(FIGURE_CASES),
                         [](const testing::TestParamInfo<FigureCase>& i) { return i.param.name; });

// -------------------------------------------------------- the screen --

TEST(Screen, NormalRunClearsInYellowAndEndsWithGreenCredits)
{
    REQUIRE_ARCHIVERS();
    Scene s;
    s.config({TAR_TO_ZIP[0], TAR_TO_ZIP[1]});
    long long old_size = static_cast<long long>(s.tar_of("OLD.TAR", OLD_MEMBERS).size());

    // Standard output and error go nowhere: the screen is the terminal itself.
    ScreenResult r = s.yelk_on_terminal(true);

    EXPECT_EQ(r.exit_code, 0) << r.screen;
    ASSERT_EQ(list_dir(s.dir), (std::vector<std::string>{"OLD.ZIP", "Yelk.Cfg"}));
    long long new_size = static_cast<long long>(read_file(s.in_run("OLD.ZIP")).size());
    const std::string clear = "\x1b[2J\x1b[H";
    const std::string yellow = "\x1b[0;93m";
    std::string summary_lines = yellow + summary(1, old_size, new_size, "\r\n" + yellow);
    summary_lines.resize(summary_lines.size() - yellow.size());
    EXPECT_EQ(before_credits(r.screen, "\r\n", "\x1b[0;32m"),
              clear + yellow + "Converting OLD.TAR to OLD.ZIP\r\n\r\n" + clear + "\r\n" + summary_lines + "\r\n");
}

// A fatal stop: red, the bell, the message, then the summary in yellow;
// nothing clears the screen before it.
struct FatalScreenCase {
    std::string name;
    std::function<void(Scene&)> setup;
    std::string want_before_credits;
};
PRINTS_AS_NAME(FatalScreenCase)

class FatalScreen : public testing::TestWithParam<FatalScreenCase> {};

TEST_P(FatalScreen, IsRedWithTheBellThenTheSummary)
{
    REQUIRE_ARCHIVERS();
    const FatalScreenCase& c = GetParam();
    Scene s;
    c.setup(s);

    ScreenResult r = s.yelk_on_terminal(true);

    EXPECT_EQ(r.exit_code, 1) << r.screen;
    EXPECT_EQ(before_credits(r.screen, "\r\n", "\x1b[0;32m"), c.want_before_credits);
}

const std::string ZERO_ON_SCREEN =
    "\r\n\x1b[0;93m  yelk converted 0 file(s), saving you \r\n\x1b[0;93m    0.000 Kbytes of disk space.\r\n\r\n";

const FatalScreenCase FATAL_SCREEN_CASES[] = {
    {"ConfigurationMissing", [](Scene&) {}, "\r\n\a\x1b[0;31mFatal Error : Yelk.Cfg not found\r\n" + ZERO_ON_SCREEN},
    {"TargetExists",
     [](Scene& s) {
         s.config({TAR_TO_ZIP[0], TAR_TO_ZIP[1]});
         s.tar_of("OLD.TAR", OLD_MEMBERS);
         write_file(s.in_run("OLD.ZIP"), "an archive of its own");
     },
     "\r\n\a\x1b[0;31mOLD.ZIP already exists! OLD.TAR retained.\r\n" + ZERO_ON_SCREEN},
    // Past the first two guards: the screen was cleared for the archive; it
    // is not counted, for it was not converted.
    {"ResultMissing",
     [](Scene& s) {
         s.script("nopack", "exit 0");
         s.config({"ZIPnopack", "TARtar xf"});
         s.tar_of("OLD.TAR", OLD_MEMBERS);
     },
     "\x1b[2J\x1b[H\x1b[0;93mConverting OLD.TAR to OLD.ZIP\r\n\r\n\r\n\a\x1b[0;31mError: OLD.ZIP not found, OLD.TAR retained\r\n" + ZERO_ON_SCREEN},
    // A retained archive: its message in red with the bell, the run goes
    // on; after the final clear the summary names it in red.
    {"ArchiveRetained",
     [](Scene& s) {
         s.script("badunpack", "exit 2");
         s.config({"ZIPzip -jq", "TARbadunpack"});
         s.tar_of("OLD.TAR", OLD_MEMBERS);
     },
     "\x1b[2J\x1b[H\x1b[0;93mConverting OLD.TAR to OLD.ZIP\r\n\r\n\r\n\a\x1b[0;31mError: unpacking OLD.TAR failed, OLD.TAR "
     "retained\r\n\x1b[2J\x1b[H\r\n\x1b[0;31m  OLD.TAR retained: unpacking failed\r\n" + ZERO_ON_SCREEN},
};

INSTANTIATE_TEST_SUITE_P(Yelk, FatalScreen, testing::ValuesIn(FATAL_SCREEN_CASES),
                         [](const testing::TestParamInfo<FatalScreenCase>& i) { return i.param.name; });

// ------------------------------------------------- configuration file --

struct LocationCase {
    std::string name;
    std::string config_path;  // relative to the scene's scratch directory
    std::map<std::string, std::string> env;  // "@" stands for the scratch directory
    std::vector<std::string> args;
    mode_t mode;
    std::string dos_attributes;  // "" for none
};
PRINTS_AS_NAME(LocationCase)

class ConfigLocation : public testing::TestWithParam<LocationCase> {};

TEST_P(ConfigLocation, IsFoundAndTheRunStaysInTheStartingDirectory)
{
    REQUIRE_ARCHIVERS();
    const LocationCase& c = GetParam();
    Scene s;
    std::string path = s.tmp / c.config_path;
    std::string config_dir = path.substr(0, path.rfind('/'));
    std::string config_name = path.substr(path.rfind('/') + 1);
    kit_test::must_run({"mkdir", "-p", config_dir}, "/");
    write_file(path, TAR_TO_ZIP[0] + "\r\n" + TAR_TO_ZIP[1] + "\r\n");
    if (!c.dos_attributes.empty())
        set_dos_attributes(path, c.dos_attributes);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    std::vector<std::string> config_dir_before = list_dir(config_dir);
    s.tar_of("OLD.TAR", OLD_MEMBERS);
    std::map<std::string, std::string> env;
    for (auto [name, value] : c.env) {
        if (value.find('@') != std::string::npos)
            value.replace(value.find('@'), 1, s.tmp.path);
        env[name] = value;
    }

    ProcessResult r = s.yelk(c.args, env);

    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> want = {"OLD.ZIP"};
    if (config_dir == s.dir)
        want.push_back(config_name);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(list_dir(s.dir), want) << r.err;
    if (config_dir != s.dir) {
        EXPECT_EQ(list_dir(config_dir), config_dir_before);
    }
    EXPECT_EQ(zip_member(s.in_run("OLD.ZIP"), "alpha.txt"), OLD_MEMBERS[0].bytes);
}

const LocationCase LOCATION_CASES[] = {
    {"CurrentDirectory", "run/Yelk.Cfg", {}, {}, 0644, ""},
    {"YelkNamesAnotherDirectory", "conf/Yelk.Cfg", {{"YELK", "@/conf"}}, {}, 0644, ""},
    {"YelkInLowerCase", "conf/Yelk.Cfg", {{"yelk", "@/conf"}}, {}, 0644, ""},
    {"YelkNamesAnotherDrive", "drive_d/Sub/yelk.cfg", {{"DOS_DRIVE_D", "@/drive_d"}, {"YELK", "D:\\SUB"}}, {}, 0644, ""},
    {"YelkDirectoryMissing", "run/Yelk.Cfg", {{"YELK", "@/nowhere"}}, {}, 0644, ""},
    {"YelkDriveDirectoryMissing", "run/Yelk.Cfg", {{"DOS_DRIVE_D", "@/src"}, {"YELK", "D:\\NOWHERE"}}, {}, 0644, ""},
    {"ParameterNamesTheFile", "run/MYSET.cfg", {}, {"MYSET"}, 0644, ""},
    {"ParameterInTheYelkDirectory", "conf/myset.CFG", {{"YELK", "@/conf"}}, {"MySet", "ignored"}, 0644, ""},
    {"HiddenFile", "run/Yelk.Cfg", {}, {}, 0644, "0x22"},
    {"ReadOnlyFile", "run/Yelk.Cfg", {}, {}, 0444, ""},
};

INSTANTIATE_TEST_SUITE_P(Yelk, ConfigLocation, testing::ValuesIn(LOCATION_CASES),
                         [](const testing::TestParamInfo<LocationCase>& i) { return i.param.name; });

struct MissingCase {
    std::string name;
    std::vector<std::string> args;
    std::string want;
};
PRINTS_AS_NAME(MissingCase)

class MissingConfig : public testing::TestWithParam<MissingCase> {};

TEST_P(MissingConfig, IsFatalAndNamesTheFile)
{
    const MissingCase& c = GetParam();
    Scene s;
    write_file(s.in_run("OLD.TAR"), "untouched");

    ProcessResult r = s.yelk(c.args);

    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(before_credits(r.err, "\n"), fatal_report(c.want, 0, 0, 0));
    expect_plain(r.err);
    EXPECT_EQ(list_dir(s.dir), std::vector<std::string>{"OLD.TAR"});
}

const MissingCase MISSING_CASES[] = {
    {"DefaultName", {}, "Fatal Error : Yelk.Cfg not found"},
    {"Parameter", {"MYSET"}, "Fatal Error : MYSET.cfg not found"},
    {"LongParameterIsCutTo13", {"ABCDEFGHIJKLMNOP"}, "Fatal Error : ABCDEFGHIJKLM not found"},
};

INSTANTIATE_TEST_SUITE_P(Yelk, MissingConfig, testing::ValuesIn(MISSING_CASES),
                         [](const testing::TestParamInfo<MissingCase>& i) { return i.param.name; });

// The file's bytes decide whether OLD.TAR is converted; README, a file
// without an extension, is never touched (an empty source extension must
// not turn into "*.").
struct ContentCase {
    std::string name;
    std::string bytes;
    bool converts;
};
PRINTS_AS_NAME(ContentCase)

class ConfigContent : public testing::TestWithParam<ContentCase> {};

TEST_P(ConfigContent, DecidesWhatIsConverted)
{
    REQUIRE_ARCHIVERS();
    const ContentCase& c = GetParam();
    Scene s;
    write_file(s.in_run("Yelk.Cfg"), c.bytes);
    std::string old_tar = s.tar_of("OLD.TAR", OLD_MEMBERS);
    write_file(s.in_run("README"), "read me\n");

    ProcessResult r = s.yelk();

    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(s.in_run("README")), "read me\n");
    if (c.converts) {
        EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"OLD.ZIP", "README", "Yelk.Cfg"})) << r.err;
        EXPECT_EQ(zip_member(s.in_run("OLD.ZIP"), "beta.bin"), OLD_MEMBERS[1].bytes);
    } else {
        EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"OLD.TAR", "README", "Yelk.Cfg"})) << r.err;
        EXPECT_EQ(read_file(s.in_run("OLD.TAR")), old_tar);
        EXPECT_EQ(before_credits(r.err, "\n"), "\n" + summary(0, 0, 0) + "\n");
    }
}

const ContentCase CONTENT_CASES[] = {
    {"CrLfLines", "ZIPzip -jq\r\nTARtar xf\r\n", true},
    {"CrAloneEndsALine", "ZIPzip -jq\rTARtar xf\r", true},
    {"NoLineEndAtTheEnd", "ZIPzip -jq\r\nTARtar xf", true},
    // With LF alone the whole file is the target's line.
    {"LfOnlyIsOneLine", "ZIPzip -jq\nTARtar xf\n", false},
    {"SecondLfBelongsToTheNextLine", "ZIPzip -jq\r\n\nTARtar xf\r\n", false},
    {"CtrlZEndsTheText", "ZIPzip -jq\r\n\x1aTARtar xf\r\n", false},
    {"CtrlZEndsTheCommand", "ZIPzip -jq\r\nTARtar xf\x1a rubbish\r\n", true},
    // Sources 5 to 10 are empty; the fourth is TAR.
    {"FiveLines", "ZIPzip -jq\r\nAAAnone\r\nBBBnone\r\nCCCnone\r\nTARtar xf\r\n", true},
    {"EmptyLineBeforeTheFormat", "ZIPzip -jq\r\n\r\nTARtar xf\r\n", true},
    {"BlankExtensionBeforeTheFormat", "ZIPzip -jq\r\n   tar xf\r\nTARtar xf\r\n", true},
    // 40 characters: columns 4 to 28 are "tar", 20 blanks and "xf"; what
    // follows would make tar fail.
    {"FortyCharacterLine", "ZIPzip -jq\r\nTARtar" + std::string(20, ' ') + "xfNOTAFILE.ZZZ\r\n", true},
};

INSTANTIATE_TEST_SUITE_P(Yelk, ConfigContent, testing::ValuesIn(CONTENT_CASES),
                         [](const testing::TestParamInfo<ContentCase>& i) { return i.param.name; });

// ------------------------------------------------------------ source archives --

struct SourceCase {
    std::string name;
    std::string host_name;
    mode_t mode;
    std::string dos_attributes;
    std::string want_new;  // host name of the new archive
};
PRINTS_AS_NAME(SourceCase)

class SourceArchive : public testing::TestWithParam<SourceCase> {};

TEST_P(SourceArchive, IsConvertedAndDeleted)
{
    REQUIRE_ARCHIVERS();
    const SourceCase& c = GetParam();
    Scene s;
    s.config({TAR_TO_ZIP[0], TAR_TO_ZIP[1]});
    s.tar_of(c.host_name, OLD_MEMBERS);
    if (!c.dos_attributes.empty())
        set_dos_attributes(s.in_run(c.host_name), c.dos_attributes);
    ASSERT_EQ(chmod(s.in_run(c.host_name).c_str(), c.mode), 0);

    ProcessResult r = s.yelk();

    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> want = {"Yelk.Cfg", c.want_new};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(list_dir(s.dir), want) << r.err;
    EXPECT_EQ(zip_member(s.in_run(c.want_new), "alpha.txt"), OLD_MEMBERS[0].bytes);
    // The screen shows DOS names.
    EXPECT_NE(r.err.find("Converting OLD.TAR to OLD.ZIP"), std::string::npos) << r.err;
    // The new archive has the old one's permission bits, whatever the umask.
    struct stat st {};
    ASSERT_EQ(lstat(s.in_run(c.want_new).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
}

const SourceCase SOURCE_CASES[] = {
    {"ReadOnly", "OLD.TAR", 0444, "", "OLD.ZIP"},
    {"HiddenArchive", "OLD.TAR", 0644, "0x22", "OLD.ZIP"},
    {"HiddenSystemReadOnly", "OLD.TAR", 0444, "0x27", "OLD.ZIP"},
    {"OwnerOnly", "OLD.TAR", 0600, "", "OLD.ZIP"},
    {"GroupWritable", "OLD.TAR", 0664, "", "OLD.ZIP"},
    // The new archive keeps the old archive's name, in its case.
    {"LowerCaseName", "old.tar", 0644, "", "old.zip"},
    {"MixedCaseName", "Old.Tar", 0644, "", "Old.ZIP"},
};

INSTANTIATE_TEST_SUITE_P(Yelk, SourceArchive, testing::ValuesIn(SOURCE_CASES),
                         [](const testing::TestParamInfo<SourceCase>& i) { return i.param.name; });

// The new name is the old one up to its last dot and the target extension
// exactly as configured.
struct NameCase {
    std::string name;
    std::string target_line;
    std::string source_line;
    std::string archive;
    std::string want_new;
};
PRINTS_AS_NAME(NameCase)

class NewName : public testing::TestWithParam<NameCase> {};

TEST_P(NewName, KeepsTheNameUpToItsDot)
{
    REQUIRE_ARCHIVERS();
    const NameCase& c = GetParam();
    Scene s;
    s.config({c.target_line, c.source_line});
    s.tar_of(c.archive, OLD_MEMBERS);

    ProcessResult r = s.yelk();

    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("Converting " + c.archive + " to " + c.want_new + "\n"), std::string::npos) << r.err;
    ASSERT_EQ(list_dir(s.dir), (std::vector<std::string>{c.want_new, "Yelk.Cfg"})) << r.err;
    EXPECT_EQ(zip_member(s.in_run(c.want_new), "beta.bin"), OLD_MEMBERS[1].bytes);
}

const NameCase NAME_CASES[] = {
    {"TwoLetterSourceExtension", "ZIPzip -jq", "TA tar xf", "X.TA", "X.ZIP"},
    {"OneLetterSourceExtension", "ZIPzip -jq", "T  tar xf", "DATA.T", "DATA.ZIP"},
    {"LowerCaseTargetExtension", "zipzip -jq", "TARtar xf", "OLD.TAR", "OLD.zip"},
};

INSTANTIATE_TEST_SUITE_P(Yelk, NewName, testing::ValuesIn(NAME_CASES),
                         [](const testing::TestParamInfo<NameCase>& i) { return i.param.name; });

// ---------------------------------------------------------------- guards --

// Guards that stop the run before anything is copied: every file stays as it
// was and nothing is counted.
struct EarlyGuardCase {
    std::string name;
    std::vector<std::string> config;
    std::string archive;
    std::string want;
};
PRINTS_AS_NAME(EarlyGuardCase)

class EarlyGuard : public testing::TestWithParam<EarlyGuardCase> {};

TEST_P(EarlyGuard, StopsBeforeAnythingIsCopied)
{
    REQUIRE_ARCHIVERS();
    const EarlyGuardCase& c = GetParam();
    Scene s;
    s.config(c.config);
    std::string archive = s.tar_of(c.archive, OLD_MEMBERS);
    if (c.archive != "OLD.ZIP")
        write_file(s.in_run("OLD.ZIP"), "an archive of its own");
    std::map<std::string, std::string> before = contents(s.dir);

    ProcessResult r = s.yelk();

    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(before_credits(r.err, "\n"), fatal_report(c.want, 0, 0, 0));
    EXPECT_EQ(contents(s.dir), before);
}

const EarlyGuardCase EARLY_GUARD_CASES[] = {
    {"TargetExists", {"ZIPzip -jq", "TARtar xf"}, "OLD.TAR", "OLD.ZIP already exists! OLD.TAR retained."},
    {"SourceExtensionIsTheTarget", {"ZIPzip -jq", "ZIPtar xf"}, "OLD.ZIP", "OLD.ZIP already exists! OLD.ZIP retained."},
    {"LowerCaseTargetExtension", {"zipzip -jq", "TARtar xf"}, "OLD.TAR", "OLD.zip already exists! OLD.TAR retained."},
};

INSTANTIATE_TEST_SUITE_P(Yelk, EarlyGuard, testing::ValuesIn(EARLY_GUARD_CASES),
                         [](const testing::TestParamInfo<EarlyGuardCase>& i) { return i.param.name; });

struct DiskCase {
    std::string name;
    std::string disk_size;
    off_t sparse_size;  // 0: a real tar of 20000 bytes
};
PRINTS_AS_NAME(DiskCase)

class DiskSpace : public testing::TestWithParam<DiskCase> {};

TEST_P(DiskSpace, BelowFiveTimesTheArchiveStopsTheRun)
{
    KIT_REQUIRE_TOOL("tar");
    const DiskCase& c = GetParam();
    Scene s;
    kit_test::TmpfsMount disk(s.dir, "size=" + c.disk_size);
    if (!disk.mounted) {
        if (kit_test::under_ci())
            FAIL() << "cannot mount a tmpfs: " << disk.error;
        GTEST_SKIP() << "cannot mount a tmpfs: " << disk.error;
    }
    s.config({TAR_TO_ZIP[0], TAR_TO_ZIP[1]});
    std::string archive;
    if (c.sparse_size == 0) {
        archive = s.tar_of("OLD.TAR", {{"big.txt", text_file("big", 20000)}});
    } else {
        int fd = open(s.in_run("OLD.TAR").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, c.sparse_size), 0);
        close(fd);
    }
    struct statvfs vfs {};
    ASSERT_EQ(statvfs(s.dir.c_str(), &vfs), 0);
    unsigned long long free_bytes = static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
    unsigned long long size = c.sparse_size == 0 ? archive.size() : static_cast<unsigned long long>(c.sparse_size);
    // The archive would fit (a small one twice over); five times it would not.
    ASSERT_GT(free_bytes, c.sparse_size == 0 ? 2 * size : size);
    ASSERT_LT(free_bytes, 5 * size);
    if (c.sparse_size != 0) {  // five times the size wraps in 32 bits to less than is free
        ASSERT_LT(static_cast<uint32_t>(5 * size), free_bytes);
    }

    ProcessResult r = s.yelk();

    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(before_credits(r.err, "\n"), fatal_report("Error : Insufficient disk space.", 0, 0, 0));
    EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"OLD.TAR", "Yelk.Cfg"}));
    if (c.sparse_size == 0) {
        EXPECT_EQ(read_file(s.in_run("OLD.TAR")), archive);
    }
}

const DiskCase DISK_CASES[] = {
    {"FreeSpaceBelowFiveTimes", "128k", 0},
    {"ArchiveAbove859MBDoesNotWrap", "1g", 900LL << 20},
};

INSTANTIATE_TEST_SUITE_P(Yelk, DiskSpace, testing::ValuesIn(DISK_CASES),
                         [](const testing::TestParamInfo<DiskCase>& i) { return i.param.name; });

struct MissingResultCase {
    std::string name;
    std::string packer;  // fixture script body, "" for zip itself
    std::map<std::string, std::string> env;
};
PRINTS_AS_NAME(MissingResultCase)

class ResultMissing : public testing::TestWithParam<MissingResultCase> {};

TEST_P(ResultMissing, KeepsTheOldArchiveAndCountsNothing)
{
    REQUIRE_ARCHIVERS();
    const MissingResultCase& c = GetParam();
    Scene s;
    if (c.packer.empty()) {
        s.config({TAR_TO_ZIP[0], TAR_TO_ZIP[1]});
    } else {
        s.script("packer", c.packer);
        s.config({"ZIPpacker", "TARtar xf"});
    }
    std::string old_tar = s.tar_of("OLD.TAR", OLD_MEMBERS);

    ProcessResult r = s.yelk({}, c.env);

    EXPECT_EQ(r.exit_code, 1);
    std::string report = before_credits(r.err, "\n");
    EXPECT_TRUE(ends_with(report, fatal_report("Error: OLD.ZIP not found, OLD.TAR retained", 0, 0, 0))) << r.err;
    EXPECT_EQ(old_tar.size(), static_cast<std::size_t>(TAR_RECORD));
    EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"OLD.TAR", "Yelk.Cfg"}));
    EXPECT_EQ(read_file(s.in_run("OLD.TAR")), old_tar);
}

const MissingResultCase MISSING_RESULT_CASES[] = {
    {"PackerWritesNothing", "exit 0", {}},
    // The packer writes its archive under another name.
    {"PackerWritesElsewhere", "zip -jq \"$1.part\" \"$@\" && rm -f \"$1.part\"", {}},
};

INSTANTIATE_TEST_SUITE_P(Yelk, ResultMissing, testing::ValuesIn(MISSING_RESULT_CASES),
                         [](const testing::TestParamInfo<MissingResultCase>& i) { return i.param.name; });

struct LeftoverCase {
    std::string name;
    std::function<void(const std::string&)> fill;  // the WORK_DIR left behind, host path
    std::string host_name;
};
PRINTS_AS_NAME(LeftoverCase)

class LeftoverWorkDir : public testing::TestWithParam<LeftoverCase> {};

TEST_P(LeftoverWorkDir, HoldingAnythingHaltsTheRun)
{
    const LeftoverCase& c = GetParam();
    Scene s;
    s.config({TAR_TO_ZIP[0], TAR_TO_ZIP[1]});
    write_file(s.in_run("OLD.TAR"), "untouched");
    std::string work = s.in_run(c.host_name);
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    c.fill(work);
    std::vector<std::string> inside = list_dir(work);

    ProcessResult r = s.yelk();

    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(before_credits(r.err, "\n"), fatal_report("WORK_DIR not empty, program halted!", 0, 0, 0));
    EXPECT_EQ(list_dir(work), inside);
    EXPECT_EQ(read_file(s.in_run("OLD.TAR")), "untouched");
}

const LeftoverCase LEFTOVER_CASES[] = {
    {"HoldsAFile", [](const std::string& w) { write_file(w + "/KEEP.TXT", "keep"); }, "WORK_DIR"},
    {"HoldsASubdirectoryOnly", [](const std::string& w) { mkdir((w + "/SUB").c_str(), 0755); }, "work_dir"},
};

INSTANTIATE_TEST_SUITE_P(Yelk, LeftoverWorkDir, testing::ValuesIn(LEFTOVER_CASES),
                         [](const testing::TestParamInfo<LeftoverCase>& i) { return i.param.name; });

// ------------------------------------------------- failures mid-archive --

// The end of the report of a run that retained OLD.TAR: its message (red,
// with the bell, on a terminal), then after the final clear the summary
// naming it, nothing counted.
std::string retained_report(const std::string& message, const std::string& reason)
{
    return "\n" + message + "\n\n  OLD.TAR retained: " + reason + "\n\n" + summary(0, 0, 0) + "\n";
}

// What a failing step leaves: the old archive byte for byte, no new
// archive, WORK_DIR emptied and removed, nothing counted, exit 1.
void expect_retained(const Scene& s, const ProcessResult& r, const std::string& old_tar, const std::string& message,
                     const std::string& reason, const std::string& new_name = "OLD.ZIP")
{
    EXPECT_EQ(r.exit_code, 1);
    std::string report = before_credits(r.err, "\n");
    EXPECT_NE(report.find("Converting OLD.TAR to " + new_name + "\n\n"), std::string::npos) << r.err;
    EXPECT_TRUE(ends_with(report, retained_report(message, reason))) << r.err;
    EXPECT_EQ(read_file(s.in_run("OLD.TAR")), old_tar);
    EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"OLD.TAR", "Yelk.Cfg"}));
}

struct FailureCase {
    std::string name;
    std::string packer;    // fixture body, "" for zip -jq
    std::string unpacker;  // fixture body, "" for tar xf
    off_t cut_archive_to;  // 0: whole
    rlim_t file_size_limit;
    std::string want;
    std::string reason;
};
PRINTS_AS_NAME(FailureCase)

class CommandFails : public testing::TestWithParam<FailureCase> {};

TEST_P(CommandFails, StopsTheRunAndKeepsTheOldArchive)
{
    REQUIRE_ARCHIVERS();
    const FailureCase& c = GetParam();
    Scene s;
    std::string target = TAR_TO_ZIP[0];
    std::string source = TAR_TO_ZIP[1];
    if (!c.packer.empty()) {
        s.script("packer", c.packer);
        target = "ZIPpacker";
    }
    if (c.unpacker == "-") {
        source = "TARno_such_unpacker";
    } else if (!c.unpacker.empty()) {
        s.script("unpacker", c.unpacker);
        source = "TARunpacker";
    }
    s.config({target, source});
    s.sources({{"a.txt", text_file("first", 3000)}, {"b.txt", text_file("second", 3000)}});
    std::string old_tar = s.tar("OLD.TAR", {"a.txt", "b.txt"});
    if (c.cut_archive_to != 0) {
        ASSERT_EQ(truncate(s.in_run("OLD.TAR").c_str(), c.cut_archive_to), 0);
        old_tar = read_file(s.in_run("OLD.TAR"));
    }

    ProcessResult r = s.yelk({}, {}, c.file_size_limit);

    expect_retained(s, r, old_tar, c.want, c.reason);
}

const FailureCase FAILURE_CASES[] = {
    {"CopyCannotComplete", "", "", 0, 4096, "Error: copying OLD.TAR failed, OLD.TAR retained", "copying failed"},
    // tar extracts a.txt, then meets the end of the file inside b.txt.
    {"UnpackerMeetsADamagedArchive", "", "", 5000, RLIM_INFINITY, "Error: unpacking OLD.TAR failed, OLD.TAR retained",
     "unpacking failed"},
    {"UnpackerKilled", "", "tar xf \"$1\"; kill -KILL $$", 0, RLIM_INFINITY,
     "Error: unpacking OLD.TAR failed, OLD.TAR retained", "unpacking failed"},
    // A configured program that is not there: the interpreter cannot start it.
    {"UnpackerMissing", "", "-", 0, RLIM_INFINITY, "Error: unpacking OLD.TAR failed, OLD.TAR retained",
     "unpacking failed"},
    // The packer leaves a whole archive behind, which must go too.
    {"PackerExitsNonZero", "zip -jq \"$@\"; exit 12", "", 0, RLIM_INFINITY,
     "Error: packing OLD.ZIP failed, OLD.TAR retained", "packing failed"},
    {"PackerKilled", "zip -jq \"$@\"; kill -TERM $$", "", 0, RLIM_INFINITY,
     "Error: packing OLD.ZIP failed, OLD.TAR retained", "packing failed"},
};

INSTANTIATE_TEST_SUITE_P(Yelk, CommandFails, testing::ValuesIn(FAILURE_CASES),
                         [](const testing::TestParamInfo<FailureCase>& i) { return i.param.name; });

// tar itself leaves in WORK_DIR what packing WORK_DIR\*.* would miss. The
// archive is retained, and everything in WORK_DIR goes: links (not
// followed), FIFOs, subdirectories with all they hold.
struct RepackCase {
    std::string name;
    std::function<std::vector<std::string>(const std::string&)> make;  // in the source tree; returns the tar entries
};
PRINTS_AS_NAME(RepackCase)

class CannotBeRepacked : public testing::TestWithParam<RepackCase> {};

TEST_P(CannotBeRepacked, RetainsTheArchiveAndEmptiesWorkDir)
{
    REQUIRE_ARCHIVERS();
    const RepackCase& c = GetParam();
    Scene s;
    s.config({TAR_TO_ZIP[0], TAR_TO_ZIP[1]});
    write_file(s.src + "/a.txt", text_file("seen", 2000));
    std::vector<std::string> entries = c.make(s.src);
    std::string old_tar = s.tar("OLD.TAR", entries);
    std::string linked = read_file(s.src + "/a.txt");

    ProcessResult r = s.yelk();

    expect_retained(s, r, old_tar, "Error: OLD.TAR cannot be repacked, OLD.TAR retained", "cannot be repacked");
    // A link's target outside is left alone.
    EXPECT_EQ(read_file(s.src + "/a.txt"), linked);
}

const RepackCase REPACK_CASES[] = {
    {"Subdirectory",
     [](const std::string& src) {
         mkdir((src + "/sub").c_str(), 0755);
         mkdir((src + "/sub/deeper").c_str(), 0755);
         write_file(src + "/sub/b.txt", "in a subdirectory");
         write_file(src + "/sub/deeper/c.txt", "deeper still");
         return std::vector<std::string>{"a.txt", "sub"};
     }},
    {"SymbolicLink",
     [](const std::string& src) {
         EXPECT_EQ(symlink((src + "/a.txt").c_str(), (src + "/link.txt").c_str()), 0);
         return std::vector<std::string>{"a.txt", "link.txt"};
     }},
    {"Fifo",
     [](const std::string& src) {
         EXPECT_EQ(mkfifo((src + "/pipe").c_str(), 0644), 0);
         return std::vector<std::string>{"a.txt", "pipe"};
     }},
    {"Nothing", [](const std::string&) { return std::vector<std::string>{}; }},
    // Extracted over the copy of the archive, where the copy's deletion
    // would take it.
    {"MemberNamedLikeTheArchive",
     [](const std::string& src) {
         write_file(src + "/OLD.TAR", "a member, not the archive");
         return std::vector<std::string>{"a.txt", "OLD.TAR"};
     }},
};

INSTANTIATE_TEST_SUITE_P(Yelk, CannotBeRepacked, testing::ValuesIn(REPACK_CASES),
                         [](const testing::TestParamInfo<RepackCase>& i) { return i.param.name; });

// Something in WORK_DIR's place that is not a directory of the run: nothing
// is copied into it and nothing in it or beside it is deleted.
struct BlockedCase {
    std::string name;
    std::function<void(Scene&)> block;
};
PRINTS_AS_NAME(BlockedCase)

class WorkDirBlocked : public testing::TestWithParam<BlockedCase> {};

TEST_P(WorkDirBlocked, StopsTheRunAndDeletesNothing)
{
    REQUIRE_ARCHIVERS();
    const BlockedCase& c = GetParam();
    Scene s;
    s.config({TAR_TO_ZIP[0], TAR_TO_ZIP[1]});
    std::string old_tar = s.tar_of("OLD.TAR", OLD_MEMBERS);
    write_file(s.in_run("NOTE.TXT"), "a bystander");
    c.block(s);
    std::map<std::string, std::string> run_before = contents(s.dir);
    std::string elsewhere = s.tmp / "elsewhere";
    std::map<std::string, std::string> elsewhere_before = contents(elsewhere);

    ProcessResult r = s.yelk();

    EXPECT_EQ(r.exit_code, 1);
    std::string report = before_credits(r.err, "\n");
    EXPECT_TRUE(ends_with(report, fatal_report("Error: cannot enter WORK_DIR, OLD.TAR retained", 0, 0, 0))) << r.err;
    EXPECT_EQ(contents(s.dir), run_before);
    EXPECT_EQ(contents(elsewhere), elsewhere_before);
}

const BlockedCase BLOCKED_CASES[] = {
    {"AFileNamedWorkDir",
     [](Scene& s) { write_file(s.in_run("WORK_DIR"), "a file, not a directory"); }},
    {"ALinkToAnotherDirectory",
     [](Scene& s) {
         std::string elsewhere = s.tmp / "elsewhere";
         ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
         write_file(elsewhere + "/KEEP.TXT", "keep");
         ASSERT_EQ(symlink(elsewhere.c_str(), s.in_run("WORK_DIR").c_str()), 0);
     }},
};

INSTANTIATE_TEST_SUITE_P(Yelk, WorkDirBlocked, testing::ValuesIn(BLOCKED_CASES),
                         [](const testing::TestParamInfo<BlockedCase>& i) { return i.param.name; });

// ------------------------------------------ hostile names and directories --

// A name that starts with '-' reaches every program as a name: zip would
// take -OFOO.ZIP for "write the result to FOO.ZIP".
TEST(HostileName, LeadingDashIsNeverAnOption)
{
    REQUIRE_ARCHIVERS();
    Scene s;
    s.config({"ZIPzip -jqMM", TAR_TO_ZIP[1]});
    s.tar_of("-OFOO.TAR", OLD_MEMBERS);
    write_file(s.in_run("FOO.ZIP"), "an unrelated archive");

    ProcessResult r = s.yelk();

    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"-OFOO.ZIP", "FOO.ZIP", "Yelk.Cfg"})) << r.err;
    EXPECT_EQ(read_file(s.in_run("FOO.ZIP")), "an unrelated archive");
    EXPECT_EQ(zip_member(s.in_run("-OFOO.ZIP"), "beta.bin"), OLD_MEMBERS[1].bytes);
}

// The configuration named with a directory or a drive is read where it was
// found, even when the current directory holds one of the same name that
// converts nothing.
struct NamedConfigCase {
    std::string name;
    std::string config_path;  // relative to the scratch directory
    std::string arg;
    std::map<std::string, std::string> env;  // "@" stands for the scratch directory
};
PRINTS_AS_NAME(NamedConfigCase)

class NamedConfig : public testing::TestWithParam<NamedConfigCase> {};

TEST_P(NamedConfig, IsReadWhereItWasFound)
{
    REQUIRE_ARCHIVERS();
    const NamedConfigCase& c = GetParam();
    Scene s;
    std::string path = s.tmp / c.config_path;
    kit_test::must_run({"mkdir", "-p", path.substr(0, path.rfind('/'))}, "/");
    write_file(path, TAR_TO_ZIP[0] + "\r\n" + TAR_TO_ZIP[1] + "\r\n");
    std::string decoy = path.substr(path.rfind('/') + 1);
    write_file(s.in_run(decoy), "ZIPzip -jq\r\nXYZtar xf\r\n");
    s.tar_of("OLD.TAR", OLD_MEMBERS);
    std::map<std::string, std::string> env;
    for (auto [name, value] : c.env) {
        if (value.find('@') != std::string::npos)
            value.replace(value.find('@'), 1, s.tmp.path);
        env[name] = value;
    }

    ProcessResult r = s.yelk({c.arg}, env);

    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> want = {"OLD.ZIP", decoy};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(list_dir(s.dir), want) << r.err;
}

const NamedConfigCase NAMED_CONFIG_CASES[] = {
    // Cut to 13 characters, the name has no room left for ".cfg".
    {"RelativeDirectory", "conf/TOTAR", "..\\conf\\totar", {}},
    {"DriveAndDirectory", "drive_d/sets/TOTAR", "d:\\sets\\totar", {{"DOS_DRIVE_D", "@/drive_d"}}},
    {"DirectoryBelowYelk", "conf/sub/totar.cfg", "sub\\totar", {{"YELK", "@/conf"}}},
};

INSTANTIATE_TEST_SUITE_P(Yelk, NamedConfig, testing::ValuesIn(NAMED_CONFIG_CASES),
                         [](const testing::TestParamInfo<NamedConfigCase>& i) { return i.param.name; });

// A start directory whose name holds a '\' has no DOS path that leads back
// to it: the run must stay where it started (here a decoy directory x/y is
// what the DOS path of the start directory would lead to).
TEST(StartDirectory, NamedWithABackslashIsTheOneConverted)
{
    REQUIRE_ARCHIVERS();
    Scene s;
    std::string start = s.tmp / "x\\y";
    std::string decoy = s.tmp / "x/y";
    std::string conf = s.tmp / "conf";
    for (const std::string& d : {start, s.tmp / "x", decoy, conf})
        ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;
    write_file(conf + "/Yelk.Cfg", TAR_TO_ZIP[0] + "\r\n" + TAR_TO_ZIP[1] + "\r\n");
    s.tar_of("OLD.TAR", OLD_MEMBERS);
    ASSERT_EQ(rename(s.in_run("OLD.TAR").c_str(), (start + "/OLD.TAR").c_str()), 0);
    std::string decoy_tar = s.tar("DECOY.TAR", {"alpha.txt"});
    ASSERT_EQ(rename(s.in_run("DECOY.TAR").c_str(), (decoy + "/DECOY.TAR").c_str()), 0);
    RunOptions o = s.options({{"YELK", conf}});
    o.cwd = start;

    ProcessResult r = kit_test::run({YELK_PATH}, o);

    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(list_dir(start), std::vector<std::string>{"OLD.ZIP"}) << r.err;
    EXPECT_EQ(list_dir(decoy), std::vector<std::string>{"DECOY.TAR"});
    EXPECT_EQ(read_file(decoy + "/DECOY.TAR"), decoy_tar);
}

// ------------------------------------------------ the system configuration --

// Without YELK (or with it empty) and without a file in the current
// directory, the system configuration directory is read. The probe is yelk
// built with that directory in the build tree.
struct SystemConfigCase {
    std::string name;
    std::map<std::string, std::string> env;
    std::string local_config;  // "" for none
    bool converts;
};
PRINTS_AS_NAME(SystemConfigCase)

class SystemConfig : public testing::TestWithParam<SystemConfigCase> {};

TEST_P(SystemConfig, IsTheLastPlaceLookedIn)
{
    REQUIRE_ARCHIVERS();
    const SystemConfigCase& c = GetParam();
    // Every case writes the same file, so cases may run at once.
    kit_test::must_run({"mkdir", "-p", YELK_SYSCONF_DIR}, "/");
    std::string part = std::string(YELK_SYSCONF_DIR) + "/Yelk.Cfg." + std::to_string(getpid());
    write_file(part, TAR_TO_ZIP[0] + "\r\n" + TAR_TO_ZIP[1] + "\r\n");
    ASSERT_EQ(rename(part.c_str(), (std::string(YELK_SYSCONF_DIR) + "/Yelk.Cfg").c_str()), 0);
    Scene s;
    if (!c.local_config.empty())
        write_file(s.in_run("Yelk.Cfg"), c.local_config);
    std::string old_tar = s.tar_of("OLD.TAR", OLD_MEMBERS);
    RunOptions o = s.options(c.env);

    ProcessResult r = kit_test::run({YELK_SYSCONF_PROBE_PATH}, o);

    std::vector<std::string> want = {c.converts ? "OLD.ZIP" : "OLD.TAR"};
    if (!c.local_config.empty())
        want.push_back("Yelk.Cfg");
    EXPECT_EQ(list_dir(s.dir), want) << r.err;
    if (c.converts)
        EXPECT_EQ(r.exit_code, 0) << r.err;
    else
        EXPECT_EQ(read_file(s.in_run("OLD.TAR")), old_tar);
}

const SystemConfigCase SYSTEM_CONFIG_CASES[] = {
    {"YelkUnset", {}, "", true},
    {"YelkEmpty", {{"YELK", ""}}, "", true},
    // The current directory's file comes first (this one converts nothing).
    {"LocalFileFirst", {}, "ZIPzip -jq\r\nXYZtar xf\r\n", false},
    // YELK names where to look: no fallback.
    {"YelkSet", {{"YELK", "/"}}, "", false},
};

INSTANTIATE_TEST_SUITE_P(Yelk, SystemConfig, testing::ValuesIn(SYSTEM_CONFIG_CASES),
                         [](const testing::TestParamInfo<SystemConfigCase>& i) { return i.param.name; });

// ------------------------------------------------- the command interpreter --

// COMSPEC unset: the comspec beside the program (in the build tree, the
// host directory beside it). A relative COMSPEC is made absolute at start,
// so that it still names comspec inside WORK_DIR.
struct InterpreterCase {
    std::string name;
    std::string comspec;  // UNSET, a path, or "bin/" + a name made in the scene's bin
    mode_t mode;          // of the copy made in bin
};
PRINTS_AS_NAME(InterpreterCase)

class Interpreter : public testing::TestWithParam<InterpreterCase> {};

void copy_comspec(const std::string& to, mode_t mode)
{
    write_file(to, read_file(COMSPEC_PATH));
    ASSERT_EQ(chmod(to.c_str(), mode), 0);
}

TEST_P(Interpreter, WorkingOneConverts)
{
    REQUIRE_ARCHIVERS();
    const InterpreterCase& c = GetParam();
    Scene s;
    s.config({TAR_TO_ZIP[0], TAR_TO_ZIP[1]});
    s.tar_of("OLD.TAR", OLD_MEMBERS);
    if (c.mode != 0)
        copy_comspec(s.bin + "/comspec", c.mode);

    ProcessResult r = s.yelk({}, {{"COMSPEC", c.comspec}});

    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"OLD.ZIP", "Yelk.Cfg"})) << r.err;
}

const InterpreterCase INTERPRETER_CASES[] = {
    {"Unset", UNSET, 0},
    {"Empty", "", 0},
    {"Relative", "../bin/comspec", 0755},
    {"RelativeDos", "..\\BIN\\COMSPEC", 0755},
};

INSTANTIATE_TEST_SUITE_P(Yelk, Interpreter, testing::ValuesIn(INTERPRETER_CASES),
                         [](const testing::TestParamInfo<InterpreterCase>& i) { return i.param.name; });

// A COMSPEC that cannot run stops the run before anything is copied, and
// the message names COMSPEC.
struct BadInterpreterCase {
    std::string name;
    std::string comspec;  // "@" stands for the scene's bin directory
    mode_t mode;          // of bin/comspec, 0 for none
    std::string want;
};
PRINTS_AS_NAME(BadInterpreterCase)

class BadInterpreter : public testing::TestWithParam<BadInterpreterCase> {};

TEST_P(BadInterpreter, StopsBeforeAnythingIsCopied)
{
    REQUIRE_ARCHIVERS();
    const BadInterpreterCase& c = GetParam();
    Scene s;
    s.config({TAR_TO_ZIP[0], TAR_TO_ZIP[1]});
    s.tar_of("OLD.TAR", OLD_MEMBERS);
    if (c.mode != 0)
        copy_comspec(s.bin + "/comspec", c.mode);
    std::string comspec = c.comspec;
    if (comspec.find('@') != std::string::npos)
        comspec.replace(comspec.find('@'), 1, s.bin);
    std::string want = c.want;
    if (want.find('@') != std::string::npos)
        want.replace(want.find('@'), 1, s.bin);
    std::map<std::string, std::string> before = contents(s.dir);

    ProcessResult r = s.yelk({}, {{"COMSPEC", comspec}});

    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(before_credits(r.err, "\n"), fatal_report(want, 0, 0, 0));
    EXPECT_EQ(contents(s.dir), before);
}

const BadInterpreterCase BAD_INTERPRETER_CASES[] = {
    {"Missing", "/nonexistent/comspec", 0, "Fatal Error : COMSPEC /nonexistent/comspec cannot be run"},
    {"NotExecutable", "@/comspec", 0644, "Fatal Error : COMSPEC @/comspec cannot be run"},
    {"ADirectory", "@", 0, "Fatal Error : COMSPEC @ cannot be run"},
};

INSTANTIATE_TEST_SUITE_P(Yelk, BadInterpreter, testing::ValuesIn(BAD_INTERPRETER_CASES),
                         [](const testing::TestParamInfo<BadInterpreterCase>& i) { return i.param.name; });

// Installed, yelk finds the comspec installed beside it.
TEST(Installed, FindsTheComspecBesideIt)
{
    REQUIRE_ARCHIVERS();
    KIT_REQUIRE_TOOL("cmake");
    Scene s;
    // Staged under DESTDIR: the system configuration's directory is absolute
    // and must not be written outside the scratch directory.
    std::string root = s.tmp / "root";
    std::string prefix = root + "/inst";
    kit_test::must_run({"env", "DESTDIR=" + root, "cmake", "--install", KIT_BUILD_DIR, "--prefix", "/inst"},
                       s.tmp.path);
    s.config({TAR_TO_ZIP[0], TAR_TO_ZIP[1]});
    s.tar_of("OLD.TAR", OLD_MEMBERS);
    RunOptions o = s.options({{"COMSPEC", UNSET}});

    ProcessResult r = kit_test::run({prefix + "/bin/yelk"}, o);

    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"OLD.ZIP", "Yelk.Cfg"})) << r.err;
}

// ---------------------------------------------------- signals at start --

// yelk run by hand through fork and exec: in a session of its own (no
// terminal, so its console is standard error), with SIGCHLD ignored as a
// parent may leave it, and standard error either read or a pipe whose
// reader has gone.
struct Started {
    int status = 0;
    std::string err;
};

Started start_yelk(const Scene& s, bool ignore_sigchld, bool stderr_reader_gone, uid_t as_user = 0)
{
    RunOptions o = s.options({});
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    if (stderr_reader_gone)
        close(fds[0]);
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        if (chdir(o.cwd.c_str()) != 0)
            _exit(126);
        for (const auto& [name, value] : o.env) {
            if (value == UNSET)
                unsetenv(name.c_str());
            else
                setenv(name.c_str(), value.c_str(), 1);
        }
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(fds[1], 2);
        std::signal(SIGPIPE, SIG_DFL);
        std::signal(SIGCHLD, ignore_sigchld ? SIG_IGN : SIG_DFL);
        if (as_user != 0 && (setgroups(0, nullptr) != 0 || setgid(as_user) != 0 || setuid(as_user) != 0))
            _exit(125);
        execl(YELK_PATH, YELK_PATH, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    Started started;
    if (!stderr_reader_gone) {
        char buffer[4096];
        for (ssize_t got; (got = read(fds[0], buffer, sizeof buffer)) > 0;)
            started.err.append(buffer, static_cast<std::size_t>(got));
        close(fds[0]);
    }
    EXPECT_EQ(waitpid(pid, &started.status, 0), pid);
    return started;
}

// A console nobody reads any more is no reason to stop half way.
TEST(Signals, StandardErrorWithoutReaderDoesNotStopTheRun)
{
    REQUIRE_ARCHIVERS();
    Scene s;
    s.config({TAR_TO_ZIP[0], TAR_TO_ZIP[1]});
    s.tar_of("OLD.TAR", OLD_MEMBERS);

    Started r = start_yelk(s, false, true);

    ASSERT_TRUE(WIFEXITED(r.status)) << "ended by signal " << WTERMSIG(r.status);
    EXPECT_EQ(WEXITSTATUS(r.status), 0);
    EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"OLD.ZIP", "Yelk.Cfg"}));
    EXPECT_EQ(zip_member(s.in_run("OLD.ZIP"), "alpha.txt"), OLD_MEMBERS[0].bytes);
}

// With SIGCHLD ignored from the parent, every status is still collected:
// a damaged archive is retained, a whole one converts.
TEST(Signals, IgnoredSigchldStillGivesEveryStatus)
{
    REQUIRE_ARCHIVERS();
    Scene s;
    s.config({TAR_TO_ZIP[0], TAR_TO_ZIP[1]});
    s.sources({{"a.txt", text_file("first", 3000)}, {"b.txt", text_file("second", 3000)}});
    s.tar("A.TAR", {"a.txt", "b.txt"});
    std::string damaged = s.tar("B.TAR", {"a.txt", "b.txt"});
    ASSERT_EQ(truncate(s.in_run("B.TAR").c_str(), 5000), 0);
    damaged = read_file(s.in_run("B.TAR"));

    Started r = start_yelk(s, true, false);

    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 1) << r.err;
    EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"A.ZIP", "B.TAR", "Yelk.Cfg"})) << r.err;
    EXPECT_EQ(read_file(s.in_run("B.TAR")), damaged);
    EXPECT_NE(r.err.find("\n  B.TAR retained: unpacking failed\n"), std::string::npos) << r.err;
}

// ------------------------------------------------------------ one run at a time --

// A run that finds the directory locked by another stops at once and
// touches nothing, not even an empty WORK_DIR left from before.
TEST(RunLock, SecondRunStopsAndTouchesNothing)
{
    REQUIRE_ARCHIVERS();
    Scene s;
    s.config({TAR_TO_ZIP[0], TAR_TO_ZIP[1]});
    s.tar_of("OLD.TAR", OLD_MEMBERS);
    ASSERT_EQ(mkdir(s.in_run("WORK_DIR").c_str(), 0755), 0);
    std::map<std::string, std::string> before = contents(s.dir);
    int held = open(s.dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);

    ProcessResult r = s.yelk();
    close(held);

    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(before_credits(r.err, "\n"),
              fatal_report("Fatal Error : another yelk run is converting this directory, program halted!", 0, 0, 0));
    EXPECT_EQ(contents(s.dir), before);
    // Once the lock is gone, the run goes ahead.
    ProcessResult again = s.yelk();
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"OLD.ZIP", "Yelk.Cfg"}));
}

// --------------------------------------------------------------- WORK_DIR --

// WORK_DIR is owner-only while the commands run, whatever the umask.
TEST(WorkDir, IsOwnerOnly)
{
    REQUIRE_ARCHIVERS();
    Scene s;
    std::string seen = s.tmp / "mode";
    s.script("packer", "stat -c %a Work_Dir > '" + seen + "' && zip -jq \"$@\"");
    s.config({"ZIPpacker", TAR_TO_ZIP[1]});
    s.tar_of("OLD.TAR", OLD_MEMBERS);

    ProcessResult r = s.yelk();

    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(seen), "700\n");
}

// As root, tar restores a setuid file and a device node from an untrusted
// archive; whatever happens to the archive, nothing of it stays.
TEST(WorkDir, SetuidFileAndDeviceNodeLeaveNothingBehind)
{
    REQUIRE_ARCHIVERS();
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    Scene s;
    s.config({TAR_TO_ZIP[0], TAR_TO_ZIP[1]});
    write_file(s.src + "/shell", "#!/bin/sh\n");
    ASSERT_EQ(chmod((s.src + "/shell").c_str(), 04755), 0);
    ASSERT_EQ(mknod((s.src + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    std::string old_tar = s.tar("OLD.TAR", {"shell", "null"});

    ProcessResult r = s.yelk();

    expect_retained(s, r, old_tar, "Error: OLD.TAR cannot be repacked, OLD.TAR retained", "cannot be repacked");
}

// Something WORK_DIR holds that cannot be removed stops the run: the old
// archive stays, the new one goes.
TEST(WorkDir, ThatCannotBeEmptiedStopsTheRun)
{
    REQUIRE_ARCHIVERS();
    KIT_REQUIRE_TOOL("chattr");
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for chattr +i";
    Scene s;
    s.script("unpacker", "tar xf \"$1\" && chattr +i alpha.txt");
    s.config({TAR_TO_ZIP[0], "TARunpacker"});
    std::string old_tar = s.tar_of("OLD.TAR", OLD_MEMBERS);

    ProcessResult r = s.yelk();
    kit_test::run({"chattr", "-i", s.in_run("Work_Dir/alpha.txt")});

    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(ends_with(before_credits(r.err, "\n"),
                          fatal_report("Error: WORK_DIR cannot be emptied, program halted!", 0, 0, 0)))
        << r.err;
    EXPECT_EQ(read_file(s.in_run("OLD.TAR")), old_tar);
    EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"OLD.TAR", "Work_Dir", "Yelk.Cfg"}));
}

// Another directory put in WORK_DIR's place during a step: the run stops,
// the old archive stays, any new archive goes, and the impostor is not
// touched.
struct SwapCase {
    std::string name;
    std::string packer;    // fixture bodies ("" for zip -jq / tar xf)
    std::string unpacker;
};
PRINTS_AS_NAME(SwapCase)

class WorkDirSwapped : public testing::TestWithParam<SwapCase> {};

const std::string SWAP = "mv \"$R/Work_Dir\" \"$R/Gone\" && mkdir \"$R/Work_Dir\" && "
                         "printf 'decoy' > \"$R/Work_Dir/DECOY.TXT\"";

TEST_P(WorkDirSwapped, StopsTheRunAndKeepsTheOldArchive)
{
    REQUIRE_ARCHIVERS();
    const SwapCase& c = GetParam();
    Scene s;
    std::string target = TAR_TO_ZIP[0];
    std::string source = TAR_TO_ZIP[1];
    if (!c.packer.empty()) {
        s.script("packer", "R='" + s.dir + "'\n" + c.packer);
        target = "ZIPpacker";
    }
    if (!c.unpacker.empty()) {
        s.script("unpacker", "R='" + s.dir + "'\n" + c.unpacker);
        source = "TARunpacker";
    }
    s.config({target, source});
    std::string old_tar = s.tar_of("OLD.TAR", OLD_MEMBERS);

    ProcessResult r = s.yelk();

    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(ends_with(before_credits(r.err, "\n"),
                          fatal_report("Error: cannot enter WORK_DIR, OLD.TAR retained", 0, 0, 0)))
        << r.err;
    EXPECT_EQ(read_file(s.in_run("OLD.TAR")), old_tar);
    EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"Gone", "OLD.TAR", "Work_Dir", "Yelk.Cfg"}));
    EXPECT_EQ(list_dir(s.in_run("Work_Dir")), std::vector<std::string>{"DECOY.TXT"});
}

const SwapCase SWAP_CASES[] = {
    {"WhileUnpacking", "", "tar xf \"$1\" && " + SWAP},
    {"WhilePacking", "zip -jq \"$@\" && " + SWAP, ""},
};

INSTANTIATE_TEST_SUITE_P(Yelk, WorkDirSwapped, testing::ValuesIn(SWAP_CASES),
                         [](const testing::TestParamInfo<SwapCase>& i) { return i.param.name; });

// ------------------------------------------------------------ honest results --

// An old archive that cannot be deleted is not converted: the new archive
// goes again, the old one stays, the summary names it.
TEST(OldArchive, ThatCannotBeDeletedIsRetainedAndNotCounted)
{
    REQUIRE_ARCHIVERS();
    KIT_REQUIRE_TOOL("chattr");
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for chattr +i";
    Scene s;
    s.config({TAR_TO_ZIP[0], TAR_TO_ZIP[1]});
    std::string old_tar = s.tar_of("OLD.TAR", OLD_MEMBERS);
    kit_test::must_run({"chattr", "+i", s.in_run("OLD.TAR")}, "/");

    ProcessResult r = s.yelk();
    kit_test::run({"chattr", "-i", s.in_run("OLD.TAR")});

    expect_retained(s, r, old_tar, "Error: OLD.TAR cannot be deleted, OLD.TAR retained", "cannot be deleted");
}

// Read-only and owned by someone else: a user who may write the directory
// still may not clear the archive's read-only attribute, so it stays.
TEST(OldArchive, ReadOnlyAndAnotherUsersIsRetained)
{
    REQUIRE_ARCHIVERS();
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run yelk as another user";
    const uid_t nobody = 65534;
    Scene s;
    ASSERT_EQ(chmod(s.tmp.path.c_str(), 0755), 0);
    s.config({TAR_TO_ZIP[0], TAR_TO_ZIP[1]});
    std::string old_tar = s.tar_of("OLD.TAR", OLD_MEMBERS);
    ASSERT_EQ(chmod(s.in_run("OLD.TAR").c_str(), 0444), 0);
    ASSERT_EQ(chown(s.dir.c_str(), nobody, nobody), 0);

    Started r = start_yelk(s, false, false, nobody);

    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 1) << r.err;
    EXPECT_NE(r.err.find("\nError: OLD.TAR cannot be deleted, OLD.TAR retained\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\n  OLD.TAR retained: cannot be deleted\n\n" + summary(0, 0, 0)), std::string::npos) << r.err;
    EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"OLD.TAR", "Yelk.Cfg"}));
    EXPECT_EQ(read_file(s.in_run("OLD.TAR")), old_tar);
    struct stat st {};
    ASSERT_EQ(stat(s.in_run("OLD.TAR").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
}

// A target extension shorter than its three columns: the blanks are no part
// of the name, so the new archive is stamped, and a failed packer's archive
// is deleted.
struct ShortExtCase {
    std::string name;
    std::string packer;
    bool converts;
};
PRINTS_AS_NAME(ShortExtCase)

class ShortTargetExtension : public testing::TestWithParam<ShortExtCase> {};

TEST_P(ShortTargetExtension, NamesTheNewArchiveWithoutBlanks)
{
    REQUIRE_ARCHIVERS();
    const ShortExtCase& c = GetParam();
    Scene s;
    s.script("packer", c.packer);
    s.config({"7Z packer", TAR_TO_ZIP[1]});
    std::string old_tar = s.tar_of("OLD.TAR", OLD_MEMBERS);

    ProcessResult r = s.yelk();

    if (!c.converts) {
        expect_retained(s, r, old_tar, "Error: packing OLD.7Z failed, OLD.TAR retained", "packing failed", "OLD.7Z");
        return;
    }
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("Converting OLD.TAR to OLD.7Z\n"), std::string::npos) << r.err;
    ASSERT_EQ(list_dir(s.dir), (std::vector<std::string>{"OLD.7Z", "Yelk.Cfg"}));
    EXPECT_EQ(mtime_of(s.in_run("OLD.7Z")).tv_sec, OLD_MTIME - 1);
}

const ShortExtCase SHORT_EXT_CASES[] = {
    {"PackerSucceeds", "zip -jq \"$@\"", true},
    {"PackerFails", "zip -jq \"$@\"; exit 3", false},
};

INSTANTIATE_TEST_SUITE_P(Yelk, ShortTargetExtension, testing::ValuesIn(SHORT_EXT_CASES),
                         [](const testing::TestParamInfo<ShortExtCase>& i) { return i.param.name; });

// As root the new archive also gets the old one's owner and group.
TEST(OldArchive, OwnerAndGroupGoToTheNewArchive)
{
    REQUIRE_ARCHIVERS();
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file away";
    Scene s;
    s.config({TAR_TO_ZIP[0], TAR_TO_ZIP[1]});
    s.tar_of("OLD.TAR", OLD_MEMBERS);
    ASSERT_EQ(chown(s.in_run("OLD.TAR").c_str(), 1234, 5678), 0);
    ASSERT_EQ(chmod(s.in_run("OLD.TAR").c_str(), 0640), 0);

    ProcessResult r = s.yelk();

    EXPECT_EQ(r.exit_code, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(lstat(s.in_run("OLD.ZIP").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// ------------------------------------------------------------ help and version --

struct OptionCase {
    std::string name;
    std::string arg;
    std::string want_start;
};
PRINTS_AS_NAME(OptionCase)

class OnlyArgument : public testing::TestWithParam<OptionCase> {};

TEST_P(OnlyArgument, PrintsToStandardOutputAndExitsZero)
{
    const OptionCase& c = GetParam();
    Scene s;

    ProcessResult r = s.yelk({c.arg});

    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, c.want_start.size()), c.want_start) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(list_dir(s.dir).empty());
}

const OptionCase OPTION_CASES[] = {
    {"Version", "--version", std::string("yelk ") + KIT_VERSION + "\n"},
    {"Help", "--help", "Usage: yelk [SET]\n"},
};

INSTANTIATE_TEST_SUITE_P(Yelk, OnlyArgument, testing::ValuesIn(OPTION_CASES),
                         [](const testing::TestParamInfo<OptionCase>& i) { return i.param.name; });

// The manual's example configuration is the shipped one, line for line.
TEST(Manual, ExampleConfigurationIsTheShippedOne)
{
    std::string page = read_file(YELK_MAN_PAGE);
    std::string shipped = read_file(EXAMPLE_CONFIG);
    std::vector<std::string> want;
    for (std::size_t at = 0; at < shipped.size();) {
        std::size_t end = shipped.find("\r\n", at);
        ASSERT_NE(end, std::string::npos);
        std::string line;
        for (char ch : shipped.substr(at, end - at)) {
            if (ch == '-' || ch == '\\')
                line += '\\';
            line += ch;
        }
        want.push_back(line);
        at = end + 2;
    }
    std::size_t start = page.find(".EX\n" + want.front() + "\n");
    ASSERT_NE(start, std::string::npos) << "no example starting with " << want.front();
    std::vector<std::string> example = lines_of(page.substr(start + 4, page.find("\n.EE", start) - start - 4));
    EXPECT_EQ(example, want);
}

}  // namespace
