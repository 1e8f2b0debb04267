// yelk end to end: archives converted, and the summary of what a run saved.
// The built program runs as a process in scratch directories (see
// yelk_scene.h); faulty archivers are small scripts on PATH.
#include "test_support.h"
#include "yelk_pty.h"
#include "yelk_scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <ostream>
#include <sstream>
#include <csignal>
#include <grp.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace kit_test;

namespace {

using Scene = kit_test::ZonedScene;

// ----------------------------------------------------------- conversion --

TEST(Conversion, TarBecomesZipWithTheSameBytesAndTheOldStamp)
{
    REQUIRE_ARCHIVERS();
    Scene s;
    s.config({TAR_TO_ZIP[0], TAR_TO_ZIP[1]});
    std::string old_tar = s.tar_of("OLD.TAR", OLD_MEMBERS);

    ProcessResult r = s.yelk();

    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Fatal, since the checks below open OLD.ZIP. The listing also shows that the source and the
    // working directories are gone.
    ASSERT_EQ(list_dir(s.dir), (std::vector<std::string>{"OLD.ZIP", "Yelk.Cfg"})) << r.err;
    const std::string zip = s.in_run("OLD.ZIP");
    EXPECT_EQ(zip_names(zip), (std::vector<std::string>{"alpha.txt", "beta.bin", "empty.dat"}));
    for (const Member& m : OLD_MEMBERS)
        EXPECT_EQ(zip_member(zip, m.name), m.bytes) << m.name;
    // The packed stamp keeps even seconds: 07 becomes 06.
    timespec stamp = mtime_of(zip);
    EXPECT_EQ(stamp.tv_sec, OLD_MTIME - 1);
    // A fraction left over from the moment of writing would show here, as a packed stamp has none.
    EXPECT_EQ(stamp.tv_nsec, 0);
    long long new_size = static_cast<long long>(read_file(zip).size());
    // A larger archive would be reported in other words ("taking up"), so the saving is made
    // certain before the summary is compared.
    ASSERT_LT(new_size, static_cast<long long>(old_tar.size()));
    EXPECT_NE(r.err.find("Converting OLD.TAR to OLD.ZIP\n\n"), std::string::npos) << r.err;
    EXPECT_TRUE(ends_with(before_credits(r.err, "\n"), "\n" + summary(1, old_tar.size(), new_size) + "\n")) << r.err;
    expect_plain(r.err);
}

TEST(Conversion, FormatsInConfigurationOrderAndTotalsAddUp)
{
    REQUIRE_ARCHIVERS();
    Scene s;
    // ARJ has no archives here; TBZ comes before TAR although it sorts after.
    s.config({"ZIPzip -jq", "ARJarj e -y", "TBZtar xf", "TARtar xf"});
    // The map is ordered by key, so the archives are created as A, B, C, while the configuration
    // asks for B, A, C. Creation order therefore cannot pass for the right order.
    std::map<std::string, Member> members = {
        {"B.TBZ", {"b.txt", text_file("bee", 5000)}},
        {"A.TAR", {"a.txt", text_file("ay", 7000)}},
        {"C.TAR", {"c.bin", binary_file(4000, 7u)}},
    };
    long long old_total = 0;
    for (const auto& [archive, member] : members)
        old_total += static_cast<long long>(s.tar_of(archive, {member}).size());

    ProcessResult r = s.yelk();

    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(list_dir(s.dir), (std::vector<std::string>{"A.ZIP", "B.ZIP", "C.ZIP", "Yelk.Cfg"})) << r.err;
    long long new_total = 0;
    for (const auto& [archive, member] : members) {
        // Keeps the letter and the dot, "B.TBZ" giving "B." and then "B.ZIP"; this works only for
        // names of one letter.
        std::string zip = s.in_run(archive.substr(0, 2) + "ZIP");
        EXPECT_EQ(zip_names(zip), std::vector<std::string>{member.name});
        EXPECT_EQ(zip_member(zip, member.name), member.bytes) << archive;
        new_total += static_cast<long long>(read_file(zip).size());
    }
    std::size_t b = r.err.find("Converting B.TBZ to B.ZIP");
    std::size_t a = r.err.find("Converting A.TAR to A.ZIP");
    std::size_t c = r.err.find("Converting C.TAR to C.ZIP");
    // Checking c alone is enough: npos is the largest value, so a missing A line fails a < c and a
    // missing B line fails b < a.
    ASSERT_NE(c, std::string::npos) << r.err;
    EXPECT_LT(b, a);
    EXPECT_LT(a, c);
    EXPECT_TRUE(ends_with(before_credits(r.err, "\n"), "\n" + summary(3, old_total, new_total) + "\n")) << r.err;
}

TEST(Conversion, DirectoryWithoutArchivesMakesAndRemovesWorkDirAndReportsZero)
{
    Scene s;
    s.config({TAR_TO_ZIP[0], TAR_TO_ZIP[1]});
    write_file(s.in_run("README"), "no extension\n");
    write_file(s.in_run("DATA.TXT"), "not an archive\n");
    ASSERT_EQ(mkdir(s.in_run("work_dir").c_str(), 0755), 0);  // left empty by an earlier run
    // Non-blocking, so that the read loop below ends once the queue is empty instead of waiting
    // for more events.
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // Added after the set-up, so the queue holds only what the run does. The watch covers direct
    // entries of the directory, not what happens inside Work_Dir.
    ASSERT_GE(inotify_add_watch(watch, s.dir.c_str(), IN_CREATE | IN_DELETE), 0);

    ProcessResult r = s.yelk();

    std::vector<std::string> events;
    alignas(inotify_event) char buf[8192];
    // One read can return several events of different lengths. Each is a fixed header followed by
    // `len` bytes of padded name, so the step to the next one adds both.
    for (ssize_t n; (n = read(watch, buf, sizeof buf)) > 0;)
        for (char* p = buf; p < buf + n;) {
            auto* e = reinterpret_cast<inotify_event*>(p);
            // Events for plain files are passed over; only directories matter to the expected
            // sequence.
            if (e->mask & IN_ISDIR)
                events.push_back(std::string(e->mask & IN_CREATE ? "create " : "delete ") + e->name);
            p += sizeof(inotify_event) + e->len;
        }
    close(watch);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The leftover in lower case has to be found and removed, not reused. Pack_Dir is made last
    // and goes first.
    EXPECT_EQ(events, (std::vector<std::string>{"delete work_dir", "create Work_Dir", "create Pack_Dir", "delete Pack_Dir",
                                                "delete Work_Dir"}));
    EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"DATA.TXT", "README", "Yelk.Cfg"}));
    EXPECT_EQ(read_file(s.in_run("README")), "no extension\n");
    EXPECT_EQ(before_credits(r.err, "\n"), "\n  yelk converted 0 file(s), saving you \n    0.000 Kbytes of disk space.\n\n");
    expect_plain(r.err);
}

// ---------------------------------------------------------- the summary --

// A packer that writes exactly NEW_SIZE bytes makes the difference exact;
// its bytes are no format that yelk reads, so the new archive passes unproven.
struct FigureCase {
    std::string name;
    // Negative when the new archive is smaller; the summary shows the size of the difference
    // without a sign and changes its wording instead.
    long long new_minus_old;
    std::vector<std::string> want;  // the two summary lines
};
PRINTS_AS_NAME(FigureCase)

class SummaryFigures : public testing::TestWithParam<FigureCase> {};

TEST_P(SummaryFigures, ShowTheByteDifferenceInKbytes)
{
    // Only tar has to exist, because the packer is the script written below.
    KIT_REQUIRE_TOOL("tar");
    const FigureCase& c = GetParam();
    Scene s;
    s.script("mkzap", "head -c \"$NEW_SIZE\" /dev/zero | tr '\\0' Z > \"$1\"");
    s.config({"ZAPmkzap", "TARtar xf"});
    // Large enough that the case with 45678 bytes less still leaves a positive size, which the
    // assertion below makes sure of.
    long long old_size = static_cast<long long>(s.tar_of("OLD.TAR", {{"zeros.dat", std::string(60000, '\0')}}).size());
    long long new_size = old_size + c.new_minus_old;
    ASSERT_GT(new_size, 0);

    // The size travels through the environment: yelk's child processes inherit it, and the script
    // reads it there.
    ProcessResult r = s.yelk({}, {{"NEW_SIZE", std::to_string(new_size)}});

    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"OLD.ZAP", "Yelk.Cfg"}));
    std::vector<std::string> lines = lines_of(before_credits(r.err, "\n"));
    ASSERT_GE(lines.size(), 3u) << r.err;
    // The text ends with an empty line, so the two summary lines are the second and third from the
    // end. The size check above keeps this iterator arithmetic in range.
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end() - 1), c.want) << r.err;
    EXPECT_EQ(lines.back(), "");
}

// A Kbyte is 1000 bytes here: 500 bytes show as 0.500 and 45678 as 45.678, so the digits are those
// of the byte count. 1234567 gives 1234.567, which must widen the field and not be cut. The blank
// after "saving you" is part of the expected text.
const FigureCase FIGURE_CASES[] = {
    {"NoDifference", 0, {"  yelk converted 1 file(s), saving you ", "    0.000 Kbytes of disk space."}},
    {"HalfAKbyteSaved", -500, {"  yelk converted 1 file(s), saving you ", "    0.500 Kbytes of disk space."}},
    {"DigitsOfTheByteCount", -45678, {"  yelk converted 1 file(s), saving you ", "    45.678 Kbytes of disk space."}},
    {"SevenBytesMore", 7, {"  yelk converted 1 file(s), taking up", "   0.007 extra Kbytes of disk space."}},
    {"WiderThanTheField", 1234567, {"  yelk converted 1 file(s), taking up", "   1234.567 extra Kbytes of disk space."}},
};

INSTANTIATE_TEST_SUITE_P(Yelk, SummaryFigures, testing::ValuesIn(FIGURE_CASES),
                         [](const testing::TestParamInfo<FigureCase>& i) { return i.param.name; });

}  // namespace
