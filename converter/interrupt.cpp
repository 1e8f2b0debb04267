// The stop of an interrupted run, carried to where a run ends (run_stop.h).
#include "interrupt.h"

#include "dos_host.h"
#include "report.h"

void stop_if_interrupted()
{
    int sig = host::interrupt_signal();
    if (sig == 0)
        return;
    RunStop stop;
    stop.signal = sig;
    throw stop;
}
