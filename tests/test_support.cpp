/*
 * Sets up what the tests work on and runs programs against it: scratch directories, files, tmpfs
 * mounts and child processes. A child is started through fork, pipes and `exec_words`, and its
 * output is drained until both streams close, before its status is collected. Directories and
 * mounts belong to objects whose destructors take them away again. The program copies for other
 * users are the one piece of state shared within the process, made once and kept until it exits.
 * Most lookups report absence as an empty or false result, while a scratch directory or pipe that
 * cannot be made aborts.
 */
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <poll.h>
#include <sstream>
#include <algorithm>
#include <csignal>
#include <random>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kit_test {

// Built on `list_dir` and `read_file`, so a directory that cannot be opened gives an empty map,
// and a dangling link appears with empty bytes.
std::map<std::string, std::string> contents(const std::string& dir)
{
    std::map<std::string, std::string> all;
    for (const std::string& name : list_dir(dir))
        all[name] = read_file(dir + "/" + name);
    return all;
}

int wait_for(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

void exec_words(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // `_exit`, not `exit`: the child shares the parent's exit handlers, and running them would let
    // `~ProgramCopies` remove the copies the parent still uses.
    _exit(127);
}

namespace {

std::string temporary_area()
{
    const char* base = std::getenv("TMPDIR");
    return base != nullptr && *base ? base : "/tmp";
}

// True when every directory from `path` up to the root may be searched by
// any user.
bool searchable_by_all(std::string path)
{
    for (;;) {
        struct stat st {};
        if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & S_IXOTH) == 0)
            return false;
        std::size_t slash = path.find_last_of('/');
        if (path == "/" || slash == std::string::npos)
            return true;
        // "/tmp/a" is followed by "/tmp", then by "/", where the walk ends. A relative path ends
        // at its first component, since no slash is left.
        path = slash == 0 ? "/" : path.substr(0, slash);
    }
}

// `built`, the path of a program in the build tree, as its directory's
// name and its own: "converter/yelk".
std::string in_build_layout(const std::string& built)
{
    // For "/b/converter/yelk" the last slash is at 12 and the one before it at 2, so the result
    // starts at 3: "converter/yelk". With fewer than two slashes only the program's name is left;
    // `npos + 1` wraps to 0 when there is none.
    std::size_t name = built.find_last_of('/');
    std::size_t dir = name == std::string::npos || name == 0 ? std::string::npos : built.find_last_of('/', name - 1);
    return dir == std::string::npos ? built.substr(name + 1) : built.substr(dir + 1);
}

bool copy_program(const std::string& from, const std::string& to, std::string& problem)
{
    std::string dir = to.substr(0, to.find_last_of('/'));
    // Programs built in the same directory share one here too, so finding it already made is no
    // error.
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        problem = "cannot make " + dir + ": " + std::strerror(errno);
        return false;
    }
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    // Closed before the check, because the last buffered bytes are written only now and a full
    // disk would otherwise go unseen. An empty source also counts as a failure: inserting no
    // characters sets the stream's fail bit.
    out.close();
    if (!in.good() || !out.good() || chmod(to.c_str(), 0755) != 0) {
        problem = "cannot copy " + from + " to " + to;
        return false;
    }
    return true;
}

struct ProgramCopies {
    ProgramsForOthers programs;
    std::string root;
    ProgramCopies()
    {
        std::string base = temporary_area();
        if (!searchable_by_all(base))
            base = "/tmp";
        if (!searchable_by_all(base)) {
            programs.problem = "neither TMPDIR nor /tmp may be searched by every user";
            return;
        }
        std::string tmpl = base + "/kit-programs-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        // `mkdtemp` makes the directory 0700, which would shut out the very users the copies are
        // for.
        if (mkdtemp(buf.data()) == nullptr || chmod(buf.data(), 0755) != 0) {
            programs.problem = "cannot make a directory under " + base + ": " + std::strerror(errno);
            return;
        }
        // Set only once the directory is ready; the destructor takes an empty `root` to mean there
        // is nothing to remove.
        root = buf.data();
        const std::pair<std::string*, std::string> wanted[] = {
            {&programs.korvanel, KORVANEL_PATH}, {&programs.yelk, YELK_PATH}, {&programs.comspec, COMSPEC_PATH}};
        for (const auto& [copy, built] : wanted) {
            *copy = root + "/" + in_build_layout(built);
            if (!copy_program(built, *copy, programs.problem))
                return;
        }
    }
    ~ProgramCopies()
    {
        if (!root.empty())
            nftw(
                root.c_str(), [](const char* p, const struct stat*, int, FTW*) { return remove(p); }, 16,
                FTW_DEPTH | FTW_PHYS);
    }
};

}  // namespace

const ProgramsForOthers& programs_for_other_users()
{
    // Built by the first call, so a failed setup is not tried again: later callers get the same
    // `problem`.
    static ProgramCopies copies;
    return copies.programs;
}

TempDir::TempDir()
{
    std::string tmpl = temporary_area() + "/kit-test-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        std::abort();
    path = buf.data();
}

TempDir::~TempDir()
{
    // Give back write permission first so that nothing stays behind.
    nftw(
        path.c_str(),
        [](const char* p, const struct stat* st, int type, FTW*) {
            if (type == FTW_D || type == FTW_DP || type == FTW_F)
                chmod(p, (st->st_mode & 07777) | S_IRWXU);
            return 0;
        },
        16, FTW_PHYS);
    // Depth first, since a directory can be removed only after its entries. Links are not
    // followed, so their targets outside stay.
    nftw(
        path.c_str(), [](const char* p, const struct stat*, int, FTW*) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed assertion leaves only this function; the calling test is marked failed but goes on.
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

std::string read_file(const std::string& path)
{
    // A missing file reads as an empty string; `file_exists` tells the two apart.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool file_exists(const std::string& path)
{
    struct stat st {};
    // `lstat` looks at the name itself, so a dangling link exists.
    return lstat(path.c_str(), &st) == 0;
}

int count_of(const std::string& text, const std::string& what)
{
    int count = 0;
    // The search resumes behind each hit: "aa" in "aaaa" is found at 0 and 2, giving 2.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++count;
    return count;
}

std::vector<std::string> list_dir(const std::string& path)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..")
                names.push_back(n);
        }
        closedir(d);
    }
    // `readdir` promises no order, and tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

ProcessResult run(const std::vector<std::string>& argv, const RunOptions& options)
{
    ProcessResult result;
    int out_pipe[2], err_pipe[2], in_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0 || pipe(in_pipe) != 0)
        std::abort();
    pid_t pid = fork();
    if (pid == 0) {
        setsid();  // no controlling terminal: a console falls back to standard error
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // The child must drop its copy of `in_pipe[1]` as well, or it would never see the end of
        // its own standard input.
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            close(fd);
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
            _exit(126);
        // Applied before `exec_words`, so a PATH given here also decides which program is found.
        for (const auto& [name, value] : options.env) {
            if (value == "\x01unset")
                unsetenv(name.c_str());
            else
                setenv(name.c_str(), value.c_str(), 1);
        }
        if (options.file_size_limit != RLIM_INFINITY) {
            struct rlimit lim {options.file_size_limit, options.file_size_limit};
            setrlimit(RLIMIT_FSIZE, &lim);
            // An ignored signal stays ignored across exec: a write beyond the limit fails with
            // EFBIG instead of killing the program.
            signal(SIGXFSZ, SIG_IGN);
        }
        kit_test::exec_words(argv);  // in the child: never returns
    }
    close(in_pipe[0]);
    // While the parent held these write ends, the reads below would never reach end of file.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (!options.stdin_data.empty()) {
        ssize_t n = write(in_pipe[1], options.stdin_data.data(), options.stdin_data.size());
        (void)n;
    }
    close(in_pipe[1]);
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_count = 2;
    char buf[65536];
    // Both streams are read as data comes, so a child filling one cannot block while the other is
    // awaited. The loop lasts until every holder of the write ends is gone, including descendants
    // that inherited them.
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                // `poll` skips negative descriptors, so the other stream can be waited for alone.
                fds[i].fd = -1;
                --open_count;
            } else {
                (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    return result;
}

void must_run(const std::vector<std::string>& argv, const std::string& cwd)
{
    RunOptions o;
    o.cwd = cwd;
    ProcessResult r = run(argv, o);
    std::string line;
    for (const std::string& a : argv)
        line += a + " ";
    // Status 126 means `cwd` could not be entered, 127 that the program could not be started, and
    // -1 that a signal ended it.
    ASSERT_EQ(r.exit_code, 0) << line << "\n" << r.out << r.err;
}

std::string random_bytes(std::size_t n, unsigned seed)
{
    // The standard fixes this generator's sequence, so a seed gives the same bytes on every
    // platform. One draw per byte makes a shorter result a prefix of a longer one.
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (char& c : out)
        c = static_cast<char>(gen() & 0xFF);
    return out;
}

bool under_ci()
{
    const char* ci = std::getenv("CI");
    // Exactly "true": "1" or "TRUE" does not count.
    return ci != nullptr && std::string(ci) == "true";
}

TmpfsMount::TmpfsMount(const std::string& where, const std::string& options) : path(where)
{
    // Failure is kept in `error` with `mounted` false, leaving the test to skip or fail. A
    // directory made here is not removed by the destructor.
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
        error = std::strerror(errno);
    else if (mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) != 0)
        error = std::string("mount tmpfs: ") + std::strerror(errno);
    else
        mounted = true;
}

TmpfsMount::~TmpfsMount()
{
    // Lazily: a failed run may leave a process behind on it.
    if (mounted)
        umount2(path.c_str(), MNT_DETACH);
}

bool TmpfsMount::remount_read_only()
{
    // The kernel refuses this while a file on the mount is open for writing.
    return mount("tmpfs", path.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

bool have_tool(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (access((dir + "/" + name).c_str(), X_OK) == 0)
            return true;
    return false;
}

}  // namespace kit_test
