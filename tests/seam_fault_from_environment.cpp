// Linked into a test build of a program (never installed): the host's
// table of system calls in the hands of the environment, so that a test
// running the program as a process can make one of its calls fail.
//
//   KIT_SEAM_FAULT="ENTRY ERRNO WHEN WHERE"
//
// ENTRY is a member of the table ("fork"), ERRNO a name of the table below,
// WHEN the call of that entry to fail (1 for the first) or "always", WHERE
// "parent" (the program itself, its workers failing nothing) or "workers"
// (every worker it forks, counted from the fork, the program failing
// nothing). The fault is armed before main runs.
#include "fault_injection.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sstream>
#include <string>

namespace {

struct Plan {
    std::string entry;
    int err = 0;
    unsigned long nth = 0;  // 0: always
    bool in_workers = false;
};

Plan plan;
fault::Injector* injector = nullptr;

int errno_named(const std::string& name)
{
    static const struct {
        const char* name;
        int value;
    } KNOWN[] = {{"EAGAIN", EAGAIN}, {"EBUSY", EBUSY}, {"EINTR", EINTR}, {"EIO", EIO},         {"EMFILE", EMFILE},
                 {"ENOBUFS", ENOBUFS}, {"ENOMEM", ENOMEM}, {"EPERM", EPERM}, {"EPIPE", EPIPE}, {"EINVAL", EINVAL}};
    for (const auto& known : KNOWN)
        if (name == known.name)
            return known.value;
    return 0;
}

void arm_here()
{
    if (plan.nth == 0)
        injector->fail_always(plan.entry, plan.err);
    else
        injector->arm(plan.nth, plan.err, plan.entry);
}

// In a process just forked: the fault armed anew for a worker, or nothing
// failed in it.
void in_child()
{
    if (plan.in_workers) {
        arm_here();
    } else {
        injector->fail_always("", 0);
        injector->disarm();
    }
}

[[noreturn]] void bad_plan(const char* text)
{
    std::fprintf(stderr, "KIT_SEAM_FAULT: cannot use \"%s\"\n", text);
    std::_Exit(125);
}

void take_plan()
{
    const char* text = std::getenv("KIT_SEAM_FAULT");
    if (text == nullptr)
        return;
    std::istringstream words(text);
    std::string err;
    std::string when;
    std::string where;
    if (!(words >> plan.entry >> err >> when >> where) || (where != "parent" && where != "workers"))
        bad_plan(text);
    plan.err = errno_named(err);
    plan.in_workers = where == "workers";
    if (when != "always") {
        plan.nth = std::strtoul(when.c_str(), nullptr, 10);
        if (plan.nth == 0)
            bad_plan(text);
    }
    if (plan.err == 0)
        bad_plan(text);
    injector = new fault::Injector();  // lives as long as the process
    if (!plan.in_workers)
        arm_here();
    if (pthread_atfork(nullptr, nullptr, in_child) != 0)
        bad_plan(text);
}

// Taken as this file's objects are made, before main: `plan` above is made
// first, and the counting table needs nothing made at run time.
const bool plan_taken = (take_plan(), true);

}  // namespace
