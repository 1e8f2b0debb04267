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
const std::string RESET = "\x1b[0m";
const std::string YELLOW = "\x1b[0;93m";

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

// Every escape sequence (ESC [ parameters final-byte) on the screen.
std::vector<std::string> escapes_of(const std::string& screen)
{
    std::vector<std::string> all;
    for (std::size_t at = screen.find('\x1b'); at != std::string::npos; at = screen.find('\x1b', at + 1)) {
        std::size_t end = at + 1;
        if (end < screen.size() && screen[end] == '[') {
            ++end;
            while (end < screen.size() && (std::isdigit(static_cast<unsigned char>(screen[end])) || screen[end] == ';'))
                ++end;
        }
        all.push_back(screen.substr(at, end + 1 - at));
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
        for (const std::string& lead : {std::string("\x1b[2J\x1b[H"), std::string("\a")})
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

enum class Expect { Colours, ResetsOnly, Plain };

struct TermCase {
    std::string name;
    std::map<std::string, std::string> env;
    Expect expect;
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
        EXPECT_NE(r.bytes.find("\x1b[2J\x1b[H"), std::string::npos) << r.bytes;
        for (const std::string& line : lines)
            EXPECT_EQ(line.compare(0, 4, "\x1b[0;"), 0) << "a line that does not reset and colour: " << line;
        EXPECT_TRUE(ends_with(r.bytes, RESET)) << r.bytes;
        break;
    case Expect::ResetsOnly:
        for (const std::string& e : escapes)
            EXPECT_TRUE(e == RESET || e == "\x1b[2J" || e == "\x1b[H") << "not colourless: " << e;
        for (const std::string& line : lines)
            EXPECT_EQ(line.compare(0, RESET.size(), RESET), 0) << "a line that does not reset: " << line;
        EXPECT_TRUE(ends_with(r.bytes, RESET)) << r.bytes;
        break;
    case Expect::Plain:
        EXPECT_TRUE(escapes.empty()) << r.bytes;
        for (const std::string& line : lines)
            EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
        EXPECT_TRUE(ends_with(r.bytes, "Gravel Bay BBS\r\n")) << r.bytes;
        break;
    }
}

const TermCase TERM_CASES[] = {
    {"Xterm", {}, Expect::Colours},
    {"NoColorEmptyIsNotSet", {{"NO_COLOR", ""}}, Expect::Colours},
    {"NoColor", {{"NO_COLOR", "1"}}, Expect::ResetsOnly},
    {"NoColorAnyValue", {{"NO_COLOR", "no"}}, Expect::ResetsOnly},
    {"TermDumb", {{"TERM", "dumb"}}, Expect::Plain},
    {"TermDumbAndNoColor", {{"TERM", "dumb"}, {"NO_COLOR", "1"}}, Expect::Plain},
    {"TermUnset", {{"TERM", UNSET}}, Expect::Plain},
    {"TermEmpty", {{"TERM", ""}}, Expect::Plain},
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
    EXPECT_NE(colour.bytes.find("\a\x1b[0;31mFatal Error : Yelk.Cfg not found\r\n"), std::string::npos) << colour.bytes;
    EXPECT_TRUE(ends_with(colour.bytes, "Gravel Bay BBS\r\n" + RESET)) << colour.bytes;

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
    EXPECT_NE(r.bytes.find(YELLOW + "Converting OLD.TAR to OLD.ZAP"), std::string::npos) << r.bytes;
    if (sig == SIGQUIT) {
        EXPECT_TRUE(ends_with(r.bytes, "UNPACKING\r\n" + RESET) || ends_with(r.bytes, "UNPACKING\n" + RESET)) << r.bytes;
        return;
    }
    // Asked to stop, yelk undoes the archive and shows what it completed.
    EXPECT_NE(r.bytes.find("Interrupted, OLD.TAR retained"), std::string::npos) << r.bytes;
    EXPECT_TRUE(ends_with(r.bytes, "Gravel Bay BBS\r\n" + RESET)) << r.bytes;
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
    EXPECT_TRUE(ends_with(r.bytes, RESET)) << r.bytes;
}

// --------------------------------------- an archiver's leftover attributes --

// Index of the first byte after `from` that is text: neither part of an
// escape sequence nor a line end, clear or bell.
std::size_t first_text_after(const std::string& screen, std::size_t from)
{
    std::size_t at = from;
    while (at < screen.size()) {
        char ch = screen[at];
        if (ch == '\x1b') {
            ++at;
            if (at < screen.size() && screen[at] == '[') {
                ++at;
                while (at < screen.size() && (std::isdigit(static_cast<unsigned char>(screen[at])) || screen[at] == ';'))
                    ++at;
            }
            ++at;
        } else if (ch == '\r' || ch == '\n' || ch == '\a') {
            ++at;
        } else {
            return at;
        }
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
    // The escape sequences just before yelk's next text: the last one resets
    // everything and sets yelk's colour.
    std::vector<std::string> between = escapes_of(r.bytes.substr(left, next - left));
    ASSERT_FALSE(between.empty()) << r.bytes.substr(left);
    EXPECT_EQ(between.back(), YELLOW) << r.bytes.substr(left);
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
