// yelk's options, as a user of a real download folder reaches for them:
// -k keeps going past a name that is taken, -n shows what a run would do
// and changes nothing, -C converts another directory; and what the screen
// says of names on the disk and of a run interrupted half way.
#include "dos_host.h"
#include "yelk_scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <regex>
#include <sys/stat.h>

namespace {

using namespace kit_test;

const std::string TAR_SOURCE = "TARtar --xform=s,.*/,, -xokf";

// A.TAR, B.TAR and C.TAR, and a file of B.TAR's new name in the way.
struct Clash {
    std::map<std::string, std::string> tars;
};

Clash clash_scene(YelkScene& s)
{
    Clash c;
    for (const std::string n : {"A", "B", "C"})
        c.tars[n] = s.tar_of(n + ".TAR", {{n + ".txt", text_file(n, 500)}});
    write_file(s.in_run("B.ZIP"), "someone else's\n");
    s.config({"ZIPzip -jq", TAR_SOURCE});
    return c;
}

// Without -k the run stops at the name taken, as it always has; with it
// the archive is kept, named in the summary, and the run goes on, one at a
// time and at once alike.
struct KeepCase {
    std::string name;
    std::vector<std::string> args;
    std::string jobs;
    bool keeps_going;
};
PRINTS_AS_NAME(KeepCase)

const KeepCase KEEP_CASES[] = {
    {"StopsWithoutIt", {}, "1", false},
    {"StopsWithoutItAtOnce", {}, "4", false},
    {"ShortOption", {"-k"}, "1", true},
    {"LongOptionAtOnce", {"--keep-going"}, "4", true},
};

class KeepGoing : public testing::TestWithParam<KeepCase> {};

TEST_P(KeepGoing, PastANameThatIsTaken)
{
    REQUIRE_ARCHIVERS();
    const KeepCase& k = GetParam();
    YelkScene s;
    Clash c = clash_scene(s);

    ProcessResult r = s.yelk(k.args, {{"YELK_JOBS", k.jobs}});

    EXPECT_NE(r.err.find("\nB.ZIP already exists! B.TAR retained.\n"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(s.in_run("B.ZIP")), "someone else's\n");
    EXPECT_EQ(read_file(s.in_run("B.TAR")), c.tars["B"]);
    if (k.keeps_going) {
        EXPECT_EQ(r.exit_code, YELK_KEPT) << r.err;
        EXPECT_NE(r.err.find("\n  B.TAR retained: B.ZIP already exists\n"), std::string::npos) << r.err;
        EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"A.ZIP", "B.TAR", "B.ZIP", "C.ZIP", "Yelk.Cfg"}));
        EXPECT_EQ(zip_member(s.in_run("C.ZIP"), "C.txt"), text_file("C", 500));
    } else {
        EXPECT_EQ(r.exit_code, YELK_STOPPED) << r.err;
        EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"A.ZIP", "B.TAR", "B.ZIP", "C.TAR", "Yelk.Cfg"}));
        EXPECT_NE(r.err.find("\n  1 archive(s) not tried\n"), std::string::npos) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Options, KeepGoing, testing::ValuesIn(KEEP_CASES),
                         [](const testing::TestParamInfo<KeepCase>& i) { return i.param.name; });

struct Snapshot {
    std::map<std::string, std::string> files;
    std::map<std::string, long long> mtimes;
};

Snapshot snapshot(const std::string& dir)
{
    Snapshot snap;
    snap.files = contents(dir);
    for (const auto& [name, bytes] : snap.files) {
        struct stat st {};
        EXPECT_EQ(lstat((dir + "/" + name).c_str(), &st), 0);
        snap.mtimes[name] = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    }
    return snap;
}

// The dry run lists each archive's fate in the order the run takes them,
// by the names the screen and the disk give them, and leaves the folder
// as it was, byte for byte and date for date: no scratch directory, no
// record, and a journal of an interrupted run still there to be settled.
TEST(Options, ADryRunSaysWhatTheRunWouldDoAndChangesNothing)
{
    REQUIRE_ARCHIVERS();
    YelkScene s;
    clash_scene(s);
    s.tar_of("My Photos 2019.tar", {{"photo.txt", "a photo\n"}});
    write_file(s.in_run("Yelk.Jnl"), "the record of an interrupted run\n");
    Snapshot before = snapshot(s.dir);

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-n"}, std::vector<std::string>{"--dry-run", "-k"}}) {
        bool keep_going = args.size() > 1;
        ProcessResult r = s.yelk(args);

        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "Configuration: ./Yelk.Cfg\n"
                         "Yelk.Jnl: the record of an interrupted run, settled first\n"
                         "A.TAR: converted to A.ZIP by tar --xform=s,.*/,, -xokf\n" +
                             std::string(keep_going ? "B.TAR: kept, B.ZIP already exists\n"
                                                    : "B.TAR: kept, B.ZIP already exists (the run stops here; yelk -k "
                                                      "goes on)\n") +
                             "C.TAR: " + (keep_going ? "converted to C.ZIP by tar --xform=s,.*/,, -xokf" : "not tried") +
                             "\n" + host::dos_alias("My Photos 2019.tar") + " (My Photos 2019.tar): " +
                             (keep_going ? "converted to " + host::dos_alias("My Photos 2019.zip") +
                                               " (My Photos 2019.zip) by tar --xform=s,.*/,, -xokf"
                                         : std::string("not tried")) +
                             "\n" + (keep_going ? "3" : "1") +
                             " archive(s) to convert, 1 to keep; the archivers are not run, so one that fails keeps "
                             "its archive\n");
        Snapshot after = snapshot(s.dir);
        EXPECT_EQ(after.files, before.files);
        EXPECT_EQ(after.mtimes, before.mtimes);
    }
}

// -C works in the directory it names, reading the configuration found from
// there, as a run started in it would; a directory that cannot be entered
// and an option yelk does not know are a command line it cannot use.
TEST(Options, DirectoryConvertsThereAndABadCommandLineIsRefused)
{
    REQUIRE_ARCHIVERS();
    YelkScene s;
    std::string tar = s.tar_of("OLD.TAR", OLD_MEMBERS);
    s.config({"ZIPzip -jq", TAR_SOURCE});
    RunOptions elsewhere = s.options({});
    elsewhere.cwd = s.src;
    std::vector<std::string> yelk = {YELK_PATH};

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-C"}, std::vector<std::string>{"-x"}, std::vector<std::string>{"--jobs=2"},
          std::vector<std::string>{"-C", s.tmp / "none"}}) {
        std::vector<std::string> argv = yelk;
        argv.insert(argv.end(), args.begin(), args.end());
        ProcessResult refused = run(argv, elsewhere);
        EXPECT_EQ(refused.exit_code, 2) << args.back() << "\n" << refused.err;
        EXPECT_NE(refused.err.find("Try 'yelk --help' for more information.\n"), std::string::npos) << refused.err;
    }
    EXPECT_EQ(read_file(s.in_run("OLD.TAR")), tar);

    ProcessResult r = run({YELK_PATH, "--directory=" + s.dir}, elsewhere);

    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"OLD.ZIP", "Yelk.Cfg"}));
    EXPECT_EQ(zip_member(s.in_run("OLD.ZIP"), "alpha.txt"), OLD_MEMBERS[0].bytes);
    std::vector<std::string> untouched = list_dir(s.src);
    EXPECT_EQ(std::count(untouched.begin(), untouched.end(), "Work_Dir"), 0);
}

// The Converting line names an archive by its alias, as the screen always
// has; the names on the disk follow on a line of their own.
TEST(Options, TheNamesOnTheDiskFollowTheirAliases)
{
    REQUIRE_ARCHIVERS();
    YelkScene s;
    s.tar_of("Übersicht.tar", {{"a.txt", "a\n"}});
    s.config({"ZIPzip -jq", TAR_SOURCE});

    ProcessResult r = s.yelk();

    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::size_t converting = r.err.find("Converting ");
    ASSERT_NE(converting, std::string::npos) << r.err;
    std::string block = r.err.substr(converting, r.err.find("\n\n", converting) - converting);
    std::vector<std::string> lines = lines_of(block);
    ASSERT_EQ(lines.size(), 2u) << block;
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("Converting [A-Z0-9]{6}~[0-9A-Z]\\.TAR to [A-Z0-9]{6}~[0-9A-Z]\\.ZIP")))
        << lines[0];
    EXPECT_EQ(lines[1], "  Übersicht.tar to Übersicht.zip");
}

// Ctrl-C half way: the summary says how many archives the run did not try.
TEST(Options, AnInterruptedRunCountsWhatItDidNotTry)
{
    REQUIRE_ARCHIVERS();
    YelkScene s;
    for (const std::string n : {"A", "B", "C", "D", "E"})
        s.tar_of(n + ".TAR", {{n + ".txt", text_file(n, 300)}});
    s.script("unpacker", "case \"$1\" in B.TAR) kill -INT $PPID; exec sleep 5;; esac; exec tar xf \"$@\"");
    s.config({"ZIPzip -jq", "TARunpacker"});

    ProcessResult r = s.yelk({}, {{"YELK_JOBS", "1"}});

    EXPECT_EQ(r.signal, SIGINT) << r.err;
    EXPECT_NE(r.err.find("Interrupted, B.TAR retained\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\n  3 archive(s) not tried\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("yelk converted 1 file(s)"), std::string::npos) << r.err;
}

}  // namespace

namespace {

using namespace kit_test;

// On a terminal whose terminfo entry has a status line (tmux's: its
// title), the run says there how far it is, archive by archive, and empties
// it before the summary; the report itself is the same as without one. A
// terminal without a status line, and a run without a terminal, get none.
TEST(Options, ProgressGoesToTheStatusLineOnlyWhereThereIsOne)
{
    REQUIRE_ARCHIVERS();
    for (const std::string jobs : {"1", "3"}) {
        YelkScene s;
        for (const std::string n : {"A", "B", "C"})
            s.tar_of(n + ".TAR", {{n + ".txt", text_file(n, 300)}});
        s.config({"ZIPzip -jq", "TARtar xf"});
        s.run_env["YELK_JOBS"] = jobs;
        ScreenResult r = run_on_terminal({YELK_PATH}, s.options({{"TERM", "tmux"}, {"NO_COLOR", UNSET}}), true);

        EXPECT_EQ(r.exit_code, 0) << r.screen;
        std::size_t at = 0;
        for (const std::string status : {"yelk: archive 1 of 3 (TAR), 0 converted",
                                         "yelk: archive 2 of 3 (TAR), 1 converted",
                                         "yelk: archive 3 of 3 (TAR), 2 converted", ""}) {
            at = r.screen.find("\x1b]0;" + status + "\a", at);
            EXPECT_NE(at, std::string::npos) << jobs << ": " << status << "\n" << r.screen;
        }
        EXPECT_LT(at, r.screen.find("yelk converted 3 file(s)")) << r.screen;
    }
    YelkScene xterm_scene;
    xterm_scene.tar_of("A.TAR", OLD_MEMBERS);
    xterm_scene.config({"ZIPzip -jq", "TARtar xf"});
    ScreenResult plain = run_on_terminal({YELK_PATH}, xterm_scene.options({{"TERM", "xterm"}}), true);
    EXPECT_NE(plain.screen.find("Converting A.TAR to A.ZIP"), std::string::npos) << plain.screen;
    EXPECT_EQ(plain.screen.find("\x1b]"), std::string::npos) << plain.screen;
    YelkScene s;
    s.tar_of("A.TAR", OLD_MEMBERS);
    s.config({"ZIPzip -jq", "TARtar xf"});
    ProcessResult r = s.yelk({}, {{"TERM", "tmux"}});
    EXPECT_EQ(r.err.find("\x1b"), std::string::npos) << r.err;
}

}  // namespace

namespace {

using namespace kit_test;

// A configuration other than the system's names the commands a run
// executes (one that came with a download, say): its path is the first
// line of the report. The system's own is not named.
TEST(Options, AConfigurationOtherThanTheSystemsIsNamedFirst)
{
    REQUIRE_ARCHIVERS();
    kit_test::must_run({"mkdir", "-p", YELK_SYSCONF_DIR}, "/");
    std::string part = std::string(YELK_SYSCONF_DIR) + "/Yelk.Cfg." + std::to_string(getpid());
    write_file(part, TAR_TO_ZIP[0] + "\r\n" + TAR_TO_ZIP[1] + "\r\n");
    ASSERT_EQ(rename(part.c_str(), (std::string(YELK_SYSCONF_DIR) + "/Yelk.Cfg").c_str()), 0);

    YelkScene system;
    system.tar_of("OLD.TAR", OLD_MEMBERS);
    ProcessResult from_system = run({YELK_SYSCONF_PROBE_PATH}, system.options({}));
    EXPECT_EQ(from_system.exit_code, 0) << from_system.err;
    EXPECT_EQ(from_system.err.find("Configuration:"), std::string::npos) << from_system.err;

    YelkScene local;
    local.tar_of("OLD.TAR", OLD_MEMBERS);
    local.config({"ZIPzip -jq", "TARtar xf"}, "yelk.cfg");
    ProcessResult from_local = run({YELK_SYSCONF_PROBE_PATH}, local.options({}));
    EXPECT_EQ(from_local.exit_code, 0) << from_local.err;
    EXPECT_EQ(from_local.err.substr(0, from_local.err.find('\n') + 1), "Configuration: ./yelk.cfg\n") << from_local.err;

    YelkScene named;
    named.tar_of("OLD.TAR", OLD_MEMBERS);
    write_file(named.tmp / "Mine.cfg", TAR_TO_ZIP[0] + "\r\n" + TAR_TO_ZIP[1] + "\r\n");
    ProcessResult from_yelk = run({YELK_SYSCONF_PROBE_PATH, "mine"}, named.options({{"YELK", named.tmp.path}}));
    EXPECT_EQ(from_yelk.exit_code, 0) << from_yelk.err;
    EXPECT_EQ(from_yelk.err.substr(0, from_yelk.err.find('\n') + 1),
              "Configuration: " + named.tmp.path + "\\Mine.cfg\n")
        << from_yelk.err;
}

}  // namespace
