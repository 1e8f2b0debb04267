// How yelk's run ends, early or at its end, in one order: the archive in
// hand settled from its record, the workers stopped and their slots
// removed, WORK_DIR and the pack directory removed, and only then the
// report printed.
#pragma once

#include "report.h"

// A run stopped early (a fault, a guard, an interruption): ended as above,
// then with exit status 1, or by the interrupting signal.
[[noreturn]] void end_stopped_run(const RunStop& stop);

// A run that went through: its scratch removed, then the summary. Its exit
// status (0, or 3 with archives kept); a run interrupted after its last
// archive ends by the signal.
int end_run();
