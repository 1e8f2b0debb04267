// Failures of the host layer's system calls on demand: while an Injector
// lives, every entry of the host's table is counted, and the call chosen
// by arm() fails with the chosen errno instead of reaching the system. A
// close chosen to fail still releases its descriptor first, as Linux does,
// so that a failure injected there never shows up as a leak of the code
// under test. Safe when the calls come from several threads.
#pragma once

#include "host_seam.h"

#include <string>
#include <vector>

namespace fault {

// The errno to arm for a call that fails and leaves errno 0, as a faulty
// library or kernel may (not for the spawn, which returns its error).
constexpr int NO_REASON = -1;

class Injector {
public:
    Injector();   // puts the counting table in place
    ~Injector();  // puts the C library's back
    Injector(const Injector&) = delete;
    Injector& operator=(const Injector&) = delete;

    // From now on, fail the `nth` call (from 1) with `err`: of every entry,
    // or of the entry named `entry` alone ("fdatasync"). Counts start again.
    void arm(unsigned long nth, int err, const std::string& entry = std::string());
    // Every call of `entry` fails with `err`, uncounted, as on a system
    // that lacks it ("" ends this): the paths taken without it can then be
    // swept in turn.
    void fail_always(const std::string& entry, int err);

    // Fail nothing more; what was counted and fired stays to be read.
    void disarm();

    // Calls since arm(), of every entry.
    unsigned long calls() const;
    // The names of those calls, in order (as far as they were recorded).
    std::vector<std::string> trace() const;
    // Since arm(): whether the chosen call came, and which entry it was.
    bool fired() const;
    std::string fired_entry() const;
};

}  // namespace fault
