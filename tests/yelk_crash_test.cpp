// yelk and every program it runs killed with SIGKILL, as a power loss
// would stop them, at evenly spaced moments of a run of three archives (one
// at a time, and all three at once), and
// yelk killed by strace right before each of its calls that makes
// something durable or destroys something; after each kill, one plain run. Whenever the kill comes, no archive is lost (each is its old
// self byte for byte, or a new archive holding all of it), and after the
// plain run the directory is what an uninterrupted run leaves.
#include "korvanel_run.h"
#include "yelk_scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <iostream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace kit_test;

constexpr int KILL_COUNT = 40;
// The moments spread a little past the uninterrupted run's duration, which
// varies from run to run.
constexpr double KILL_SPAN = 1.2;
// Members large enough that the timed kills fall inside the archivers'
// work too; the kills before a step need no such spread.
constexpr std::size_t MEMBER_SIZE = 256 * 1024;
constexpr std::size_t SMALL_MEMBER_SIZE = 16 * 1024;
const std::vector<std::string> CONFIG = {"ZIPzip -jq", "TARtar --xform=s,.*/,, -xokf"};
const std::vector<std::string> NAMES = {"A", "B", "C"};

struct Collection {
    std::map<std::string, std::string> tars;
    std::map<std::string, std::vector<Member>> members;
};

Collection make_collection(YelkScene& s, std::size_t member_size = MEMBER_SIZE)
{
    Collection c;
    uint32_t seed = 11;
    for (const std::string& n : NAMES) {
        std::vector<Member> m = {{n + "1.txt", text_file(n, 5000)}, {n + "2.bin", binary_file(member_size, seed++)},
                                 {n + "3.bin", binary_file(member_size, seed++)}};
        c.tars[n + ".TAR"] = s.tar_of(n + ".TAR", m);
        c.members[n] = m;
    }
    s.config(CONFIG);
    return c;
}

bool zip_holds(const std::string& zip, const std::vector<Member>& members)
{
    if (zip_names(zip).size() != members.size())
        return false;
    for (const Member& m : members)
        if (zip_member(zip, m.name) != m.bytes)
            return false;
    return true;
}

// yelk in a session and process group of its own, output to /dev/null.
pid_t start(const YelkScene& s)
{
    RunOptions o = s.options({});
    pid_t pid = fork();
    if (pid == 0) {
        enter_own_session(o);
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        execl(YELK_PATH, YELK_PATH, static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

// Waits, ten seconds at most, until no process of group `pgid` is left but
// zombies: a member killed with the group may still be on its way out,
// holding what it had open (the run's lock among them) on a loaded machine.
void wait_for_group_gone(pid_t pgid)
{
    for (int i = 0; i < 1000; ++i) {
        bool left = false;
        if (DIR* proc = opendir("/proc")) {
            while (dirent* e = readdir(proc)) {
                if (e->d_name[0] < '0' || e->d_name[0] > '9')
                    continue;
                // Read with read(2): a process that ends while its stat is
                // read makes the read fail, which a stream would throw for.
                std::string stat;
                int fd = open((std::string("/proc/") + e->d_name + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
                if (fd >= 0) {
                    char buffer[1024];
                    ssize_t got = read(fd, buffer, sizeof buffer);
                    if (got > 0)
                        stat.assign(buffer, static_cast<std::size_t>(got));
                    close(fd);
                }
                std::size_t end = stat.rfind(") ");
                if (end == std::string::npos)
                    continue;
                std::istringstream fields(stat.substr(end + 2));
                char state = 0;
                long parent = 0;
                long group = 0;
                if (fields >> state >> parent >> group && group == pgid && state != 'Z')
                    left = true;
            }
            closedir(proc);
        }
        if (!left)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Each archive its old self byte for byte, or whole in its new one; the
// number of those converted.
int expect_nothing_lost(const YelkScene& s, Collection& c)
{
    int converted = 0;
    for (const std::string& n : NAMES) {
        std::string tar = s.in_run(n + ".TAR");
        if (file_exists(tar)) {
            EXPECT_EQ(read_file(tar), c.tars[n + ".TAR"]) << n;
        } else {
            EXPECT_TRUE(zip_holds(s.in_run(n + ".ZIP"), c.members[n])) << n;
            ++converted;
        }
    }
    return converted;
}

// The plain run after a kill ends as an uninterrupted run does.
void expect_healed(YelkScene& s, Collection& c)
{
    ProcessResult r = s.yelk();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"A.ZIP", "B.ZIP", "C.ZIP", "Yelk.Cfg"})) << r.err;
    for (const std::string& n : NAMES) {
        EXPECT_TRUE(zip_holds(s.in_run(n + ".ZIP"), c.members[n])) << n;
        EXPECT_EQ(mtime_of(s.in_run(n + ".ZIP")).tv_sec, OLD_MTIME & ~time_t{1}) << n;
    }
}

// Each sweep one at a time, and with every archive in flight at once.
class KillSweep : public testing::TestWithParam<std::string> {};

TEST_P(KillSweep, EveryKillOfTheWholeRunIsHealedByThePlainRunAfterIt)
{
    REQUIRE_ARCHIVERS();
    // The uninterrupted run, timed (the median of three): where the kills fall.
    std::vector<double> durations;
    for (int i = 0; i < 3; ++i) {
        YelkScene s;
        s.run_env["YELK_JOBS"] = GetParam();
        make_collection(s);
        auto begin = std::chrono::steady_clock::now();
        int status = wait_for(start(s));
        durations.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        ASSERT_EQ(list_dir(s.dir), (std::vector<std::string>{"A.ZIP", "B.ZIP", "C.ZIP", "Yelk.Cfg"}));
    }
    std::sort(durations.begin(), durations.end());
    double duration = durations[1];
    int journals = 0;
    int converted_when_killed = 0;
    for (int k = 0; k < KILL_COUNT; ++k) {
        SCOPED_TRACE("kill " + std::to_string(k));
        YelkScene s;
        s.run_env["YELK_JOBS"] = GetParam();
        Collection c = make_collection(s);
        auto at = std::chrono::duration<double>(duration * KILL_SPAN * k / KILL_COUNT);
        pid_t pid = start(s);
        std::this_thread::sleep_for(at);
        kill(-pid, SIGKILL);
        wait_for(pid);
        kill(-pid, SIGKILL);  // a child that was starting its own
        wait_for_group_gone(pid);
        // The journal, or the record of the slots of a run at once.
        journals += file_exists(s.in_run("Yelk.Jnl")) || file_exists(s.in_run("Yelk.Slt")) ? 1 : 0;
        converted_when_killed += expect_nothing_lost(s, c);
        expect_healed(s, c);
    }
    std::cout << "uninterrupted run " << duration << " s; " << journals << " of " << KILL_COUNT
              << " kills left a journal; " << converted_when_killed << " archives were converted when killed\n";
    // The sweep reached into the archives' conversions, not just past the
    // run's end (the machine's load moves the moments, not the outcome).
    EXPECT_GT(journals, 0);
}

// The calls of yelk that make something durable or remove something: a
// kill right before any of them is a crash between two steps.
const std::vector<std::string> STEP_CALLS = {"mkdirat", "unlinkat", "renameat", "renameat2", "fdatasync"};

TEST_P(KillSweep, AKillBeforeEachDurableStepIsHealedByThePlainRunAfterIt)
{
    REQUIRE_ARCHIVERS();
    KIT_REQUIRE_TOOL("strace");
    // Each call's Nth time, N from 1 until a run gets through without it:
    // how often a call comes depends, at once, on how many archives are
    // ready to be finished together, which changes from run to run.
    constexpr int MOST_CALLS = 400;
    const bool at_once = GetParam() != "1";
    int kills = 0;
    int journals = 0;
    int shared_journals = 0;
    for (const std::string& name : STEP_CALLS)
        for (int n = 1; n <= MOST_CALLS; ++n) {
            SCOPED_TRACE(name + " #" + std::to_string(n));
            YelkScene s;
            s.run_env["YELK_JOBS"] = GetParam();
            Collection c = make_collection(s, SMALL_MEMBER_SIZE);
            if (at_once) {
                // A.TAR, the first, packed last: B and C wait finished for
                // it, and the three are finished together.
                s.script("packer", "case \"$2\" in *A.ZIP) sleep 0.3;; esac; exec zip \"$@\"");
                s.config({"ZIPpacker -jq", CONFIG[1]});
            }
            ProcessResult killed = run({"strace", "-o", "/dev/null", "-e", "trace=" + name, "-e",
                                        "inject=" + name + ":signal=KILL:when=" + std::to_string(n), YELK_PATH},
                                       s.options({{"ASAN_OPTIONS", sanitizer_options_under_strace()}}));
            bool got_through = killed.exit_code == 0;
            kills += got_through ? 0 : 1;
            if (file_exists(s.in_run("Yelk.Jnl"))) {
                ++journals;
                shared_journals += count_of(read_file(s.in_run("Yelk.Jnl")), "yelk journal 2\n") > 1 ? 1 : 0;
            }
            expect_nothing_lost(s, c);
            expect_healed(s, c);
            if (got_through)
                break;
            ASSERT_LT(n, MOST_CALLS) << "never got through: " << killed.err;
        }
    std::cout << kills << " kills before a step, " << journals << " left a journal, " << shared_journals
              << " of several archives\n";
    EXPECT_GT(kills, 30);
    // At once, some kill fell while the three shared one record, which the
    // plain run settled whole.
    if (at_once) {
        EXPECT_GT(shared_journals, 0);
    }
}

// The kills of a run with its archives in flight at once fall in the
// parent's steps (strace follows yelk alone) and anywhere in the workers'.
INSTANTIATE_TEST_SUITE_P(Jobs, KillSweep, testing::Values("1", "3"),
                         [](const testing::TestParamInfo<std::string>& i) {
                             return i.param == "1" ? std::string("OneAtATime") : std::string("AtOnce");
                         });

}  // namespace
