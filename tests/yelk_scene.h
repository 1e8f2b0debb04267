// The scene of yelk's end-to-end tests: a run directory, a source tree and
// a bin directory of fixture archivers on PATH, yelk run there with the
// kit's comspec as COMSPEC; and what those tests check its runs with.
#pragma once

#include "test_support.h"
#include "yelk_pty.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <map>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace kit_test {

// The old archives' date, 2001-02-03 04:05:07 UTC: an odd second, so that
// the two-second step of the packed stamp shows.
constexpr time_t OLD_MTIME = 981173107;
// Local time half an hour off any whole-hour zone: a stamp packed in one of
// local time and UTC and set back through the other would be hours off.
inline const std::string LOCAL_ZONE = "KIT-5:30";
inline const std::string TAR_TO_ZIP[] = {"ZIPzip -jq", "TARtar xf"};
// tar's default record: the size of every small archive it makes.
constexpr long long TAR_RECORD = 10240;
inline const std::string CREDIT_START = " yelk v1.00" + std::string(13, ' ') + "- ";
inline const std::string UNSET = "\x01unset";

std::vector<std::string> lines_of(const std::string& text);

std::string text_file(const std::string& word, std::size_t size);

std::string binary_file(std::size_t size, uint32_t seed);

void set_mtime(const std::string& path, time_t when);

timespec mtime_of(const std::string& path);

// DOS attributes as the host keeps them: hidden, system and archive in
// user.DOSATTRIB as the text "0x<hex>".
void set_dos_attributes(const std::string& path, const std::string& hex);

std::vector<std::string> zip_names(const std::string& zip);

std::string zip_member(const std::string& zip, const std::string& name);

// A new archive as what it holds: its members' names and bytes (zip keeps
// the time each member was unpacked at too, which no two runs share).
std::string zip_contents(const std::string& zip);

// The directory as a run leaves it: every name with its bytes (or "<dir>",
// or a new archive's members) and its modification time.
std::map<std::string, std::string> end_state(const std::string& dir);

// A byte count as the summary shows it, in Kbytes of 1000 bytes: "N.NNN".
std::string kbytes(long long bytes);

// The two summary lines, `eol` ending each.
std::string summary(int count, long long old_bytes, long long new_bytes, const std::string& eol = "\n");

// Checks that `screen` ends with the two credit lines (`prefix` before the
// first, typically a colour) and gives back what came before them, but for
// the line that names the configuration read, when the run shows one.
std::string before_credits(std::string screen, const std::string& eol, const std::string& prefix = "");

// Without a terminal the console is plain text: no colour, clear or bell.
void expect_plain(const std::string& err);

// The report of a fatal stop on standard error: the message and the summary.
std::string fatal_report(const std::string& message, int count, long long old_bytes, long long new_bytes);

bool ends_with(const std::string& text, const std::string& tail);


// A table row prints as its name.
#define PRINTS_AS_NAME(Case) \
    [[maybe_unused]] void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

struct Member {
    std::string name;  // relative to the source tree
    std::string bytes;
};

// A run directory with its own PATH entry for fixture archivers, a source
// tree for making archives, and yelk run there with comspec as COMSPEC.
struct YelkScene {
    TempDir tmp;
    std::string dir = tmp / "run";
    std::string bin = tmp / "bin";
    std::string src = tmp / "src";
    // Set (or, with UNSET, removed) for every run of yelk, after the rest.
    std::map<std::string, std::string> run_env;

    YelkScene()
    {
        for (const std::string& d : {dir, bin, src})
            EXPECT_EQ(mkdir(d.c_str(), 0755), 0) << d;
    }

    // Files written into the source tree (parent directories made).
    void sources(const std::vector<Member>& members)
    {
        for (const Member& m : members) {
            for (std::size_t cut = m.name.find('/'); cut != std::string::npos; cut = m.name.find('/', cut + 1))
                mkdir((src + "/" + m.name.substr(0, cut)).c_str(), 0755);
            write_file(src + "/" + m.name, m.bytes);
        }
    }

    // `tar cf` of source-tree entries into the run directory, dated
    // OLD_MTIME; returns the archive's bytes.
    std::string tar(const std::string& archive, const std::vector<std::string>& entries,
                    const std::string& mode = "cf")
    {
        std::vector<std::string> argv = {"tar", mode, dir + "/" + archive};
        if (entries.empty()) {
            argv.push_back("-T");
            argv.push_back("/dev/null");
        }
        argv.insert(argv.end(), entries.begin(), entries.end());
        kit_test::must_run(argv, src);
        set_mtime(dir + "/" + archive, OLD_MTIME);
        return read_file(dir + "/" + archive);
    }

    std::string tar_of(const std::string& archive, const std::vector<Member>& members)
    {
        sources(members);
        std::vector<std::string> names;
        for (const Member& m : members)
            names.push_back(m.name);
        return tar(archive, names);
    }

    // Yelk.Cfg (or `name`) in the run directory, every line ended by CR LF.
    void config(const std::vector<std::string>& lines, const std::string& name = "Yelk.Cfg")
    {
        std::string text;
        for (const std::string& line : lines)
            text += line + "\r\n";
        write_file(dir + "/" + name, text);
    }

    // Another interpreter than the kit's own: comspec with a byte after its
    // end (which runs as comspec does, and is no copy of it), which yelk
    // runs for its copy into WORK_DIR too. Its path, for COMSPEC. With
    // `exact`, a copy of comspec byte for byte, which yelk knows for its own.
    std::string foreign_interpreter(bool exact = false) const
    {
        std::string path = tmp / (exact ? "copy-of-comspec" : "other-comspec");
        write_file(path, read_file(COMSPEC_PATH) + (exact ? std::string() : std::string(1, '\0')));
        EXPECT_EQ(chmod(path.c_str(), 0755), 0);
        return path;
    }

    // A fixture archiver: a shell script on the run's PATH.
    void script(const std::string& name, const std::string& body)
    {
        write_file(bin + "/" + name, "#!/bin/sh\n" + body + "\n");
        ASSERT_EQ(chmod((bin + "/" + name).c_str(), 0755), 0);
    }

    RunOptions options(const std::map<std::string, std::string>& extra) const
    {
        RunOptions o;
        o.cwd = dir;
        const char* path = std::getenv("PATH");
        o.env = {{"COMSPEC", COMSPEC_PATH},
                 {"PATH", bin + ":" + (path != nullptr ? path : "/usr/bin:/bin")},
                 {"YELK", UNSET},
                 {"DOS_DRIVE_C", UNSET}};
        for (const auto& [name, value] : run_env)
            o.env[name] = value;
        for (const auto& [name, value] : extra)
            o.env[name] = value;
        return o;
    }

    ProcessResult yelk(const std::vector<std::string>& args = {}, const std::map<std::string, std::string>& extra = {},
                       rlim_t file_size_limit = RLIM_INFINITY) const
    {
        std::vector<std::string> argv = {YELK_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        RunOptions o = options(extra);
        o.file_size_limit = file_size_limit;
        return kit_test::run(argv, o);
    }

    ScreenResult yelk_on_terminal(bool streams_to_null = true) const
    {
        return kit_test::run_on_terminal({YELK_PATH}, options({{"TERM", "xterm"}, {"NO_COLOR", UNSET}}), streams_to_null);
    }

    std::string in_run(const std::string& name) const { return dir + "/" + name; }
};

// yelk's exit statuses: a run that went through but kept archives, and one
// that a fault or a guard stopped.
constexpr int YELK_KEPT = 3;
constexpr int YELK_STOPPED = 1;

// What yelk writes on a terminal whose TERM is "xterm", as that terminfo
// entry has it (eight colours, so the bright ones are bold): the reset of
// attributes, the clear, and what begins a line of each colour yelk uses.
namespace xterm {
inline const std::string SGR0 = "\x1b(B\x1b[m";
inline const std::string CLEAR = "\x1b[H\x1b[2J";
inline const std::string RED = SGR0 + "\x1b[31m";
inline const std::string GREEN = SGR0 + "\x1b[32m";
inline const std::string YELLOW = SGR0 + "\x1b[1m\x1b[33m";
}  // namespace xterm

// The scene of yelk's own end-to-end runs, in LOCAL_ZONE.
struct ZonedScene : YelkScene {
    ZonedScene() { run_env["TZ"] = LOCAL_ZONE; }
};

#define REQUIRE_ARCHIVERS()         \
    do {                            \
        KIT_REQUIRE_TOOL("tar");    \
        KIT_REQUIRE_TOOL("zip");    \
        KIT_REQUIRE_TOOL("unzip");  \
    } while (0)

inline const std::vector<Member> OLD_MEMBERS = {
    {"alpha.txt", text_file("alpha", 3000)},
    {"beta.bin", binary_file(2048, 2463534242u)},
    {"empty.dat", ""},
};

// The end of the report of a run that retained OLD.TAR: its message (red,
// with the bell, on a terminal), then after the final clear the summary
// naming it, nothing counted.
std::string retained_report(const std::string& message, const std::string& reason);

// What a failing step leaves: the old archive byte for byte, no new
// archive, WORK_DIR emptied and removed, nothing counted, exit YELK_KEPT.
void expect_retained(const YelkScene& s, const ProcessResult& r, const std::string& old_tar, const std::string& message,
                     const std::string& reason, const std::string& new_name = "OLD.ZIP");

// In a forked child: a session and process group of its own, in the
// options' directory, with their environment.
void enter_own_session(const RunOptions& o);

// yelk started in a session of its own (no terminal: its console is
// standard error, read through `err_fd`), standard output on `out_fd`
// (/dev/null when -1, the pipe of standard error when OUT_JOINED), run
// through `prefix` (strace, say), with SIGINT and SIGPIPE at their defaults
// (a test started in the background has SIGINT ignored, which yelk keeps).
constexpr int OUT_JOINED = -2;
struct RunningYelk {
    pid_t pid = -1;
    int err_fd = -1;
};
RunningYelk launch_yelk(const YelkScene& s, int out_fd = -1, const std::vector<std::string>& prefix = {});
// Everything the run wrote on its standard error, once it closes it.
std::string output_of(const RunningYelk& r);
// How a run that launch_yelk started ended, with all it wrote on its
// standard error: its exit status, or the signal that ended it.
struct RunEnded {
    int exit_code = -1;
    int signal = 0;
    std::string err;
};
RunEnded finish_yelk(const RunningYelk& r);
// The names a traced run's unlinkat calls removed, in order, as strace's
// log `trace_file` shows them.
std::vector<std::string> unlinked_names(const std::string& trace_file);
// The process that `tracer` (strace, run as launch_yelk's prefix) started
// and that has become yelk: yelk itself, to be signalled; -1 when there is
// none within ten seconds.
pid_t traced_child(pid_t tracer);

// yelk run by hand through fork and exec: in a session of its own (no
// terminal, so its console is standard error), with SIGCHLD ignored as a
// parent may leave it, and standard error either read or a pipe whose
// reader has gone.
struct Started {
    int status = 0;
    std::string err;
};

Started start_yelk(const YelkScene& s, bool ignore_sigchld, bool stderr_reader_gone, uid_t as_user = 0);

}  // namespace kit_test
