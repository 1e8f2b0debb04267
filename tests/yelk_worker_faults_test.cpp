// yelk converting several archives at once while one call of its workers'
// plumbing fails (a fork, a channel, a message sent or read, a memory file
// for an archiver's output, a wait), made to fail through the host's table
// by a test build of yelk. A fault before an archive was handed to a
// worker leaves that archive to be converted one at a time: the run's
// report, status and directory are then those of YELK_JOBS=1. A fault
// after it stops the run with the archive retained. Either way nothing is
// lost or left behind, and a plain run afterwards ends where one at a time
// ends.
#include "yelk_scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace kit_test;

const std::vector<std::string> CONFIG = {"ZIPzip -jq", "TARtar --xform=s,.*/,, -xokf"};
const std::vector<std::string> ARCHIVES = {"A", "B", "C", "D", "E", "F", "G", "H"};

enum class Outcome {
    as_one_at_a_time,  // the same report, status and directory as YELK_JOBS=1
    stopped,           // the run stopped with `message`, the archives retained
    either,            // one or the other, as the worker's end and the next send meet
};

struct Fault {
    std::string name;
    std::string plan;  // KIT_SEAM_FAULT: entry, errno, which call, where
    Outcome outcome;
    std::string message;  // for a stop, the start of its message
};
PRINTS_AS_NAME(Fault)

const std::string ENDED_EARLY = "Error: the conversion of A.TAR ended early, A.TAR retained";

const Fault FAULTS[] = {
    {"ForkFailsEveryTime", "fork EAGAIN always parent", Outcome::as_one_at_a_time, ""},
    {"ForkFailsOnce", "fork EAGAIN 1 parent", Outcome::as_one_at_a_time, ""},
    {"ChannelCannotBeMade", "socketpair EMFILE always parent", Outcome::as_one_at_a_time, ""},
    {"FirstArchiveCannotBeSent", "sendmsg ENOBUFS 1 parent", Outcome::as_one_at_a_time, ""},
    {"NoArchiveCanBeSent", "sendmsg EPIPE always parent", Outcome::as_one_at_a_time, ""},
    {"NoMemoryFileForTheOutput", "memfd_create EMFILE always parent", Outcome::as_one_at_a_time, ""},
    {"NoMemoryFileForTheErrorOutput", "memfd_create EMFILE 2 parent", Outcome::as_one_at_a_time, ""},
    {"WaitForTheFirstResultFails", "ppoll ENOMEM 1 parent", Outcome::stopped, ENDED_EARLY},
    {"FirstResultCannotBeRead", "recvmsg ENOMEM 1 parent", Outcome::stopped, ENDED_EARLY},
    {"WorkerCannotSendItsResult", "sendmsg EPIPE 1 workers", Outcome::stopped, ENDED_EARLY},
    {"WorkerCannotHandItsOutputOn", "dup2 EBUSY 1 workers", Outcome::stopped,
     "Error: the output of A.TAR cannot be caught ("},
    {"WorkerCannotOpenTheRunDirectory", "openat EMFILE 1 workers", Outcome::stopped,
     "Error: cannot enter WORK_DIR, A.TAR retained"},
    {"WorkerCannotReadItsFirstArchive", "recvmsg ENOMEM 1 workers", Outcome::either, ENDED_EARLY},
    {"WorkerCannotReadItsSecondArchive", "recvmsg ENOMEM 2 workers", Outcome::either, ""},
};

// The directory as `want` has it, each name told apart where it differs
// (its bytes are an archive's, too many to show).
void expect_state(const std::map<std::string, std::string>& state, const std::map<std::string, std::string>& want)
{
    std::vector<std::string> names;
    std::vector<std::string> wanted;
    for (const auto& [name, what] : state)
        names.push_back(name);
    for (const auto& [name, what] : want)
        wanted.push_back(name);
    EXPECT_EQ(names, wanted);
    for (const auto& [name, what] : want)
        EXPECT_TRUE(state.count(name) == 0 || state.at(name) == what) << name << " differs";
}

// After a stop: each archive still there byte for byte, or converted as one
// at a time converts it; nothing of the run's own left beside them.
void expect_nothing_lost(const YelkScene& s, const std::map<std::string, std::string>& originals,
                         const std::map<std::string, std::string>& converted)
{
    std::vector<std::string> want = {"Yelk.Cfg"};
    for (const auto& [name, bytes] : originals) {
        std::string tar = s.in_run(name + ".TAR");
        std::string zip = name + ".ZIP";
        if (file_exists(tar)) {
            EXPECT_TRUE(read_file(tar) == bytes) << name << " changed";
            EXPECT_FALSE(file_exists(s.in_run(zip))) << name;
            want.push_back(name + ".TAR");
        } else {
            EXPECT_TRUE(end_state(s.dir)[zip] == converted.at(zip)) << zip << " differs";
            want.push_back(zip);
        }
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(list_dir(s.dir), want);
}

// Eight TAR archives, A.TAR to H.TAR, of a text and a binary member each,
// in `faulty`, and the very same files in `reference`.
class WorkerFault : public testing::TestWithParam<Fault> {
protected:
    void SetUp() override
    {
        REQUIRE_ARCHIVERS();
        faulty.config(CONFIG);
        uint32_t seed = 1;
        for (const std::string& a : ARCHIVES)
            originals[a] = faulty.tar_of(a + ".TAR", {{a + ".txt", text_file(a, 3000)}, {a + ".bin", binary_file(20000, seed++)}});
        must_run({"sh", "-c", "cp -p '" + faulty.dir + "'/* ."}, reference.dir);
        expect_state(end_state(faulty.dir), end_state(reference.dir));
    }

    // A run that waits for ever (a worker and its parent each waiting for
    // the other) is ended, and fails the case, rather than the whole test.
    ProcessResult faulty_run() const
    {
        return run({"timeout", "-k", "10", "120", YELK_FAULT_PROBE_PATH},
                   faulty.options({{"YELK_JOBS", "4"}, {"KIT_SEAM_FAULT", GetParam().plan}}));
    }

    YelkScene faulty;
    YelkScene reference;
    std::map<std::string, std::string> originals;  // each archive's bytes
};

TEST_P(WorkerFault, EachArchiveIsConvertedOneAtATimeOrRetained)
{
    const Fault& f = GetParam();

    ProcessResult one = reference.yelk({}, {{"YELK_JOBS", "1"}});
    ProcessResult r = faulty_run();

    ASSERT_EQ(one.exit_code, 0) << one.err;
    const std::map<std::string, std::string> converted = end_state(reference.dir);
    const bool stopped = f.outcome == Outcome::stopped || (f.outcome == Outcome::either && r.exit_code != 0);
    if (!stopped) {
        EXPECT_EQ(r.exit_code, one.exit_code) << r.err;
        EXPECT_EQ(r.err, one.err);
        EXPECT_EQ(r.out, one.out);
        expect_state(end_state(faulty.dir), converted);
        return;
    }
    EXPECT_EQ(r.exit_code, YELK_STOPPED) << r.err;
    if (!f.message.empty()) {
        EXPECT_NE(r.err.find("\n" + f.message), std::string::npos) << r.err;
    }
    expect_nothing_lost(faulty, originals, converted);

    ProcessResult healed = faulty.yelk({}, {{"YELK_JOBS", "4"}});

    EXPECT_EQ(healed.exit_code, 0) << healed.err;
    expect_state(end_state(faulty.dir), converted);
}

INSTANTIATE_TEST_SUITE_P(Faults, WorkerFault, testing::ValuesIn(FAULTS), [](const auto& i) { return i.param.name; });

}  // namespace
