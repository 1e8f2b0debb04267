// The stop of an interrupted run.
#include "conversion_run.h"
#include "dos_host.h"
#include "interrupt.h"
#include "journal.h"
#include "report.h"
#include "work_dir.h"


void stop_if_interrupted()
{
    int sig = host::interrupt_signal();
    if (sig == 0)
        return;
    if (worker_stop != nullptr)
        worker_stop(std::string());  // a worker's run ends with it; its parent undoes and reports
    if (!in_run_directory())
        (void)host::return_to_directory(run_directory_fd());  // the settling below works through descriptors anyway
    std::string held = journal_settle_in_hand();
    show_error(held.empty() ? std::string("Interrupted, program halted!") : "Interrupted, " + held + " retained");
    print_summary();
    host::console_reset();
    host::end_by_signal(sig);
}
