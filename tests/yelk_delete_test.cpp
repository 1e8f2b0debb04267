// The last steps of a conversion, held by strace at a chosen call while
// another process acts: a file renamed over the old archive in the moment
// between yelk's look at its name and the delete is never deleted; and a
// stop while archives are finished together counts each one finished
// once.
#include "korvanel_run.h"
#include "yelk_scene.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace kit_test;

const std::string TAR_SOURCE = "TARtar --xform=s,.*/,, -xokf";

std::string on_disk(const std::string& path)
{
    char real[PATH_MAX];
    return realpath(path.c_str(), real) != nullptr ? std::string(real) : path;
}

// True while `pid` is stopped by its tracer: in a call strace holds.
bool held_by_its_tracer(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t end = stat.rfind(") ");
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 't';
}

void one_archive(YelkScene& s)
{
    s.tar_of("OLD.TAR", OLD_MEMBERS);
    s.config({"ZIPzip -jq", TAR_SOURCE});
    s.run_env["YELK_JOBS"] = "1";
    s.run_env["ASAN_OPTIONS"] = sanitizer_options_under_strace();
}

// The calls strace looks at: those that name OLD.TAR (by its name in the
// run directory or in WORK_DIR, or through a descriptor of it), however
// often others come.
const std::vector<std::string> OLD_TAR_ALONE = {"strace", "-P", "OLD.TAR"};

// The look at the held old archive (a stat of its descriptor) that comes
// last before its delete, in an uninterrupted run of `probe`: the call's
// name and its number among the calls of that name on OLD.TAR (from 1).
std::pair<std::string, std::size_t> last_look_before_the_delete(const YelkScene& probe)
{
    const std::string log = probe.tmp / "probe.trace";
    std::vector<std::string> argv = OLD_TAR_ALONE;
    argv.insert(argv.end(), {"-y", "-o", log, "-e", "trace=fstat,newfstatat,unlinkat", YELK_PATH});
    ProcessResult r = run(argv, probe.options({}));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string run_dir = on_disk(probe.dir);
    std::map<std::string, std::size_t> counts;
    std::pair<std::string, std::size_t> last;
    for (const std::string& line : lines_of(read_file(log))) {
        std::string call = line.substr(0, line.find('('));
        if (call != "fstat" && call != "newfstatat" && call != "unlinkat")
            continue;
        std::size_t n = ++counts[call];
        if (call == "unlinkat" && line.find(run_dir + ">, \"OLD.TAR\"") != std::string::npos)
            return last;
        if (call != "unlinkat" && line.find(run_dir + "/OLD.TAR>") != std::string::npos)
            last = {call, n};
    }
    ADD_FAILURE() << "no delete of OLD.TAR in:\n" << read_file(log);
    return last;
}

// The name looked at once more, right before the delete: a file renamed
// over the old archive after the look that found it unchanged (while the
// look at the held file that follows is held by strace) is someone's new
// version, and stays; the old archive's conversion does not happen.
TEST(Delete, AFileRenamedOverTheOldArchiveAtTheLastMomentStays)
{
    REQUIRE_ARCHIVERS();
    KIT_REQUIRE_TOOL("strace");
    YelkScene probe;
    one_archive(probe);
    auto [call, n] = last_look_before_the_delete(probe);
    ASSERT_GT(n, 0u);
    // A machine so loaded that the held call passed unseen tells nothing:
    // another try.
    for (int attempt = 1;; ++attempt) {
        YelkScene s;
        one_archive(s);
        const std::string theirs = "their new version, of another size";
        write_file(s.tmp / "theirs", theirs);

        std::vector<std::string> prefix = OLD_TAR_ALONE;
        prefix.insert(prefix.end(), {"-o", "/dev/null", "-e", "trace=" + call, "-e",
                                     "inject=" + call + ":delay_exit=3000000:when=" + std::to_string(n)});
        RunningYelk run = launch_yelk(s, -1, prefix);
        pid_t yelk = traced_child(run.pid);
        ASSERT_GT(yelk, 0);
        // The record says proven, and yelk stays in the call strace holds.
        bool held = false;
        for (int i = 0; i < 4000 && !held; ++i) {
            std::ifstream journal(s.in_run("Yelk.Jnl"));
            std::string text((std::istreambuf_iterator<char>(journal)), std::istreambuf_iterator<char>());
            if (text.find("\nstate 3\n") != std::string::npos && held_by_its_tracer(yelk)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                held = held_by_its_tracer(yelk);
            }
            if (!held)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        bool swapped = held && rename((s.tmp / "theirs").c_str(), s.in_run("OLD.TAR").c_str()) == 0;
        RunEnded e = finish_yelk(run);
        if (!swapped && attempt < 3)
            continue;

        ASSERT_TRUE(swapped) << e.err;
        EXPECT_EQ(e.exit_code, YELK_KEPT) << e.err;
        EXPECT_NE(e.err.find("\n  OLD.TAR retained: "), std::string::npos) << e.err;
        EXPECT_TRUE(file_exists(s.in_run("OLD.TAR"))) << "their file was deleted";
        EXPECT_EQ(file_exists(s.in_run("OLD.TAR")) ? read_file(s.in_run("OLD.TAR")) : std::string(), theirs);
        EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"OLD.TAR", "Yelk.Cfg"}));
        break;
    }
}

// Three archives at once, A.TAR packed last, so that the three are
// finished together; yelk's delete of A.TAR held by strace, and SIGTERM
// sent once A.TAR is gone. A is converted and counted once; B and C, whose
// new archives were in place already, are undone.
TEST(Delete, AStopWhileArchivesAreFinishedTogetherCountsEachOnce)
{
    REQUIRE_ARCHIVERS();
    KIT_REQUIRE_TOOL("strace");
    for (int attempt = 1;; ++attempt) {
        YelkScene s;
        std::map<std::string, std::string> tars;
        for (const std::string n : {"A", "B", "C"})
            tars[n] = s.tar_of(n + ".TAR", {{n + ".txt", text_file(n, 3000)}});
        s.script("packer", "case \"$2\" in *A.ZIP) sleep 0.3;; esac; exec zip \"$@\"");
        s.config({"ZIPpacker -jq", TAR_SOURCE});
        s.run_env["YELK_JOBS"] = "3";
        s.run_env["ASAN_OPTIONS"] = sanitizer_options_under_strace();

        RunningYelk run = launch_yelk(s, -1, {"strace", "-o", "/dev/null", "-P", "A.TAR", "-e", "trace=unlinkat",
                                              "-e", "inject=unlinkat:delay_exit=3000000"});
        pid_t yelk = traced_child(run.pid);
        ASSERT_GT(yelk, 0);
        bool gone = false;
        for (int i = 0; i < 4000 && !gone; ++i) {
            gone = !file_exists(s.in_run("A.TAR"));
            if (!gone)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Finished together: the others' new archives in place before A.TAR went.
        bool together = gone && file_exists(s.in_run("B.ZIP")) && file_exists(s.in_run("C.ZIP"));
        if (gone)
            kill(yelk, SIGTERM);
        RunEnded e = finish_yelk(run);
        ASSERT_TRUE(gone) << e.err;
        // A machine so loaded that the signal came only once the run was
        // over tells nothing: another try.
        bool ended_before_the_signal = e.signal == 0 && e.exit_code == 0;
        if ((!together || ended_before_the_signal) && attempt < 3)
            continue;
        ASSERT_TRUE(together) << "the three were never finished together:\n" << e.err;

        EXPECT_EQ(e.signal, SIGTERM) << "exit " << e.exit_code << "\n" << e.err;
        EXPECT_NE(e.err.find("Interrupted, B.TAR retained\n"), std::string::npos) << e.err;
        EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"A.ZIP", "B.TAR", "C.TAR", "Yelk.Cfg"})) << e.err;
        const long long a_zip = file_exists(s.in_run("A.ZIP")) ? static_cast<long long>(read_file(s.in_run("A.ZIP")).size()) : 0;
        EXPECT_TRUE(ends_with(before_credits(e.err, "\n"),
                              summary(1, static_cast<long long>(tars["A"].size()), a_zip) + "\n"))
            << e.err;
        EXPECT_EQ(read_file(s.in_run("B.TAR")), tars["B"]);
        EXPECT_EQ(read_file(s.in_run("C.TAR")), tars["C"]);
        EXPECT_EQ(zip_member(s.in_run("A.ZIP"), "A.txt"), text_file("A", 3000));
        break;
    }
}

}  // namespace
