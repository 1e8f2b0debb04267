// What korvanel's end-to-end tests share: korvanel run as a process with
// only the drives a test maps, and what it must leave behind.
#pragma once

#include "test_support.h"

#include <algorithm>
#include <fcntl.h>
#include <map>
#include <cstdlib>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

namespace kit_test {

// What korvanel prints first, whatever it is asked.
inline const std::string KORVANEL_BANNER =
    "KORVANEL -- Delete comments from ZIP files\nVersion 1.0 (compiled 3/27/89)\n";

// LeakSanitizer cannot run under ptrace: a korvanel traced by strace runs
// without it.
inline std::string sanitizer_options_under_strace()
{
    const char* asan = std::getenv("ASAN_OPTIONS");
    return std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
}

// The calls of `call` (pread64) that korvanel makes before it reads an
// archive (the dynamic loader's), counted through strace in a run that
// reads none: its own reads are counted from after them.
std::size_t loader_calls(const std::string& call);

// korvanel with `args` in `cwd`, every DOS_DRIVE_ variable removed unless
// `options` sets it; `wrapper` is a command that runs korvanel (prlimit,
// strace, setpriv).
inline ProcessResult korvanel(const std::vector<std::string>& args, const std::string& cwd, RunOptions options = {},
                              std::vector<std::string> wrapper = {})
{
    std::vector<std::string> argv = std::move(wrapper);
    if (std::find(argv.begin(), argv.end(), "strace") != argv.end())
        options.env["ASAN_OPTIONS"] = sanitizer_options_under_strace();
    // Another user runs a copy it can reach, wherever the build tree is.
    bool other_user = std::any_of(argv.begin(), argv.end(),
                                  [](const std::string& word) { return word.rfind("--reuid=", 0) == 0; });
    argv.push_back(other_user ? programs_for_other_users().korvanel : KORVANEL_PATH);
    argv.insert(argv.end(), args.begin(), args.end());
    options.cwd = cwd;
    for (char letter = 'A'; letter <= 'Z'; ++letter)  // drives only as the test maps them
        options.env.emplace(std::string("DOS_DRIVE_") + letter, "\x01unset");
    return run(argv, options);
}

inline ProcessResult korvanel(const std::vector<std::string>& args, const std::string& cwd,
                              std::vector<std::string> wrapper)
{
    return korvanel(args, cwd, RunOptions{}, std::move(wrapper));
}

// What korvanel makes of an archive with a comment: everything up to the end
// record's comment length, that field zeroed, nothing after.
inline std::string stripped(const std::string& archive)
{
    std::size_t end = archive.rfind(std::string("PK\x05\x06", 4));
    if (end == std::string::npos || archive.size() < end + 22)
        return "(no end record)";
    return archive.substr(0, end + 20) + std::string(2, '\0');
}

inline std::size_t loader_calls(const std::string& call)
{
    TempDir logs;
    RunOptions traced;
    traced.cwd = logs.path;
    traced.env["ASAN_OPTIONS"] = sanitizer_options_under_strace();
    if (run({"strace", "-qq", "-o", logs / "trace", "-e", "trace=" + call, KORVANEL_PATH, "--version"}, traced)
            .exit_code != 0)
        return 0;
    const std::string trace = read_file(logs / "trace");
    std::size_t n = 0;
    for (std::size_t at = 0; (at = trace.find(call + "(", at)) != std::string::npos; ++at)
        ++n;
    return n;
}

// The names in `dir` that korvanel's temporary copies take.
inline std::vector<std::string> temporaries(const std::string& dir)
{
    std::vector<std::string> found;
    for (const std::string& name : list_dir(dir))
        if (std::regex_match(name, std::regex("tm[0-9a-z][0-9]{5}")))
            found.push_back(name);
    return found;
}

// korvanel (or a wrapper of it) started in the background in `cwd`, with
// only the drives `env` maps: standard output to `out_fd`, standard error
// to /dev/null, a process group of its own.
inline pid_t spawn_korvanel(const std::vector<std::string>& argv, const std::string& cwd, int out_fd,
                            const std::map<std::string, std::string>& env = {})
{
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        dup2(out_fd, 1);
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 2);
        // One component at a time: the directory may be deeper than a
        // path can name.
        std::string part;
        if (chdir("/") != 0)
            _exit(126);
        for (std::size_t i = 0; i <= cwd.size(); ++i) {
            if (i < cwd.size() && cwd[i] != '/') {
                part += cwd[i];
                continue;
            }
            if (!part.empty() && chdir(part.c_str()) != 0)
                _exit(126);
            part.clear();
        }
        for (char letter = 'A'; letter <= 'Z'; ++letter)
            unsetenv((std::string("DOS_DRIVE_") + letter).c_str());
        for (const auto& [name, value] : env)
            setenv(name.c_str(), value.c_str(), 1);
        exec_words(argv);  // in the child: never returns
    }
    return pid;
}

}  // namespace kit_test
