// Several archives at once: the part of each conversion that changes
// nothing in the run directory done by a worker process in a slot of its
// own, the rest finished here in the search's order.
#include "config.h"
#include "conversion_run.h"
#include "conversion_steps.h"
#include "dos_command.h"
#include "dos_copy.h"
#include "dos_host.h"
#include "interrupt.h"
#include "journal.h"
#include "new_archive.h"
#include "member_proof.h"
#include "messages.h"
#include "owned_file.h"
#include "report.h"
#include "work_dir.h"
#include "worker_set.h"
#include "zip_check.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <functional>
#include <optional>
#include <set>
#include <type_traits>
#include <unistd.h>
#include <vector>

namespace steps {

// ------------------------------------------------------ several at once --
//
// With more than one job and more than one archive found, the part of each
// conversion that changes nothing in the run directory (the copy, the
// unpacker, the proof, the packer and the proof of the new archive) runs
// in a worker process of its own, forked from this one, in a scratch slot
// of its own (Yelk_W01 and on). The archives are finished here, one at a
// time and in the search's order, each once those before it are: its
// report shown whole, then the same steps as one at a time (the name's
// guard, the journal, the new archive moved into place, proven, the old
// archive deleted). An archive that cannot start at once (a guard that
// fails, a new name that meets one in flight) waits until it is the next
// to finish, and is then converted here, one at a time, so that a guard
// stops the run where it would one at a time. A stop ends every worker
// still in flight and empties its slot: its old archive is untouched.

// What a worker came to, sent to the parent over its channel.
enum WorkerKind : char { WORKER_CONVERTED = 'c', WORKER_KEPT = 'k', WORKER_STOPPED = 's', WORKER_INTERRUPTED = 'i' };

struct WorkerResult {
    char kind = 0;  // 0: nothing came
    bool packed = false;
    std::string message;
    std::string reason;
};

// An archive in flight: converted by a worker in a slot, its old archive
// held open here, its archivers' output caught in memory files.
struct Flight {
    Conversion c;
    std::size_t index = 0;  // in the search
    int slot = -1;          // and so its worker
    host::File out;  // the archivers' standard output, and their error output too when both are one file
    host::File err;  // their error output, when it is a file of its own
    std::optional<WorkerResult> result;  // once its worker has sent it
    bool shown = false;                  // its report
};

std::vector<std::unique_ptr<Flight>> in_flight;  // in the search's order
std::vector<bool> slot_busy;
// A worker for each slot: forked once, on the slot's first archive of a
// search, it converts one archive after another as they are sent, each
// with its old archive and its output files passed along, and ends with
// its channel (archives out, results in, one message each).
std::vector<host::Worker> workers;

// In a worker: where the result goes.
int worker_result_fd = -1;

// A result that cannot be sent ends the worker: its parent, waiting for
// it, sees the channel end and stops the run.
void send_result(char kind, bool packed, const std::string& message, const std::string& reason)
{
    std::string bytes(1, kind);
    bytes += packed ? '1' : '0';
    bytes += message;
    bytes += '\0';
    bytes += reason;
    if (host::send_message(worker_result_fd, bytes, {}) != host::DOS_OK)
        host::end_worker();
}

[[noreturn]] void worker_stopped(const std::string& message)
{
    // Whatever the worker left in its slot, the parent removes. An
    // interruption goes with its signal, which may reach the parent later.
    if (message.empty())
        send_result(WORKER_INTERRUPTED, false, message, std::to_string(host::interrupt_signal()));
    else
        send_result(WORKER_STOPPED, false, message, std::string());
    host::end_worker();
}

// In a worker, after the packer: the archive it wrote moved from the slot's
// pack directory to the slot itself, the packer's leftovers removed.
bool take_packed_in_slot(const Conversion& c)
{
    stop_if_interrupted();
    host::EntryStatus made;
    bool moved = false;
    if (host::status_at(pack_dir_fd(), c.pack_host, made) == host::DOS_OK && made.kind == host::EntryKind::regular) {
        if (host::move_at(pack_dir_fd(), c.pack_host, run_directory_fd(), c.pack_host, false) != host::DOS_OK)
            fatal_error("Error: " + c.new_name + " cannot take its name, " + retained(c));
        moved = true;
    }
    if (host::empty_directory_at(pack_dir_fd()) != host::DOS_OK)
        fatal_error("Error: " + PACK_DIR_ON_DISK + " cannot be emptied, program halted!");
    return moved;
}

// One archive as the parent sends it to a worker: its place in the search
// and the identity its old archive had when opened, with the descriptors
// of the old archive and of the output files (SCM_RIGHTS).
struct Task {
    uint64_t index = 0;
    host::FileIdentity old_identity;
};
static_assert(std::is_trivially_copyable<Task>::value, "a task goes as bytes");

bool send_task(int channel, const Task& task, const std::vector<int>& fds)
{
    return host::send_message(channel, std::string(reinterpret_cast<const char*>(&task), sizeof task), fds) ==
           host::DOS_OK;
}

// The next archive for this worker; false at the end of its channel.
bool receive_task(int channel, Task& task, std::vector<host::File>& fds)
{
    std::string bytes;
    if (!host::receive_message(channel, bytes, fds) || bytes.size() != sizeof task || fds.size() < 2 || fds.size() > 3)
        return false;
    std::memcpy(&task, bytes.data(), sizeof task);
    return true;
}

// One archive in a worker, as one at a time converts it but for what
// changes the run directory, which its parent does: the result sent.
void convert_in_worker(Conversion& c, int slot, bool in_slot, int run_dir)
{
    // The interpreter's copy runs in the run directory, into the slot's
    // WORK_DIR; one made here goes to the slot's WORK_DIR held open.
    const std::string destination = slot_name(slot) + "\\" + WORK_DIR;
    // Still in the slot it entered, for every archive it is sent.
    if (!in_slot || !in_run_directory())
        stop_run(c, "Error: cannot enter WORK_DIR, " + retained(c));
    StepResult failure;
    if (kit_interpreter) {
        failure = copy_into(c, destination);
    } else {
        if (host::return_to_directory(run_dir) != host::DOS_OK)
            stop_run(c, "Error: cannot enter WORK_DIR, " + retained(c));
        failure = copy_into(c, destination);
        // The rest runs in the slot, as one at a time runs it in the run
        // directory: the unpacker in its WORK_DIR, the packer in the slot.
        if (host::return_to_directory(run_directory_fd()) != host::DOS_OK || !in_run_directory())
            stop_run(c, "Error: cannot enter WORK_DIR, " + retained(c));
    }
    if (!failure)
        failure = unpack_copy(c);
    if (!failure) {
        check_work_dir(c);
        failure = pack_and_prove(c, take_packed_in_slot);
    }
    if (!failure && c.packed) {
        failure = take_over_and_flush(c, c.pack_host);
        c.taken_over = !failure;
    }
    if (failure)
        delete_new_archive(c);
    clear_work_dir(c);
    send_result(failure ? WORKER_KEPT : WORKER_CONVERTED, c.packed, failure ? failure->message : std::string(),
                failure ? failure->reason : std::string());
}

// A worker's life, from its fork: the slot entered once, then each archive
// sent converted in it, until the channel ends or the run is interrupted.
void run_worker(const std::vector<host::FindResult>& entries, const std::string& unpack_command, int slot,
                int channel)
{
    // Nothing of the other flights and workers stays open here: an old
    // archive the parent deletes keeps no blocks, a channel ends when its
    // parent closes it.
    in_flight.clear();
    workers.clear();
    journal_forget();  // the parent's records, the parent's to settle
    worker_result_fd = channel;
    try {
        // The run directory opened anew, not the descriptor that holds the
        // run's lock (use_slot lets go of that one): a worker never keeps
        // the directory locked after its parent has gone.
        int reopened = -1;
        host::File run_dir(host::reopen_directory(run_directory_fd(), reopened) == host::DOS_OK ? reopened : -1);
        int entered = host::change_directory(slot_name(slot));
        use_slot(slot);
        const bool in_slot = entered == host::DOS_OK && in_run_directory() && run_dir.is_open();
        for (;;) {
            Task task;
            std::vector<host::File> fds;
            if (!receive_task(channel, task, fds) || task.index >= entries.size())
                return;
            stop_if_interrupted();
            Conversion c;
            c.archive = entries[task.index];
            c.unpack_command = unpack_command;
            name_archive(c);
            c.old_file = std::move(fds[0]);
            c.old_identity = task.old_identity;
            // Its archivers write where the parent shows their output from.
            int caught = host::take_standard_output(fds[1].fd(), fds.size() > 2 ? fds[2].fd() : fds[1].fd());
            if (caught != host::DOS_OK)
                worker_stopped("Error: the output of " + c.cur_name + " cannot be caught (" +
                               host::dos_error_text(caught) + "), " + retained(c));
            fds.clear();
            convert_in_worker(c, slot, in_slot, run_dir.fd());
            stop_if_interrupted();
        }
    } catch (const RunStop& stop) {
        // A worker's stop ends the worker, and tells its parent, which
        // undoes and reports: the message, or the signal of an interruption.
        worker_stopped(stop.signal != 0 ? std::string() : stop.message);
    } catch (...) {
        send_result(WORKER_STOPPED, false, "Out of memory", std::string());
    }
}

std::set<std::string> names_of_new(const Conversion& c)
{
    return {host::dos_upper(c.new_name), host::dos_upper(c.new_host), host::dos_upper(c.pack_host)};
}

// A new name of `c` that meets one of an archive in flight: the two are
// converted one after the other.
bool meets_one_in_flight(const Conversion& c)
{
    std::set<std::string> mine = names_of_new(c);
    for (const auto& f : in_flight)
        for (const std::string& name : names_of_new(f->c))
            if (mine.count(name) != 0)
                return true;
    return false;
}

// The disk-space guard with the archives in flight counted: each may take
// as much again as one at a time.
bool space_for(const Conversion& c)
{
    uint64_t wanted = c.old_identity.size;
    for (const auto& f : in_flight)
        wanted += f->c.old_identity.size;
    return room_for(wanted);
}

int free_slot()
{
    for (std::size_t i = 0; i < slot_busy.size(); ++i)
        if (!slot_busy[i])
            return static_cast<int>(i);
    return -1;
}

// The output file a worker's archivers write in place of this process's
// standard output or error: a memory file.
host::File capture_file()
{
    int fd = -1;
    return host::File(host::make_memory_file("yelk-output", fd) == host::DOS_OK ? fd : -1);
}

bool same_open_file(int a, int b)
{
    host::EntryStatus sa;
    host::EntryStatus sb;
    return host::status_of_open(a, sa) == host::DOS_OK && host::status_of_open(b, sb) == host::DOS_OK &&
           host::is_same_file(sa.identity, sb.identity);
}

// The worker of slot `slot`, forked on the slot's first archive of the
// search; false when none could be.
bool worker_ready(int slot, const Conversion& search)
{
    host::Worker& w = workers[static_cast<std::size_t>(slot)];
    if (w.pid > 0 && !w.ended)
        return w.channel.is_open();
    return host::start_worker(w, [&](int channel) {
               run_worker(search.archive_search.entries, search.unpack_command, slot, channel);
           }) == host::DOS_OK;
}

// The archive started in a worker, when its guards hold now with those in
// flight counted; false, nothing started, when it is to wait its turn.
bool launched(Flight& f, const Conversion& search)
{
    name_archive(f.c);
    if (new_archive_name_taken(f.c) || meets_one_in_flight(f.c))
        return false;
    // The worker first: forked while this archive has nothing open yet.
    f.slot = free_slot();
    if (f.slot < 0 || !worker_ready(f.slot, search) || open_old_archive(f.c) || !space_for(f.c))
        return false;
    f.out = capture_file();
    if (!same_open_file(STDOUT_FILENO, STDERR_FILENO))
        f.err = capture_file();
    if (!f.out.is_open() || (!f.err.is_open() && !same_open_file(STDOUT_FILENO, STDERR_FILENO)))
        return false;
    std::vector<int> fds = {f.c.old_file.fd(), f.out.fd()};
    if (f.err.is_open())
        fds.push_back(f.err.fd());
    Task task;
    task.index = f.index;
    task.old_identity = f.c.old_identity;
    host::Worker& w = workers[static_cast<std::size_t>(f.slot)];
    if (!send_task(w.channel.fd(), task, fds)) {
        // Idle, or gone: it ends, and the slot's next archive forks another.
        host::reap_worker(w);
        return false;
    }
    slot_busy[static_cast<std::size_t>(f.slot)] = true;
    return true;
}

// The bytes of a memory file, written to `fd` as they were caught.
void replay(const host::File& caught, int fd)
{
    if (!caught.is_open())
        return;
    std::vector<char> block(COMPARE_BLOCK_SIZE);
    uint64_t at = 0;
    for (long long got; (got = host::read_at(caught.fd(), block.data(), block.size(), at)) > 0;
         at += static_cast<uint64_t>(got))
        (void)host::write_block(fd, block.data(), static_cast<std::size_t>(got));  // a console that cannot be written is ignored
}


// The head of the flights' report shown whole: its "Converting" block,
// then what its archivers wrote.
void show_flight(const Flight& f)
{
    show_converting(f.c);
    replay(f.out, STDOUT_FILENO);
    replay(f.err, STDERR_FILENO);
}

// A run interrupted while archives were in flight: every worker ended, the
// first archive's report shown as far as it went, and the run stopped as
// one at a time stops there.
[[noreturn]] void stop_interrupted_in_flight(Flight& head, int sig)
{
    stop_workers();
    if (!head.shown)
        show_flight(head);
    RunStop stop;
    stop.message = message_text(Message::interrupted_at, {{"OLD", head.c.cur_name}});
    stop.signal = sig;
    throw stop;
}

WorkerResult result_in(const std::string& bytes);

// The worker's result, once it has sent it; nothing (a result of no kind)
// when it ended without a word or cannot be followed.
WorkerResult result_of(Flight& f)
{
    std::string bytes;
    host::Heard heard = host::wait_for_message(workers[static_cast<std::size_t>(f.slot)], bytes);
    if (heard == host::Heard::interrupted)
        stop_interrupted_in_flight(f, host::interrupt_signal());
    return result_in(heard == host::Heard::message ? bytes : std::string());
}

// The result of a flight after the head, when its worker has sent it
// already; false, nothing taken, while it has not (or has ended without a
// word, which the wait for it as the head sees to).
bool answered_now(Flight& f)
{
    if (f.result)
        return true;
    std::string bytes;
    if (!host::message_now(workers[static_cast<std::size_t>(f.slot)], bytes))
        return false;
    f.result = result_in(bytes);
    return true;
}

WorkerResult result_in(const std::string& bytes)
{
    WorkerResult r;
    std::size_t cut = bytes.find('\0');
    if (bytes.size() < 2 || cut == std::string::npos)
        return r;
    r.kind = bytes[0];
    r.packed = bytes[1] == '1';
    r.message = bytes.substr(2, cut - 2);
    r.reason = bytes.substr(cut + 1);
    return r;
}

// The head of the flights finished: what its worker did, reported, then
// the rest of its conversion done here, as one at a time does it.
void finish_flight(Flight& f)
{
    WorkerResult r = f.result ? *f.result : result_of(f);
    // A worker interrupted: the whole run is, as its signal says.
    if (r.kind == WORKER_INTERRUPTED) {
        int sig = host::interrupt_signal() != 0 ? host::interrupt_signal() : std::atoi(r.reason.c_str());
        stop_interrupted_in_flight(f, sig > 0 ? sig : SIGTERM);
    }
    if (!f.shown)
        show_flight(f);
    if (r.kind == WORKER_STOPPED)
        fatal_error(r.message);
    if (r.kind != WORKER_CONVERTED && r.kind != WORKER_KEPT)
        fatal_error("Error: the conversion of " + f.c.cur_name + " ended early, " + retained(f.c));
    StepResult failure;
    if (r.kind == WORKER_KEPT)
        failure = ArchiveFailure{r.message, r.reason};
    // A new archive that the worker packed and proved, it gave the old
    // one's properties and flushed.
    f.c.taken_over = r.kind == WORKER_CONVERTED && r.packed;
    f.c.in_slot = true;      // its slot is emptied below
    f.c.journal_index = 0;   // its record alone, even when it was to be finished with others
    if (!failure) {
        if (new_archive_name_taken(f.c))
            failure = new_name_taken(f.c);
    }
    if (!failure) {
        // Nothing in the run directory changes before the new archive is
        // moved there, which its own record comes before: the first record
        // need not be on the disk.
        begin_journal(f.c, false);
        if (f.c.taken_over)
            clear_old_attributes(f.c);  // before the record that says it is proven
        f.c.packed = take_packed_archive(slot_root_fd(f.slot), f.c.taken_over);
        failure = clean_and_verify(f.c);
    }
    finish_one(f.c, failure);
    if (!clean_slot(f.slot))
        fatal_error(slot_name(f.slot) + " cannot be emptied, program halted!");
    slot_busy[static_cast<std::size_t>(f.slot)] = false;
}

// How many flights from the head on can be finished together: each one's
// worker done (the head's waited for), the archive converted, packed under
// its own name, and that name still free.
std::size_t finishable_together()
{
    std::size_t count = 0;
    for (; count < in_flight.size(); ++count) {
        Flight& f = *in_flight[count];
        if (count > 0 && !answered_now(f))
            break;
        const WorkerResult& r = *f.result;
        if (r.kind != WORKER_CONVERTED || !r.packed || f.c.pack_host != f.c.new_host || new_archive_name_taken(f.c))
            break;
    }
    return count;
}

// The first `count` flights finished together, as finish_flight finishes
// each, but under one record and with one flush of the run directory for
// their new archives' names and one for their old archives' deletes. Each
// report is still shown whole and in order, before its old archive goes;
// a stop on the way settles those not yet finished as it settles one. An
// archive that cannot be moved into place stays in flight, for
// finish_flight to report as one at a time would. Once their archives are
// out of their slots, the slots take the next archives (`launch_more`),
// whose workers so go on while the old archives are deleted here.
// How many were finished: none when even the head could not be moved.
std::size_t finish_together(Conversion& search, std::size_t count, const std::function<void()>& launch_more)
{
    std::vector<ArchiveInSlot> archives;
    for (std::size_t i = 0; i < count; ++i) {
        Flight& f = *in_flight[i];
        // Packed, proven, given the old one's properties and flushed by its worker.
        f.c.taken_over = true;
        f.c.in_slot = true;
        f.c.journal_index = i;
        clear_old_attributes(f.c);  // before the record, which says it is proven
        archives.push_back(ArchiveInSlot{in_hand_of(f.c), slot_root_fd(f.slot)});
    }
    Flight& head = *in_flight.front();
    show_flight(head);
    head.shown = true;
    archives.resize(journal_begin_together(archives));
    std::size_t moved = take_archives_together(archives);
    std::vector<bool> emptied(moved);
    for (std::size_t i = 0; i < moved; ++i) {
        Flight& f = *in_flight[i];
        emptied[i] = clean_slot(f.slot);
        if (emptied[i])
            slot_busy[static_cast<std::size_t>(f.slot)] = false;
    }
    launch_more();
    for (std::size_t i = 0; i < moved; ++i) {
        Flight& f = *in_flight[i];
        search.archive_search.next = f.index + 1;
        search.cur_host = f.c.cur_host;
        if (!f.shown)
            show_flight(f);
        f.shown = true;
        f.c.packed = true;
        end_conversion(f.c, clean_and_verify(f.c));
        // Where one at a time stops: after this archive, before the next;
        // those after it in the record are undone by the stop.
        if (!emptied[i])
            fatal_error(slot_name(f.slot) + " cannot be emptied, program halted!");
    }
    journal_finish();
    for (std::size_t i = 0; i < moved; ++i) {
        Flight& f = *in_flight[i];
        host::close_in_background(std::move(f.c.old_file));  // as finish_one closes it
        host::close_in_background(std::move(f.out));
        host::close_in_background(std::move(f.err));
    }
    in_flight.erase(in_flight.begin(), in_flight.begin() + static_cast<std::ptrdiff_t>(moved));
    return moved;
}

// Once no archive of the search is left to send, an idle worker ends at
// once, rather than with the search: a run stopped now leaves none behind.
void retire_idle_workers()
{
    for (std::size_t i = 0; i < workers.size(); ++i)
        if (!slot_busy[i])
            workers[i].channel.reset();
}

// Every archive of the search in hand, several at once; `c` stands for the
// archive being finished, for a stop to count what is left untried.
void convert_at_once(Conversion& c)
{
    std::vector<host::FindResult>& entries = c.archive_search.entries;
    std::size_t next = c.archive_search.next - 1;  // the first, found already
    std::string in_the_way;
    stop_if_scratch_unmade(entries[next].name);  // as the first archive would one at a time
    if (!prepare_slots(std::min<int>(run_jobs, static_cast<int>(entries.size())), in_the_way))
        fatal_error(in_the_way + " not empty, program halted!");
    slot_busy.assign(static_cast<std::size_t>(slot_count()), false);
    workers.resize(slot_busy.size());
    // As many of the next archives started as there is room for.
    auto launch_more = [&]() {
        while (next < entries.size() && host::interrupt_signal() == 0) {
            auto f = std::make_unique<Flight>();
            f->index = next;
            f->c.archive = entries[next];
            f->c.unpack_command = c.unpack_command;
            if (!launched(*f, c))
                break;
            in_flight.push_back(std::move(f));
            ++next;
        }
    };
    while (next < entries.size() || !in_flight.empty()) {
        launch_more();
        if (in_flight.empty()) {
            // The next one waited its turn: converted here, one at a time.
            c.archive = entries[next];
            c.archive_search.next = ++next;
            convert_one(c);
            continue;
        }
        if (next >= entries.size())
            retire_idle_workers();
        Flight& head = *in_flight.front();
        c.archive_search.next = head.index + 1;
        c.cur_host = head.c.cur_host;
        if (!head.result)
            head.result = result_of(head);
        std::size_t together = finishable_together();
        if (together == 0 || finish_together(c, together, launch_more) == 0) {
            finish_flight(head);
            in_flight.erase(in_flight.begin());
        }
        if (next >= entries.size())
            retire_idle_workers();
    }
    c.archive_search.next = entries.size();
    // Each worker, idle now, ends with its channel: the next search forks its own.
    for (host::Worker& w : workers)
        w.channel.reset();
    for (host::Worker& w : workers)
        host::reap_worker(w);
    workers.clear();
}

}  // namespace steps

using namespace steps;

void stop_workers()
{
    // An idle worker ends with its channel. One converting is asked first
    // (it passes the signal on to the interpreter, which passes it on to
    // the archiver, each killing the next once its grace is out), then,
    // past both graces, made to. An interruption that comes meanwhile (a
    // second Ctrl-C) is passed on as well: a worker that gets a second
    // signal kills what it runs at once, as one at a time does.
    constexpr int GRACE_MS = 2 * host::CHILD_GRACE_MS + 2000;
    std::vector<bool> converting(workers.size(), false);
    for (const auto& f : in_flight)
        if (f->slot >= 0 && static_cast<std::size_t>(f->slot) < converting.size())
            converting[static_cast<std::size_t>(f->slot)] = true;
    host::stop_workers(workers, converting, GRACE_MS);
    workers.clear();
    for (const auto& f : in_flight)
        if (f->slot >= 0)
            (void)clean_slot(f->slot);  // one that stays is removed with the slots, or by the next run
}

