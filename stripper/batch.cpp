// Many archives of one directory in one run. The copies of a batch are made
// one after another, then flushed together (each its own fdatasync, from a
// few threads at once, so that the disk merges the cache flushes) while the
// copies of the next batch are made, then each is committed in order: its messages printed, exactly as a run of one
// archive at a time prints them, and its copy checked and renamed. Every
// archive's name holds its old bytes or the whole new ones at every moment,
// and no copy is renamed before it is flushed.
//
// A batch that fails for want of room or descriptors is cut at the first
// archive that failed: what came before is committed, what came after is
// dropped (the copies removed, nothing said), and the failing archive is
// done again alone, once the old archives are released, as a run of one at
// a time would meet it. So a full disk stops the run at the same archive,
// with the same message. A batch is cut in the same way before a second
// name of a file that an earlier archive of the batches under way is being
// rewritten under (hard links): one at a time, that name is opened after
// the first one's rename, which changes the file it still names.
//
// The old archives, whose blocks are freed at their last close after the
// rename, are closed by a thread of their own, off the main path.
#include "batch.h"

#include "helper_thread.h"
#include "strip_archive.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <pthread.h>
#include <sys/resource.h>
#include <vector>

namespace {

// Archives in one batch at most, and threads flushing it. Two batches are
// under way at once (one flushed while the next is copied): their copies
// take temporary names beside each other, of which a directory offers 27
// to one process, and slots of the signal guard.
constexpr std::size_t MAX_BATCH = 12;
constexpr std::size_t FLUSH_THREADS = 4;

// Descriptors kept free for everything else (standard streams, the
// directory, the library's own), and those one place of a batch may hold:
// an archive and its copy in each of the two batches under way, and an old
// archive awaiting release.
constexpr rlim_t RESERVED_FDS = 16;
constexpr rlim_t FDS_PER_ARCHIVE = 5;

std::size_t batch_size()
{
    std::size_t size = std::min<std::size_t>(MAX_BATCH, host::MAX_GUARDED_TEMPORARIES / 2);
    // What the process may still open, less what it keeps in reserve.
    const rlim_t free_now = static_cast<rlim_t>(host::descriptor_room());
    rlim_t room = free_now > RESERVED_FDS ? (free_now - RESERVED_FDS) / FDS_PER_ARCHIVE : 0;
    size = std::min<std::size_t>(size, static_cast<std::size_t>(room));
    return std::max<std::size_t>(size, 1);
}

// One archive's place in a batch: its rewrite and what only the batch keeps
// of it: the messages held until its turn, whether it was begun at all, and
// the result of the flush that a helper thread made of its copy.
struct Slot {
    Rewrite rw;
    std::string messages;
    bool not_begun = false;    // the archive or its copy could not be opened
    bool linked = false;       // a file that an earlier slot is being rewritten under another name
    int flush_result = -1;     // a DOS code once flushed
};

// ---------------------------------------------------------- flushing --

struct FlushWork {
    std::vector<Slot*> items;
    std::atomic<std::size_t> next{0};
};

void* flush_some(void* arg)
{
    FlushWork& work = *static_cast<FlushWork*>(arg);
    for (;;) {
        std::size_t i = work.next.fetch_add(1);
        if (i >= work.items.size())
            return nullptr;
        Slot& slot = *work.items[i];
        slot.flush_result = host::flush_file(slot.rw.temp.fd());  // judged by the main thread
    }
}

// --------------------------------------------------------- releasing --

struct Releaser {
    std::mutex lock;
    std::condition_variable wake;
    std::condition_variable idle;
    std::vector<int> pending;
    bool busy = false;
    bool stop = false;
    bool running = false;
    pthread_t thread{};
};
Releaser releaser;

void* release_loop(void*)
{
    std::unique_lock<std::mutex> hold(releaser.lock);
    for (;;) {
        releaser.wake.wait(hold, [] { return releaser.stop || !releaser.pending.empty(); });
        if (releaser.pending.empty() && releaser.stop)
            return nullptr;
        std::vector<int> fds;
        fds.swap(releaser.pending);
        releaser.busy = true;
        hold.unlock();
        for (int fd : fds)
            (void)host::close_file(fd);  // an old archive, already replaced: nothing to report
        hold.lock();
        releaser.busy = false;
        releaser.idle.notify_all();
    }
}

void release_later(int fd)
{
    {
        std::lock_guard<std::mutex> hold(releaser.lock);
        if (!releaser.running && !releaser.stop)
            releaser.running = host::start_helper_thread(releaser.thread, release_loop, nullptr);
        if (releaser.running) {
            releaser.pending.push_back(fd);
            releaser.wake.notify_one();
            return;
        }
    }
    (void)host::close_file(fd);  // no thread to be had: closed here; an old archive, already replaced
}

// Wait until every old archive handed over is closed, so that its blocks
// are free again.
void wait_for_release()
{
    std::unique_lock<std::mutex> hold(releaser.lock);
    releaser.idle.wait(hold, [] { return releaser.pending.empty() && !releaser.busy; });
}

// Failures that another archive of the batch may have caused, by holding
// room or descriptors, and a second name of a file being rewritten: the
// archive is done again alone.
bool caused_by_batch(const Slot& slot)
{
    return slot.rw.status == STRIP_DISK_FULL || slot.not_begun || slot.linked;
}

// What the rewrite said so far is printed; what it says from now on is
// printed as it comes.
void say_kept(Slot& slot)
{
    if (!slot.messages.empty()) {
        std::fputs(slot.messages.c_str(), stdout);
        std::fflush(stdout);
    }
    slot.messages.clear();
    slot.rw.kept_messages = nullptr;
}

}  // namespace

void release_old_archives()
{
    {
        std::lock_guard<std::mutex> hold(releaser.lock);
        if (!releaser.running)
            return;
        releaser.stop = true;
        releaser.wake.notify_one();
    }
    pthread_join(releaser.thread, nullptr);
    std::lock_guard<std::mutex> hold(releaser.lock);
    releaser.running = false;
    releaser.stop = false;
}

namespace {

// One batch: its rewrites, the index of its first archive in the list, and
// where it was cut (its size when it was not).
struct Batch {
    std::vector<Slot> slots;
    std::size_t first = 0;
    std::size_t begun = 0;
    std::size_t cut = 0;
    FlushWork work;
    std::vector<pthread_t> threads;
};

// The rewrites from `from` on are ended unsaid: copies removed, archives
// untouched, to be done again.
void drop_from(Batch& b, std::size_t from)
{
    for (std::size_t i = from; i < b.begun; ++i)
        rewrite_end(b.slots[i].rw);
}

// True when the file of `rw` is one that a slot of `b` before `upto` is
// being rewritten under another name: its rename would change the file.
bool rewriting_file_of(const Batch& b, std::size_t upto, const Rewrite& rw)
{
    for (std::size_t i = 0; i < upto; ++i) {
        const Rewrite& earlier = b.slots[i].rw;
        if (!earlier.finished && host::is_same_file(earlier.identity, rw.identity))
            return true;
    }
    return false;
}

// Begin and copy up to `count` archives from `first`, stopping after the
// first that failed for the batch's sake, or before the copy of a file
// that this batch or `pending` is rewriting already.
void copy_batch(Batch& b, const Batch* pending, int dir_fd, const MatchList& matches, std::size_t first,
                std::size_t count)
{
    b.first = first;
    b.slots.clear();
    b.slots.resize(count);
    b.begun = 0;
    b.cut = count;
    for (std::size_t i = 0; i < count; ++i) {
        Slot& slot = b.slots[i];
        const Match match = matches[first + i];
        slot.rw.kept_messages = &slot.messages;
        slot.not_begun = !rewrite_begin(slot.rw, dir_fd, match.path, match.host_name);
        slot.linked = !slot.rw.finished &&
                      (rewriting_file_of(b, i, slot.rw) ||
                       (pending != nullptr && rewriting_file_of(*pending, pending->cut, slot.rw)));
        if (!slot.linked)
            rewrite_copy(slot.rw);
        ++b.begun;
        if (caused_by_batch(slot)) {
            b.cut = i;
            return;
        }
    }
}

// The flushes of the copies before the cut, by helper threads while the
// main thread goes on; or by the main thread with them, when `wait`.
void start_flush(Batch& b, bool wait)
{
    b.work.items.clear();
    b.work.next = 0;
    for (std::size_t i = 0; i < b.cut; ++i)
        if (!b.slots[i].rw.finished)
            b.work.items.push_back(&b.slots[i]);
    const std::size_t helpers = std::min(FLUSH_THREADS, b.work.items.size());
    for (std::size_t t = 0; t < helpers; ++t) {
        pthread_t thread;
        if (!host::start_helper_thread(thread, flush_some, &b.work))
            break;
        b.threads.push_back(thread);
    }
    if (wait || b.threads.empty())
        flush_some(&b.work);  // with no thread to be had, the main thread flushes them all
}

// Wait for the flushes, then commit in order up to the first archive that
// failed for the batch's sake (returned; the batch's cut when none did),
// printing each archive's messages before its rename; what follows it is
// dropped unsaid.
std::size_t commit_batch(Batch& b, int& status)
{
    for (pthread_t thread : b.threads)
        pthread_join(thread, nullptr);
    b.threads.clear();
    for (std::size_t i = 0; i < b.cut; ++i) {
        // The outcome of each flush, as one archive at a time meets it.
        Slot& slot = b.slots[i];
        if (slot.flush_result >= 0)
            rewrite_judge_flush(slot.rw, slot.flush_result);
        else
            rewrite_flush(slot.rw);
    }
    std::size_t upto = b.cut;
    for (std::size_t i = 0; i < b.cut; ++i)
        if (caused_by_batch(b.slots[i])) {
            upto = i;
            break;
        }
    for (std::size_t i = 0; i < upto; ++i) {
        Slot& slot = b.slots[i];
        Rewrite& rw = slot.rw;
        say_kept(slot);  // "ZIP File:" and what the walk found, before the rename
        rewrite_commit(rw);
        if (rw.archive.fd() >= 0)
            release_later(rw.archive.release());  // the old archive, replaced
        rewrite_end(rw);
        if (rw.status != STRIP_DONE)
            status = STRIP_FAILED;
    }
    drop_from(b, upto);
    return upto;
}

}  // namespace

// Batch N is flushed by the helper threads while the main thread copies
// batch N+1; N is committed before N+1 is flushed. Where either is cut,
// everything after the failing archive is dropped and the failing archive
// done again alone, with every batch before it committed and released.
int strip_batch_at(int dir_fd, const MatchList& matches)
{
    const std::size_t limit = batch_size();
    int status = STRIP_DONE;
    Batch batches[2];
    Batch* pending = nullptr;  // copied, flushing
    std::size_t next = 0;
    auto alone = [&](std::size_t index) {
        wait_for_release();
        const Match match = matches[index];
        int result = strip_archive_at(dir_fd, match.path, match.host_name);
        if (result != STRIP_DONE && result != STRIP_DISK_FULL)
            status = STRIP_FAILED;
        return result;
    };
    while (next < matches.size() || pending != nullptr) {
        if (pending == nullptr && (limit == 1 || matches.size() - next == 1)) {
            // One archive alone: every message printed as it comes.
            if (alone(next++) == STRIP_DISK_FULL)
                return STRIP_DISK_FULL;
            continue;
        }
        Batch* current = nullptr;
        if (next < matches.size()) {
            current = &batches[pending == &batches[0] ? 1 : 0];
            copy_batch(*current, pending, dir_fd, matches, next, std::min(limit, matches.size() - next));
            next += current->begun;
        }
        if (pending != nullptr) {
            std::size_t upto = commit_batch(*pending, status);
            if (upto < pending->slots.size()) {
                // The pending batch was cut: what came after it is undone.
                if (current != nullptr)
                    drop_from(*current, 0);
                const std::size_t failing = pending->first + upto;
                pending = nullptr;
                next = failing + 1;
                if (alone(failing) == STRIP_DISK_FULL)
                    return STRIP_DISK_FULL;
                continue;
            }
            pending = nullptr;
        }
        if (current == nullptr)
            continue;
        if (current->cut < current->slots.size()) {
            start_flush(*current, true);
            std::size_t upto = commit_batch(*current, status);
            const std::size_t failing = current->first + upto;
            next = failing + 1;
            if (alone(failing) == STRIP_DISK_FULL)
                return STRIP_DISK_FULL;
            continue;
        }
        start_flush(*current, false);
        pending = current;
    }
    return status;
}
