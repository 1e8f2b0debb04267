// yelk asked to stop (SIGINT, SIGTERM, SIGHUP): the command it runs is
// ended and waited for (the host's run_program), then, at the next point
// where nothing is half done, the archive in hand is undone, the summary of
// what was completed is shown, the terminal is reset, and the process ends
// by the signal.
#pragma once

// Returns when no stop was asked for; else throws the RunStop of the
// signal (report.h), which ends the run where every stop ends it.
void stop_if_interrupted();
