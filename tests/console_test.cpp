// yelk's console on a real pseudo-terminal: what TERM and NO_COLOR allow,
// the attributes put back at every line and at the end, however yelk ends.
#include "test_support.h"
#include "yelk_pty.h"
#include "yelk_scene.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using kit_test::write_file;

using kit_test::UNSET;
namespace xterm = kit_test::xterm;

struct Screen {
    int exit_code = -1;
    int signal = 0;
    std::string bytes;
};

// yelk on a pseudo-terminal of its own (its controlling terminal and its
// standard streams, output processing off), in `cwd` with `env` applied.
// When `trigger` appears on the screen, `sig` is sent to yelk alone; once it
// has ended, what it wrote before is read to the end and anything it left
// running is killed.
Screen run_yelk(const std::string& cwd, const std::map<std::string, std::string>& env,
                const std::string& trigger = "", int sig = 0)
{
    kit_test::RunOptions options;
    options.cwd = cwd;
    options.env = env;
    kit_test::ScreenResult r = kit_test::run_on_terminal({YELK_PATH}, options, false, trigger, sig);
    return {r.exit_code, r.signal, r.screen};
}

using kit_test::ends_with;

// The length of the escape sequence at `at`: ESC [ parameters final-byte,
// ESC ( and a character set, or ESC and one character (vt52's).
std::size_t escape_length(const std::string& screen, std::size_t at)
{
    std::size_t end = at + 1;
    if (end < screen.size() && screen[end] == '[') {
        ++end;
        while (end < screen.size() && (std::isdigit(static_cast<unsigned char>(screen[end])) || screen[end] == ';'))
            ++end;
    } else if (end < screen.size() && screen[end] == '(') {
        ++end;
    }
    return std::min(end + 1, screen.size()) - at;
}

// Every escape sequence on the screen.
std::vector<std::string> escapes_of(const std::string& screen)
{
    std::vector<std::string> all;
    for (std::size_t at = screen.find('\x1b'); at != std::string::npos;) {
        std::size_t length = escape_length(screen, at);
        all.push_back(screen.substr(at, length));
        at = screen.find('\x1b', at + length);
    }
    return all;
}

// yelk's own lines on the screen (not those of comspec or the archivers),
// each as it was written, the escape sequences that begin it included.
std::vector<std::string> text_lines(const std::string& screen)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = screen.find("\r\n", start);
        std::string line = screen.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // The screen's clear and the bell go before a line; they are not it.
        for (const std::string& lead : {xterm::CLEAR, std::string("\x1bH\x1bJ"), std::string("\a")})
            while (line.compare(0, lead.size(), lead) == 0)
                line.erase(0, lead.size());
        for (const char* text : {"Converting ", "yelk converted", "Kbytes of disk space", "yelk v1.00", "Gravel Bay BBS"})
            if (line.find(text) != std::string::npos) {
                lines.push_back(line);
                break;
            }
        if (end == std::string::npos)
            return lines;
        start = end + 2;
    }
}

// The yelk scene holding OLD.TAR and a configuration that converts TAR to
// ZAP with fixture archivers on its own PATH.
struct Scene : kit_test::YelkScene {
    Scene(const std::string& packer_body, const std::string& unpacker_body)
    {
        script("mkzap", packer_body);
        script("untar", unpacker_body);
        write_file(dir + "/Yelk.Cfg", "ZAPmkzap\r\nTARuntar\r\n");
        write_file(src + "/member.txt", "a member of the archive\n");
        kit_test::must_run({"tar", "cf", dir + "/OLD.TAR", "member.txt"}, src);
    }

    // The environment of a run on a colour terminal, `extra` applied last.
    std::map<std::string, std::string> env(const std::map<std::string, std::string>& extra) const
    {
        std::map<std::string, std::string> e = {{"TERM", "xterm"}, {"NO_COLOR", UNSET}};
        for (const auto& [name, value] : extra)
            e[name] = value;
        return options(e).env;
    }
};

const std::string UNPACK = "exec tar xf \"$1\"";
const std::string PACK = "head -c 100 /dev/zero > \"$1\"";

// ---------------------------------------------------- TERM and NO_COLOR --

// The terminals: xterm (eight colours), xterm-256color (bright colours of
// their own), vt52 (clears, but has neither colours nor a reset), dumb and
// one that terminfo does not know (neither).
enum class Expect { Colours, ResetsOnly, ClearsOnly, Plain };

struct TermCase {
    std::string name;
    std::map<std::string, std::string> env;
    Expect expect;
    std::string yellow;  // what begins a yellow line, for Colours
};

[[maybe_unused]] void PrintTo(const TermCase& c, std::ostream* out) { *out << c.name; }

class ConsoleByTerminal : public testing::TestWithParam<TermCase> {};

TEST_P(ConsoleByTerminal, WritesOnlyTheEscapesAllowed)
{
    const TermCase& c = GetParam();
    Scene s(PACK, UNPACK);

    Screen r = run_yelk(s.dir, s.env(c.env));

    ASSERT_EQ(r.exit_code, 0) << r.bytes;
    ASSERT_NE(r.bytes.find("Converting OLD.TAR to OLD.ZAP\r\n"), std::string::npos) << r.bytes;
    ASSERT_NE(r.bytes.find("  yelk converted 1 file(s)"), std::string::npos) << r.bytes;
    std::vector<std::string> escapes = escapes_of(r.bytes);
    std::vector<std::string> lines = text_lines(r.bytes);
    ASSERT_EQ(lines.size(), 5u) << r.bytes;
    switch (c.expect) {
    case Expect::Colours:
        EXPECT_NE(r.bytes.find(xterm::CLEAR + c.yellow + "Converting OLD.TAR"), std::string::npos) << r.bytes;
        for (const std::string& line : lines)
            EXPECT_TRUE(line.compare(0, xterm::SGR0.size(), xterm::SGR0) == 0 && line.size() > xterm::SGR0.size() &&
                        line[xterm::SGR0.size()] == '\x1b')
                << "a line that does not reset and colour: " << line;
        EXPECT_TRUE(ends_with(r.bytes, xterm::SGR0)) << r.bytes;
        break;
    case Expect::ResetsOnly:
        for (const std::string& e : escapes)
            EXPECT_TRUE(xterm::SGR0.find(e) != std::string::npos || xterm::CLEAR.find(e) != std::string::npos)
                << "not colourless: " << e;
        for (const std::string& line : lines)
            EXPECT_EQ(line.compare(0, xterm::SGR0.size(), xterm::SGR0), 0) << "a line that does not reset: " << line;
        EXPECT_TRUE(ends_with(r.bytes, xterm::SGR0)) << r.bytes;
        break;
    case Expect::ClearsOnly:
        EXPECT_NE(r.bytes.find("\x1bH\x1bJ"), std::string::npos) << r.bytes;
        for (const std::string& e : escapes)
            EXPECT_TRUE(e == "\x1bH" || e == "\x1bJ") << "not vt52's clear: " << e;
        for (const std::string& line : lines)
            EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
        EXPECT_TRUE(ends_with(r.bytes, "Gravel Bay BBS\r\n")) << r.bytes;
        break;
    case Expect::Plain:
        EXPECT_TRUE(escapes.empty()) << r.bytes;
        EXPECT_TRUE(ends_with(r.bytes, "Gravel Bay BBS\r\n")) << r.bytes;
        break;
    }
}

const TermCase TERM_CASES[] = {
    {"Xterm", {}, Expect::Colours, xterm::YELLOW},
    {"Xterm256Colours", {{"TERM", "xterm-256color"}}, Expect::Colours, xterm::SGR0 + "\x1b[93m"},
    {"NoColorEmptyIsNotSet", {{"NO_COLOR", ""}}, Expect::Colours, xterm::YELLOW},
    {"NoColor", {{"NO_COLOR", "1"}}, Expect::ResetsOnly, ""},
    {"NoColorAnyValue", {{"NO_COLOR", "no"}}, Expect::ResetsOnly, ""},
    {"TermVt52", {{"TERM", "vt52"}}, Expect::ClearsOnly, ""},
    {"TermDumb", {{"TERM", "dumb"}}, Expect::Plain, ""},
    {"TermDumbAndNoColor", {{"TERM", "dumb"}, {"NO_COLOR", "1"}}, Expect::Plain, ""},
    {"TermUnknown", {{"TERM", "no-such-terminal-kit"}}, Expect::Plain, ""},
    {"TermUnset", {{"TERM", UNSET}}, Expect::Plain, ""},
    {"TermEmpty", {{"TERM", ""}}, Expect::Plain, ""},
};

INSTANTIATE_TEST_SUITE_P(Console, ConsoleByTerminal, testing::ValuesIn(TERM_CASES),
                         [](const testing::TestParamInfo<TermCase>& i) { return i.param.name; });

// A fatal stop leaves the terminal reset too; the bell rings even on a dumb
// terminal (a control, not an escape sequence).
TEST(Console, FatalStopEndsReset)
{
    Scene s(PACK, UNPACK);
    unlink((s.dir + "/Yelk.Cfg").c_str());

    Screen colour = run_yelk(s.dir, s.env({}));
    EXPECT_EQ(colour.exit_code, 1) << colour.bytes;
    EXPECT_NE(colour.bytes.find("\a" + xterm::RED + "Fatal Error : Yelk.Cfg not found\r\n"), std::string::npos) << colour.bytes;
    EXPECT_TRUE(ends_with(colour.bytes, "Gravel Bay BBS\r\n" + xterm::SGR0)) << colour.bytes;

    Screen dumb = run_yelk(s.dir, s.env({{"TERM", "dumb"}}));
    EXPECT_EQ(dumb.exit_code, 1) << dumb.bytes;
    EXPECT_NE(dumb.bytes.find("\r\n\aFatal Error : Yelk.Cfg not found\r\n"), std::string::npos) << dumb.bytes;
    EXPECT_EQ(dumb.bytes.find('\x1b'), std::string::npos) << dumb.bytes;
}

// ------------------------------------------------ killed in the middle --

class ConsoleKilled : public testing::TestWithParam<int> {};

TEST_P(ConsoleKilled, LeavesTheTerminalReset)
{
    int sig = GetParam();
    // The unpacker says it has started, then takes its time.
    Scene s(PACK, "echo UNPACKING; exec sleep 20");

    Screen r = run_yelk(s.dir, s.env({}), "UNPACKING", sig);

    EXPECT_EQ(r.signal, sig) << "exit " << r.exit_code << "\n" << r.bytes;
    EXPECT_NE(r.bytes.find(xterm::YELLOW + "Converting OLD.TAR to OLD.ZAP"), std::string::npos) << r.bytes;
    if (sig == SIGQUIT) {
        EXPECT_TRUE(ends_with(r.bytes, "UNPACKING\r\n" + xterm::SGR0) || ends_with(r.bytes, "UNPACKING\n" + xterm::SGR0)) << r.bytes;
        return;
    }
    // Asked to stop, yelk undoes the archive and shows what it completed.
    EXPECT_NE(r.bytes.find("Interrupted, OLD.TAR retained"), std::string::npos) << r.bytes;
    EXPECT_TRUE(ends_with(r.bytes, "Gravel Bay BBS\r\n" + xterm::SGR0)) << r.bytes;
}

INSTANTIATE_TEST_SUITE_P(Console, ConsoleKilled, testing::Values(SIGTERM, SIGINT, SIGHUP, SIGQUIT),
                         [](const testing::TestParamInfo<int>& i) { return std::string(sigabbrev_np(i.param)); });

// A signal that yelk was started with ignored stays ignored.
TEST(Console, IgnoredSignalStaysIgnored)
{
    Scene s(PACK, "echo UNPACKING; sleep 1; " + UNPACK);
    // The child of forkpty inherits the ignored SIGHUP across exec.
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGHUP, &ignore, &old);
    Screen r = run_yelk(s.dir, s.env({}), "UNPACKING", SIGHUP);
    sigaction(SIGHUP, &old, nullptr);

    EXPECT_EQ(r.signal, 0) << r.bytes;
    EXPECT_EQ(r.exit_code, 0) << r.bytes;
    EXPECT_NE(r.bytes.find("  yelk converted 1 file(s)"), std::string::npos) << r.bytes;
    EXPECT_TRUE(ends_with(r.bytes, xterm::SGR0)) << r.bytes;
}

// --------------------------------------- an archiver's leftover attributes --

// Index of the first byte after `from` that is text: neither part of an
// escape sequence nor a line end, clear or bell.
std::size_t first_text_after(const std::string& screen, std::size_t from)
{
    std::size_t at = from;
    while (at < screen.size()) {
        char ch = screen[at];
        if (ch == '\x1b')
            at += escape_length(screen, at);
        else if (ch == '\r' || ch == '\n' || ch == '\a')
            ++at;
        else
            return at;
    }
    return std::string::npos;
}

struct LeftoverCase {
    std::string name;
    std::string packer;  // the attributes are left by the packer's output
};

[[maybe_unused]] void PrintTo(const LeftoverCase& c, std::ostream* out) { *out << c.name; }

class ConsoleAfterArchiver : public testing::TestWithParam<LeftoverCase> {};

TEST_P(ConsoleAfterArchiver, ResetsBeforeItsNextLine)
{
    const LeftoverCase& c = GetParam();
    Scene s(c.packer, UNPACK);

    Screen r = run_yelk(s.dir, s.env({}));

    ASSERT_EQ(r.exit_code, 0) << r.bytes;
    std::size_t left = r.bytes.rfind("LEFT");
    ASSERT_NE(left, std::string::npos) << r.bytes;
    std::size_t next = first_text_after(r.bytes, left + 4);
    ASSERT_NE(next, std::string::npos) << r.bytes;
    // The escape sequences just before yelk's next text reset everything and
    // set yelk's colour.
    std::string between = r.bytes.substr(left, next - left);
    EXPECT_TRUE(ends_with(between, xterm::YELLOW)) << r.bytes.substr(left);
    EXPECT_EQ(r.bytes.compare(next, 16, "  yelk converted"), 0) << r.bytes.substr(left);
}

const LeftoverCase LEFTOVER_CASES[] = {
    {"Hidden", "printf 'LEFT\\033[8m'; " + PACK},
    {"HiddenAtLineEnd", "printf 'LEFT\\033[8m\\n'; " + PACK},
    {"ReverseRed", "printf 'LEFT\\033[7;41m'; " + PACK},
};

INSTANTIATE_TEST_SUITE_P(Console, ConsoleAfterArchiver, testing::ValuesIn(LEFTOVER_CASES),
                         [](const testing::TestParamInfo<LeftoverCase>& i) { return i.param.name; });

}  // namespace
