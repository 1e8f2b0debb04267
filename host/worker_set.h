// Worker processes: forked from this one, each talks with it over a channel
// of its own (a pair of sockets that keep each message whole and carry
// descriptors), and ends when its channel does. The program hands out the
// work and waits for the results; every call this takes (the fork, the
// channel, each message, the wait, the stop) is the host's, made through
// its table of system calls, so that a test can make any of them fail.
#pragma once

#include "dos_host.h"
#include "owned_file.h"

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace host {

// One worker, as its parent knows it.
struct Worker {
    pid_t pid = -1;      // none yet: -1
    File channel;        // the parent's end
    bool ended = false;  // and waited for
};

// The largest message a channel carries, and the most descriptors one
// message may hold.
constexpr std::size_t MESSAGE_MAX_SIZE = 65536;
constexpr std::size_t MESSAGE_MAX_DESCRIPTORS = 8;

// Fork a worker that runs `body` with its end of the channel and ends with
// status 0 when `body` returns or throws (nothing of this process's exit
// handlers runs in it). What this process has buffered is written out first, so
// that nothing is written twice. A DOS error, and no worker, when the
// channel or the process cannot be made.
[[nodiscard]] int start_worker(Worker& worker, const std::function<void(int channel)>& body);

// Send one message of `bytes` (not empty, at most MESSAGE_MAX_SIZE) with
// the descriptors `fds` (at most MESSAGE_MAX_DESCRIPTORS), whole or not at
// all; a channel whose other end is gone fails, with no SIGPIPE.
[[nodiscard]] int send_message(int channel, const std::string& bytes, const std::vector<int>& fds);

// The next message on `channel`, waiting for it, with the descriptors it
// carries (each closed on exec). False at the channel's end, or when a
// message cannot be read whole (too long, or more descriptors than
// MESSAGE_MAX_DESCRIPTORS, those that came closed).
[[nodiscard]] bool receive_message(int channel, std::string& bytes, std::vector<File>& fds);

// What waiting for a worker's message came to.
enum class Heard {
    message,      // one came
    ended,        // the worker ended without one (then waited for), or it cannot be followed (its channel closed)
    interrupted,  // interrupt_signal() is set
};

// Wait for the next message of `worker`, or an interruption, whichever
// comes first: the interruptions (catch_interrupts) are let through only
// during the wait itself, so none comes unseen between a look and the wait.
[[nodiscard]] Heard wait_for_message(Worker& worker, std::string& bytes);

// A message of `worker` that has come already, without waiting; false when
// none has (or its channel has ended).
[[nodiscard]] bool message_now(Worker& worker, std::string& bytes);

// The worker's channel closed, then the worker waited for: one that is idle
// ends at once, one at work when it next looks for work.
void reap_worker(Worker& worker);

// Every worker of `workers` ended and waited for. Each channel is closed,
// which ends those idle; those marked in `busy` (by index) are asked to
// stop with SIGTERM, asked again at an interruption that comes meanwhile,
// and killed once `grace_ms` has passed.
void stop_workers(std::vector<Worker>& workers, const std::vector<bool>& busy, int grace_ms);

// A file in memory, read and written as any other, closed on exec: for the
// output of programs that is to be shown later.
[[nodiscard]] int make_memory_file(const std::string& name, int& fd);

// In a worker: its standard output becomes `out_fd` and its standard error
// `err_fd` (the same file when they are one), for the programs it starts.
[[nodiscard]] int take_standard_output(int out_fd, int err_fd);

// In a worker: a descriptor of its own of the directory open on `dir_fd`,
// opened anew, so that it holds none of the locks taken through `dir_fd`.
[[nodiscard]] int reopen_directory(int dir_fd, int& fd);

// In a worker: the process ends at once, with status 0, running nothing of
// its parent's exit handlers.
[[noreturn]] void end_worker();

// How many processors this process may run on (at least 1).
int processors_available();

}  // namespace host
