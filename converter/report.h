// yelk's screen: the archive in hand's messages, and the summary of the
// run (the archives retained, the totals, the credits) with its exit status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The longest message the screen shows: a longer one is cut.
constexpr std::size_t MESSAGE_MAX_LEN = 255;

// yelk's colours, as indexes of the PC text console's palette.
constexpr int COLOR_GREEN = 2;    // the credits
constexpr int COLOR_RED = 4;      // errors, and the archives retained
constexpr int COLOR_YELLOW = 14;  // the archive being converted, the totals

// What the run has done so far; zero at start. An archive counts once its
// conversion is complete (the old archive deleted), with the sizes of the
// old and the new archive at that moment.
struct RunTotals {
    int32_t converted_count = 0;
    int64_t old_bytes = 0;
    int64_t new_bytes = 0;
};
extern RunTotals run_totals;

// An archive that the run kept because its conversion failed, and why
// ("unpacking failed"): by its DOS name and, where that is an alias, by
// the name the user finds on the disk.
struct RetainedArchive {
    std::string name;
    std::string reason;
    std::string host_name;  // empty: the same as `name`
};
extern std::vector<RetainedArchive> retained_archives;

// The screen report: the retained archives, `untried` (what a run stopped
// early leaves untried, when not 0), the totals and credits. Only printed:
// what a run leaves behind is the run's to remove before it.
void print_summary(int untried = 0);

// Red message with the bell; the run goes on. `names`, when not empty, is
// a line of its own below it (the names on the disk of those the message
// names by their aliases).
void show_error(const std::string& message, const std::string& names = std::string());

// A stop of the run, carried from where it is decided to the one place
// where a run ends early (run_stop.h; in a worker, its body, which tells
// its parent): the message the screen shows (empty for an interruption,
// whose message the end makes), a line of names below it, the signal of an
// interruption, and the archives the stop leaves untried.
struct RunStop {
    std::string message;
    std::string names;
    int signal = 0;
    int untried = 0;
};

// The run stopped with `message` (and `names`, as show_error): thrown as a
// RunStop; it ends with the summary and exit status 1.
[[noreturn]] void fatal_error(const std::string& message, const std::string& names = std::string());

// yelk's exit statuses. A run that went through but kept archives it could
// not convert has a status of its own, so that a script can go on to the
// next directory and still tell it from a run that a fault or a guard
// stopped. 3, not 2: shells and many programs exit 2 for a command line
// they cannot use, which a script would take for this.
constexpr int EXIT_ALL_CONVERTED = 0;
constexpr int EXIT_STOPPED = 1;
constexpr int EXIT_ARCHIVES_KEPT = 3;

