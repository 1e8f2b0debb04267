// The end of yelk's run.
#include "run_stop.h"

#include "conversion_run.h"
#include "dos_host.h"
#include "journal.h"
#include "messages.h"
#include "work_dir.h"

#include <cstdlib>
#include <new>

namespace {

// What the run leaves, gone: a settling or a removal that fails leaves
// the rest to the next run, which settles it first. A stop that comes
// meanwhile (a second signal, a fault of the settling) changes nothing of
// what is left to do. The DOS name of the archive in hand, when one was
// undone.
std::string leave_nothing_behind()
{
    std::string held;
    try {
        if (!in_run_directory())
            (void)host::return_to_directory(run_directory_fd());  // the settling works through descriptors anyway
        held = journal_settle_in_hand();
    } catch (const RunStop&) {
    } catch (const std::bad_alloc&) {
    }
    try {
        stop_workers();
        remove_slots();
        remove_work_dir();
    } catch (const RunStop&) {
    } catch (const std::bad_alloc&) {
    }
    return held;
}

}  // namespace

void end_stopped_run(const RunStop& stop)
{
    std::string held = leave_nothing_behind();
    std::string message = stop.message;
    if (stop.signal != 0 && message.empty())
        message = held.empty() ? message_text(Message::interrupted, {})
                               : message_text(Message::interrupted_at, {{"OLD", held}});
    show_error(message, stop.names);
    print_summary(stop.untried);
    if (stop.signal != 0) {
        host::console_reset();
        host::end_by_signal(stop.signal);
    }
    std::exit(EXIT_STOPPED);
}

int end_run()
{
    (void)leave_nothing_behind();
    host::console_clear();
    print_summary();
    if (host::interrupt_signal() != 0) {
        host::console_reset();
        host::end_by_signal(host::interrupt_signal());
    }
    return retained_archives.empty() ? EXIT_ALL_CONVERTED : EXIT_ARCHIVES_KEPT;
}
