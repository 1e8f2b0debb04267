// yelk asked to stop while it works (Ctrl-C on its terminal, SIGTERM or
// SIGHUP to yelk alone), yelk killed outright at chosen points, the journal
// it leaves damaged, and its standard output a pipe nobody reads: whatever
// happened, the old archives are kept or converted whole, and nothing of a
// run stays behind after the next one.
#include "korvanel_run.h"
#include "yelk_scene.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace kit_test;

const std::string TAR_SOURCE = "TARtar --xform=s,.*/,, -xokf";

// The three archives of a run, A.TAR to C.TAR, each of a text and a binary
// member; `big` bytes of the binary make packing take a while.
struct ThreeArchives {
    std::map<std::string, std::string> tars;                     // name: bytes
    std::map<std::string, std::vector<Member>> members;          // "A": its members
};

ThreeArchives three_archives(YelkScene& s, std::size_t big)
{
    ThreeArchives t;
    uint32_t seed = 7;
    for (const std::string n : {"A", "B", "C"}) {
        std::vector<Member> m = {{n + "1.txt", text_file(n, 2000)}, {n + "2.bin", binary_file(big, seed++)}};
        t.tars[n + ".TAR"] = s.tar_of(n + ".TAR", m);
        t.members[n] = m;
    }
    return t;
}

// The run directory holds the old archives, byte for byte, and nothing of
// the run.
void expect_untouched(const YelkScene& s, const ThreeArchives& t)
{
    EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"A.TAR", "B.TAR", "C.TAR", "Yelk.Cfg"}));
    for (const auto& [name, bytes] : t.tars)
        EXPECT_EQ(read_file(s.in_run(name)), bytes) << name;
}

// The end of an uninterrupted run: every archive converted, its members whole.
void expect_converted(const YelkScene& s, const ThreeArchives& t)
{
    EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"A.ZIP", "B.ZIP", "C.ZIP", "Yelk.Cfg"}));
    for (const auto& [n, members] : t.members) {
        std::string zip = s.in_run(n + ".ZIP");
        if (!file_exists(zip))
            continue;
        EXPECT_EQ(zip_names(zip).size(), members.size()) << zip;
        for (const Member& m : members)
            EXPECT_EQ(zip_member(zip, m.name), m.bytes) << zip << " " << m.name;
        EXPECT_EQ(mtime_of(zip).tv_sec, OLD_MTIME & ~time_t{1}) << zip;
    }
}

void wait_for_file(const std::string& path)
{
    for (int i = 0; i < 2000 && !file_exists(path); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(file_exists(path)) << path;
}

// ------------------------------------------------------- asked to stop --

// Ctrl-C on yelk's terminal while the first archive is packed: zip and
// yelk both get SIGINT. The first archive is kept byte for byte, the
// others are never started, and yelk ends by SIGINT with the summary.
TEST(Interrupted, CtrlCWhileTheFirstArchiveIsPackedKeepsEveryArchive)
{
    REQUIRE_ARCHIVERS();
    YelkScene s;
    ThreeArchives t = three_archives(s, 4u << 20);
    s.script("zipslow", "echo PACKING >/dev/tty; exec zip \"$@\"");
    s.config({"ZIPzipslow -jq", TAR_SOURCE});

    ScreenResult r = run_on_terminal({YELK_PATH}, s.options({{"TERM", "xterm"}, {"NO_COLOR", UNSET}}), true,
                                     "PACKING", SIGINT, true);

    EXPECT_EQ(r.signal, SIGINT) << "exit " << r.exit_code << "\n" << r.screen;
    EXPECT_NE(r.screen.find("Converting A.TAR to A.ZIP"), std::string::npos) << r.screen;
    EXPECT_EQ(r.screen.find("Converting B.TAR"), std::string::npos) << r.screen;
    EXPECT_NE(r.screen.find("Interrupted, A.TAR retained\r\n"), std::string::npos) << r.screen;
    EXPECT_NE(r.screen.find("yelk converted 0 file(s), saving you"), std::string::npos) << r.screen;
    EXPECT_TRUE(ends_with(r.screen, "Gravel Bay BBS\r\n" + kit_test::xterm::SGR0)) << r.screen;
    expect_untouched(s, t);
}

struct StopCase {
    std::string name;
    int sig;
    std::string packer;  // after it has touched $MARK
    bool child_outlives_the_signal;
    bool signalled_twice = false;  // the same signal again, as a second Ctrl-C: the packer goes at once
    bool one_at_a_time = false;    // the packer yelk's own child, not a worker's
};
PRINTS_AS_NAME(StopCase)

const StopCase STOP_CASES[] = {
    // The signal reaches yelk alone: it is passed on, and ends the packer.
    {"TermWhilePacking", SIGTERM, "zip \"$@\" && exec sleep 30", false},
    {"HupWhilePacking", SIGHUP, "zip \"$@\" && exec sleep 30", false},
    // A packer deaf to it is killed once its grace has run out,
    {"TermToAPackerThatIgnoresIt", SIGTERM, "trap '' TERM; zip \"$@\" && exec sleep 30", true},
    // or at once by a second one.
    {"SecondTermToAPackerThatIgnoresIt", SIGTERM, "trap '' TERM; zip \"$@\" && exec sleep 30", true, true, true},
    {"SecondIntToAPackerThatIgnoresIt", SIGINT, "trap '' INT; zip \"$@\" && exec sleep 30", true, true, true},
    {"SecondTermToAWorkersPackerThatIgnoresIt", SIGTERM, "trap '' TERM; zip \"$@\" && exec sleep 30", true, true},
};

class StoppedBySignal : public testing::TestWithParam<StopCase> {};

TEST_P(StoppedBySignal, UndoesTheArchiveAndEndsByTheSignal)
{
    REQUIRE_ARCHIVERS();
    const StopCase& c = GetParam();
    YelkScene s;
    ThreeArchives t = three_archives(s, 4096);
    if (c.one_at_a_time)
        s.run_env["YELK_JOBS"] = "1";
    std::string mark = s.tmp / "packing";
    s.script("packer", "touch '" + mark + "'; " + c.packer);
    s.config({"ZIPpacker -jq", TAR_SOURCE});

    RunningYelk run = launch_yelk(s);
    wait_for_file(mark);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // zip done, the sleep is what runs
    auto signalled = std::chrono::steady_clock::now();
    kill(run.pid, c.sig);
    if (c.signalled_twice) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kill(run.pid, c.sig);
    }
    RunEnded e = finish_yelk(run);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();

    EXPECT_EQ(e.signal, c.sig) << "exit " << e.exit_code << "\n" << e.err;
    EXPECT_NE(e.err.find("Interrupted, A.TAR retained\n"), std::string::npos) << e.err;
    EXPECT_TRUE(ends_with(before_credits(e.err, "\n"), summary(0, 0, 0) + "\n")) << e.err;
    if (c.signalled_twice) {
        EXPECT_LT(seconds, 3.0) << "the second signal waited out the grace";
    } else if (c.child_outlives_the_signal) {
        EXPECT_GE(seconds, 4.9) << "killed before its grace ran out";
        EXPECT_LT(seconds, 20.0);
    } else {
        EXPECT_LT(seconds, 4.5) << "not ended by the signal passed on";
    }
    expect_untouched(s, t);
}

INSTANTIATE_TEST_SUITE_P(Interrupted, StoppedBySignal, testing::ValuesIn(STOP_CASES),
                         [](const testing::TestParamInfo<StopCase>& i) { return i.param.name; });

// Between two archives nothing is half done: the first stays converted,
// the rest are not started.
TEST(Interrupted, AfterTheFirstArchiveTheRestAreNotStarted)
{
    REQUIRE_ARCHIVERS();
    YelkScene s;
    ThreeArchives t = three_archives(s, 4096);
    std::string mark = s.tmp / "unpacking";
    // B's unpacker says it has started; the signal comes while it runs.
    // One at a time, so that A is finished before B starts.
    s.run_env["YELK_JOBS"] = "1";
    s.script("untar", "case \"$*\" in *B.TAR*) touch '" + mark + "'; exec sleep 30;; esac; exec tar --xform=s,.*/,, -xokf \"$@\"");
    s.config({"ZIPzip -jq", "TARuntar"});

    RunningYelk run = launch_yelk(s);
    wait_for_file(mark);
    kill(run.pid, SIGTERM);
    RunEnded e = finish_yelk(run);

    EXPECT_EQ(e.signal, SIGTERM) << e.err;
    EXPECT_NE(e.err.find("Interrupted, B.TAR retained"), std::string::npos) << e.err;
    EXPECT_NE(e.err.find("yelk converted 1 file(s)"), std::string::npos) << e.err;
    EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"A.ZIP", "B.TAR", "C.TAR", "Yelk.Cfg"}));
    EXPECT_EQ(read_file(s.in_run("B.TAR")), t.tars["B.TAR"]);
    EXPECT_EQ(read_file(s.in_run("C.TAR")), t.tars["C.TAR"]);
    EXPECT_EQ(zip_member(s.in_run("A.ZIP"), "A1.txt"), t.members["A"][0].bytes);
}

// Interrupted after the unpacker has ended, while yelk looks at what it
// left (held there by strace, which delays yelk's way back out of
// WORK_DIR): no further archiver is started, not even to be ended at once,
// and the archive is kept.
TEST(Interrupted, BetweenTheArchiversNoneMoreIsStarted)
{
    REQUIRE_ARCHIVERS();
    KIT_REQUIRE_TOOL("strace");
    YelkScene s;
    std::string old_tar = s.tar_of("OLD.TAR", OLD_MEMBERS);
    std::string mark = s.tmp / "unpacked";
    std::string log = s.tmp / "trace";
    s.run_env["YELK_JOBS"] = "1";
    s.run_env["ASAN_OPTIONS"] = sanitizer_options_under_strace();
    s.script("untar", "tar --xform=s,.*/,, -xokf \"$@\" || exit 1; touch '" + mark + "'");
    s.config({"ZIPzip -jq", "TARuntar"});

    // yelk's second change of directory is the one back from WORK_DIR.
    RunningYelk run = launch_yelk(s, -1, {"strace", "-f", "-o", log, "-e", "trace=chdir,execve", "-e",
                                          "inject=chdir:delay_exit=1500000:when=2"});
    wait_for_file(mark);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the unpacker gone, yelk in the held call
    pid_t yelk = traced_child(run.pid);
    ASSERT_GT(yelk, 0);
    kill(yelk, SIGTERM);
    RunEnded e = finish_yelk(run);

    EXPECT_EQ(e.signal, SIGTERM) << "exit " << e.exit_code << "\n" << e.err;
    EXPECT_NE(e.err.find("Interrupted, OLD.TAR retained\n"), std::string::npos) << e.err;
    std::string trace = read_file(log);
    EXPECT_NE(trace.find("execve(\"/usr/bin/tar\""), std::string::npos) << trace;
    EXPECT_EQ(trace.find("[\"zip\""), std::string::npos) << "the packer was started:\n" << trace;
    EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"OLD.TAR", "Yelk.Cfg"}));
    EXPECT_EQ(read_file(s.in_run("OLD.TAR")), old_tar);
}

// ------------------------------------------------ a reader that went away --

// yelk | head, head gone: comspec's "1 file(s) copied" goes nowhere, and
// each copy still counts.
TEST(ClosedOutput, NoStepFailsForAReaderThatWentAway)
{
    REQUIRE_ARCHIVERS();
    YelkScene s;
    ThreeArchives t = three_archives(s, 4096);
    s.config({"ZIPzip -jq", TAR_SOURCE});
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);

    RunningYelk run = launch_yelk(s, fds[1]);
    close(fds[1]);
    RunEnded e = finish_yelk(run);

    EXPECT_EQ(e.exit_code, 0) << e.err;
    EXPECT_EQ(e.err.find("copying"), std::string::npos) << e.err;
    expect_converted(s, t);
}

// ------------------------------------------------------- killed outright --

// yelk killed with SIGKILL by its own packer or unpacker (its parent) at a
// chosen step; whatever it leaves, the next plain run settles and then
// converts as if nothing had happened.
struct CrashCase {
    std::string name;
    std::string packer;    // "" for zip -jq
    std::string unpacker;  // "" for the tar line
};
PRINTS_AS_NAME(CrashCase)

const std::string KILL_YELK = "kill -KILL $PPID; sleep 1; exit 1";

const CrashCase CRASH_CASES[] = {
    {"WhileUnpacking", "", "tar --xform=s,.*/,, -xokf \"$@\"; " + KILL_YELK},
    {"BeforePacking", KILL_YELK, ""},
    // zip still writing its temporary file when yelk goes; zip goes too.
    {"WhileZipWrites", "zip \"$@\" & sleep 0.05; kill -KILL $PPID $!; sleep 1; exit 1", ""},
    {"AfterPacking", "zip \"$@\"; " + KILL_YELK, ""},
};

class KilledAtAStep : public testing::TestWithParam<CrashCase> {};

// The run that crashes, with a journal left; then the plain run.
void crash(YelkScene& s, const CrashCase& c)
{
    // One at a time: the archivers' parent is then yelk itself.
    s.run_env["YELK_JOBS"] = "1";
    s.script("packer", c.packer.empty() ? "exec zip \"$@\"" : c.packer);
    s.script("unpacker", c.unpacker.empty() ? "exec tar --xform=s,.*/,, -xokf \"$@\"" : c.unpacker);
    s.config({"ZIPpacker -jq", "TARunpacker"});
    ProcessResult r = s.yelk();
    EXPECT_EQ(r.signal, SIGKILL) << r.err;
    EXPECT_TRUE(file_exists(s.in_run("Yelk.Jnl")));
    s.config({"ZIPzip -jq", TAR_SOURCE});
}

TEST_P(KilledAtAStep, TheNextRunUndoesItAndConverts)
{
    REQUIRE_ARCHIVERS();
    YelkScene s;
    ThreeArchives t = three_archives(s, 1u << 20);
    crash(s, GetParam());
    EXPECT_EQ(read_file(s.in_run("A.TAR")), t.tars["A.TAR"]);

    ProcessResult r = s.yelk();

    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("The interrupted conversion of A.TAR was undone\n"), std::string::npos) << r.err;
    expect_converted(s, t);
}

INSTANTIATE_TEST_SUITE_P(Crash, KilledAtAStep, testing::ValuesIn(CRASH_CASES),
                         [](const testing::TestParamInfo<CrashCase>& i) { return i.param.name; });

// A journal that does not read back whole is acted on in no way: the run
// stops before anything is touched.
struct DamageCase {
    std::string name;
    std::function<std::string(const std::string&)> damage;
};
PRINTS_AS_NAME(DamageCase)

const DamageCase DAMAGE_CASES[] = {
    {"CutShort", [](const std::string& j) { return j.substr(0, j.size() / 2); }},
    {"OneByteChanged",
     [](const std::string& j) {
         std::string d = j;
         d[d.find("state ") + 6] = '3';  // a state it never reached
         return d == j ? d.substr(1) : d;
     }},
    {"Empty", [](const std::string&) { return std::string(); }},
    {"NotAJournal", [](const std::string&) { return std::string("my own notes\n"); }},
};

class DamagedJournal : public testing::TestWithParam<DamageCase> {};

TEST_P(DamagedJournal, StopsTheRunWithNothingTouched)
{
    REQUIRE_ARCHIVERS();
    YelkScene s;
    ThreeArchives t = three_archives(s, 4096);
    crash(s, CRASH_CASES[3]);
    std::string damaged = GetParam().damage(read_file(s.in_run("Yelk.Jnl")));
    write_file(s.in_run("Yelk.Jnl"), damaged);
    std::map<std::string, std::string> before = contents(s.dir);
    std::map<std::string, std::string> pack_before = contents(s.in_run("Pack_Dir"));

    ProcessResult r = s.yelk();

    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_TRUE(ends_with(before_credits(r.err, "\n"),
                          fatal_report("Fatal Error : the journal Yelk.Jnl of an interrupted run is damaged, program halted!",
                                       0, 0, 0)))
        << r.err;
    EXPECT_EQ(contents(s.dir), before);
    EXPECT_EQ(contents(s.in_run("Pack_Dir")), pack_before);
    EXPECT_EQ(read_file(s.in_run("A.TAR")), t.tars["A.TAR"]);
}

INSTANTIATE_TEST_SUITE_P(Crash, DamagedJournal, testing::ValuesIn(DAMAGE_CASES),
                         [](const testing::TestParamInfo<DamageCase>& i) { return i.param.name; });

// The old archive removed by someone else after the crash: the new one was
// never proven, so nothing is removed and the run stops, naming it.
TEST(Crash, OldArchiveGoneAfterTheCrashStopsTheRun)
{
    REQUIRE_ARCHIVERS();
    YelkScene s;
    three_archives(s, 4096);
    crash(s, CRASH_CASES[3]);
    ASSERT_EQ(unlink(s.in_run("A.TAR").c_str()), 0);
    std::map<std::string, std::string> pack_before = contents(s.in_run("Pack_Dir"));
    ASSERT_EQ(pack_before.count("A.ZIP"), 1u);

    ProcessResult r = s.yelk();

    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("Fatal Error : A.TAR is gone, its interrupted conversion cannot be finished (see Yelk.Jnl), "
                         "program halted!"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(contents(s.in_run("Pack_Dir")), pack_before);
    EXPECT_TRUE(file_exists(s.in_run("Yelk.Jnl")));
    EXPECT_TRUE(file_exists(s.in_run("B.TAR")));
}

// A journal that cannot be made durable (a flush fails, by strace) stops
// the run before anything is done to the archive: the flush of its first
// version, or that of the run directory once that version took its name,
// which leaves no journal behind either.
struct UnflushedCase {
    std::string name;
    int failing_flush;  // the first call of fdatasync is the first version's own
};
PRINTS_AS_NAME(UnflushedCase)

const UnflushedCase UNFLUSHED_CASES[] = {
    {"ItsOwnFlush", 1},
    {"TheDirectorysFlushAfterItsRename", 2},
};

class JournalThatCannotBeFlushed : public testing::TestWithParam<UnflushedCase> {};

TEST_P(JournalThatCannotBeFlushed, StopsTheRunFirst)
{
    REQUIRE_ARCHIVERS();
    KIT_REQUIRE_TOOL("strace");
    YelkScene s;
    std::string old_tar = s.tar_of("OLD.TAR", OLD_MEMBERS);
    s.config({"ZIPzip -jq", TAR_SOURCE});

    ProcessResult r = run({"strace", "-o", "/dev/null", "-e", "trace=fdatasync", "-e",
                           "inject=fdatasync:error=EIO:when=" + std::to_string(GetParam().failing_flush), YELK_PATH},
                          s.options({{"ASAN_OPTIONS", sanitizer_options_under_strace()}}));

    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("Error: the journal Yelk.Jnl cannot be written (" ), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("), OLD.TAR retained\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("copied"), std::string::npos) << r.err;
    EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"OLD.TAR", "Yelk.Cfg"}));
    EXPECT_EQ(read_file(s.in_run("OLD.TAR")), old_tar);
}

INSTANTIATE_TEST_SUITE_P(Crash, JournalThatCannotBeFlushed, testing::ValuesIn(UNFLUSHED_CASES),
                         [](const testing::TestParamInfo<UnflushedCase>& i) { return i.param.name; });

// ------------------------------------- killed at the old archive's delete --

// SIGKILL at the entry of one call, by strace: that call never runs.
struct DeleteCase {
    std::string name;
    std::string killed_at;  // the path of the unlinkat killed, the first after OLD.TAR's own
    bool finished;          // the next run finishes the conversion, else undoes it
};
PRINTS_AS_NAME(DeleteCase)

const DeleteCase DELETE_CASES[] = {
    {"AtTheOldArchivesDelete", "OLD.TAR", false},
    {"AtTheJournalsRemoval", "Yelk.Jnl", true},
};

class KilledAtTheDelete : public testing::TestWithParam<DeleteCase> {};

TEST_P(KilledAtTheDelete, TheNextRunSettlesTheArchive)
{
    REQUIRE_ARCHIVERS();
    KIT_REQUIRE_TOOL("strace");
    const DeleteCase& c = GetParam();
    YelkScene s;
    std::string old_tar = s.tar_of("OLD.TAR", OLD_MEMBERS);
    ASSERT_EQ(chmod(s.in_run("OLD.TAR").c_str(), 0444), 0);  // read-only: its attributes are cleared for the delete
    s.config({"ZIPzip -jq", TAR_SOURCE});
    // Where the calls fall, from a run of a copy of the scene.
    YelkScene probe;
    probe.tar_of("OLD.TAR", OLD_MEMBERS);
    probe.config({"ZIPzip -jq", TAR_SOURCE});
    std::string trace = probe.tmp / "trace";
    ProcessResult traced = run({"strace", "-o", trace, "-e", "trace=unlinkat", YELK_PATH}, probe.options({{"ASAN_OPTIONS", sanitizer_options_under_strace()}}));
    ASSERT_EQ(traced.exit_code, 0) << traced.err;
    std::vector<std::string> paths = unlinked_names(trace);
    std::size_t old_at = std::find(paths.begin(), paths.end(), "OLD.TAR") - paths.begin();
    ASSERT_LT(old_at, paths.size());
    std::size_t at = std::find(paths.begin() + static_cast<long>(old_at), paths.end(), c.killed_at) - paths.begin();
    ASSERT_LT(at, paths.size());

    ProcessResult killed = run({"strace", "-o", "/dev/null", "-e", "trace=unlinkat", "-e",
                                "inject=unlinkat:signal=KILL:when=" + std::to_string(at + 1), YELK_PATH},
                               s.options({{"ASAN_OPTIONS", sanitizer_options_under_strace()}}));
    ASSERT_TRUE(file_exists(s.in_run("Yelk.Jnl"))) << killed.err;
    // Settled alone: no archive of a configured format is left to convert.
    s.config({"ZIPzip -jq", "ARJarj e -y"});
    ProcessResult r = s.yelk();

    EXPECT_EQ(r.exit_code, 0) << r.err;
    if (c.finished) {
        EXPECT_NE(r.err.find("The interrupted conversion of OLD.TAR to OLD.ZIP was finished\n"), std::string::npos)
            << r.err;
        EXPECT_TRUE(ends_with(before_credits(r.err, "\n"), summary(1, static_cast<long long>(old_tar.size()),
                                                                   static_cast<long long>(read_file(s.in_run("OLD.ZIP")).size())) +
                                                               "\n"))
            << r.err;
        EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"OLD.ZIP", "Yelk.Cfg"}));
        EXPECT_EQ(zip_names(s.in_run("OLD.ZIP")), (std::vector<std::string>{"alpha.txt", "beta.bin", "empty.dat"}));
        EXPECT_EQ(mtime_of(s.in_run("OLD.ZIP")).tv_sec, OLD_MTIME & ~time_t{1});
    } else {
        EXPECT_NE(r.err.find("The interrupted conversion of OLD.TAR was undone\n"), std::string::npos) << r.err;
        EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"OLD.TAR", "Yelk.Cfg"}));
        EXPECT_EQ(read_file(s.in_run("OLD.TAR")), old_tar);
        struct stat st {};
        ASSERT_EQ(stat(s.in_run("OLD.TAR").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0444u);  // read-only again
    }
}

INSTANTIATE_TEST_SUITE_P(Crash, KilledAtTheDelete, testing::ValuesIn(DELETE_CASES),
                         [](const testing::TestParamInfo<DeleteCase>& i) { return i.param.name; });

}  // namespace
