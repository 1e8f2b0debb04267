// yelk converting several archives at once (YELK_JOBS): the same report,
// byte for byte, the same exit status and the same directory at the end as
// one at a time, whatever the run meets (archives kept, a name clash, a
// guard that stops it half way); the conversions really overlap; and a run
// stopped or killed while several are in flight leaves nothing lost and
// nothing behind once the next run has been.
#include "korvanel_run.h"
#include "yelk_scene.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace kit_test;

const std::string JOBS = "4";
const std::string TAR_SOURCE = "TARtar --xform=s,.*/,, -xokf";

// A directory to convert, made the same way in any scene.
struct Mix {
    std::string name;
    std::vector<std::string> config;
    // Shell commands run in the run directory (archives made in ./src first),
    // then every file there dated OLD_MTIME.
    std::string make;
    int exit_code;
};
PRINTS_AS_NAME(Mix)

// Eight TAR archives of a text and a binary member each: A.TAR to H.TAR.
const std::string EIGHT_TARS =
    "for n in A B C D E F G H; do mkdir -p ../src/$n; "
    "head -c 3000 /dev/urandom | od -An -tx1 > ../src/$n/$n.txt; head -c 20000 /dev/urandom > ../src/$n/$n.bin; "
    "tar cf $n.TAR -C ../src/$n $n.txt $n.bin; done; ";

const Mix MIXES[] = {
    // Converted, and kept: a damaged archive, one whose unpacker fails, and
    // a second format after the first.
    {"ConvertedAndKept",
     {"ZIPzip -jq", "TARunpack", "TGZtar -xzf"},
     EIGHT_TARS + "printf 'not a tar' > D.TAR; touch ../src/fail.C.TAR; "
                  "tar czf X.TGZ -C ../src/A A.txt; tar czf Y.TGZ -C ../src/B B.bin; ",
     YELK_KEPT},
    // Two archives whose new names meet, as case twins do: the second stops
    // the run, the rest left untried.
    {"CaseTwinsMeet", {"ZIPzip -jq", TAR_SOURCE}, EIGHT_TARS + "cp C.TAR c.tar; ", YELK_STOPPED},
    // The packer writes nothing for E: the run stops there, those after it in
    // flight are rolled back.
    {"ResultMissingHalfWay", {"ZIPpack -jq", TAR_SOURCE}, EIGHT_TARS, YELK_STOPPED},
    // A file that holds a new name already: the guard stops the run before F.
    {"NameTakenHalfWay", {"ZIPzip -jq", TAR_SOURCE}, EIGHT_TARS + "echo mine > F.ZIP; ", YELK_STOPPED},
    // An unpacker that is not there: every archive kept, each with the
    // interpreter's "Bad command or file name".
    {"UnpackerMissing", {"ZIPzip -jq", "TARno_such_unpacker -x"}, EIGHT_TARS, YELK_KEPT},
};

// The fixtures the mixes use: an unpacker that fails where ../src/fail.NAME
// exists, and a packer that writes nothing for E.ZIP.
void fixtures(YelkScene& s)
{
    s.script("unpack", "[ -e '" + s.src + "/fail.'\"$1\" ] && { echo \"cannot unpack $1\"; exit 2; }\n"
                       "echo \"unpacking $1\" >&2; exec tar --xform=s,.*/,, -xokf \"$1\"");
    s.script("pack", "case \"$2\" in *E.ZIP) echo 'nothing written'; exit 0;; esac; exec zip \"$@\"");
}

void make_mix(YelkScene& s, const Mix& m)
{
    fixtures(s);
    s.config(m.config);
    must_run({"sh", "-c", m.make}, s.dir);
    for (const std::string& name : list_dir(s.dir))
        set_mtime(s.in_run(name), OLD_MTIME);
}

// yelk with standard output and standard error one pipe, as `2>&1` makes them.
ProcessResult yelk_joined(const YelkScene& s, const std::string& jobs)
{
    RunOptions o = s.options({{"YELK_JOBS", jobs}});
    return run({"sh", "-c", "exec \"$0\" 2>&1", YELK_PATH}, o);
}

// Two scenes of the same mix, one run one at a time and one at once: the
// second's archives copied from the first, so that both start alike.
class AtOnce : public testing::TestWithParam<Mix> {
protected:
    void SetUp() override
    {
        REQUIRE_ARCHIVERS();
        make_mix(serial, GetParam());
        make_mix(parallel, GetParam());
        must_run({"sh", "-c", "rm -f ./*; cp -p '" + serial.dir + "'/* ."}, parallel.dir);
        must_run({"sh", "-c", "rm -rf ./*; cp -pr '" + serial.src + "'/* ."}, parallel.src);
        ASSERT_EQ(end_state(serial.dir), end_state(parallel.dir));
    }

    YelkScene serial;
    YelkScene parallel;
};

TEST_P(AtOnce, SameReportExitAndDirectoryAsOneAtATime)
{
    const Mix& m = GetParam();

    ProcessResult one = serial.yelk({}, {{"YELK_JOBS", "1"}});
    ProcessResult many = parallel.yelk({}, {{"YELK_JOBS", JOBS}});

    EXPECT_EQ(one.exit_code, m.exit_code) << one.err;
    EXPECT_EQ(many.exit_code, one.exit_code) << many.err;
    EXPECT_EQ(many.out, one.out);
    EXPECT_EQ(many.err, one.err);
    EXPECT_EQ(end_state(parallel.dir), end_state(serial.dir));
}

TEST_P(AtOnce, SameJoinedOutputAsOneAtATime)
{
    ProcessResult one = yelk_joined(serial, "1");
    ProcessResult many = yelk_joined(parallel, JOBS);

    EXPECT_EQ(many.exit_code, one.exit_code) << many.out;
    EXPECT_EQ(many.out, one.out);
    EXPECT_EQ(end_state(parallel.dir), end_state(serial.dir));
}

// On a terminal, the archivers' output and yelk's own lines on one screen,
// colours, clears and bells included.
TEST_P(AtOnce, SameScreenOnATerminalAsOneAtATime)
{
    auto screen_of = [](const YelkScene& s, const std::string& jobs) {
        return run_on_terminal({YELK_PATH}, s.options({{"TERM", "xterm"}, {"NO_COLOR", UNSET}, {"YELK_JOBS", jobs}}));
    };

    ScreenResult one = screen_of(serial, "1");
    ScreenResult many = screen_of(parallel, JOBS);

    EXPECT_EQ(many.exit_code, one.exit_code);
    EXPECT_EQ(many.screen, one.screen);
    EXPECT_NE(one.screen.find(xterm::YELLOW + "Converting B.TAR to B.ZIP"), std::string::npos) << one.screen;
    EXPECT_EQ(end_state(parallel.dir), end_state(serial.dir));
}

// With the kit's own comspec as COMSPEC, yelk carries out its command lines
// itself (the copy into WORK_DIR, the archivers started as comspec would
// become them); through another interpreter they are that interpreter's.
// The report, its order and the end state are the same.
TEST_P(AtOnce, SameJoinedOutputAsThroughAnotherInterpreter)
{
    RunOptions o = parallel.options({{"YELK_JOBS", "1"}, {"COMSPEC", parallel.foreign_interpreter()}});
    ProcessResult other = run({"sh", "-c", "exec \"$0\" 2>&1", YELK_PATH}, o);
    ProcessResult own = yelk_joined(serial, "1");

    EXPECT_EQ(own.exit_code, GetParam().exit_code) << own.out;
    EXPECT_EQ(other.exit_code, own.exit_code) << other.out;
    EXPECT_EQ(other.out, own.out);
    EXPECT_NE(own.out.find("        1 file(s) copied\n"), std::string::npos) << own.out;
    EXPECT_EQ(end_state(parallel.dir), end_state(serial.dir));
}

// The kit's own comspec is never started, nor a copy of it byte for byte:
// yelk does their work. Another interpreter is run for each command line,
// three an archive.
TEST(KitInterpreter, ItsCommandLinesAreCarriedOutWithoutStartingIt)
{
    REQUIRE_ARCHIVERS();
    KIT_REQUIRE_TOOL("strace");
    YelkScene s;
    s.config({"ZIPzip -jq", TAR_SOURCE});
    must_run({"sh", "-c", EIGHT_TARS}, s.dir);
    std::string other = s.foreign_interpreter();
    std::string copy = s.foreign_interpreter(true);
    auto interpreters_started = [&](const std::string& comspec) {
        std::string log = s.tmp / "execs";
        RunOptions o = s.options({{"ASAN_OPTIONS", sanitizer_options_under_strace()}});
        o.env["COMSPEC"] = comspec;
        o.env["YELK_JOBS"] = "1";
        ProcessResult r = run({"strace", "-f", "-o", log, "-e", "trace=execve", YELK_PATH}, o);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        int started = 0;
        for (const std::string& line : lines_of(read_file(log)))
            started += line.find("execve(\"" + comspec + "\"") != std::string::npos ? 1 : 0;
        must_run({"sh", "-c", "rm -f ./*.ZIP; " + EIGHT_TARS}, s.dir);
        return started;
    };

    EXPECT_EQ(interpreters_started(COMSPEC_PATH), 0);
    EXPECT_EQ(interpreters_started(copy), 0);
    EXPECT_EQ(interpreters_started(other), 3 * 8);
}

INSTANTIATE_TEST_SUITE_P(Mixes, AtOnce, testing::ValuesIn(MIXES), [](const auto& i) { return i.param.name; });

// A packer that notes when it starts and ends, in nanoseconds.
void timed_packer(YelkScene& s, const std::string& log)
{
    s.script("timed", "echo \"start $(date +%s%N)\" >> '" + log + "'; sleep 0.3; zip \"$@\"; s=$?; echo \"end $(date +%s%N)\" >> '" +
                          log + "'; exit $s");
}

// The most packers the log shows running at once.
int most_at_once(const std::string& log)
{
    std::vector<std::pair<long long, int>> events;
    std::ifstream in(log);
    std::string what;
    long long when = 0;
    while (in >> what >> when)
        events.push_back({when, what == "start" ? 1 : -1});
    std::sort(events.begin(), events.end());
    int running = 0;
    int most = 0;
    for (const auto& [at, step] : events)
        most = std::max(most, running += step);
    return most;
}

TEST(AtOnceOverlap, SeveralPackersRunTogetherAndOneAtATimeNever)
{
    REQUIRE_ARCHIVERS();
    for (const std::string& jobs : std::vector<std::string>{"1", JOBS}) {
        SCOPED_TRACE("YELK_JOBS=" + jobs);
        YelkScene s;
        std::string log = s.tmp / "packers.log";
        timed_packer(s, log);
        s.config({"ZIPtimed -jq", TAR_SOURCE});
        must_run({"sh", "-c", EIGHT_TARS}, s.dir);
        ProcessResult r = s.yelk({}, {{"YELK_JOBS", jobs}});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(list_dir(s.dir).size(), 9u);
        if (jobs == "1")
            EXPECT_EQ(most_at_once(log), 1);
        else
            EXPECT_GE(most_at_once(log), 2);
        EXPECT_LE(most_at_once(log), std::stoi(jobs));
    }
}

// Archives whose workers are done when the one before them is finished are
// finished with it, under one record and with one flush of the directory
// for their names and one for their deletes: eight archives waiting for
// the first, whose packer is slow, take this process a few flushes, where
// finishing each alone takes four each.
TEST(AtOnceTogether, ArchivesReadyTogetherShareTheirFlushes)
{
    REQUIRE_ARCHIVERS();
    KIT_REQUIRE_TOOL("strace");
    YelkScene s;
    s.script("packer", "case \"$2\" in *A.ZIP) sleep 0.5;; esac; exec zip \"$@\"");
    s.config({"ZIPpacker -jq", TAR_SOURCE});
    must_run({"sh", "-c", EIGHT_TARS}, s.dir);
    std::string log = s.tmp / "flushes";
    RunOptions o = s.options({{"ASAN_OPTIONS", sanitizer_options_under_strace()}, {"YELK_JOBS", "8"}});

    ProcessResult r = run({"strace", "-o", log, "-e", "trace=fsync,fdatasync", YELK_PATH}, o);

    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("yelk converted 8 file(s)"), std::string::npos) << r.err;
    EXPECT_EQ(list_dir(s.dir).size(), 9u);
    for (const char* name : {"A", "B", "C", "D", "E", "F", "G", "H"})
        EXPECT_EQ(zip_names(s.in_run(std::string(name) + ".ZIP")).size(), 2u) << name;
    std::size_t flushes = lines_of(read_file(log)).size();
    EXPECT_LT(flushes, 16u) << read_file(log);
}

// A new archive that cannot be moved into place with the others (its name
// taken in the instant between the guard and the move): those before it
// are finished together, and it and those after it in turn, each once.
TEST(AtOnceTogether, AMoveRefusedLeavesTheRestToBeFinishedInTurn)
{
    REQUIRE_ARCHIVERS();
    KIT_REQUIRE_TOOL("strace");
    // The first (A.ZIP) and the third (C.ZIP) of the eight moves.
    for (int refused : {1, 3}) {
        SCOPED_TRACE("move " + std::to_string(refused) + " refused");
        YelkScene s;
        s.script("packer", "case \"$2\" in *A.ZIP) sleep 0.5;; esac; exec zip \"$@\"");
        s.config({"ZIPpacker -jq", TAR_SOURCE});
        must_run({"sh", "-c", EIGHT_TARS}, s.dir);
        RunOptions o = s.options({{"ASAN_OPTIONS", sanitizer_options_under_strace()}, {"YELK_JOBS", "8"}});

        ProcessResult r = run({"strace", "-o", "/dev/null", "-e", "trace=renameat2", "-e",
                               "inject=renameat2:error=EEXIST:when=" + std::to_string(refused), YELK_PATH},
                              o);

        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(list_dir(s.dir).size(), 9u);
        for (const char* name : {"A", "B", "C", "D", "E", "F", "G", "H"}) {
            EXPECT_EQ(zip_names(s.in_run(std::string(name) + ".ZIP")).size(), 2u) << name;
            EXPECT_EQ(count_of(r.out + r.err, "Converting " + std::string(name) + ".TAR"), 1) << r.out << r.err;
        }
    }
}

// A disk with five times the room of one archive free, not of two: each
// archive waits until none is in flight, and all are converted.
TEST(AtOnceOverlap, ArchivesInFlightCountAgainstTheFreeSpace)
{
    REQUIRE_ARCHIVERS();
    YelkScene s;
    TmpfsMount disk(s.dir, "size=620k");
    if (!disk.mounted) {
        if (under_ci())
            FAIL() << disk.error;
        GTEST_SKIP() << disk.error;
    }
    std::string log = s.tmp / "packers.log";
    timed_packer(s, log);
    s.config({"ZIPtimed -jq", TAR_SOURCE});
    must_run({"sh", "-c", EIGHT_TARS}, s.dir);
    struct statvfs fs {};
    ASSERT_EQ(statvfs(s.dir.c_str(), &fs), 0);
    uint64_t free_bytes = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    uint64_t tar_size = read_file(s.in_run("A.TAR")).size();
    ASSERT_GE(free_bytes / 5, tar_size);
    ASSERT_LT(free_bytes / 5, 2 * tar_size);

    ProcessResult r = s.yelk({}, {{"YELK_JOBS", JOBS}});

    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(list_dir(s.dir).size(), 9u);
    EXPECT_EQ(most_at_once(log), 1);
}

struct BadJobs {
    std::string name;
    std::string value;
};
PRINTS_AS_NAME(BadJobs)

const BadJobs BAD_JOBS[] = {
    {"Zero", "0"}, {"Zeros", "000"}, {"Negative", "-2"}, {"Word", "many"}, {"Trailing", "4x"}, {"Fraction", "1.5"},
    {"Blank", " 4"},
};

class JobsSetting : public testing::TestWithParam<BadJobs> {};

TEST_P(JobsSetting, NoWholeNumberStopsTheRunBeforeAnythingIsTouched)
{
    REQUIRE_ARCHIVERS();
    YelkScene s;
    s.config({"ZIPzip -jq", TAR_SOURCE});
    must_run({"sh", "-c", EIGHT_TARS}, s.dir);
    auto before = end_state(s.dir);
    ProcessResult r = s.yelk({}, {{"YELK_JOBS", GetParam().value}});
    EXPECT_EQ(r.exit_code, YELK_STOPPED);
    EXPECT_NE(r.err.find("Fatal Error : YELK_JOBS must be a whole number from 1, not \"" + GetParam().value + "\""),
              std::string::npos)
        << r.err;
    EXPECT_EQ(end_state(s.dir), before);
}

INSTANTIATE_TEST_SUITE_P(Values, JobsSetting, testing::ValuesIn(BAD_JOBS), [](const auto& i) { return i.param.name; });

// ----------------------------------------------- stopped while in flight --

// Waits until `count` packers have written their mark in `dir`.
bool packers_started(const std::string& dir, std::size_t count)
{
    for (int i = 0; i < 2000; ++i) {
        if (list_dir(dir).size() >= count)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Every file of the run directory but the configuration, with its bytes.
std::map<std::string, std::string> archives_in(const YelkScene& s)
{
    std::map<std::string, std::string> out;
    for (const std::string& name : list_dir(s.dir))
        if (name != "Yelk.Cfg")
            out[name] = read_file(s.in_run(name));
    return out;
}

// What no run may leave behind once it has ended, or once the next one has.
void expect_nothing_of_the_run(const YelkScene& s)
{
    for (const std::string& name : list_dir(s.dir)) {
        bool archive = name.size() == 5 && name[1] == '.';
        EXPECT_TRUE(archive || name == "Yelk.Cfg") << name;
    }
}

// The archives each whole: its old self byte for byte, or converted with all of it.
void expect_nothing_lost(const YelkScene& s, const std::map<std::string, std::string>& old_tars)
{
    for (const auto& [name, bytes] : old_tars) {
        std::string zip = s.in_run(name.substr(0, 2) + "ZIP");
        if (file_exists(s.in_run(name))) {
            EXPECT_EQ(read_file(s.in_run(name)), bytes) << name;
            EXPECT_FALSE(file_exists(zip)) << zip;
        } else {
            std::string n = name.substr(0, 1);
            EXPECT_EQ(zip_member(zip, n + ".bin"), read_file(s.src + "/" + n + "/" + n + ".bin")) << zip;
        }
    }
}

struct StopInFlight {
    std::string name;
    int sig;  // SIGKILL to the whole group: a crash
};
PRINTS_AS_NAME(StopInFlight)

const StopInFlight STOPS_IN_FLIGHT[] = {{"Term", SIGTERM}, {"Interrupt", SIGINT}, {"Crash", SIGKILL}};

class StoppedInFlight : public testing::TestWithParam<StopInFlight> {};

TEST_P(StoppedInFlight, EveryArchiveInFlightIsUndoneAndTheNextRunConvertsAll)
{
    REQUIRE_ARCHIVERS();
    const StopInFlight& c = GetParam();
    YelkScene s;
    std::string marks = s.tmp / "marks";
    ASSERT_EQ(mkdir(marks.c_str(), 0755), 0);
    // Every packer but A's waits to be stopped: A is finished, those after
    // it are in flight when the signal comes.
    s.script("slowpack", "case \"$2\" in *A.ZIP) exec zip \"$@\";; esac; touch '" + marks +
                             "'/$$; zip \"$@\" && exec sleep 30");
    s.config({"ZIPslowpack -jq", TAR_SOURCE});
    must_run({"sh", "-c", EIGHT_TARS}, s.dir);
    std::map<std::string, std::string> old_tars = archives_in(s);

    s.run_env["YELK_JOBS"] = JOBS;
    RunningYelk r = launch_yelk(s, OUT_JOINED);
    ASSERT_TRUE(packers_started(marks, 3));
    for (int i = 0; i < 2000 && file_exists(s.in_run("A.TAR")); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (c.sig == SIGKILL)
        kill(-r.pid, SIGKILL);
    else
        kill(c.sig == SIGINT ? -r.pid : r.pid, c.sig);
    std::string out = output_of(r);
    int status = wait_for(r.pid);
    kill(-r.pid, SIGKILL);  // the sleeps a crash leaves
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << out;
    if (c.sig != SIGKILL) {
        EXPECT_NE(out.find("Converting B.TAR to B.ZIP"), std::string::npos) << out;
        EXPECT_NE(out.find("Interrupted, B.TAR retained"), std::string::npos) << out;
        EXPECT_EQ(out.find("Converting C.TAR"), std::string::npos) << out;
        EXPECT_NE(out.find("yelk converted 1 file(s)"), std::string::npos) << out;
        expect_nothing_of_the_run(s);
    }
    expect_nothing_lost(s, old_tars);

    s.script("slowpack", "exec zip \"$@\"");
    ProcessResult healed = s.yelk({}, {{"YELK_JOBS", JOBS}});
    EXPECT_EQ(healed.exit_code, 0) << healed.err;
    expect_nothing_lost(s, old_tars);
    EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"A.ZIP", "B.ZIP", "C.ZIP", "D.ZIP", "E.ZIP", "F.ZIP",
                                                         "G.ZIP", "H.ZIP", "Yelk.Cfg"}));
}

INSTANTIATE_TEST_SUITE_P(Signals, StoppedInFlight, testing::ValuesIn(STOPS_IN_FLIGHT),
                         [](const auto& i) { return i.param.name; });

// yelk alone killed while its workers convert: the directory's lock goes
// with yelk, not with the last of its workers, so that the next run is
// never refused by what is left of this one.
TEST(AtOnceSlots, TheLockGoesWithYelkNotWithItsWorkers)
{
    REQUIRE_ARCHIVERS();
    YelkScene s;
    std::string marks = s.tmp / "marks";
    ASSERT_EQ(mkdir(marks.c_str(), 0755), 0);
    s.script("slowpack", "touch '" + marks + "'/$$; sleep 30; exec zip \"$@\"");
    s.config({"ZIPslowpack -jq", TAR_SOURCE});
    must_run({"sh", "-c", EIGHT_TARS}, s.dir);
    s.run_env["YELK_JOBS"] = JOBS;
    RunningYelk r = launch_yelk(s, OUT_JOINED);
    ASSERT_TRUE(packers_started(marks, 3));

    ASSERT_EQ(kill(r.pid, SIGKILL), 0);
    (void)wait_for(r.pid);
    close(r.err_fd);
    int dir = open(s.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool free_now = dir >= 0 && flock(dir, LOCK_EX | LOCK_NB) == 0;
    bool workers_left = list_dir(marks).size() >= 3 && kill(-r.pid, 0) == 0;
    if (dir >= 0)
        close(dir);
    kill(-r.pid, SIGKILL);  // the workers and their sleeping packers

    EXPECT_TRUE(workers_left) << "nothing was left to hold the lock";
    EXPECT_TRUE(free_now) << "a worker holds the directory locked";
}

// The process converting C killed outright (by its packer, whose parent it
// is once the interpreter has become the packer): the run stops at C, where its report ends, the
// archives before it converted, C and those after it kept whole; the next
// run converts them.
TEST(AtOnceSlots, AWorkerKilledStopsTheRunAtItsArchive)
{
    REQUIRE_ARCHIVERS();
    YelkScene s;
    s.script("killpack", "case \"$2\" in *C.ZIP) kill -KILL $PPID; sleep 1; exit 1;; esac; "
                         "exec zip \"$@\"");
    s.config({"ZIPkillpack -jq", TAR_SOURCE});
    must_run({"sh", "-c", EIGHT_TARS}, s.dir);
    std::map<std::string, std::string> old_tars = archives_in(s);

    ProcessResult r = s.yelk({}, {{"YELK_JOBS", JOBS}});

    EXPECT_EQ(r.exit_code, YELK_STOPPED) << r.err;
    EXPECT_NE(r.err.find("Converting C.TAR to C.ZIP\n\n\nError: the conversion of C.TAR ended early, C.TAR retained\n"
                         "\n  5 archive(s) not tried\n\n  yelk converted 2 file(s)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("Converting D.TAR"), std::string::npos) << r.err;
    expect_nothing_of_the_run(s);
    expect_nothing_lost(s, old_tars);
    EXPECT_TRUE(file_exists(s.in_run("C.TAR")));

    s.script("killpack", "exec zip \"$@\"");
    ProcessResult healed = s.yelk({}, {{"YELK_JOBS", JOBS}});
    EXPECT_EQ(healed.exit_code, 0) << healed.err;
    expect_nothing_lost(s, old_tars);
    EXPECT_EQ(list_dir(s.dir).size(), 9u);
}

// A slot's name holding what the kit cannot prove its own: refused, not emptied.
TEST(AtOnceSlots, ASlotNameHoldingAnotherDirectoryStopsTheRun)
{
    REQUIRE_ARCHIVERS();
    YelkScene s;
    s.config({"ZIPzip -jq", TAR_SOURCE});
    must_run({"sh", "-c", EIGHT_TARS + "mkdir Yelk_W02; echo keep > Yelk_W02/mine"}, s.dir);
    ProcessResult r = s.yelk({}, {{"YELK_JOBS", JOBS}});
    EXPECT_EQ(r.exit_code, YELK_STOPPED) << r.err;
    EXPECT_NE(r.err.find("Yelk_W02 not empty, program halted!"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(s.in_run("Yelk_W02/mine")), "keep\n");
    EXPECT_TRUE(file_exists(s.in_run("A.TAR")));
    EXPECT_FALSE(file_exists(s.in_run("Yelk_W01")));
    EXPECT_FALSE(file_exists(s.in_run("Yelk.Slt")));
}

}  // namespace
