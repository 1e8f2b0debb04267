// Many archives of one directory in one run. The copies of a batch are made
// one after another, then flushed together (each its own fdatasync, from a
// few threads at once, so that the disk merges the cache flushes), then
// each is committed in order: its messages printed, exactly as a run of one
// archive at a time prints them, and its copy checked and renamed. Every
// archive's name holds its old bytes or the whole new ones at every moment,
// and no copy is renamed before it is flushed.
//
// A batch that fails for want of room or descriptors is cut at the first
// archive that failed: what came before is committed, what came after is
// dropped (the copies removed, nothing said), and the failing archive is
// done again alone, once the old archives are released, as a run of one at
// a time would meet it. So a full disk stops the run at the same archive,
// with the same message.
//
// The old archives, whose blocks are freed at their last close after the
// rename, are closed by a thread of their own, off the main path.
#include "korvanel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <pthread.h>
#include <sys/resource.h>
#include <vector>

namespace {

// Archives in one batch at most, and threads flushing it.
constexpr std::size_t MAX_BATCH = 16;
constexpr std::size_t FLUSH_THREADS = 4;  // the main thread among them

// Descriptors kept free for everything else (standard streams, the
// directory, the library's own), and those an archive holds in a batch:
// itself, its copy, and its old self awaiting release.
constexpr rlim_t RESERVED_FDS = 16;
constexpr rlim_t FDS_PER_ARCHIVE = 3;

// The helper threads only flush and close: a small stack is plenty.
constexpr std::size_t THREAD_STACK = 64 * 1024;

std::size_t batch_size()
{
    std::size_t size = std::min<std::size_t>(MAX_BATCH, host::MAX_GUARDED_TEMPORARIES);
    struct rlimit lim {};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
        rlim_t room = lim.rlim_cur > RESERVED_FDS ? (lim.rlim_cur - RESERVED_FDS) / FDS_PER_ARCHIVE : 0;
        size = std::min<std::size_t>(size, static_cast<std::size_t>(room));
    }
    return std::max<std::size_t>(size, 1);
}

// A thread with a small stack and the guarded signals blocked: a signal is
// taken by the main thread, which arms and disarms the temporary copies
// with those signals held back, so the handler never sees a half-made
// change.
bool start_thread(pthread_t& thread, void* (*body)(void*), void* arg)
{
    sigset_t block;
    sigset_t old;
    sigemptyset(&block);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        sigaddset(&block, sig);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, THREAD_STACK);
    bool started = pthread_create(&thread, &attr, body, arg) == 0;
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return started;
}

// ---------------------------------------------------------- flushing --

struct FlushWork {
    std::vector<Rewrite*> items;
    std::atomic<std::size_t> next{0};
};

void* flush_some(void* arg)
{
    FlushWork& work = *static_cast<FlushWork*>(arg);
    for (;;) {
        std::size_t i = work.next.fetch_add(1);
        if (i >= work.items.size())
            return nullptr;
        rewrite_flush(*work.items[i]);
    }
}

// Flush every unfinished rewrite of the batch, several at once.
void flush_all(std::vector<Rewrite>& batch, std::size_t count)
{
    FlushWork work;
    for (std::size_t i = 0; i < count; ++i)
        if (!batch[i].finished)
            work.items.push_back(&batch[i]);
    std::vector<pthread_t> threads;
    const std::size_t helpers = std::min(FLUSH_THREADS, work.items.size()) - (work.items.empty() ? 0 : 1);
    for (std::size_t t = 0; t < helpers; ++t) {
        pthread_t thread;
        if (!start_thread(thread, flush_some, &work))
            break;  // fewer threads: the main thread does the rest
        threads.push_back(thread);
    }
    flush_some(&work);
    for (pthread_t thread : threads)
        pthread_join(thread, nullptr);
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
            host::close_file(fd);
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
            releaser.running = start_thread(releaser.thread, release_loop, nullptr);
        if (releaser.running) {
            releaser.pending.push_back(fd);
            releaser.wake.notify_one();
            return;
        }
    }
    host::close_file(fd);  // no thread to be had: closed here
}

// Wait until every old archive handed over is closed, so that its blocks
// are free again.
void wait_for_release()
{
    std::unique_lock<std::mutex> hold(releaser.lock);
    releaser.idle.wait(hold, [] { return releaser.pending.empty() && !releaser.busy; });
}

// Failures that another archive of the batch may have caused, by holding
// room or descriptors: the archive is done again alone.
bool caused_by_batch(const Rewrite& rw)
{
    return rw.status == STRIP_DISK_FULL || rw.not_begun;
}

void say_kept(Rewrite& rw)
{
    if (!rw.messages.empty()) {
        std::fputs(rw.messages.c_str(), stdout);
        std::fflush(stdout);
    }
    rw.messages.clear();
    rw.deferred = false;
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

int strip_batch_at(int dir_fd, const std::vector<std::string>& paths, const std::vector<std::string>& host_names)
{
    const std::size_t limit = batch_size();
    int status = STRIP_DONE;
    std::size_t next = 0;
    while (next < paths.size()) {
        const std::size_t want = std::min(limit, paths.size() - next);
        if (want == 1) {
            // One archive alone: as it always was, every message printed as
            // it comes.
            int result = strip_archive_at(dir_fd, paths[next], host_names[next]);
            if (result == STRIP_DISK_FULL)
                return STRIP_DISK_FULL;
            if (result != STRIP_DONE)
                status = STRIP_FAILED;
            ++next;
            continue;
        }
        std::vector<Rewrite> batch(want);
        std::size_t begun = 0;
        std::size_t cut = want;
        for (std::size_t i = 0; i < want; ++i) {
            Rewrite& rw = batch[i];
            rw.deferred = true;
            rw.keep_old = true;
            rewrite_begin(rw, dir_fd, paths[next + i], host_names[next + i]);
            rewrite_copy(rw);
            ++begun;
            if (caused_by_batch(rw)) {
                cut = i;
                break;
            }
        }
        flush_all(batch, std::min(cut, begun));
        for (std::size_t i = 0; i < std::min(cut, begun); ++i)
            if (caused_by_batch(batch[i])) {
                cut = i;
                break;
            }
        for (std::size_t i = 0; i < std::min(cut, begun); ++i) {
            Rewrite& rw = batch[i];
            say_kept(rw);  // "ZIP File:" and what the walk found, before the rename
            rewrite_commit(rw);
            rewrite_end(rw);
            if (rw.old_archive >= 0) {
                release_later(rw.old_archive);
                rw.old_archive = -1;
            }
            if (rw.status != STRIP_DONE)
                status = STRIP_FAILED;
        }
        // Whatever follows the cut is dropped unsaid: its copy removed, the
        // archive untouched, to be done again.
        for (std::size_t i = cut; i < begun; ++i)
            rewrite_end(batch[i]);
        next += std::min(cut, begun);
        if (cut < want) {
            wait_for_release();
            int result = strip_archive_at(dir_fd, paths[next], host_names[next]);
            if (result == STRIP_DISK_FULL)
                return STRIP_DISK_FULL;
            if (result != STRIP_DONE)
                status = STRIP_FAILED;
            ++next;
        }
    }
    return status;
}
