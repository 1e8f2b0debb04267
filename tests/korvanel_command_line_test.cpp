// korvanel's command line: switches, file specifications and the exit
// status, with the built program run as a process in a scratch directory.
#include "korvanel_cases.h"
#include "korvanel_run.h"
#include "test_support.h"
#include "zip_builder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// Runs korvanel once for each row of a table and compares its output and exit status exactly. Each
// row gets a fresh directory from command_fixture, because a successful run rewrites the archives
// and would change what the next row sees. The expected text is put together from shared pieces in
// the order in which the arguments are handled. The checks after each run also cover standard
// error and what is left in the directory. USAGE starts with a newline, which belongs to the
// expected output even right after the banner.
const std::string USAGE = "\nSyntax: KORVANEL [/B] file_spec1[.ZIP] [file_spec2[.ZIP] ...]\n";

// -------------------------------------------------------- the command line --

struct CommandCase {
    // Printed with a failed check, to tell which row it was.
    const char* name;
    std::vector<std::string> args;
    std::string want_out;  // after the banner
    int want_status;
};

// A directory with A.ZIP (not an archive at all), B.ZIP (an archive with a
// comment) and OLD.DIR\X (an archive without an extension).
void command_fixture(const std::string& dir)
{
    // The names on disk are lower case, while the expected output shows them in upper case.
    write_file(dir + "/a.zip", "this is not a ZIP archive");
    write_file(dir + "/b.zip", small_zip());
    ASSERT_EQ(mkdir((dir + "/old.dir").c_str(), 0755), 0);
    write_file(dir + "/old.dir/x", small_zip());
}

TEST(KorvanelCommandLine, ArgumentsSwitchesAndStatus)
{
    // The two sides of the length limit, extension included: 78 + 4 = 82 characters are still
    // looked up as a file, 79 + 4 = 83 bring the usage text.
    const std::string long82 = std::string(78, 'x') + ".zip";
    const std::string long83 = std::string(79, 'x') + ".zip";
    // No newline stands between the name and the error, because the progress line is still open
    // when the error comes. Under /B only the error part remains, as the brief rows expect.
    const std::string A_FAILS = "ZIP File: A.ZIPNot a ZIP file\n\n";
    const std::string B_STRIPPED = "ZIP File: B.ZIP  striping comment\n";
    // One failure makes the status 1, whatever succeeds before or after it. A plain name that
    // matches nothing counts as a failure, a wildcard that matches nothing does not. /B acts from
    // its place on: {"b", "/B", "a"} shows full progress for B.ZIP and only the error for A.ZIP.
    const CommandCase cases[] = {
        {"no arguments", {}, USAGE, 1},
        {"only the switch", {"/B"}, USAGE, 1},
        {"only switches", {"/b", "/B"}, USAGE, 1},
        {"82 characters is a file name", {long82}, "File not found: " + upper(long82) + "\n\n", 1},
        {"83 characters: usage after earlier ones, later ignored", {"b", long83, "a"}, B_STRIPPED + USAGE, 1},
        {"a failure before a success", {"a", "b"}, A_FAILS + B_STRIPPED, 1},
        {"a failure after a success", {"b", "a"}, B_STRIPPED + A_FAILS, 1},
        {"wildcard in search order, one failed", {"*.zip"}, A_FAILS + B_STRIPPED, 1},
        {"every archive through", {"b"}, B_STRIPPED, 0},
        {"brief before: only errors", {"/b", "*.zip"}, "Not a ZIP file\n\n", 1},
        {"brief after: full progress", {"*.zip", "/B"}, A_FAILS + B_STRIPPED, 1},
        {"brief acts on what follows", {"b", "/B", "a"}, B_STRIPPED + "Not a ZIP file\n\n", 1},
        {"brief clean run prints nothing", {"/B", "b"}, "", 0},
        {"extension added", {"old"}, "File not found: OLD.ZIP\n\n", 1},
        {"extension kept", {"old.arc"}, "File not found: OLD.ARC\n\n", 1},
        {"mixed case", {"Old.Zip"}, "File not found: OLD.ZIP\n\n", 1},
        {"only ASCII letters change", {"caf\xc3\xa9"}, "File not found: CAF\xc3\xa9.ZIP\n\n", 1},
        {"wildcard without match", {"*.arc"}, "No matching files found: *.ARC\n\n", 0},
        {"question mark without match", {"?ld"}, "No matching files found: ?LD.ZIP\n\n", 0},
        {"missing directory", {"nodir/*.zip"}, "No matching files found: NODIR/*.ZIP\n\n", 0},
        {"unmapped drive", {"Q:*.zip"}, "No matching files found: Q:*.ZIP\n\n", 0},
        {"dot in a directory name: no extension added", {"old.dir/x"}, "ZIP File: OLD.DIR/X  striping comment\n",
         0},
        {"backslash separates too", {"old.dir\\x"}, "ZIP File: OLD.DIR\\X  striping comment\n", 0},
        {"a name matching nothing after a success", {"b", "nothing"}, B_STRIPPED + "File not found: NOTHING.ZIP\n\n", 1},
        {"a wildcard matching nothing after a success", {"b", "*.arc"}, B_STRIPPED + "No matching files found: *.ARC\n\n", 0},
    };
    for (const CommandCase& c : cases) {
        TempDir dir;
        command_fixture(dir.path);
        ProcessResult r = korvanel(c.args, dir.path);
        EXPECT_EQ(r.out, BANNER + c.want_out) << c.name;
        EXPECT_EQ(r.exit_code, c.want_status) << c.name;
        EXPECT_EQ(r.err, "") << c.name;
        // A temporary copy left behind would show here as an extra name, after failed rows as well
        // as successful ones.
        EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"a.zip", "b.zip", "old.dir"})) << c.name;
        // An archive that is refused must keep its bytes, also in rows that strip B.ZIP in the
        // same run.
        EXPECT_EQ(read_file(dir / "a.zip"), "this is not a ZIP archive") << c.name;
    }
}

}  // namespace
