/*
 * Builds the input files yelk's tests convert, starts yelk as a child process, and turns what it
 * leaves into values that compare exactly. launch_yelk and start_yelk fork, wire the child's
 * standard error to a pipe and exec; the pipe is drained to its end before the status is
 * collected. Captured console text passes through before_credits, which checks and strips the
 * closing lines, and is then held against text composed by summary, fatal_report or
 * retained_report. Helpers that return a value check with EXPECT, so after a failure they still
 * hand something back and the test goes on.
 */
#include "yelk_scene.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <thread>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <climits>
#include <fcntl.h>
#include <grp.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace kit_test {

// A last line without a newline still counts, a final newline adds no empty line, and empty text
// gives an empty list.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string text_file(const std::string& word, std::size_t size)
{
    std::string text;
    for (int i = 0; text.size() < size; ++i)
        text += word + " line " + std::to_string(i) + "\n";
    // The loop overshoots by up to a line, so the cut makes the length exact and may end the text
    // in the middle of a line.
    return text.substr(0, size);
}

std::string binary_file(std::size_t size, uint32_t seed)
{
    std::string bytes;
    // A xorshift generator: the same seed gives the same bytes on each run. The seed must not be
    // 0, since shifts and xors of 0 stay 0 and the file would be all zero bytes.
    for (uint32_t x = seed; bytes.size() < size;) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes += static_cast<char>(x & 0xFF);
    }
    return bytes;
}

void set_mtime(const std::string& path, time_t when)
{
    timespec times[2] = {{when, 0}, {when, 0}};
    // With AT_SYMLINK_NOFOLLOW a link gets the date itself, not its target. A failed ASSERT leaves
    // only this function; the caller carries on.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

timespec mtime_of(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mtim;
}

void set_dos_attributes(const std::string& path, const std::string& hex)
{
    // The inner quotes make setfattr store the text itself; a bare value starting with 0x would be
    // decoded into raw bytes.
    kit_test::must_run({"setfattr", "-n", "user.DOSATTRIB", "-v", "\"" + hex + "\"", path}, "/");
    // Zeroed, and read with one byte to spare, so the value is always terminated. Up to 15
    // characters fit; a longer value makes getxattr fail.
    char value[16] = {};
    ASSERT_EQ(getxattr(path.c_str(), "user.DOSATTRIB", value, sizeof value - 1), static_cast<ssize_t>(hex.size()));
    ASSERT_EQ(std::string(value), hex);
}

std::vector<std::string> zip_names(const std::string& zip)
{
    ProcessResult r = kit_test::run({"unzip", "-Z1", zip});
    EXPECT_EQ(r.exit_code, 0) << zip << "\n" << r.out << r.err;
    std::vector<std::string> names = lines_of(r.out);
    // Sorted, so that the order in which members were packed does not matter to a comparison.
    std::sort(names.begin(), names.end());
    return names;
}

std::string zip_member(const std::string& zip, const std::string& name)
{
    ProcessResult r = kit_test::run({"unzip", "-p", zip, name});
    EXPECT_EQ(r.exit_code, 0) << zip << " " << name << "\n" << r.err;
    return r.out;
}

std::string zip_contents(const std::string& zip)
{
    std::string what = "zip:";
    for (const std::string& name : zip_names(zip))
        what += " " + name + "=" + zip_member(zip, name);
    return what;
}

std::map<std::string, std::string> end_state(const std::string& dir)
{
    std::map<std::string, std::string> state;
    for (const std::string& name : list_dir(dir)) {
        struct stat st {};
        std::string path = dir + "/" + name;
        EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
        // Only a file named .ZIP that also begins with PK is listed by members; other files are
        // compared by their raw bytes.
        bool zip = name.size() > 4 && name.compare(name.size() - 4, 4, ".ZIP") == 0 && read_file(path).rfind("PK", 0) == 0;
        std::string what = S_ISDIR(st.st_mode) ? std::string("<dir>") : zip ? zip_contents(path) : read_file(path);
        // The nanoseconds are not padded with zeros: the stamp is meant for comparing, not for
        // reading as a decimal fraction.
        state[name] = what + " @" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    }
    return state;
}

// Digits are moved, not divided: the byte count's decimal digits (at least
// four, zeros in front) with a point before the last three. No arithmetic
// of the program's is repeated here, and the result is never narrower than
// the field of five.
std::string kbytes(long long bytes)
{
    std::string digits = std::to_string(bytes);
    // 5 becomes "0005" and then "0.005"; 12345 becomes "12.345". The count must not be negative,
    // as a minus sign would be taken for a digit.
    if (digits.size() < 4)
        digits.insert(0, 4 - digits.size(), '0');
    digits.insert(digits.size() - 3, ".");
    return digits;
}

std::string summary(int count, long long old_bytes, long long new_bytes, const std::string& eol)
{
    bool grew = new_bytes > old_bytes;
    // The smaller size is subtracted from the larger, so kbytes never sees a negative count: 10240
    // down to 3000 gives "7.240". Equal sizes count as a saving of "0.000".
    std::string figure = kbytes(grew ? new_bytes - old_bytes : old_bytes - new_bytes);
    std::string n = std::to_string(count);
    if (grew)
        return "  yelk converted " + n + " file(s), taking up" + eol + "   " + figure + " extra Kbytes of disk space." + eol;
    return "  yelk converted " + n + " file(s), saving you " + eol + "    " + figure + " Kbytes of disk space." + eol;
}

namespace {

// The line that names a configuration other than the system's, which a run
// shows before anything else (in yellow on a terminal), taken off the front.
std::string without_configuration_line(const std::string& screen, const std::string& eol)
{
    for (const std::string& lead : {std::string(), xterm::YELLOW}) {
        const std::string start = lead + "Configuration: ";
        std::size_t end = screen.find(eol);
        if (screen.compare(0, start.size(), start) == 0 && end != std::string::npos)
            return screen.substr(end + eol.size());
    }
    return screen;
}

}  // namespace

std::string before_credits(std::string screen, const std::string& eol, const std::string& prefix)
{
    screen = without_configuration_line(screen, eol);
    // A terminal is left with its attributes reset.
    const std::string reset = eol + xterm::SGR0;
    // Only the reset is cut off, not the line end before it, because the last check below needs
    // the screen to end with that line end.
    if (!prefix.empty() && screen.size() >= reset.size() && screen.compare(screen.size() - reset.size(), reset.size(), reset) == 0)
        screen.resize(screen.size() - xterm::SGR0.size());
    // Searched from the back, so the same words earlier in the output stay in the part returned.
    std::size_t at = screen.rfind(prefix + CREDIT_START);
    EXPECT_NE(at, std::string::npos) << "no credit lines in:\n" << screen;
    if (at == std::string::npos)
        return screen;
    std::string credits = screen.substr(at + prefix.size() + CREDIT_START.size());
    std::size_t first_end = credits.find(eol);
    EXPECT_NE(first_end, std::string::npos) << credits;
    EXPECT_GT(first_end, 0u) << "no author credit";
    std::string place = credits.substr(first_end == std::string::npos ? 0 : first_end + eol.size());
    if (place.compare(0, prefix.size(), prefix) == 0)
        place.erase(0, prefix.size());  // each line on a terminal sets its colour again
    // 24 is the width of CREDIT_START up to its dash (11 characters and 13 blanks), so the second
    // line is indented to the dash's column.
    EXPECT_EQ(place.substr(0, 24), std::string(24, ' ')) << credits;
    EXPECT_GT(place.size(), 24 + eol.size()) << "no place name";
    EXPECT_EQ(place.find(eol), place.size() - eol.size()) << "the screen does not end with the credits";
    return screen.substr(0, at);
}

void expect_plain(const std::string& err)
{
    EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
    EXPECT_EQ(err.find('\a'), std::string::npos) << err;
    EXPECT_EQ(err.find('\r'), std::string::npos) << err;
}

std::string fatal_report(const std::string& message, int count, long long old_bytes, long long new_bytes)
{
    return "\n" + message + "\n\n" + summary(count, old_bytes, new_bytes) + "\n";
}

bool ends_with(const std::string& text, const std::string& tail)
{
    // The length is compared first; otherwise the unsigned subtraction would wrap for a text
    // shorter than the tail.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string retained_report(const std::string& message, const std::string& reason)
{
    return "\n" + message + "\n\n  OLD.TAR retained: " + reason + "\n\n" + summary(0, 0, 0) + "\n";
}

void expect_retained(const YelkScene& s, const ProcessResult& r, const std::string& old_tar, const std::string& message,
                     const std::string& reason, const std::string& new_name)
{
    EXPECT_EQ(r.exit_code, kit_test::YELK_KEPT);
    std::string report = before_credits(r.err, "\n");
    EXPECT_NE(report.find("Converting OLD.TAR to " + new_name + "\n\n"), std::string::npos) << r.err;
    EXPECT_TRUE(ends_with(report, retained_report(message, reason))) << r.err;
    EXPECT_EQ(read_file(s.in_run("OLD.TAR")), old_tar);
    // The full listing also rules out a leftover journal, so this fits only scenes whose run
    // directory held just these two files.
    EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"OLD.TAR", "Yelk.Cfg"}));
}

void enter_own_session(const RunOptions& o)
{
    // A freshly forked child leads no process group, so setsid succeeds and leaves it without a
    // controlling terminal.
    setsid();
    if (chdir(o.cwd.c_str()) != 0)
        _exit(126);
    for (const auto& [name, value] : o.env) {
        if (value == UNSET)
            unsetenv(name.c_str());
        else
            setenv(name.c_str(), value.c_str(), 1);
    }
}

RunningYelk launch_yelk(const YelkScene& s, int out_fd, const std::vector<std::string>& prefix)
{
    RunOptions o = s.options({});
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        enter_own_session(o);
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(out_fd == OUT_JOINED ? fds[1] : out_fd >= 0 ? out_fd : null_fd, 1);
        dup2(fds[1], 2);
        // Ignored signals stay ignored across exec, so the defaults must be restored here in the
        // child.
        std::signal(SIGPIPE, SIG_DFL);
        std::signal(SIGINT, SIG_DFL);
        std::vector<std::string> argv = prefix;
        argv.push_back(YELK_PATH);
        kit_test::exec_words(argv);
    }
    // While the parent holds a write end, output_of would never reach end of file.
    close(fds[1]);
    return {pid, fds[0]};
}

std::string output_of(const RunningYelk& r)
{
    std::string out;
    char buffer[4096];
    for (ssize_t got; (got = read(r.err_fd, buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<std::size_t>(got));
    // The descriptor is gone after this, so a run's output can be collected only once, here or
    // through finish_yelk.
    close(r.err_fd);
    return out;
}

RunEnded finish_yelk(const RunningYelk& r)
{
    RunEnded e;
    // Read before waiting: a child blocked on a full pipe would never exit.
    e.err = output_of(r);
    int status = wait_for(r.pid);
    if (WIFEXITED(status))
        e.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        e.signal = WTERMSIG(status);
    return e;
}

std::vector<std::string> unlinked_names(const std::string& trace_file)
{
    std::vector<std::string> names;
    std::ifstream in(trace_file);
    // Skips the directory argument and captures the quoted name: unlinkat(5, "alpha.txt", 0) gives
    // alpha.txt.
    std::regex call("unlinkat\\([^,]*, \"([^\"]*)\"");
    std::smatch m;
    for (std::string line; std::getline(in, line);)
        if (std::regex_search(line, m, call))
            names.push_back(m[1]);
    return names;
}

pid_t traced_child(pid_t tracer)
{
    // strace forks children of its own at its start (to try what the
    // kernel's ptrace can do), which come and go: the one wanted is the
    // child that has become yelk.
    char built[PATH_MAX];
    // The exe link in /proc shows the resolved path, so a build path that goes through a symlink
    // must be resolved to match.
    const std::string yelk = realpath(YELK_PATH, built) != nullptr ? std::string(built) : std::string(YELK_PATH);
    const std::string children = "/proc/" + std::to_string(tracer) + "/task/" + std::to_string(tracer) + "/children";
    // 2000 rounds of 5 ms make the ten seconds. The list is opened afresh each round, since
    // children come and go.
    for (int i = 0; i < 2000; ++i) {
        std::ifstream in(children);
        for (long pid = 0; in >> pid;) {
            char exe[PATH_MAX];
            // readlink adds no terminator, hence the explicit length below; a child that has
            // already gone gives -1 and is passed over.
            ssize_t got = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
            if (got > 0 && std::string(exe, static_cast<std::size_t>(got)) == yelk)
                return static_cast<pid_t>(pid);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

Started start_yelk(const YelkScene& s, bool ignore_sigchld, bool stderr_reader_gone, uid_t as_user)
{
    RunOptions o = s.options({});
    // Another user runs copies it can reach, wherever the build tree is.
    const ProgramsForOthers& reachable = programs_for_other_users();
    std::string program = YELK_PATH;
    // 0 means no change of user, not a switch to root.
    if (as_user != 0) {
        EXPECT_EQ(reachable.problem, "");
        program = reachable.yelk;
        o.env["COMSPEC"] = reachable.comspec;
    }
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    // Closed before the fork, so the child inherits no copy; one remaining read end would let its
    // writes succeed.
    if (stderr_reader_gone)
        close(fds[0]);
    pid_t pid = fork();
    if (pid == 0) {
        enter_own_session(o);
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(fds[1], 2);
        std::signal(SIGPIPE, SIG_DFL);
        std::signal(SIGCHLD, ignore_sigchld ? SIG_IGN : SIG_DFL);
        // Groups go first and the user last, because after setuid the process may no longer change
        // its groups.
        if (as_user != 0 && (setgroups(0, nullptr) != 0 || setgid(as_user) != 0 || setuid(as_user) != 0))
            _exit(125);
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    Started started;
    if (!stderr_reader_gone) {
        char buffer[4096];
        for (ssize_t got; (got = read(fds[0], buffer, sizeof buffer)) > 0;)
            started.err.append(buffer, static_cast<std::size_t>(got));
        close(fds[0]);
    }
    // The raw wait status is kept, so callers decode it with WIFEXITED and its kin. With the
    // reader gone, err stays empty.
    EXPECT_EQ(waitpid(pid, &started.status, 0), pid);
    return started;
}

}  // namespace kit_test
