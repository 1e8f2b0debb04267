// yelk reads its run directory's listing once and keeps it while the
// directory is unchanged: another process's change between two steps (an
// archive replaced, deleted or renamed before its turn, a file of the new
// archive's name made under another case) is still seen at the next step,
// and the directory is not read again and again for each archive.
#include "dos_host.h"
#include "yelk_scene.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace kit_test;

// An unpacker that runs tar, then, the first time only, lets another
// process do `change` (a shell command run in the run directory).
void unpacker_that_changes(YelkScene& s, const std::string& change)
{
    s.script("tt", "tar \"$@\" || exit 1\n"
                   "[ -e '" + s.bin + "/changed' ] && exit 0\n"
                   ": > '" + s.bin + "/changed'\n"
                   "cd '" + s.dir + "' && " + change);
}

const std::vector<Member> NEW_MEMBERS = {{"gamma.txt", text_file("gamma", 1500)}};

// The changes come between the steps of one archive at a time: a run of
// several at once holds the later archives already, and keeps one changed
// under it as "changed while it was converted" (tests/yelk_parallel_test.cpp).
void one_at_a_time(YelkScene& s)
{
    s.run_env["YELK_JOBS"] = "1";
}

TEST(ListingCache, NewVersionRenamedOverALaterArchiveIsTheOneConverted)
{
    REQUIRE_ARCHIVERS();
    YelkScene s;
    s.tar_of("A.TAR", OLD_MEMBERS);
    s.tar_of("B.TAR", OLD_MEMBERS);
    s.tar_of("next.tmp", NEW_MEMBERS);
    unpacker_that_changes(s, "mv next.tmp B.TAR");
    one_at_a_time(s);
    s.config({"ZIPzip -jqMM", "TARtt --xform=s,.*/,, -xokf"});

    ProcessResult r = s.yelk();

    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"A.ZIP", "B.ZIP", "Yelk.Cfg"})) << r.err;
    EXPECT_EQ(zip_names(s.in_run("B.ZIP")), (std::vector<std::string>{"gamma.txt"}));
}

// What the other process does while A.TAR is unpacked, and what yelk must
// make of it at the later steps.
struct Change {
    std::string name;
    std::vector<std::string> archives;  // made in the run directory from OLD_MEMBERS
    std::string command;
    int exit_code;
    std::string message;                // on the screen
    std::vector<std::string> left;      // the run directory afterwards
};
PRINTS_AS_NAME(Change)

const std::string LONG_TAR = "Long Name.tar";

const Change CHANGES[] = {
    {"ArchiveDeletedBeforeItsTurn", {"A.TAR", "B.TAR"}, "rm B.TAR", YELK_KEPT,
     "Error: B.TAR cannot be read, B.TAR retained", {"A.ZIP", "Yelk.Cfg"}},
    {"NewNameOfALaterArchiveMadeInAnotherCase", {"A.TAR", "B.TAR"}, "echo theirs > b.zip", YELK_STOPPED,
     "B.ZIP already exists! B.TAR retained.", {"A.ZIP", "B.TAR", "Yelk.Cfg", "b.zip"}},
    {"NewNameOfTheArchiveInHandMadeInAnotherCase", {"A.TAR"}, "echo theirs > a.Zip", YELK_STOPPED,
     "A.ZIP already exists! A.TAR retained.", {"A.TAR", "Yelk.Cfg", "a.Zip"}},
    {"LongNewNameMadeInAnotherCase", {"A.TAR", LONG_TAR}, "echo theirs > 'LONG NAME.ZIP'", YELK_STOPPED,
     host::dos_alias("Long Name.zip") + " already exists! " + host::dos_alias(LONG_TAR) + " retained.",
     {"A.ZIP", "LONG NAME.ZIP", LONG_TAR, "Yelk.Cfg"}},
    {"AliasedArchiveRenamedBeforeItsTurn", {"A.TAR", LONG_TAR}, "mv 'Long Name.tar' 'Other Name.tar'", YELK_KEPT,
     "Error: " + host::dos_alias(LONG_TAR) + " cannot be read, " + host::dos_alias(LONG_TAR) + " retained",
     {"A.ZIP", "Other Name.tar", "Yelk.Cfg"}},
};

class ChangeBetweenSteps : public testing::TestWithParam<Change> {};

TEST_P(ChangeBetweenSteps, IsSeenAtTheNextStep)
{
    REQUIRE_ARCHIVERS();
    const Change& c = GetParam();
    YelkScene s;
    for (const std::string& archive : c.archives)
        s.tar_of(archive, OLD_MEMBERS);
    unpacker_that_changes(s, c.command);
    one_at_a_time(s);
    s.config({"ZIPzip -jqMM", "TARtt --xform=s,.*/,, -xokf"});

    ProcessResult r = s.yelk();

    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_NE(r.err.find(c.message + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(list_dir(s.dir), c.left) << r.err;
    for (const char* theirs : {"b.zip", "a.Zip", "LONG NAME.ZIP"}) {
        if (file_exists(s.in_run(theirs))) {
            EXPECT_EQ(read_file(s.in_run(theirs)), "theirs\n") << theirs;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(ListingCache, ChangeBetweenSteps, testing::ValuesIn(CHANGES),
                         [](const testing::TestParamInfo<Change>& i) { return i.param.name; });

// The directory reads of a whole run, yelk's, comspec's and the archivers'
// together, grow by a small number per archive: one reading of the run
// directory and one of WORK_DIR for each step that needs them, not one for
// each name looked up.
TEST(ListingCache, DirectoryReadsPerArchiveStayFew)
{
    REQUIRE_ARCHIVERS();
    KIT_REQUIRE_TOOL("strace");
    constexpr int ARCHIVES = 20;
    YelkScene s;
    for (int i = 0; i < ARCHIVES; ++i)
        s.tar_of("A" + std::to_string(i) + ".TAR", OLD_MEMBERS);
    s.config({"ZIPzip -jqMM", "TARtar --xform=s,.*/,, -xokf"});
    const std::string counts = s.tmp / "strace.txt";

    one_at_a_time(s);
    RunOptions o = s.options({});
    // The leak check of a sanitized build does not work under ptrace.
    const char* asan = std::getenv("ASAN_OPTIONS");
    o.env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
    ProcessResult r = kit_test::run({"strace", "-f", "-c", "-e", "trace=getdents64", "-o", counts, YELK_PATH}, o);

    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(list_dir(s.dir).size(), static_cast<std::size_t>(ARCHIVES + 1)) << r.err;
    // strace's table: % time, seconds, usecs/call, calls, [errors,] syscall.
    long calls = -1;
    std::string table = read_file(counts);
    for (const std::string& line : lines_of(table)) {
        std::istringstream in(line);
        std::vector<std::string> words{std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
        if (words.size() >= 5 && words.back() == "getdents64")
            calls = std::stol(words[3]);
    }
    ASSERT_GT(calls, 0) << table;
    // Each reading takes two calls (the names, then the end). Before the
    // listing was kept, a run made about 60 calls per archive.
    EXPECT_LE(calls, 40 + 30 * ARCHIVES) << table;
}

}  // namespace
