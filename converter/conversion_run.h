// yelk's run: every archive of every configured source format converted,
// one at a time or several at once.
#pragma once

#include <string>

// Converts every archive of every configured source format in the run
// directory (locked, WORK_DIR prepared) through the command interpreter at
// the host path `interpreter`; when `kit_interpreter` says it is the kit's
// own comspec, the command lines it would be given are carried out in this
// process as comspec carries them out (its built-in copy made here, an
// archiver started directly), without starting it.
// Running out of memory leaves the archive in progress as it was, its new
// archive and WORK_DIR's files removed.
void convert_directory(const std::string& interpreter, bool kit_interpreter);

// During convert_directory, the archives that a stop now would leave untried:
// the rest of the search in hand and those of the later source formats. 0
// outside a run.
int untried_archives();

// How many archives the run converts at once: YELK_JOBS, else the
// processors this process may run on. 1 is one at a time.
extern int run_jobs;
constexpr int MAX_JOBS = 64;
// yelk -k: an archive whose new name is taken is kept, and the run goes on
// (without it, the run stops there).
extern bool keep_going;

// yelk -n: what a run would do with each archive of the run directory, a
// line each, as text for standard output; nothing is changed, no archiver
// is run.
std::string planned_conversions();

// Every worker in flight ended and waited for; their slots emptied.
void stop_workers();
