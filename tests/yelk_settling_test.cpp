// What the record of a crashed run settles, and when each step is on the
// disk. Once the new archive was proven it is the only other copy of what
// the old archive held: a file that has come to hold the old archive's name
// since the crash, or the old archive changed in place, is never taken for
// it, and the new archive is kept. A new archive that was never proven, or
// that changed since it was, never ends a conversion whose old archive is
// gone. A record never names a file outside the run directory. And every
// step that a power loss could undo is on the disk before the step that
// relies on it: a record before it takes its name, the new archives' names
// before an old archive goes, what a settling removed before its record.
#include "korvanel_run.h"
#include "yelk_records.h"
#include "yelk_scene.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <regex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace kit_test;

const std::string TAR_SOURCE = "TARtar --xform=s,.*/,, -xokf";
const std::vector<std::string> CONFIG = {"ZIPzip -jq", TAR_SOURCE};
const std::vector<Member> TUESDAY = {{"tuesday.txt", "tuesday\n"}};

std::string on_disk(const std::string& path)
{
    char real[PATH_MAX];
    return realpath(path.c_str(), real) != nullptr ? std::string(real) : path;
}

RunOptions traced_options(const YelkScene& s)
{
    return s.options({{"ASAN_OPTIONS", sanitizer_options_under_strace()}});
}

// OLD.TAR converted one at a time: the scene of a crash, and of the probe
// run that tells where its calls fall.
void one_archive(YelkScene& s)
{
    s.tar_of("OLD.TAR", OLD_MEMBERS);
    s.config(CONFIG);
    s.run_env["YELK_JOBS"] = "1";
}

// The moments of a conversion that a crash is made at: the entry of one
// call, which never runs.
enum class Crash {
    before_the_new_archive_is_proven,  // WORK_DIR emptied after packing: the new archive in place, recorded unproven
    at_the_old_archives_delete,        // the new archive recorded proven, the old one still there
    at_the_records_removal,            // the old archive deleted, its record still there
};

// Which unlinkat of yelk's own process (from 1) a crash at `when` falls
// on, as an uninterrupted run of `probe` (a scene made like the one to
// crash) makes them.
std::size_t unlinkat_number(const YelkScene& probe, Crash when)
{
    const std::string log = probe.tmp / "probe.trace";
    ProcessResult r = run({"strace", "-y", "-o", log, "-e", "trace=unlinkat", YELK_PATH}, traced_options(probe));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> calls;
    for (const std::string& line : lines_of(read_file(log)))
        if (line.rfind("unlinkat(", 0) == 0)
            calls.push_back(line);
    const std::string old_archive = on_disk(probe.dir) + ">, \"OLD.TAR\"";
    const std::string after = when == Crash::at_the_records_removal ? old_archive : std::string();
    const std::string what = when == Crash::before_the_new_archive_is_proven ? "\"alpha.txt\""
                             : when == Crash::at_the_old_archives_delete   ? old_archive
                                                                           : "\"Yelk.Jnl\"";
    std::size_t i = 0;
    if (!after.empty())
        while (i < calls.size() && calls[i].find(after) == std::string::npos)
            ++i;
    while (i < calls.size() && calls[i].find(what) == std::string::npos)
        ++i;
    EXPECT_LT(i, calls.size()) << "no unlinkat of " << what << " in:\n" << read_file(log);
    return i + 1;
}

// OLD.TAR's conversion in `s` crashed `when`, by strace's SIGKILL; its
// record is left.
void crash(YelkScene& s, Crash when)
{
    YelkScene probe;
    one_archive(probe);
    one_archive(s);
    std::size_t n = unlinkat_number(probe, when);
    ProcessResult killed = run({"strace", "-o", "/dev/null", "-e", "trace=unlinkat", "-e",
                                "inject=unlinkat:signal=KILL:when=" + std::to_string(n), YELK_PATH},
                               traced_options(s));
    ASSERT_EQ(killed.signal, SIGKILL) << killed.err;
    ASSERT_TRUE(file_exists(s.in_run("Yelk.Jnl")));
}

// A file rewritten in place, one byte of `at` changed, and its
// modification time put back as it was, to the nanosecond or (with
// `to_the_second`) to the second, as a careless copy or a restore does:
// only its change time tells.
void rewrite_in_place(const std::string& path, off_t at, bool to_the_second = false)
{
    struct stat before {};
    ASSERT_EQ(lstat(path.c_str(), &before), 0) << path;
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    char byte = 0;
    ASSERT_EQ(pread(fd, &byte, 1, at), 1);
    byte = static_cast<char>(byte ^ 0x20);
    ASSERT_EQ(pwrite(fd, &byte, 1, at), 1);
    ASSERT_EQ(close(fd), 0);
    timespec times[2] = {before.st_atim, before.st_mtim};
    if (to_the_second)
        times[1].tv_nsec = before.st_mtim.tv_nsec == 500000000 ? 0 : 500000000;
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    struct stat after {};
    ASSERT_EQ(lstat(path.c_str(), &after), 0);
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    ASSERT_FALSE(after.st_ctim.tv_sec == before.st_ctim.tv_sec && after.st_ctim.tv_nsec == before.st_ctim.tv_nsec);
}

// Where OLD.TAR's first member, alpha.txt, has its data: after its header.
constexpr off_t IN_THE_FIRST_MEMBER = 512 + 100;

// ---------------------------------------- what holds the old archive's name --

// Crashed once the new archive was proven, then the old archive's name
// holds something the record does not know: the conversion is finished,
// the new archive kept whole, and that file left as it is for the run,
// which stops at the new name's guard.
struct HolderCase {
    std::string name;
    Crash when;
    std::function<void(YelkScene&)> change;
};
PRINTS_AS_NAME(HolderCase)

const HolderCase HOLDER_CASES[] = {
    {"AnotherFileOnceTheOldOneWasDeleted", Crash::at_the_records_removal,
     [](YelkScene& s) { s.tar_of("OLD.TAR", TUESDAY); }},
    {"TheOldOneRewrittenInPlaceWithItsDatePutBack", Crash::at_the_old_archives_delete,
     [](YelkScene& s) { rewrite_in_place(s.in_run("OLD.TAR"), IN_THE_FIRST_MEMBER); }},
};

class OldArchivesName : public testing::TestWithParam<HolderCase> {};

TEST_P(OldArchivesName, HoldingAnythingButTheRecordedFileKeepsTheNewArchive)
{
    REQUIRE_ARCHIVERS();
    KIT_REQUIRE_TOOL("strace");
    const HolderCase& c = GetParam();
    YelkScene s;
    crash(s, c.when);
    c.change(s);
    const std::string holder = read_file(s.in_run("OLD.TAR"));

    ProcessResult r = s.yelk();

    EXPECT_NE(r.err.find("The interrupted conversion of OLD.TAR to OLD.ZIP was finished\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.exit_code, YELK_STOPPED) << r.err;
    EXPECT_NE(r.err.find("OLD.ZIP already exists! OLD.TAR retained."), std::string::npos) << r.err;
    ASSERT_TRUE(file_exists(s.in_run("OLD.ZIP"))) << "the only copy of what OLD.TAR held is gone";
    EXPECT_EQ(zip_names(s.in_run("OLD.ZIP")), (std::vector<std::string>{"alpha.txt", "beta.bin", "empty.dat"}));
    for (const Member& m : OLD_MEMBERS)
        EXPECT_EQ(zip_member(s.in_run("OLD.ZIP"), m.name), m.bytes) << m.name;
    EXPECT_EQ(read_file(s.in_run("OLD.TAR")), holder);
    EXPECT_FALSE(file_exists(s.in_run("Yelk.Jnl")));
}

INSTANTIATE_TEST_SUITE_P(Settling, OldArchivesName, testing::ValuesIn(HOLDER_CASES),
                         [](const testing::TestParamInfo<HolderCase>& i) { return i.param.name; });

// ------------------------------------------- a conversion that cannot end --

// The old archive gone (another file of its size and date in its place is
// not it), and the new one not the proven file recorded: it was never
// proven, or has changed in place since (its date put back to the second).
// The conversion is neither finished on its word nor undone: the run
// stops, nothing touched, nothing counted.
struct UnfinishedCase {
    std::string name;
    Crash when;
    std::function<void(YelkScene&)> change;
};
PRINTS_AS_NAME(UnfinishedCase)

const UnfinishedCase UNFINISHED_CASES[] = {
    {"NewArchiveNeverProven", Crash::before_the_new_archive_is_proven,
     [](YelkScene& s) { ASSERT_EQ(unlink(s.in_run("OLD.TAR").c_str()), 0); }},
    {"NewArchiveNeverProvenAndTheOldOneReplaced", Crash::before_the_new_archive_is_proven,
     [](YelkScene& s) {
         std::string other = binary_file(read_file(s.in_run("OLD.TAR")).size(), 99u);
         write_file(s.tmp / "other", other);
         set_mtime(s.tmp / "other", OLD_MTIME);
         ASSERT_EQ(rename((s.tmp / "other").c_str(), s.in_run("OLD.TAR").c_str()), 0);
     }},
    {"NewArchiveChangedSinceItWasProven", Crash::at_the_records_removal,
     [](YelkScene& s) {
         off_t middle = static_cast<off_t>(read_file(s.in_run("OLD.ZIP")).size() / 2);
         rewrite_in_place(s.in_run("OLD.ZIP"), middle, true);
     }},
};

class UnfinishedConversion : public testing::TestWithParam<UnfinishedCase> {};

TEST_P(UnfinishedConversion, WhoseOldArchiveIsGoneStopsTheRun)
{
    REQUIRE_ARCHIVERS();
    KIT_REQUIRE_TOOL("strace");
    const UnfinishedCase& c = GetParam();
    YelkScene s;
    crash(s, c.when);
    c.change(s);
    ASSERT_TRUE(file_exists(s.in_run("OLD.ZIP")));
    std::map<std::string, std::string> before = contents(s.dir);
    const timespec dated = mtime_of(s.in_run("OLD.ZIP"));

    ProcessResult r = s.yelk();

    EXPECT_EQ(r.exit_code, YELK_STOPPED) << r.err;
    EXPECT_TRUE(ends_with(before_credits(r.err, "\n"),
                          fatal_report("Fatal Error : OLD.TAR is gone, its interrupted conversion cannot be finished "
                                       "(see Yelk.Jnl), program halted!",
                                       0, 0, 0)))
        << r.err;
    EXPECT_EQ(contents(s.dir), before);
    EXPECT_EQ(mtime_of(s.in_run("OLD.ZIP")).tv_nsec, dated.tv_nsec);
}

INSTANTIATE_TEST_SUITE_P(Settling, UnfinishedConversion, testing::ValuesIn(UNFINISHED_CASES),
                         [](const testing::TestParamInfo<UnfinishedCase>& i) { return i.param.name; });

// --------------------------------------------- names outside the directory --

// A record that the runner owns (and so is obeyed) naming a file outside
// the run directory: its old archive, its new one, or the name the new one
// was packed under, as ../NAME. Had it been obeyed, the settling would
// delete the runner's file there, or the new archive beside it as undone.
// It is no record of this kit's: damaged, nothing touched anywhere.
struct OutsideCase {
    std::string name;
    std::string old_name;
    std::string new_name;
    std::string pack_name;  // "" for new_name
};
PRINTS_AS_NAME(OutsideCase)

const OutsideCase OUTSIDE_CASES[] = {
    {"NewArchive", "mine.dat", "../precious.dat", ""},
    {"PackName", "mine.dat", "MINE.ZIP", "../precious.dat"},
    {"OldArchive", "../mine.dat", "MINE.ZIP", ""},
};

class NameOutsideTheRunDirectory : public testing::TestWithParam<OutsideCase> {};

TEST_P(NameOutsideTheRunDirectory, MakesTheRecordDamaged)
{
    REQUIRE_ARCHIVERS();
    const OutsideCase& c = GetParam();
    YelkScene s;
    s.config(CONFIG);
    write_file(s.in_run("mine.dat"), "the runner's own\n");
    write_file(s.tmp / "mine.dat", "the runner's own, outside\n");
    write_file(s.in_run("MINE.ZIP"), "a new archive, unproven\n");
    write_file(s.tmp / "precious.dat", "the runner's only copy\n");
    write_file(s.in_run("Yelk.Jnl"), closed_journal(packed_record(s.dir, c.old_name, c.new_name, false, c.pack_name), 1));
    ASSERT_EQ(chmod(s.in_run("Yelk.Jnl").c_str(), 0600), 0);
    std::map<std::string, std::string> before = contents(s.dir);
    std::map<std::string, std::string> around = contents(s.tmp.path);

    ProcessResult r = s.yelk();

    EXPECT_EQ(r.exit_code, YELK_STOPPED) << r.err;
    EXPECT_TRUE(ends_with(before_credits(r.err, "\n"),
                          fatal_report("Fatal Error : the journal Yelk.Jnl of an interrupted run is damaged, program halted!",
                                       0, 0, 0)))
        << r.err;
    EXPECT_EQ(contents(s.dir), before);
    EXPECT_EQ(contents(s.tmp.path), around);
}

INSTANTIATE_TEST_SUITE_P(Settling, NameOutsideTheRunDirectory, testing::ValuesIn(OUTSIDE_CASES),
                         [](const testing::TestParamInfo<OutsideCase>& i) { return i.param.name; });

// ---------------------------------------------------------- on the disk --

// What a power loss after any call of a run would keep, as strace -y shows
// the calls of yelk's own process: only what was flushed. Each step that
// relies on an earlier one finds it on the disk: a record is flushed
// before it takes its name (Yelk.Jn~ renamed to Yelk.Jnl or Yelk.Slt);
// the names the run directory gained (the record, the new archives) are
// flushed before an old archive is deleted; what it lost (what a settling
// or a conversion removed) is flushed before the record goes. The rules
// broken, one line each.
std::vector<std::string> durability_faults(const std::string& log, const std::string& run_dir)
{
    static const std::regex flushed("^f(?:data)?sync\\(\\d+<([^>]*)>\\) += 0");
    static const std::regex written("^(?:write|pwrite64)\\(\\d+<([^>]*)>,.*\\) += [1-9]");
    static const std::regex created("^openat\\(.*O_CREAT.*\\) += \\d+<([^>]*)>$");
    static const std::regex renamed("^renameat2?\\(\\d+<([^>]*)>, \"([^\"]*)\", \\d+<([^>]*)>, \"([^\"]*)\".*\\) += 0");
    static const std::regex unlinked("^unlinkat\\(\\d+<([^>]*)>, \"([^\"]*)\", [^)]*\\) += 0");
    std::set<std::string> unflushed;  // files written since their last flush
    std::vector<std::string> gained;  // names the run directory gained since its last flush
    std::vector<std::string> lost;    // and those it lost
    std::vector<std::string> faults;
    auto listed = [](const std::vector<std::string>& names) {
        std::string text;
        for (const std::string& n : names)
            text += (text.empty() ? "" : " ") + n;
        return text;
    };
    std::smatch m;
    for (const std::string& line : lines_of(read_file(log))) {
        if (std::regex_search(line, m, flushed)) {
            unflushed.erase(m[1]);
            if (m[1] == run_dir) {
                gained.clear();
                lost.clear();
            }
        } else if (std::regex_search(line, m, written) || std::regex_search(line, m, created)) {
            unflushed.insert(m[1]);
        } else if (std::regex_search(line, m, renamed)) {
            if (m[2] == "Yelk.Jn~" && unflushed.count(std::string(m[1]) + "/Yelk.Jn~") != 0)
                faults.push_back("a record took its name before it was flushed: " + line);
            if (m[3] == run_dir)
                gained.push_back(m[4]);
            if (m[1] == run_dir)
                lost.push_back(m[2]);
        } else if (std::regex_search(line, m, unlinked) && m[1] == run_dir) {
            const std::string name = m[2];
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".TAR") == 0 && !gained.empty())
                faults.push_back("an old archive deleted before these names were on the disk: " + listed(gained) +
                                 ": " + line);
            if (name == "Yelk.Jnl" && !lost.empty())
                faults.push_back("the record removed before these removals were on the disk: " + listed(lost) + ": " +
                                 line);
            lost.push_back(name);
        }
    }
    return faults;
}

const std::string TRACED_CALLS = "trace=openat,write,pwrite64,fsync,fdatasync,renameat,renameat2,unlinkat";

ProcessResult traced_run(const YelkScene& s, const std::string& log)
{
    return run({"strace", "-y", "-o", log, "-e", TRACED_CALLS, YELK_PATH}, traced_options(s));
}

struct DurableCase {
    std::string name;
    // The scene made and its run traced into `log`; false when the run
    // did not take the way the case is about.
    std::function<bool(YelkScene& s, const std::string& log)> run;
};
PRINTS_AS_NAME(DurableCase)

// Three archives at once, the first packed last: the other two wait for
// it, finished, and the three are finished together.
bool finished_together(YelkScene& s, const std::string& log)
{
    for (const std::string n : {"A", "B", "C"})
        s.tar_of(n + ".TAR", {{n + ".txt", text_file(n, 3000)}});
    s.script("packer", "case \"$2\" in *A.ZIP) sleep 0.3;; esac; exec zip \"$@\"");
    s.config({"ZIPpacker -jq", TAR_SOURCE});
    s.run_env["YELK_JOBS"] = "3";
    ProcessResult r = traced_run(s, log);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The new archives taken from their slots before the first old archive goes.
    int from_slots = 0;
    for (const std::string& line : lines_of(read_file(log))) {
        if (line.rfind("unlinkat(", 0) == 0 && line.find("A.TAR\"") != std::string::npos)
            break;
        from_slots += line.rfind("renameat2(", 0) == 0 && line.find("/Yelk_W") != std::string::npos ? 1 : 0;
    }
    return from_slots == 3;
}

const DurableCase DURABLE_CASES[] = {
    {"OneAtATime",
     [](YelkScene& s, const std::string& log) {
         s.tar_of("A.TAR", OLD_MEMBERS);
         s.tar_of("B.TAR", {{"b.txt", text_file("b", 2000)}});
         s.config(CONFIG);
         s.run_env["YELK_JOBS"] = "1";
         ProcessResult r = traced_run(s, log);
         EXPECT_EQ(r.exit_code, 0) << r.err;
         return true;
     }},
    {"FinishedTogether", finished_together},
    // The run after a crash settles the record first: it deletes the new
    // archive, never proven, beside the old one.
    {"SettledAfterACrash",
     [](YelkScene& s, const std::string& log) {
         crash(s, Crash::before_the_new_archive_is_proven);
         ProcessResult r = traced_run(s, log);
         EXPECT_EQ(r.exit_code, 0) << r.err;
         EXPECT_NE(r.err.find("The interrupted conversion of OLD.TAR was undone\n"), std::string::npos) << r.err;
         return read_file(log).find(on_disk(s.dir) + ">, \"OLD.ZIP\", 0)") != std::string::npos;
     }},
};

class OnTheDisk : public testing::TestWithParam<DurableCase> {};

TEST_P(OnTheDisk, EachStepFindsWhatItReliesOnFlushed)
{
    REQUIRE_ARCHIVERS();
    KIT_REQUIRE_TOOL("strace");
    // At once, the timing decides whether the archives are finished
    // together: a few tries.
    for (int attempt = 1;; ++attempt) {
        YelkScene s;
        const std::string log = s.tmp / "trace";
        bool taken = GetParam().run(s, log);
        if (!taken && attempt < 3)
            continue;
        ASSERT_TRUE(taken) << "the run never took the way of the case:\n" << read_file(log);
        std::vector<std::string> faults = durability_faults(log, on_disk(s.dir));
        EXPECT_TRUE(faults.empty()) << testing::PrintToString(faults);
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Settling, OnTheDisk, testing::ValuesIn(DURABLE_CASES),
                         [](const testing::TestParamInfo<DurableCase>& i) { return i.param.name; });

}  // namespace
