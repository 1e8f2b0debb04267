// korvanel on many archives of one directory in one run, which it rewrites
// in batches: the output, the archives and the temporary copies must be as
// a run of one archive at a time leaves them, under a full disk, a refused
// kernel copy and signals. The run of one at a time is korvanel itself with
// so few descriptors that no batch fits (prlimit --nofile=20).
#include "korvanel_run.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <regex>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using kit_test::ProcessResult;
using kit_test::RunOptions;
using kit_test::TempDir;
using kit_test::contents;
using kit_test::korvanel;
using kit_test::stripped;
using kit_test::temporaries;
using kit_test::TmpfsMount;
using kit_test::list_dir;
using kit_test::random_bytes;
using kit_test::read_file;
using kit_test::write_file;

namespace {

const std::vector<std::string> ONE_AT_A_TIME = {"prlimit", "--nofile=20"};

// An archive made by zip: one stored member of `size` bytes, different for
// every seed, with a comment unless `comment` is empty.
std::string real_zip(const std::string& work, unsigned seed, std::size_t size, const std::string& comment)
{
    const std::string member = work + "/member.bin";
    const std::string archive = work + "/made.zip";
    unlink(archive.c_str());
    write_file(member, random_bytes(size, seed));
    if (comment.empty()) {
        kit_test::must_run({"zip", "-q", "-0", "-j", archive, member}, work);
    } else {
        // zip -z reads the comment from standard input.
        kit_test::must_run({"sh", "-c", "printf '%s\\n' \"$1\" | zip -q -0 -j -z \"$2\" \"$3\"", "sh", comment,
                            archive, member},
                           work);
    }
    return read_file(archive);
}

std::string name_of(int i)
{
    char name[16];
    std::snprintf(name, sizeof name, "a%03d.zip", i);
    return name;
}

// `count` archives with comments, about `size` bytes each.
std::map<std::string, std::string> commented_archives(const std::string& work, int count, std::size_t size)
{
    std::map<std::string, std::string> made;
    for (int i = 0; i < count; ++i)
        made[name_of(i)] = real_zip(work, static_cast<unsigned>(i + 1), size, "comment " + std::to_string(i));
    return made;
}

void put(const std::string& dir, const std::map<std::string, std::string>& files)
{
    for (const auto& [name, bytes] : files)
        write_file(dir + "/" + name, bytes);
}

// ------------------------------------------------------------ the output --

// Every kind of archive in one directory, more than a batch holds: with
// comments, without, not ZIP files, cut short, locked by another process,
// read-only. Run in batches (of 12, of 4 where descriptors are fewer) and
// one at a time, each on its own copy of the directory: the same output,
// the same status, the same files.
TEST(KorvanelBatch, MixedDirectoryAsOneAtATime)
{
    KIT_REQUIRE_TOOL("zip");
    KIT_REQUIRE_TOOL("prlimit");
    TempDir work;
    std::map<std::string, std::string> files;
    std::map<std::string, std::string> expected;  // after the run
    std::vector<std::string> locked;
    std::vector<std::string> read_only;
    for (int i = 0; i < 45; ++i) {
        const std::string name = name_of(i);
        std::string bytes;
        switch (i % 9) {
        case 0:
            bytes = real_zip(work.path, i + 100, 3000, "");  // nothing to strip
            expected[name] = bytes;
            break;
        case 3:
            bytes = random_bytes(5000, i);  // not a ZIP file
            expected[name] = bytes;
            break;
        case 5: {
            const std::string whole = real_zip(work.path, i + 100, 3000, "cut");
            bytes = whole.substr(0, whole.size() - 40);  // the end record and more cut away
            expected[name] = bytes;
            break;
        }
        case 7:
            bytes = real_zip(work.path, i + 100, 3000, "held");
            expected[name] = bytes;
            (i % 2 == 0 ? read_only : locked).push_back(name);
            break;
        default:
            bytes = real_zip(work.path, i + 100, 3000 + 100 * i, "comment of " + name);
            expected[name] = stripped(bytes);
        }
        files[name] = bytes;
    }
    ASSERT_FALSE(locked.empty());
    ASSERT_FALSE(read_only.empty());

    struct Way {
        const char* what;
        std::vector<std::string> wrapper;
    };
    const Way ways[] = {{"one at a time", ONE_AT_A_TIME},
                        {"batches of 12", {"prlimit", "--nofile=1024"}},
                        {"batches of 4", {"prlimit", "--nofile=40"}}};
    std::string first_out;
    for (const Way& way : ways) {
        TempDir dir;
        put(dir.path, files);
        for (const std::string& name : read_only)
            ASSERT_EQ(chmod((dir / name).c_str(), 0444), 0);
        std::vector<int> held;
        for (const std::string& name : locked) {
            int fd = open((dir / name).c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(flock(fd, LOCK_EX), 0);
            held.push_back(fd);
        }
        ProcessResult r = korvanel({"*.zip"}, dir.path, way.wrapper);
        for (int fd : held)
            close(fd);
        EXPECT_EQ(r.exit_code, 1) << way.what;
        EXPECT_EQ(contents(dir.path), expected) << way.what;
        if (first_out.empty()) {
            first_out = r.out;
            // The one-at-a-time run says of each what it always said.
            EXPECT_NE(r.out.find("ZIP File: A001.ZIP  striping comment\n"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("ZIP File: A000.ZIP  no comment found\n"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("ZIP File: A003.ZIPNot a ZIP file\n\n"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("File is currently locked, cannot open: A007.ZIP\n\n"), std::string::npos);
            EXPECT_NE(r.out.find("ZIP File: A016.ZIP  striping comment\nCannot replace: A016.ZIP\n\n"),
                      std::string::npos);
        } else {
            EXPECT_EQ(r.out, first_out) << way.what;
        }
    }
}

// Names that are hard links of one another, within one batch (A001, A002)
// and across two (A005 in the first, A020 in the second): one at a time
// the second name is opened after the first one's rename, and both are
// stripped; in batches too, nothing taking korvanel's own rename for
// another process's change.
TEST(KorvanelBatch, HardLinkedNamesAsOneAtATime)
{
    KIT_REQUIRE_TOOL("zip");
    KIT_REQUIRE_TOOL("prlimit");
    TempDir work;
    const std::map<std::string, std::string> files = commented_archives(work.path, 24, 2000);
    const std::pair<int, int> links[] = {{1, 2}, {5, 20}};
    std::string first_out;
    for (const bool one_at_a_time : {true, false}) {
        SCOPED_TRACE(one_at_a_time ? "one at a time" : "in batches");
        TempDir dir;
        put(dir.path, files);
        std::map<std::string, std::string> want;
        for (const auto& [name, bytes] : files)
            want[name] = stripped(bytes);
        for (const auto& [from, to] : links) {
            ASSERT_EQ(unlink((dir / name_of(to)).c_str()), 0);
            ASSERT_EQ(link((dir / name_of(from)).c_str(), (dir / name_of(to)).c_str()), 0);
            want[name_of(to)] = want[name_of(from)];
        }
        ProcessResult r = korvanel({"*.zip"}, dir.path, one_at_a_time ? ONE_AT_A_TIME : std::vector<std::string>{});
        EXPECT_EQ(r.exit_code, 0) << r.out;
        EXPECT_EQ(kit_test::count_of(r.out, "striping comment"), 24) << r.out;
        EXPECT_EQ(contents(dir.path), want);
        if (one_at_a_time)
            first_out = r.out;
        else
            EXPECT_EQ(r.out, first_out);
    }
}

// ----------------------------------------------------------- a full disk --

// A tmpfs with room for the archives and about three copies at once: a
// batch runs out of room again and again, each time the failing archive is
// done again alone and goes through; A012.ZIP does not fit even alone, and
// there the run stops, as a run of one at a time stops.
TEST(KorvanelBatch, FullDiskStopsAtTheSameArchive)
{
    KIT_REQUIRE_TOOL("zip");
    KIT_REQUIRE_TOOL("prlimit");
    TempDir work;
    std::map<std::string, std::string> files = commented_archives(work.path, 20, 36000);  // 9 pages each
    files[name_of(12)] = real_zip(work.path, 99, 160000, "too big to copy");        // 40 pages
    std::string outs[2];
    for (int way = 0; way < 2; ++way) {
        TempDir dir;
        // 19 × 9 + 40 pages of archives, 30 pages free.
        TmpfsMount disk(dir / "disk", "size=" + std::to_string((19 * 9 + 40 + 30) * 4) + "k");
        KIT_REQUIRE_MOUNTED(disk);
        put(disk.path, files);
        ProcessResult r = korvanel({"*.zip"}, disk.path, way == 0 ? ONE_AT_A_TIME : std::vector<std::string>{});
        outs[way] = r.out;
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.signal, 0);
        // Through A011.ZIP stripped; from A012.ZIP on, as they were.
        std::map<std::string, std::string> want;
        for (const auto& [name, bytes] : files)
            want[name] = name < name_of(12) ? stripped(bytes) : bytes;
        EXPECT_EQ(contents(disk.path), want) << (way == 0 ? "one at a time" : "batches");
    }
    EXPECT_EQ(outs[1], outs[0]);
    const std::string tail = "ZIP File: A011.ZIP  striping comment\nZIP File: A012.ZIPDisk Full\n\n";
    ASSERT_GE(outs[0].size(), tail.size());
    EXPECT_EQ(outs[0].substr(outs[0].size() - tail.size()), tail) << outs[0];
}

// ------------------------------------------------------ the kernel copy --

// The kernel copy refused for every archive, or for one in the middle of a
// batch: the buffer copy does the rest, and nothing shows it.
TEST(KorvanelBatch, RefusedKernelCopyFallsBack)
{
    KIT_REQUIRE_TOOL("zip");
    KIT_REQUIRE_TOOL("strace");
    TempDir work;
    const std::map<std::string, std::string> files = commented_archives(work.path, 20, 30000);
    std::map<std::string, std::string> want;
    for (const auto& [name, bytes] : files)
        want[name] = stripped(bytes);
    for (const char* inject : {"copy_file_range:error=EXDEV", "copy_file_range:error=EOPNOTSUPP:when=5"}) {
        TempDir dir;
        put(dir.path, files);
        ProcessResult r = korvanel({"*.zip"}, dir.path, {"strace", "-f", "-qq", "-o", "/dev/null", "-e",
                                                         std::string("inject=") + inject});
        std::string out = "KORVANEL -- Delete comments from ZIP files\nVersion 1.0 (compiled 3/27/89)\n";
        for (const auto& [name, bytes] : files)
            out += "ZIP File: A" + name.substr(1, 3) + ".ZIP  striping comment\n";
        EXPECT_EQ(r.out, out) << inject;
        EXPECT_EQ(r.exit_code, 0) << inject;
        EXPECT_EQ(contents(dir.path), want) << inject;
    }
}

// A flush that finds no room (every flush refused, through strace): the
// batch is cut at its first archive, which is done again alone and stops
// the run, as a run of one at a time stops at it. (strace counts calls per
// thread, so a single refusal would fall on a flushing thread at random.)
TEST(KorvanelBatch, FlushWithoutRoomStopsAtTheFirstArchive)
{
    KIT_REQUIRE_TOOL("zip");
    KIT_REQUIRE_TOOL("strace");
    KIT_REQUIRE_TOOL("prlimit");
    TempDir work;
    const std::map<std::string, std::string> files = commented_archives(work.path, 30, 10000);
    const std::vector<std::string> strace = {"strace", "-f", "-qq", "-o", "/dev/null", "-e"};
    std::string outs[2];
    for (int way = 0; way < 2; ++way) {
        TempDir dir;
        put(dir.path, files);
        std::vector<std::string> wrapper = way == 0 ? ONE_AT_A_TIME : std::vector<std::string>{};
        wrapper.insert(wrapper.end(), strace.begin(), strace.end());
        wrapper.push_back("inject=fdatasync:error=ENOSPC");
        ProcessResult r = korvanel({"*.zip"}, dir.path, wrapper);
        outs[way] = r.out;
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(contents(dir.path), files);
    }
    EXPECT_EQ(outs[0], "KORVANEL -- Delete comments from ZIP files\nVersion 1.0 (compiled 3/27/89)\n"
                       "ZIP File: A000.ZIP  striping comment\nDisk Full\n\n");
    EXPECT_EQ(outs[1], outs[0]);
}

// --------------------------------------------------------------- signals --

int wait_status(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Every archive holds its old bytes or the whole new ones.
::testing::AssertionResult each_old_or_new(const std::string& dir, const std::map<std::string, std::string>& files,
                                           int& renamed)
{
    renamed = 0;
    for (const auto& [name, bytes] : files) {
        const std::string now = kit_test::file_exists(dir + "/" + name) ? read_file(dir + "/" + name) : "(gone)";
        if (now == stripped(bytes))
            ++renamed;
        else if (now != bytes)
            return ::testing::AssertionFailure() << name << " is neither old nor new (" << now.size() << " bytes)";
    }
    return ::testing::AssertionSuccess();
}

// SIGKILL at points spread over a whole run of 64 archives (six batches),
// from its start to past its end: whenever it dies, every archive is old or
// new, byte for byte. Copies left behind by SIGKILL are expected.
TEST(KorvanelBatch, KilledAnywhereLeavesEveryArchiveOldOrNew)
{
    KIT_REQUIRE_TOOL("zip");
    TempDir work;
    const std::map<std::string, std::string> files = commented_archives(work.path, 64, 200000);
    // Rounds of kills spaced by a whole run's duration, measured anew for
    // each; another round where a loaded machine let none fall between the
    // first rename and the last (every kill of every round must leave each
    // archive old or new).
    bool some_midway = false;
    double full = 0;
    for (int round = 1; round <= 3 && !some_midway; ++round) {
        // How long a whole run takes here.
        {
            TempDir dir;
            put(dir.path, files);
            sync();
            auto start = std::chrono::steady_clock::now();
            ProcessResult r = korvanel({"*.zip"}, dir.path);
            full = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            ASSERT_EQ(r.exit_code, 0) << r.out;
            int renamed = 0;
            ASSERT_TRUE(each_old_or_new(dir.path, files, renamed));
            ASSERT_EQ(renamed, 64);
        }
        const int KILLS = 30;
        for (int k = 0; k < KILLS; ++k) {
            TempDir dir;
            put(dir.path, files);
            sync();
            int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
            pid_t pid = kit_test::spawn_korvanel({KORVANEL_PATH, "/B", "*.zip"}, dir.path, null_fd);
            close(null_fd);
            usleep(static_cast<useconds_t>(full * 1.2 * 1e6 * k / KILLS));
            kill(pid, SIGKILL);
            wait_status(pid);
            int renamed = 0;
            EXPECT_TRUE(each_old_or_new(dir.path, files, renamed)) << "killed at " << k << "/" << KILLS;
            some_midway = some_midway || (renamed > 0 && renamed < 64);
            // Nothing but the archives and copies of them.
            for (const std::string& name : list_dir(dir.path))
                EXPECT_TRUE(files.count(name) != 0 || std::regex_match(name, std::regex("tm[0-9a-z][0-9]{5}"))) << name;
        }
    }
    EXPECT_TRUE(some_midway) << "no kill fell between the first rename and the last (a run takes " << full << " s)";
}

// A signal while the copies of two batches are made: korvanel is held by a
// full pipe on standard output as it says which archive it commits first.
// Every copy goes with the process; no archive is touched.
TEST(KorvanelBatch, SignalRemovesEveryCopyOfTheBatch)
{
    KIT_REQUIRE_TOOL("zip");
    KIT_REQUIRE_TOOL("prlimit");
    TempDir work;
    const std::map<std::string, std::string> files = commented_archives(work.path, 24, 20000);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        TempDir dir;
        put(dir.path, files);
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        ASSERT_EQ(fcntl(p[1], F_SETPIPE_SZ, 4096), 4096);
        const std::string banner = "KORVANEL -- Delete comments from ZIP files\nVersion 1.0 (compiled 3/27/89)\n";
        const std::string fill(4096 - banner.size(), '.');  // room for the banner and not a byte more
        ASSERT_EQ(write(p[1], fill.data(), fill.size()), static_cast<ssize_t>(fill.size()));
        pid_t pid = kit_test::spawn_korvanel({"prlimit", "--nofile=1024", KORVANEL_PATH, "*.zip"}, dir.path, p[1]);
        close(p[1]);
        // Held: the copies of two batches of 12 made, none renamed. The
        // count must stay for a while: on a loaded machine the copies of a
        // batch come with pauses between them.
        std::size_t seen = 0;
        for (int i = 0, still = 0; i < 500 && still < 15; ++i) {
            usleep(20000);
            std::size_t now = temporaries(dir.path).size();
            still = now == seen && now > 1 ? still + 1 : 0;
            seen = now;
        }
        EXPECT_EQ(seen, 24u) << strsignal(sig);
        if (sig == SIGPIPE)
            close(p[0]);  // the blocked write fails with the signal
        else
            kill(pid, sig);
        int status = wait_status(pid);
        if (sig != SIGPIPE)
            close(p[0]);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << strsignal(sig);
        EXPECT_TRUE(temporaries(dir.path).empty()) << strsignal(sig);
        EXPECT_EQ(contents(dir.path), files) << strsignal(sig);
    }
}

}  // namespace
