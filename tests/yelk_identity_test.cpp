// yelk against archives that are more than they seem and files that change
// under it: archives joined end to end (kept byte for byte beside a single
// archive of each format that converts) and with bytes beyond their end
// that the format does not allow (kept the same way), an old archive that
// grows or is replaced while it is converted, a case twin made meanwhile, WORK_DIR
// swapped for a link while the copy runs, the order of the flushes before
// the delete, configurations that others could have written, and a run
// that cannot name its directory.
#include "archive_builders.h"
#include "yelk_scene.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace kit_test;

const std::vector<Member> PART_A = {{"a1.txt", text_file("first part", 3000)}, {"a2.bin", binary_file(2000, 11u)}};
const std::vector<Member> PART_B = {{"b1.txt", text_file("second part", 2500)}};

std::vector<std::string> names_of(const std::vector<Member>& members)
{
    std::vector<std::string> names;
    for (const Member& m : members)
        names.push_back(m.name);
    return names;
}

// The scene with the shipped configuration: YELK names the examples.
struct ShippedScene : YelkScene {
    ShippedScene() { run_env["YELK"] = EXAMPLES_DIR; }

    // An archive of `members` made in the source tree by `creator`
    // (the archive's name and the members follow), its bytes.
    std::string made(const std::vector<std::string>& creator, const std::string& name,
                     const std::vector<Member>& members)
    {
        sources(members);
        std::vector<std::string> argv = creator;
        argv.push_back(src + "/" + name);
        for (const std::string& n : names_of(members))
            argv.push_back(n);
        must_run(argv, src);
        std::string bytes = read_file(src + "/" + name);
        unlink((src + "/" + name).c_str());
        return bytes;
    }
};

std::string zeros(std::size_t n)
{
    return std::string(n, '\0');
}

// A TAR of part A whose end blocks are cut to one zero block, then part B's TAR.
std::string tar_with_a_zero_block_between(ShippedScene& s)
{
    std::string a = s.made({"tar", "cf"}, "a.tar", PART_A);
    // Header and data of each member: everything up to the first of the end blocks.
    std::size_t end = a.size();
    while (end >= 512 && a.compare(end - 512, 512, zeros(512)) == 0)
        end -= 512;
    return a.substr(0, end) + zeros(512) + s.made({"tar", "cf"}, "b.tar", PART_B);
}

std::string gzip_of(ShippedScene& s, const std::string& bytes, const std::string& name)
{
    write_file(s.src + "/" + name, bytes);
    must_run({"gzip", "-n", name}, s.src);
    std::string out = read_file(s.src + "/" + name + ".gz");
    unlink((s.src + "/" + name + ".gz").c_str());
    return out;
}

struct JoinedCase {
    std::string name;
    std::string ext;
    std::vector<std::string> creator;  // empty: made by `make`
    std::string (*make)(ShippedScene&);
    std::string reason;
};
PRINTS_AS_NAME(JoinedCase)

const JoinedCase JOINED[] = {
    {"Tar", "TAR", {"tar", "cf"}, nullptr, "members after its end blocks"},
    {"TarZeroBlockBetween", "TAR", {"tar", "cf"}, tar_with_a_zero_block_between, "members after its end blocks"},
    {"TgzTwoGzipMembers", "TGZ", {"tar", "czf"},
     [](ShippedScene& s) {
         return gzip_of(s, s.made({"tar", "cf"}, "a.tar", PART_A), "a.tar") +
                gzip_of(s, s.made({"tar", "cf"}, "b.tar", PART_B), "b.tar");
     },
     "a second compressed stream"},
    {"Cab", "CAB", {"gcab", "-c", "-z"}, nullptr, "data after its end"},
    {"SevenZip", "7Z", {"7z", "a", "-bd"}, nullptr, "data after its end"},
    {"Arj", "ARJ", {"arj", "a"}, nullptr, "data after its end"},
    {"Lzh", "LZH", {"jlha", "a"}, nullptr, "data after its end"},
    {"Arc", "ARC", {"arc", "a"}, nullptr, "members after its end marker"},
};

class JoinedArchives : public testing::TestWithParam<JoinedCase> {};

// JOINED.<ext> is two archives end to end, which `tar -i`, cabextract or
// `7z e` read whole: kept byte for byte, the reason in the summary, while
// SINGLE.<ext> of the same format converts in the same run.
TEST_P(JoinedArchives, AreKeptWhileASingleOneConverts)
{
    const JoinedCase& c = GetParam();
    REQUIRE_ARCHIVERS();
    KIT_REQUIRE_TOOL(c.creator[0]);
    KIT_REQUIRE_TOOL(c.ext == "ARC" ? "nomarch" : "7z");
    ShippedScene s;
    std::string joined = c.make != nullptr ? c.make(s)
                                           : s.made(c.creator, "a." + c.ext, PART_A) +
                                                 s.made(c.creator, "b." + c.ext, PART_B);
    std::string single = s.made(c.creator, "s." + c.ext, PART_A);
    write_file(s.in_run("JOINED." + c.ext), joined);
    write_file(s.in_run("SINGLE." + c.ext), single);

    ProcessResult r = s.yelk();

    EXPECT_EQ(r.exit_code, kit_test::YELK_KEPT) << r.err;
    std::string name = "JOINED." + c.ext;
    EXPECT_NE(r.err.find("Error: " + name + " cannot be proven (" + c.reason + "), " + name + " retained"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("  " + name + " retained: cannot be proven (" + c.reason + ")"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(s.in_run(name)), joined);
    EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{name, "SINGLE.ZIP"})) << r.err;
    EXPECT_EQ(zip_names(s.in_run("SINGLE.ZIP")), names_of(PART_A));
}

INSTANTIATE_TEST_SUITE_P(EachForm, JoinedArchives, testing::ValuesIn(JOINED),
                         [](const testing::TestParamInfo<JoinedCase>& info) { return info.param.name; });

// Bytes the format does not allow beyond an archive's end, or in front of
// a ZIP's central directory, are the user's too: one stray byte after the
// end, a byte after a TAR's zero padding, a stub joined in front of a ZIP.
// Each such archive is kept byte for byte while the same archive without
// them converts in the same run. Formats the shipped configuration does not
// unpack are converted to TAR by a configuration of their own.
struct BeyondEndCase {
    std::string name;
    std::string ext;
    std::vector<std::string> creator;  // empty: a ZOO of the kit's builder
    std::string (*change)(const std::string&);
    std::string reason;
    std::string unpacker;  // empty: the shipped configuration's
};
PRINTS_AS_NAME(BeyondEndCase)

// PART_A as an archive by `creator`, or as a ZOO where it is empty.
std::string part_a_by(ShippedScene& s, const std::vector<std::string>& creator, const std::string& name)
{
    if (!creator.empty())
        return s.made(creator, name, PART_A);
    std::vector<StoredMember> members;
    for (const Member& m : PART_A)
        members.push_back({m.name, m.bytes});
    return zoo_archive(members);
}

std::string one_stray_byte(const std::string& archive)
{
    return archive + "x";
}

const BeyondEndCase BEYOND_END[] = {
    {"TarStrayByte", "TAR", {"tar", "cf"}, one_stray_byte, "data after its end", ""},
    {"TarByteAfterZeroPadding", "TAR", {"tar", "cf"},
     [](const std::string& a) { return a + zeros(512) + "x"; }, "data after its end", ""},
    {"CpioStrayByte", "CPI", {"bsdtar", "--format", "newc", "-cf"}, one_stray_byte, "data after its end", "bsdtar -xf"},
    {"LzhStrayByte", "LZH", {"jlha", "a"}, one_stray_byte, "data after its end", ""},
    {"ZooStrayByte", "ZOO", {}, one_stray_byte, "data after its end", "unar -q -D -r -nr"},
    {"CabStrayByte", "CAB", {"gcab", "-c", "-z"}, one_stray_byte, "data after its end", ""},
    {"SevenZipStrayByte", "7Z", {"7z", "a", "-bd"}, one_stray_byte, "data after its end", ""},
    {"ZipStrayByte", "ZIP", {"zip", "-q"}, one_stray_byte, "data after its end", "unzip -qjo"},
    // bsdtar reads past the stub and exits 0, where unzip warns and fails.
    {"ZipStubInFront", "ZIP", {"zip", "-q"},
     [](const std::string& a) { return "a stub joined in front\r\n" + a; }, "where it ends cannot be told",
     "bsdtar -xf"},
};

class BeyondTheEnd : public testing::TestWithParam<BeyondEndCase> {};

TEST_P(BeyondTheEnd, IsKeptWhileTheArchiveWithoutItConverts)
{
    const BeyondEndCase& c = GetParam();
    REQUIRE_ARCHIVERS();
    ShippedScene s;
    std::string target = "ZIP";
    if (!c.unpacker.empty()) {
        KIT_REQUIRE_TOOL(c.unpacker.substr(0, c.unpacker.find(' ')));
        s.run_env.erase("YELK");
        target = "TAR";
        s.config({"TARtar --xform=s,.*/,, -cf", c.ext + c.unpacker});
    }
    if (!c.creator.empty())
        KIT_REQUIRE_TOOL(c.creator[0]);
    std::string single = part_a_by(s, c.creator, "s." + c.ext);
    std::string changed = c.change(part_a_by(s, c.creator, "c." + c.ext));
    write_file(s.in_run("CHANGED." + c.ext), changed);
    write_file(s.in_run("SINGLE." + c.ext), single);

    ProcessResult r = s.yelk();

    EXPECT_EQ(r.exit_code, kit_test::YELK_KEPT) << r.err;
    const std::string name = "CHANGED." + c.ext;
    EXPECT_NE(r.err.find("  " + name + " retained: cannot be proven (" + c.reason + ")"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(s.in_run(name)), changed);
    std::vector<std::string> want = {name, "SINGLE." + target};
    if (!c.unpacker.empty())
        want.push_back("Yelk.Cfg");
    EXPECT_EQ(list_dir(s.dir), want) << r.err;
}

INSTANTIATE_TEST_SUITE_P(EachForm, BeyondTheEnd, testing::ValuesIn(BEYOND_END),
                         [](const testing::TestParamInfo<BeyondEndCase>& info) { return info.param.name; });

// A TAR padded with zero blocks past its record (`tar -b 64`) is one
// archive: its padding is what the format allows after the end.
TEST(JoinedArchives, ZeroPaddingAfterATarIsNoSecondArchive)
{
    REQUIRE_ARCHIVERS();
    ShippedScene s;
    s.sources(PART_A);
    std::vector<std::string> argv = {"tar", "-b", "64", "-cf", s.dir + "/OLD.TAR"};
    for (const std::string& n : names_of(PART_A))
        argv.push_back(n);
    must_run(argv, s.src);
    ASSERT_EQ(read_file(s.in_run("OLD.TAR")).size() % (64 * 512), 0u);

    ProcessResult r = s.yelk();

    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"OLD.ZIP"})) << r.err;
}

// Bytes after the ARC family's end marker that are no members (PAK keeps
// its comments there) are the format's own: the archive converts.
TEST(JoinedArchives, TextAfterAnArcEndMarkerIsNoSecondArchive)
{
    REQUIRE_ARCHIVERS();
    KIT_REQUIRE_TOOL("arc");
    KIT_REQUIRE_TOOL("nomarch");
    ShippedScene s;
    write_file(s.in_run("OLD.ARC"), s.made({"arc", "a"}, "a.ARC", PART_A) + "a comment kept after the end\r\n");

    ProcessResult r = s.yelk();

    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"OLD.ZIP"})) << r.err;
}

// What the archive's name holds right before the delete must be the file
// that was converted, as it was: a packer that appends to the old archive,
// one that renames a new version of the same size into its place (a
// nightly job, rsync), and one that rewrites a byte of it in place and puts
// its date back (only its change time tells), each leave it kept and the
// new archive gone.
struct ChangeCase {
    std::string name;
    std::string packer;  // after zip: the change, run in the run directory
    bool same_size_version;
    bool rewritten_in_place = false;  // the byte at REWRITTEN_AT made an 'X'
};
PRINTS_AS_NAME(ChangeCase)

// In the data of OLD.TAR's first member, after its header.
constexpr std::size_t REWRITTEN_AT = 612;

const ChangeCase CHANGES[] = {
    {"Appended", "printf 'more' >> OLD.TAR", false},
    {"SameSizeVersionRenamedIntoPlace", "mv \"$NEW_VERSION\" OLD.TAR", true},
    {"RewrittenInPlaceWithItsDatePutBack",
     "printf X | dd of=OLD.TAR bs=1 seek=" + std::to_string(REWRITTEN_AT) + " conv=notrunc 2>/dev/null && touch -d @" +
         std::to_string(OLD_MTIME) + " OLD.TAR",
     false, true},
};

class ChangedWhileConverted : public testing::TestWithParam<ChangeCase> {};

TEST_P(ChangedWhileConverted, KeepsWhatTheNameHoldsAndDropsTheNewArchive)
{
    const ChangeCase& c = GetParam();
    REQUIRE_ARCHIVERS();
    YelkScene s;
    std::string old_tar = s.tar_of("OLD.TAR", OLD_MEMBERS);
    std::string want = old_tar + "more";
    if (c.rewritten_in_place) {
        want = old_tar;
        ASSERT_NE(want[REWRITTEN_AT], 'X');
        want[REWRITTEN_AT] = 'X';
    }
    if (c.same_size_version) {
        std::vector<Member> changed = OLD_MEMBERS;
        changed[0].bytes[0] = 'X';
        s.sources(changed);
        must_run({"tar", "cf", s.src + "/new.tar", "alpha.txt", "beta.bin", "empty.dat"}, s.src);
        want = read_file(s.src + "/new.tar");
        ASSERT_EQ(want.size(), old_tar.size());
        ASSERT_NE(want, old_tar);
        s.run_env["NEW_VERSION"] = s.src + "/new.tar";
    }
    s.script("zipthen", "zip \"$@\" || exit 1\n" + c.packer);
    s.config({"ZIPzipthen -jqMM", "TARtar --xform=s,.*/,, -xokf"});

    ProcessResult r = s.yelk();

    expect_retained(s, r, want, "Error: OLD.TAR changed while it was converted, OLD.TAR retained",
                    "changed while it was converted");
}

INSTANTIATE_TEST_SUITE_P(Changes, ChangedWhileConverted, testing::ValuesIn(CHANGES),
                         [](const testing::TestParamInfo<ChangeCase>& info) { return info.param.name; });

// Another interpreter's copy into WORK_DIR that is not the old archive
// (one whose copy took another file, or a file put there after it): the
// run would prove and unpack another archive than the one it deletes. Kept
// as changed while it was converted, whatever the copy holds.
TEST(ForeignCopy, ACopyThatIsNotTheOldArchiveIsAChange)
{
    REQUIRE_ARCHIVERS();
    YelkScene s;
    std::string old_tar = s.tar_of("OLD.TAR", OLD_MEMBERS);
    s.sources(PART_B);
    const std::string other = s.src + "/other.tar";
    must_run({"tar", "cf", other, "b1.txt"}, s.src);
    const std::string interpreter = s.foreign_interpreter();
    s.script("swapper", "if [ \"$2\" = copy ]; then \"" + interpreter + "\" \"$@\" || exit $?; exec cp '" + other +
                            "' \"Work_Dir/$3\"; fi\nexec \"" + interpreter + "\" \"$@\"");
    s.config({"ZIPzip -jqMM", "TARtar --xform=s,.*/,, -xokf"});

    ProcessResult r = s.yelk({}, {{"COMSPEC", s.bin + "/swapper"}});

    expect_retained(s, r, old_tar, "Error: OLD.TAR changed while it was converted, OLD.TAR retained",
                    "changed while it was converted");
}

// LeakSanitizer cannot work under ptrace: a sanitized yelk run under strace
// leaves leak checking out.
const std::map<std::string, std::string> UNDER_STRACE = {{"ASAN_OPTIONS", "exitcode=86:detect_leaks=0"}};

std::string dos_attribute_of(const std::string& path)
{
    char value[64] = {};
    ssize_t len = lgetxattr(path.c_str(), "user.DOSATTRIB", value, sizeof value - 1);
    return len < 0 ? std::string("(none)") : std::string(value, static_cast<std::size_t>(len));
}

// A read-only, hidden case twin of the old archive made while it is packed
// answers to the old archive's DOS name: its attributes stay as they are,
// for the old archive's are changed through the file that was opened.
TEST(CaseTwin, AttributesOfATwinMadeDuringTheRunAreUntouched)
{
    REQUIRE_ARCHIVERS();
    KIT_REQUIRE_TOOL("setfattr");
    YelkScene s;
    s.tar_of("old.tar", OLD_MEMBERS);
    ASSERT_EQ(setxattr(s.in_run("old.tar").c_str(), "user.DOSATTRIB", "0x20", 4, 0), 0) << "no user xattrs here";
    s.script("zipthen", "zip \"$@\" || exit 1\nprintf twin > OLD.TAR\nsetfattr -n user.DOSATTRIB -v '\"0x22\"' OLD.TAR\n"
                        "chmod 444 OLD.TAR");
    s.config({"ZIPzipthen -jqMM", "TARtar --xform=s,.*/,, -xokf"});

    ProcessResult r = s.yelk();

    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"OLD.TAR", "Yelk.Cfg", "old.zip"})) << r.err;
    struct stat st {};
    ASSERT_EQ(stat(s.in_run("OLD.TAR").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    EXPECT_EQ(dos_attribute_of(s.in_run("OLD.TAR")), "0x22");
    EXPECT_EQ(read_file(s.in_run("OLD.TAR")), "twin");
}

// True while the interpreter's copy into WORK_DIR runs in `dir` (its
// working directory), so that other tests' runs on the machine are not taken
// for this one.
bool comspec_copy_running(const std::string& dir)
{
    char real[PATH_MAX];
    if (realpath(dir.c_str(), real) == nullptr)
        return false;
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return false;
    bool found = false;
    for (dirent* e; !found && (e = readdir(proc)) != nullptr;) {
        std::string pid_dir = std::string("/proc/") + e->d_name;
        std::ifstream in(pid_dir + "/cmdline");
        std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (line.find(std::string("comspec") + '\0' + "/c" + '\0' + "copy") == std::string::npos ||
            line.find("WORK_DIR") == std::string::npos)
            continue;
        char cwd[PATH_MAX];
        ssize_t n = readlink((pid_dir + "/cwd").c_str(), cwd, sizeof cwd - 1);
        found = n > 0 && std::string(cwd, static_cast<std::size_t>(n)) == real;
    }
    closedir(proc);
    return found;
}

// Root's yelk in a directory that others may write: WORK_DIR is swapped for
// a link to a root-only directory while the interpreter's copy runs, right
// after the copy has seen that WORK_DIR is a directory (its read of the
// destination's attributes, held there by strace's delay injection). Nothing outside the run directory and WORK_DIR is touched:
// the root-only directory's OLD.TAR stays, nothing is put there, and the
// old archive is kept.
TEST(WorkDirSwap, LinkSwappedInDuringTheCopyLeadsNowhere)
{
    REQUIRE_ARCHIVERS();
    KIT_REQUIRE_TOOL("strace");
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    YelkScene s;
    std::string old_tar = s.tar_of("OLD.TAR", OLD_MEMBERS);
    ASSERT_EQ(chmod(s.dir.c_str(), 01777), 0);
    std::string secret = s.tmp / "secret";
    ASSERT_EQ(mkdir(secret.c_str(), 0700), 0);
    write_file(secret + "/OLD.TAR", "root's own file");
    s.config({"ZIPzip -jqMM", "TARtar --xform=s,.*/,, -xokf"});
    // yelk makes the kit's own interpreter's copy itself, through WORK_DIR
    // held open; another interpreter's copy names WORK_DIR.
    std::string interpreter = s.foreign_interpreter();

    ProcessResult r;
    std::thread run([&] {
        RunOptions o = s.options(UNDER_STRACE);
        o.env["COMSPEC"] = interpreter;
        r = kit_test::run({"strace", "-f", "-o", "/dev/null", "-P", s.in_run("Work_Dir"), "-e", "trace=lgetxattr",
                           "-e", "inject=lgetxattr:delay_exit=1500000", YELK_PATH},
                          o);
    });
    bool swapped = false;
    for (int i = 0; i < 3000 && !swapped; ++i) {
        if (comspec_copy_running(s.dir)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));  // inside the held call
            swapped = rename(s.in_run("Work_Dir").c_str(), s.in_run("aside").c_str()) == 0 &&
                      symlink(secret.c_str(), s.in_run("Work_Dir").c_str()) == 0;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    run.join();

    ASSERT_TRUE(swapped) << r.err;
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(list_dir(secret), std::vector<std::string>{"OLD.TAR"}) << r.err;
    EXPECT_TRUE(read_file(secret + "/OLD.TAR") == "root's own file") << "the root-only directory's file was replaced";
    EXPECT_EQ(read_file(s.in_run("OLD.TAR")), old_tar);
    EXPECT_FALSE(file_exists(s.in_run("OLD.ZIP")));
}

// strace's account of yelk's own process: the new archive's data and the
// run directory flushed before the old archive's unlink, the directory
// once more after it (a directory's flush is fsync or fdatasync of it).
TEST(Durability, NewArchiveAndDirectoryFlushedBeforeTheOldIsUnlinked)
{
    REQUIRE_ARCHIVERS();
    KIT_REQUIRE_TOOL("strace");
    YelkScene s;
    s.tar_of("OLD.TAR", OLD_MEMBERS);
    s.config({"ZIPzip -jqMM", "TARtar --xform=s,.*/,, -xokf"});
    std::string log = s.tmp / "strace.log";

    ProcessResult r = kit_test::run({"strace", "-o", log, "-y", "-e", "trace=fsync,fdatasync,unlink,unlinkat", YELK_PATH},
                                    s.options(UNDER_STRACE));

    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(list_dir(s.dir), (std::vector<std::string>{"OLD.ZIP", "Yelk.Cfg"}));
    std::vector<std::string> calls = lines_of(read_file(log));
    auto find = [&](std::size_t from, const std::string& call, const std::string& tail) {
        for (std::size_t i = from; i < calls.size(); ++i)
            if ((calls[i].rfind(call, 0) == 0 || (call == "fsync(" && calls[i].rfind("fdatasync(", 0) == 0)) &&
                calls[i].find(tail) != std::string::npos && calls[i].find("= 0") != std::string::npos)
                return i;
        return calls.size();
    };
    std::size_t unlinked = find(0, "unlinkat(", "/run>, \"OLD.TAR\"");
    ASSERT_LT(unlinked, calls.size()) << read_file(log);
    std::size_t data = find(0, "fsync(", "/run/OLD.ZIP>)");
    std::size_t directory = find(data, "fsync(", "/run>)");
    EXPECT_LT(data, unlinked) << read_file(log);
    EXPECT_LT(directory, unlinked) << read_file(log);
    EXPECT_LT(find(unlinked, "fsync(", "/run>)"), calls.size()) << read_file(log);
}

// Another process renames its own file over OLD.ZIP after the new archive
// was proven and given its date, while its flush is held back by strace:
// the name no longer holds the archive that was packed, so the old archive
// is not deleted, and the other file stays as its owner made it.
TEST(Durability, NewArchiveReplacedBeforeTheDeleteKeepsTheOld)
{
    REQUIRE_ARCHIVERS();
    KIT_REQUIRE_TOOL("strace");
    YelkScene s;
    std::string old_tar = s.tar_of("OLD.TAR", OLD_MEMBERS);
    s.config({"ZIPzip -jqMM", "TARtar --xform=s,.*/,, -xokf"});
    const std::string theirs = "not the archive that was packed";
    write_file(s.tmp / "theirs", theirs);

    ProcessResult r;
    std::thread yelk([&] {
        r = kit_test::run({"strace", "-o", "/dev/null", "-e", "trace=fsync", "-e",
                           "inject=fsync:delay_exit=3000000:when=1", YELK_PATH},
                          s.options(UNDER_STRACE));
    });
    // The new archive's date is set right before its flush.
    bool dated = false;
    for (int i = 0; i < 2000 && !dated; ++i) {
        struct stat st {};
        dated = stat(s.in_run("OLD.ZIP").c_str(), &st) == 0 && st.st_mtime == (OLD_MTIME & ~time_t{1});
        if (!dated)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    bool swapped = dated && rename((s.tmp / "theirs").c_str(), s.in_run("OLD.ZIP").c_str()) == 0;
    yelk.join();
    ASSERT_TRUE(swapped) << r.err;

    EXPECT_EQ(r.exit_code, YELK_KEPT) << r.err;
    EXPECT_NE(r.err.find("Error: OLD.ZIP is no longer the archive packed, OLD.TAR retained\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(read_file(s.in_run("OLD.TAR")), old_tar);
    EXPECT_EQ(read_file(s.in_run("OLD.ZIP")), theirs);
    EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"OLD.TAR", "OLD.ZIP", "Yelk.Cfg"}));
}

// A flush that fails (EIO from strace's fault injection) is no proof that
// the new archive is on the disk: the old one stays, the new one goes.
TEST(Durability, FailedFlushKeepsTheOldArchive)
{
    REQUIRE_ARCHIVERS();
    KIT_REQUIRE_TOOL("strace");
    YelkScene s;
    std::string old_tar = s.tar_of("OLD.TAR", OLD_MEMBERS);
    s.config({"ZIPzip -jqMM", "TARtar --xform=s,.*/,, -xokf"});

    ProcessResult r = kit_test::run({"strace", "-o", "/dev/null", "-e", "trace=fsync", "-e",
                                     "inject=fsync:error=EIO:when=1", YELK_PATH},
                                    s.options(UNDER_STRACE));

    expect_retained(s, r, old_tar, "Error: OLD.ZIP cannot be flushed to the disk, OLD.TAR retained",
                    "the new archive cannot be flushed to the disk");
}

// A configuration names the commands the run executes: one that another
// user owns, or that its group or others may write, is refused before
// anything is made, with its name and why.
struct TrustCase {
    std::string name;
    mode_t mode;
    uid_t owner;
    std::string why;
};
PRINTS_AS_NAME(TrustCase)

const TrustCase TRUST[] = {
    {"GroupWritable", 0664, 0, "writable by its group"},
    {"OtherWritable", 0646, 0, "writable by others"},
    {"ForeignOwned", 0644, 4321, "owned by another user"},
};

class UntrustedConfiguration : public testing::TestWithParam<TrustCase> {};

TEST_P(UntrustedConfiguration, IsRefusedBeforeAnythingIsMade)
{
    const TrustCase& c = GetParam();
    REQUIRE_ARCHIVERS();
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give the file away";
    YelkScene s;
    std::string old_tar = s.tar_of("OLD.TAR", OLD_MEMBERS);
    s.config({"ZIPzip -jqMM", "TARtouch ../PWNED"});
    ASSERT_EQ(chmod(s.in_run("Yelk.Cfg").c_str(), c.mode), 0);
    ASSERT_EQ(chown(s.in_run("Yelk.Cfg").c_str(), c.owner, static_cast<gid_t>(-1)), 0);

    ProcessResult r = s.yelk();

    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(before_credits(r.err, "\n"),
              fatal_report("Fatal Error : Yelk.Cfg is not trusted (" + c.why + "), program halted!", 0, 0, 0));
    EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"OLD.TAR", "Yelk.Cfg"}));
    EXPECT_FALSE(file_exists(s.tmp / "PWNED"));
    EXPECT_EQ(read_file(s.in_run("OLD.TAR")), old_tar);
}

INSTANTIATE_TEST_SUITE_P(Owners, UntrustedConfiguration, testing::ValuesIn(TRUST),
                         [](const testing::TestParamInfo<TrustCase>& info) { return info.param.name; });

// One in the YELK directory is named by its path as found.
TEST(UntrustedConfiguration, InTheYelkDirectoryIsNamedByItsPath)
{
    YelkScene s;
    std::string conf = s.tmp / "conf";
    ASSERT_EQ(mkdir(conf.c_str(), 0755), 0);
    write_file(conf + "/Yelk.Cfg", "ZIPzip -jqMM\r\nTARtar xf\r\n");
    ASSERT_EQ(chmod((conf + "/Yelk.Cfg").c_str(), 0666), 0);

    ProcessResult r = s.yelk({}, {{"YELK", conf}});

    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Fatal Error : " + conf + "\\Yelk.Cfg is not trusted (writable by its group), program halted!"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(list_dir(s.dir), std::vector<std::string>{});
}

// A run whose working directory was removed, or lies on no drive, stops
// with the reason before anything is looked up or made.
TEST(NoCurrentDirectory, RemovedOrOnNoDriveStopsTheRunWithTheReason)
{
    YelkScene s;
    s.config({"ZIPzip -jqMM", "TARtar xf"});
    std::string gone = s.tmp / "gone";
    ASSERT_EQ(mkdir(gone.c_str(), 0755), 0);
    std::map<std::string, std::string> extra = {{"YELK", s.dir}};
    RunOptions o = s.options(extra);
    o.cwd = s.tmp.path;
    ProcessResult removed =
        kit_test::run({"sh", "-c", "cd \"$1\" && rmdir \"$1\" && exec \"$2\"", "sh", gone, YELK_PATH}, o);
    EXPECT_EQ(removed.exit_code, 1);
    EXPECT_EQ(before_credits(removed.err, "\n"), fatal_report("Fatal Error : No current directory (the working directory cannot be named "
                                        "(removed, or its path too long)), program halted!",
                                        0, 0, 0));

    std::string drive = s.tmp / "drive";
    ASSERT_EQ(mkdir(drive.c_str(), 0755), 0);
    ProcessResult elsewhere = s.yelk({}, {{"DOS_DRIVE_C", drive}, {"YELK", s.dir}});
    EXPECT_EQ(elsewhere.exit_code, 1);
    EXPECT_NE(elsewhere.err.find("Fatal Error : No current directory (the working directory " + s.dir +
                                 " lies on no drive), program halted!"),
              std::string::npos)
        << elsewhere.err;
    EXPECT_EQ(list_dir(s.dir), std::vector<std::string>{"Yelk.Cfg"});
}

}  // namespace
