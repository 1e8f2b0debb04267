// The environment, programs run and exec'd, the signals of the process and
// its interruptions, and the command interpreter's path.
#pragma once

#include <string>
#include <vector>

#include "dos_codes.h"

namespace host {

// ------------------------------------------------------------ processes --

// An environment variable, its name matched regardless of case. Returns
// false when it is not set.
bool get_environment(const std::string& name, std::string& value);

struct RunResult {
    bool started = false;
    int status = 0;       // exit status, or 128 + signal number, or STATUS_UNKNOWN
    int start_error = 0;  // the DOS error of a program that could not be started
};
// The status of a program that ran but could not be collected.
constexpr int STATUS_UNKNOWN = -1;

// Run `program` with `args`, directly (never through a shell), and wait.
// The child inherits the terminal, the standard streams and the current
// directory. A `program` without a separator is looked up through PATH when
// `search_path` is set, as exec_program looks it up (without the C
// library's fall-back of running a file that is no program through
// /bin/sh). Once interrupted (catch_interrupts) nothing is
// started; an interruption during the wait is passed on to the child unless
// the terminal gave it to the child as well, and a child still running
// CHILD_GRACE_MS later, or at a second interruption, is killed. The child
// is always waited for.
constexpr int CHILD_GRACE_MS = 5000;
RunResult run_program(const std::string& program, const std::vector<std::string>& args, bool search_path);

// SIGCHLD at its default, whatever this process inherited (an ignored one
// takes every child's status away), and SIGPIPE ignored: a reader that went
// away is no failure of the program, which loses what it cannot write. The
// programs started from here get SIGPIPE back at its default.
void set_program_signals();

// From now on SIGINT, SIGTERM and SIGHUP, where they were not ignored at
// start, no longer end the process: the first is noted, for the program to
// finish what it must and then end by it (end_by_signal).
void catch_interrupts();
// The signal noted, or 0.
[[nodiscard]] int interrupt_signal();
// How many interruptions have come so far.
[[nodiscard]] int interruptions();
// End the process by `sig` as its default action does (exit status 128 + sig
// to a shell).
[[noreturn]] void end_by_signal(int sig);

// The command interpreter's host path: COMSPEC resolved as a DOS path, else
// as a host path (a relative one made absolute), or, when COMSPEC is unset
// or empty, the first of `defaults` that is an executable file, each a host
// path (a relative one taken from the running program's directory). Fails
// with DOS_FILE_NOT_FOUND when there is none, DOS_ACCESS_DENIED when COMSPEC
// names something that is not an executable file.
[[nodiscard]] int command_interpreter(const std::vector<std::string>& defaults, std::string& host_path);

// The first of `places` that is an executable file, as command_interpreter
// takes its defaults, whatever COMSPEC says; DOS_FILE_NOT_FOUND for none.
[[nodiscard]] int interpreter_in_places(const std::vector<std::string>& places, std::string& host_path);

// Split a command tail at blanks and tabs.
std::vector<std::string> split_tail(const std::string& tail);

// Replace this process with `program` and `args`, directly (never through a
// shell), SIGCHLD and the signals the host layer ignores at their defaults.
// A `program` without a separator is looked up through PATH when
// `search_path` is set. Returns only on failure: DOS_FILE_NOT_FOUND,
// DOS_ACCESS_DENIED, DOS_OUT_OF_MEMORY, or DOS_BAD_ENVIRONMENT when the
// arguments are more than the host can pass.
[[nodiscard]] int exec_program(const std::string& program, const std::vector<std::string>& args, bool search_path);

}  // namespace host
