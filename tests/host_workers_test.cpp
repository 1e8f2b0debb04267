// The host's workers in-process: a worker started, sent work with a memory
// file for its output, its reply waited for, then sent work it holds on to
// until it is stopped; and that round made again with each call of the
// host's table failing in turn, in this process or in the worker. After
// every round no descriptor is left open, no child is left unwaited for,
// and a round that went through got the worker's reply and output whole.
#include "fault_injection.h"
#include "test_support.h"
#include "worker_set.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <pthread.h>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// How long a stopped worker that ignores SIGTERM is given before SIGKILL.
constexpr int GRACE_MS = 300;

// The worker's side: each message with a descriptor is written to that
// descriptor as its standard output and answered; "hold" is kept until a
// signal ends the worker.
void worker_body(int channel)
{
    for (;;) {
        std::string bytes;
        std::vector<host::File> fds;
        if (!host::receive_message(channel, bytes, fds))
            return;
        if (bytes == "hold") {
            for (;;)
                pause();
        }
        if (fds.size() != 1 || host::take_standard_output(fds[0].fd(), fds[0].fd()) != host::DOS_OK)
            return;
        if (write(STDOUT_FILENO, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            return;
        if (host::send_message(channel, "done " + bytes, {}) != host::DOS_OK)
            return;
    }
}

// One round; "complete" when every step went through and the reply and
// the output were what the worker was given, else the step that stopped it.
std::string round_of_work()
{
    std::vector<host::Worker> workers(1);
    host::Worker& w = workers[0];
    auto stopped = [&](const std::string& step) {
        host::stop_workers(workers, {true}, GRACE_MS);
        return step;
    };
    if (host::start_worker(w, worker_body) != host::DOS_OK)
        return stopped("not started");
    int fd = -1;
    if (host::make_memory_file("round", fd) != host::DOS_OK)
        return stopped("no memory file");
    host::File out(fd);
    if (host::send_message(w.channel.fd(), "echo", {out.fd()}) != host::DOS_OK)
        return stopped("not sent");
    std::string reply;
    if (host::wait_for_message(w, reply) != host::Heard::message)
        return stopped("no reply");
    char written[16] = {};
    if (reply != "done echo" || pread(out.fd(), written, sizeof written, 0) != 4 || std::string(written) != "echo")
        return stopped("wrong reply: " + reply + ", output: " + written);
    if (host::message_now(w, reply))
        return stopped("a second reply: " + reply);
    if (host::send_message(w.channel.fd(), "hold", {}) != host::DOS_OK)
        return stopped("hold not sent");
    return stopped("complete");
}

std::set<std::string> open_descriptors()
{
    std::set<std::string> fds;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return fds;
    while (dirent* e = readdir(dir))
        if (e->d_name[0] != '.' && std::atoi(e->d_name) != dirfd(dir))
            fds.insert(e->d_name);
    closedir(dir);
    return fds;
}

bool children_left()
{
    int status = 0;
    return waitpid(-1, &status, WNOHANG) != -1 || errno != ECHILD;
}

// What a worker forked from now on fails, armed in it by the fork: an
// entry's call, or nothing of what its parent had armed.
struct InWorker {
    std::string entry;
    unsigned long nth = 0;
    int err = 0;
};
InWorker in_worker;
fault::Injector* injector = nullptr;

void arm_in_worker()
{
    if (injector == nullptr)
        return;
    if (in_worker.nth == 0)
        injector->disarm();
    else
        injector->arm(in_worker.nth, in_worker.err, in_worker.entry);
}

class Workers : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static bool registered = pthread_atfork(nullptr, nullptr, arm_in_worker) == 0;
        ASSERT_TRUE(registered);
    }

    void SetUp() override
    {
        fds_before = open_descriptors();
        ASSERT_FALSE(children_left());
    }

    void TearDown() override { in_worker = InWorker{}; }

    // After a round: nothing left open, nobody left behind.
    void expect_clean(const std::string& what)
    {
        EXPECT_EQ(open_descriptors(), fds_before) << what;
        EXPECT_FALSE(children_left()) << what;
    }

    std::set<std::string> fds_before;
};

TEST_F(Workers, ARoundGoesThroughWithNothingLeft)
{
    EXPECT_EQ(round_of_work(), "complete");
    expect_clean("the plain round");
}

// Each call of this process's side failed in turn, with an error that
// call can give: a round either goes through whole or stops at a step, and
// leaves nothing behind either way. A call that a signal interrupted
// (EINTR) is made again, and the round goes through.
TEST_F(Workers, EachCallOfTheParentFailedInTurn)
{
    struct Case {
        std::string entry;
        int err;
    };
    const Case CASES[] = {{"socketpair", EMFILE}, {"fork", EAGAIN},  {"sendmsg", ENOBUFS}, {"recvmsg", ENOMEM},
                          {"ppoll", ENOMEM},      {"memfd_create", EMFILE}, {"kill", EPERM}, {"close", EIO},
                          {"sendmsg", EINTR},     {"recvmsg", EINTR},  {"ppoll", EINTR},     {"waitpid", EINTR}};
    fault::Injector faults;
    injector = &faults;
    for (const Case& c : CASES) {
        bool fired_once = false;
        for (unsigned long n = 1;; ++n) {
            faults.arm(n, c.err, c.entry);
            std::string outcome = round_of_work();
            const bool fired = faults.fired();
            faults.disarm();
            const std::string what =
                c.entry + " call " + std::to_string(n) + " failed (" + std::strerror(c.err) + "): " + outcome;
            expect_clean(what);
            if (!fired) {
                EXPECT_EQ(outcome, "complete") << what;
                break;
            }
            fired_once = true;
            if (c.err == EINTR)
                EXPECT_EQ(outcome, "complete") << what;
            else
                EXPECT_TRUE(outcome == "complete" || outcome.find("wrong") == std::string::npos) << what;
        }
        EXPECT_TRUE(fired_once) << c.entry;
    }
    injector = nullptr;
}

// The worker's side: its receive, its standard output and its reply each
// failed in turn (a worker makes only a few calls: the later rounds fail
// none). The worker ends; its parent hears no more of it (or cannot send
// it its first message) and stops it.
TEST_F(Workers, EachCallOfTheWorkerFailedInTurn)
{
    struct Case {
        std::string entry;
        int err;
    };
    const Case CASES[] = {{"recvmsg", ENOMEM}, {"dup2", EBUSY}, {"sendmsg", ENOBUFS}};
    fault::Injector faults;
    injector = &faults;
    for (const Case& c : CASES) {
        bool failed_once = false;
        for (unsigned long n = 1; n <= 4; ++n) {
            in_worker = InWorker{c.entry, n, c.err};
            std::string outcome = round_of_work();
            const std::string what = c.entry + " call " + std::to_string(n) + " of the worker failed: " + outcome;
            expect_clean(what);
            // A worker whose first receive fails may be gone before its
            // first message is sent: that send fails, and the parent stops it.
            EXPECT_TRUE(outcome == "complete" || outcome == "no reply" || outcome == "hold not sent" ||
                        (outcome == "not sent" && c.entry == "recvmsg" && n == 1))
                << what;
            failed_once = failed_once || outcome != "complete";
        }
        EXPECT_TRUE(failed_once) << c.entry;
    }
    in_worker = InWorker{};
    injector = nullptr;
}

}  // namespace
