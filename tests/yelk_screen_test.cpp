// yelk end to end: its screen on a pseudo-terminal, colours, bell and clearing.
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

// -------------------------------------------------------- the screen --

TEST(Screen, NormalRunClearsInYellowAndEndsWithGreenCredits)
{
    REQUIRE_ARCHIVERS();
    Scene s;
    s.config({TAR_TO_ZIP[0], TAR_TO_ZIP[1]});
    long long old_size = static_cast<long long>(s.tar_of("OLD.TAR", OLD_MEMBERS).size());

    // Standard output and error go nowhere: the screen is the terminal itself.
    ScreenResult r = s.yelk_on_terminal(true);

    EXPECT_EQ(r.exit_code, 0) << r.screen;
    ASSERT_EQ(list_dir(s.dir), (std::vector<std::string>{"OLD.ZIP", "Yelk.Cfg"}));
    long long new_size = static_cast<long long>(read_file(s.in_run("OLD.ZIP")).size());
    const std::string clear = xterm::CLEAR;
    const std::string yellow = xterm::YELLOW;
    std::string summary_lines = yellow + summary(1, old_size, new_size, "\r\n" + yellow);
    summary_lines.resize(summary_lines.size() - yellow.size());
    EXPECT_EQ(before_credits(r.screen, "\r\n", xterm::GREEN),
              clear + yellow + "Converting OLD.TAR to OLD.ZIP\r\n\r\n" + clear + "\r\n" + summary_lines + "\r\n");
}

// A fatal stop: red, the bell, the message, then the summary in yellow;
// nothing clears the screen before it.
struct FatalScreenCase {
    std::string name;
    std::function<void(Scene&)> setup;
    std::string want_before_credits;
    int want_exit = kit_test::YELK_STOPPED;
};
PRINTS_AS_NAME(FatalScreenCase)

class FatalScreen : public testing::TestWithParam<FatalScreenCase> {};

TEST_P(FatalScreen, IsRedWithTheBellThenTheSummary)
{
    REQUIRE_ARCHIVERS();
    const FatalScreenCase& c = GetParam();
    Scene s;
    c.setup(s);

    ScreenResult r = s.yelk_on_terminal(true);

    EXPECT_EQ(r.exit_code, c.want_exit) << r.screen;
    EXPECT_EQ(before_credits(r.screen, "\r\n", xterm::GREEN), c.want_before_credits);
}

const std::string ZERO_ON_SCREEN =
    "\r\n" + xterm::YELLOW + "  yelk converted 0 file(s), saving you \r\n" + xterm::YELLOW + "    0.000 Kbytes of disk space.\r\n\r\n";

const FatalScreenCase FATAL_SCREEN_CASES[] = {
    {"ConfigurationMissing", [](Scene&) {}, "\r\n\a" + xterm::RED + "Fatal Error : Yelk.Cfg not found\r\n" + ZERO_ON_SCREEN},
    {"TargetExists",
     [](Scene& s) {
         s.config({TAR_TO_ZIP[0], TAR_TO_ZIP[1]});
         s.tar_of("OLD.TAR", OLD_MEMBERS);
         write_file(s.in_run("OLD.ZIP"), "an archive of its own");
     },
     "\r\n\a" + xterm::RED + "OLD.ZIP already exists! OLD.TAR retained.\r\n" + ZERO_ON_SCREEN},
    // Past the first two guards: the screen was cleared for the archive; it
    // is not counted, for it was not converted.
    {"ResultMissing",
     [](Scene& s) {
         s.script("nopack", "exit 0");
         s.config({"ZIPnopack", "TARtar xf"});
         s.tar_of("OLD.TAR", OLD_MEMBERS);
     },
     xterm::CLEAR + xterm::YELLOW + "Converting OLD.TAR to OLD.ZIP\r\n\r\n\r\n\a" + xterm::RED + "Error: OLD.ZIP not found, OLD.TAR retained\r\n" + ZERO_ON_SCREEN},
    // A retained archive: its message in red with the bell, the run goes
    // on; after the final clear the summary names it in red.
    {"ArchiveRetained",
     [](Scene& s) {
         s.script("badunpack", "exit 2");
         s.config({"ZIPzip -jq", "TARbadunpack"});
         s.tar_of("OLD.TAR", OLD_MEMBERS);
     },
     xterm::CLEAR + xterm::YELLOW + "Converting OLD.TAR to OLD.ZIP\r\n\r\n\r\n\a" + xterm::RED + "Error: unpacking OLD.TAR failed, OLD.TAR "
     "retained\r\n" + xterm::CLEAR + "\r\n" + xterm::RED + "  OLD.TAR retained: unpacking failed\r\n" + ZERO_ON_SCREEN,
     kit_test::YELK_KEPT},
};

INSTANTIATE_TEST_SUITE_P(Yelk, FatalScreen, testing::ValuesIn(FATAL_SCREEN_CASES),
                         [](const testing::TestParamInfo<FatalScreenCase>& i) { return i.param.name; });

}  // namespace
