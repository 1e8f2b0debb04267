// The records an interrupted run leaves are trusted only as far as they
// deserve: a file that has come to hold a recorded name is not taken for
// the recorded one, another user's record is never obeyed, a journal cut
// between its records is damaged, and the same disk mounted through another
// device heals. And a run at once ends as one at a time would, whatever
// the descriptor limit, the stops and continues it gets, or the names of
// yelk's own files.
#include "korvanel_run.h"
#include "yelk_records.h"
#include "yelk_scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace kit_test;

const std::string TAR_SOURCE = "TARtar --xform=s,.*/,, -xokf";

// yelk killed by strace at the first removal of `killed_at` after `after`
// is removed (counted in a probe run of `probe`, a scene like `s`).
ProcessResult killed_after(YelkScene& s, YelkScene& probe, const std::string& after, const std::string& killed_at)
{
    std::string trace = probe.tmp / "trace";
    RunOptions traced_options = probe.options({{"ASAN_OPTIONS", sanitizer_options_under_strace()}, {"YELK_JOBS", "1"}});
    ProcessResult traced = run({"strace", "-o", trace, "-e", "trace=unlinkat", YELK_PATH}, traced_options);
    EXPECT_EQ(traced.exit_code, 0) << traced.err;
    std::vector<std::string> names = unlinked_names(trace);
    auto from = std::find(names.begin(), names.end(), after);
    auto at = std::find(from, names.end(), killed_at);
    EXPECT_NE(at, names.end()) << "no removal of " << killed_at << " after " << after;
    return run({"strace", "-o", "/dev/null", "-e", "trace=unlinkat", "-e",
                "inject=unlinkat:signal=KILL:when=" + std::to_string(at - names.begin() + 1), YELK_PATH},
               s.options({{"ASAN_OPTIONS", sanitizer_options_under_strace()}, {"YELK_JOBS", "1"}}));
}

// An ext4 image of the test's own, mounted over `where` through a loop
// device; it can be mounted again through another.
struct Ext4Disk {
    std::string image;
    std::string where;
    std::vector<std::string> devices;
    std::string problem;

    Ext4Disk(const std::string& image_path, const std::string& mount_point) : image(image_path), where(mount_point)
    {
        write_file(image, "");
        if (truncate(image.c_str(), off_t{32} << 20) != 0) {
            problem = "cannot size the image";
            return;
        }
        ProcessResult made = run({"mkfs.ext4", "-q", "-F", image});
        if (made.exit_code != 0) {
            problem = "mkfs.ext4: " + made.err;
            return;
        }
        mount_through_a_new_device();
    }

    // The image attached to a loop device of its own (the earlier ones kept
    // attached, so that the number differs) and mounted there.
    void mount_through_a_new_device()
    {
        ProcessResult attached = run({"losetup", "-f", "--show", image});
        std::string device = attached.out.substr(0, attached.out.find('\n'));
        if (attached.exit_code != 0 || device.empty()) {
            problem = "losetup: " + attached.err;
            return;
        }
        devices.push_back(device);
        ProcessResult mounted = run({"mount", device, where});
        if (mounted.exit_code != 0)
            problem = "mount: " + mounted.err;
        else
            EXPECT_EQ(chmod(where.c_str(), 0755), 0);
    }

    void unmount() { EXPECT_EQ(run({"umount", where}).exit_code, 0); }

    ~Ext4Disk()
    {
        run({"umount", where});
        for (const std::string& device : devices)
            run({"losetup", "-d", device});
    }
};

#define REQUIRE_EXT4_DISK(disk)                                                          \
    do {                                                                                 \
        if (!(disk).problem.empty()) {                                                   \
            if (under_ci())                                                              \
                FAIL() << "cannot mount an ext4 image: " << (disk).problem;            \
            GTEST_SKIP() << "cannot mount an ext4 image: " << (disk).problem;          \
        }                                                                                \
    } while (0)

#define REQUIRE_ROOT_FOR(what)                           \
    do {                                                 \
        if (geteuid() != 0)                              \
            GTEST_SKIP() << "needs root to " << (what);  \
    } while (0)

const std::vector<Member> TUESDAY = {{"tuesday.txt", "tuesday\n"}};

// Killed once A1.TAR is deleted, its record still there: a new file made
// on the inode A1.TAR had (as ext4 gives a freed inode out again at once)
// is no old archive. The conversion is finished; the new file is left for
// the run, which treats it as any other archive (its new name is taken).
TEST(Records, ANewFileOnTheOldArchivesFreedInodeIsLeftAlone)
{
    REQUIRE_ARCHIVERS();
    REQUIRE_ROOT_FOR("mount an ext4 image");
    KIT_REQUIRE_TOOL("strace");
    KIT_REQUIRE_TOOL("mkfs.ext4");
    YelkScene s;
    Ext4Disk disk(s.tmp / "disk.img", s.dir);
    REQUIRE_EXT4_DISK(disk);
    s.tar_of("A1.TAR", OLD_MEMBERS);
    s.config({"ZIPzip -jq", TAR_SOURCE});
    struct stat old {};
    ASSERT_EQ(stat(s.in_run("A1.TAR").c_str(), &old), 0);
    YelkScene probe;
    probe.tar_of("A1.TAR", OLD_MEMBERS);
    probe.config({"ZIPzip -jq", TAR_SOURCE});

    ProcessResult killed = killed_after(s, probe, "A1.TAR", "Yelk.Jnl");
    ASSERT_EQ(killed.signal, SIGKILL) << killed.err;
    ASSERT_FALSE(file_exists(s.in_run("A1.TAR")));
    ASSERT_TRUE(file_exists(s.in_run("Yelk.Jnl")));
    // New files until one has the old archive's inode; the others are set
    // aside meanwhile, so that each try gets another.
    std::string new_tar;
    std::vector<std::string> aside;
    for (int tries = 0; tries < 200; ++tries) {
        new_tar = s.tar_of("A1.TAR", TUESDAY);
        struct stat now {};
        ASSERT_EQ(stat(s.in_run("A1.TAR").c_str(), &now), 0);
        if (now.st_ino == old.st_ino)
            break;
        aside.push_back(s.in_run("SPARE" + std::to_string(tries)));
        ASSERT_EQ(rename(s.in_run("A1.TAR").c_str(), aside.back().c_str()), 0);
        new_tar.clear();
    }
    ASSERT_FALSE(new_tar.empty()) << "no new file got inode " << old.st_ino;
    for (const std::string& spare : aside)
        ASSERT_EQ(unlink(spare.c_str()), 0);

    ProcessResult r = s.yelk();

    EXPECT_NE(r.err.find("The interrupted conversion of A1.TAR to A1.ZIP was finished\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.exit_code, YELK_STOPPED) << r.err;
    EXPECT_NE(r.err.find("A1.ZIP already exists! A1.TAR retained."), std::string::npos) << r.err;
    EXPECT_EQ(zip_names(s.in_run("A1.ZIP")), (std::vector<std::string>{"alpha.txt", "beta.bin", "empty.dat"}));
    for (const Member& m : OLD_MEMBERS)
        EXPECT_EQ(zip_member(s.in_run("A1.ZIP"), m.name), m.bytes) << m.name;
    EXPECT_EQ(read_file(s.in_run("A1.TAR")), new_tar);
    EXPECT_FALSE(file_exists(s.in_run("Yelk.Jnl")));
}

// The disk mounted again through another loop device after the crash (a
// disk plugged in again): the files the record names are the same files,
// and the run undoes the interrupted conversion and converts.
TEST(Records, TheSameDiskThroughAnotherDeviceHeals)
{
    REQUIRE_ARCHIVERS();
    REQUIRE_ROOT_FOR("mount an ext4 image");
    KIT_REQUIRE_TOOL("mkfs.ext4");
    KIT_REQUIRE_TOOL("losetup");
    YelkScene s;
    Ext4Disk disk(s.tmp / "disk.img", s.dir);
    REQUIRE_EXT4_DISK(disk);
    std::string a_tar = s.tar_of("A.TAR", OLD_MEMBERS);
    s.script("packer", "zip \"$@\"; kill -KILL $PPID; sleep 1; exit 1");
    s.config({"ZIPpacker -jq", TAR_SOURCE});
    ProcessResult killed = s.yelk({}, {{"YELK_JOBS", "1"}});
    ASSERT_EQ(killed.signal, SIGKILL) << killed.err;
    ASSERT_TRUE(file_exists(s.in_run("Yelk.Jnl")));
    struct stat before {};
    ASSERT_EQ(stat(s.dir.c_str(), &before), 0);
    disk.unmount();
    disk.mount_through_a_new_device();
    REQUIRE_EXT4_DISK(disk);
    struct stat after {};
    ASSERT_EQ(stat(s.dir.c_str(), &after), 0);
    ASSERT_NE(after.st_dev, before.st_dev);
    s.config({"ZIPzip -jq", TAR_SOURCE});

    ProcessResult r = s.yelk();

    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("The interrupted conversion of A.TAR was undone\n"), std::string::npos) << r.err;
    std::vector<std::string> left = list_dir(s.dir);
    left.erase(std::remove(left.begin(), left.end(), "lost+found"), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"A.ZIP", "Yelk.Cfg"}));
    for (const Member& m : OLD_MEMBERS)
        EXPECT_EQ(zip_member(s.in_run("A.ZIP"), m.name), m.bytes) << m.name;
}

// Records that another user could have written, in a directory every user
// may write: never obeyed, nothing touched. A forged journal would have the
// settling delete the runner's file as its "new archive"; a forged slot
// record, empty and remove the runner's directory.
struct ForgedCase {
    std::string name;
    std::string file;  // Yelk.Jnl or Yelk.Slt
    uid_t owner;
    mode_t mode;
    std::string why;
};
PRINTS_AS_NAME(ForgedCase)

constexpr uid_t NOBODY = 65534;

const ForgedCase FORGED_CASES[] = {
    {"JournalOfAnotherUser", "Yelk.Jnl", NOBODY, 0644, "owned by another user"},
    {"JournalWritableByItsGroup", "Yelk.Jnl", 0, 0664, "writable by its group"},
    {"JournalWritableByOthers", "Yelk.Jnl", 0, 0606, "writable by others"},
    {"SlotsOfAnotherUser", "Yelk.Slt", NOBODY, 0644, "owned by another user"},
    {"SlotsWritableByOthers", "Yelk.Slt", 0, 0646, "writable by others"},
};

class ForgedRecord : public testing::TestWithParam<ForgedCase> {};

TEST_P(ForgedRecord, IsNeverObeyed)
{
    REQUIRE_ARCHIVERS();
    REQUIRE_ROOT_FOR("give a record to another user");
    const ForgedCase& c = GetParam();
    YelkScene s;
    ASSERT_EQ(chmod(s.dir.c_str(), 01777), 0);
    s.config({"ZIPzip -jq", TAR_SOURCE});
    write_file(s.in_run("mine.dat"), "nobody's own\n");
    ASSERT_EQ(chown(s.in_run("mine.dat").c_str(), NOBODY, NOBODY), 0);
    write_file(s.in_run("precious.dat"), "the runner's only copy\n");
    ASSERT_EQ(mkdir(s.in_run("important").c_str(), 0755), 0);
    write_file(s.in_run("important/notes.txt"), "the runner's notes\n");
    std::string record = c.file == "Yelk.Jnl" ? closed_journal(packed_record(s.dir, "mine.dat", "precious.dat"), 1)
                                              : slots_record(s.dir, {"important"});
    write_file(s.in_run(c.file), record);
    ASSERT_EQ(chown(s.in_run(c.file).c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(chmod(s.in_run(c.file).c_str(), c.mode), 0);
    std::map<std::string, std::string> before = contents(s.dir);

    ProcessResult r = s.yelk();

    EXPECT_EQ(r.exit_code, YELK_STOPPED) << r.err;
    EXPECT_TRUE(ends_with(before_credits(r.err, "\n"),
                          fatal_report("Fatal Error : " + c.file + " is not trusted (" + c.why + "), program halted!",
                                       0, 0, 0)))
        << r.err;
    EXPECT_EQ(contents(s.dir), before);
    EXPECT_EQ(read_file(s.in_run("important/notes.txt")), "the runner's notes\n");
}

INSTANTIATE_TEST_SUITE_P(Records, ForgedRecord, testing::ValuesIn(FORGED_CASES),
                         [](const testing::TestParamInfo<ForgedCase>& i) { return i.param.name; });

// The forged journal, once it is the runner's own, is obeyed: it is a
// record the settling acts on, refused above for its owner and mode alone.
// A slot record never names a directory of another name than yelk gives
// its slots, whoever wrote it.
// The runner's own record of a packed conversion of mine.dat, whose new
// archive is `new_name` (written by `journal_of` from the directory), run
// and settled: undone, the new archive gone.
void expect_own_record_undone(YelkScene& s, const std::string& new_name,
                              const std::function<std::string(const std::string& dir)>& journal_of)
{
    s.config({"ZIPzip -jq", TAR_SOURCE});
    write_file(s.in_run("mine.dat"), "the runner's own\n");
    write_file(s.in_run(new_name), "the new archive, unproven\n");
    write_file(s.in_run("Yelk.Jnl"), journal_of(s.dir));
    ASSERT_EQ(chmod(s.in_run("Yelk.Jnl").c_str(), 0600), 0);

    ProcessResult r = s.yelk();

    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("The interrupted conversion of MINE.DAT was undone\n"), std::string::npos) << r.err;
    EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"Yelk.Cfg", "mine.dat"}));
}

TEST(Records, OnlyTheRunnersOwnRecordIsObeyedAndNamesNoOtherDirectory)
{
    REQUIRE_ARCHIVERS();
    YelkScene s;
    expect_own_record_undone(s, "precious.dat", [](const std::string& dir) {
        return closed_journal(packed_record(dir, "mine.dat", "precious.dat"), 1);
    });

    ASSERT_EQ(mkdir(s.in_run("important").c_str(), 0700), 0);
    write_file(s.in_run("important/notes.txt"), "the runner's notes\n");
    write_file(s.in_run("Yelk.Slt"), slots_record(s.dir, {"important"}));
    ASSERT_EQ(chmod(s.in_run("Yelk.Slt").c_str(), 0600), 0);

    ProcessResult refused = s.yelk();

    EXPECT_EQ(refused.exit_code, YELK_STOPPED) << refused.err;
    EXPECT_NE(refused.err.find("Fatal Error : the record Yelk.Slt of an interrupted run is damaged, program halted!"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(read_file(s.in_run("important/notes.txt")), "the runner's notes\n");
}

// A journal an earlier yelk left (records of version 1, no closing line)
// is settled as it was written.
TEST(Records, AJournalOfTheEarlierVersionIsStillSettled)
{
    REQUIRE_ARCHIVERS();
    YelkScene s;
    expect_own_record_undone(s, "MINE.ZIP",
                             [](const std::string& dir) { return packed_record(dir, "mine.dat", "MINE.ZIP", true); });
}

// A journal cut between two records, or closed with a count or a checksum
// that is not its own, is damaged like one cut inside a record: the run
// stops before anything is touched.
struct CutCase {
    std::string name;
    std::function<std::string(const std::string& record)> journal;
};
PRINTS_AS_NAME(CutCase)

const CutCase CUT_CASES[] = {
    {"CutAtTheEndOfItsOnlyRecord", [](const std::string& rec) { return rec; }},
    {"CutAtTheEndOfTheFirstOfTwo", [](const std::string& rec) { return rec + rec; }},
    {"ClosedWithTooFewRecords", [](const std::string& rec) { return rec + rec + RECORD_END + "1 " + crc_of(rec + rec) + "\n"; }},
    {"ClosedUnderAnotherChecksum", [](const std::string& rec) { return rec + RECORD_END + "1 " + crc_of(rec + "x") + "\n"; }},
};

class CutJournal : public testing::TestWithParam<CutCase> {};

TEST_P(CutJournal, IsDamaged)
{
    REQUIRE_ARCHIVERS();
    YelkScene s;
    std::string a_tar = s.tar_of("A.TAR", OLD_MEMBERS);
    s.script("packer", "zip \"$@\"; kill -KILL $PPID; sleep 1; exit 1");
    s.config({"ZIPpacker -jq", TAR_SOURCE});
    ProcessResult killed = s.yelk({}, {{"YELK_JOBS", "1"}});
    ASSERT_EQ(killed.signal, SIGKILL) << killed.err;
    std::string journal = read_file(s.in_run("Yelk.Jnl"));
    std::size_t end = journal.rfind(RECORD_END);
    ASSERT_NE(end, std::string::npos) << journal;
    ASSERT_EQ(journal, closed_journal(journal.substr(0, end), 1));
    write_file(s.in_run("Yelk.Jnl"), GetParam().journal(journal.substr(0, end)));
    s.config({"ZIPzip -jq", TAR_SOURCE});
    std::map<std::string, std::string> before = contents(s.dir);

    ProcessResult r = s.yelk();

    EXPECT_EQ(r.exit_code, YELK_STOPPED) << r.err;
    EXPECT_TRUE(ends_with(before_credits(r.err, "\n"),
                          fatal_report("Fatal Error : the journal Yelk.Jnl of an interrupted run is damaged, program halted!",
                                       0, 0, 0)))
        << r.err;
    EXPECT_EQ(contents(s.dir), before);
    EXPECT_EQ(read_file(s.in_run("A.TAR")), a_tar);
}

INSTANTIATE_TEST_SUITE_P(Records, CutJournal, testing::ValuesIn(CUT_CASES),
                         [](const testing::TestParamInfo<CutCase>& i) { return i.param.name; });

// A directory of `count` small TAR archives, converted to ZIP.
std::map<std::string, std::string> small_tars(YelkScene& s, int count)
{
    std::map<std::string, std::string> tars;
    for (int i = 1; i <= count; ++i) {
        std::string n = "T" + std::to_string(i);
        tars[n] = s.tar_of(n + ".TAR", {{n + ".txt", text_file(n, 100 + static_cast<std::size_t>(i))}});
    }
    return tars;
}

void expect_all_converted(const YelkScene& s, const std::map<std::string, std::string>& tars, const ProcessResult& r)
{
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> want = {"Yelk.Cfg"};
    for (const auto& [n, bytes] : tars)
        want.push_back(n + ".ZIP");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(list_dir(s.dir), want) << r.err;
}

// yelk stopped (SIGSTOP) by its unpacker as the unpacker ends, then
// continued: the end of the unpacker, signalled while yelk was stopped,
// reaches the thread that waits for it, every time.
TEST(Runs, AStopAndContinueAtEachArchiversEndNeverHangsTheRun)
{
    REQUIRE_ARCHIVERS();
    KIT_REQUIRE_TOOL("timeout");
    YelkScene s;
    auto tars = small_tars(s, 24);
    s.script("unpacker", "tar --xform=s,.*/,, -xokf \"$@\"; status=$?; kill -STOP $PPID; "
                         "(sleep 0.02; kill -CONT $PPID) & exit $status");
    s.config({"ZIPzip -jq", "TARunpacker"});

    ProcessResult r = run({"timeout", "-s", "KILL", "120", YELK_PATH}, s.options({{"YELK_JOBS", "1"}}));

    EXPECT_NE(r.exit_code, 137) << "the run hung";
    expect_all_converted(s, tars, r);
}

// Under a descriptor limit of 64, a run asked for any number of archives
// at once converts every archive as one at a time does, and leaves no slot.
class DescriptorLimit : public testing::TestWithParam<int> {};

TEST_P(DescriptorLimit, AtOnceEndsAsOneAtATime)
{
    REQUIRE_ARCHIVERS();
    KIT_REQUIRE_TOOL("prlimit");
    YelkScene s;
    auto tars = small_tars(s, 40);
    s.config({"ZIPzip -jq", TAR_SOURCE});

    ProcessResult r = run({"prlimit", "--nofile=64", YELK_PATH}, s.options({{"YELK_JOBS", std::to_string(GetParam())}}));

    expect_all_converted(s, tars, r);
}

INSTANTIATE_TEST_SUITE_P(Runs, DescriptorLimit, testing::Values(1, 4, 30, 64));

// An archive of more members than one command line can name (the line
// made short here: a stack of 1 MiB leaves the arguments 256 KiB) is
// packed all the same, its files given to the packer in as many calls as
// the line needs; and the run ends in time linear in the names WORK_DIR
// held and lost (40,000 long names took a run that settled the listing
// again for each of them past the two minutes allowed here; now seconds).
TEST(Runs, MoreMembersThanOneCommandLineCanNameArePackedAllTheSame)
{
    REQUIRE_ARCHIVERS();
    KIT_REQUIRE_TOOL("prlimit");
    KIT_REQUIRE_TOOL("timeout");
    YelkScene s;
    constexpr int MEMBERS = 40000;
    std::vector<Member> members;
    for (int i = 0; i < MEMBERS; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "a member of a rather long name, number %05d.txt", i);
        members.push_back({name, std::to_string(i) + "\n"});
    }
    s.sources(members);
    std::string list = s.tmp / "names";
    std::string names;
    for (const Member& m : members)
        names += m.name + "\n";
    write_file(list, names);
    must_run({"tar", "cf", s.in_run("MANY.TAR"), "-T", list}, s.src);
    s.config({"ZIPzip -jq", TAR_SOURCE});
    const std::vector<std::string> short_line = {"timeout", "-s", "KILL", "120", "prlimit", "--stack=1048576"};

    std::vector<std::string> argv = short_line;
    argv.insert(argv.end(), {"getconf", "ARG_MAX"});
    ProcessResult limit = run(argv, s.options({}));
    ASSERT_LT(std::stol(limit.out), 6000L * 60) << "the line is not short enough to show anything";
    argv = short_line;
    argv.push_back(YELK_PATH);
    ProcessResult r = run(argv, s.options({{"YELK_JOBS", "1"}}));

    EXPECT_EQ(r.exit_code, 0) << r.err.substr(0, 2000);
    EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"MANY.ZIP", "Yelk.Cfg"}));
    std::vector<std::string> packed = zip_names(s.in_run("MANY.ZIP"));
    EXPECT_EQ(packed.size(), static_cast<std::size_t>(MEMBERS));
    EXPECT_EQ(zip_member(s.in_run("MANY.ZIP"), members[4321].name), "4321\n");
}

// Source lines whose extension is that of yelk's own records: the records
// are no archives, whichever line's search meets them while archives are
// converted at once.
TEST(Runs, YelksOwnFilesAreNoArchives)
{
    REQUIRE_ARCHIVERS();
    YelkScene s;
    auto tars = small_tars(s, 6);
    std::string log = s.tmp / "unpacked";
    s.script("taker", "echo \"$@\" >> '" + log + "'; exit 0");
    s.config({"ZIPzip -jq", TAR_SOURCE, "SLTtaker", "JNLtaker", "JN~taker"});

    ProcessResult r = s.yelk({}, {{"YELK_JOBS", "4"}});

    expect_all_converted(s, tars, r);
    EXPECT_FALSE(file_exists(log)) << read_file(log);
}

// In a directory this user may not write, the run says why its scratch
// directories are missing, one at a time and at once alike; nothing is
// touched, nothing is left.
class UnwritableDirectory : public testing::TestWithParam<int> {};

TEST_P(UnwritableDirectory, SaysTheScratchDirectoryCannotBeMade)
{
    REQUIRE_ARCHIVERS();
    REQUIRE_ROOT_FOR("run yelk as another user");
    KIT_REQUIRE_PROGRAMS_FOR_OTHERS();
    YelkScene s;
    ASSERT_EQ(chmod(s.tmp.path.c_str(), 0755), 0);
    s.config({"ZIPzip -jq", "QQQtar xf"});
    write_file(s.in_run("A.QQQ"), "a\n");
    write_file(s.in_run("B.QQQ"), "b\n");
    std::map<std::string, std::string> before = contents(s.dir);
    s.run_env["YELK_JOBS"] = std::to_string(GetParam());

    Started r = start_yelk(s, false, false, NOBODY);

    ASSERT_TRUE(WIFEXITED(r.status)) << r.err;
    EXPECT_EQ(WEXITSTATUS(r.status), YELK_STOPPED) << r.err;
    EXPECT_NE(r.err.find("\nError: WORK_DIR cannot be made (Access denied), A.QQQ retained\n"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("\n  1 archive(s) not tried\n"), std::string::npos) << r.err;
    EXPECT_EQ(contents(s.dir), before);
}

INSTANTIATE_TEST_SUITE_P(Runs, UnwritableDirectory, testing::Values(1, 4));

}  // namespace
