// Closes that may take a while, made by a thread of their own. The last
// close of a file that was deleted gives its blocks back, which on a disk
// mounted with online discard waits for the device: yelk hands each old
// archive's last descriptor here and goes on with the next one meanwhile.
#include "host_internal.h"
#include "owned_file.h"

#include <deque>
#include <pthread.h>
#include <signal.h>

namespace host {
namespace {

pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;     // the queue, `busy`
pthread_mutex_t closing = PTHREAD_MUTEX_INITIALIZER;  // held by the thread while it closes one
pthread_cond_t queued = PTHREAD_COND_INITIALIZER;
pthread_cond_t drained = PTHREAD_COND_INITIALIZER;
// Never destroyed: the thread may still run while the process ends.
std::deque<int>* pending = new std::deque<int>;
bool busy = false;  // the thread has taken one off the queue and not closed it yet
bool started = false;
// At most this many wait to be closed: the next is closed in place, so that
// a thread slow at its closes never holds the descriptors the process has.
constexpr std::size_t MOST_PENDING = 16;

void* close_pending(void*)
{
    for (;;) {
        // Taken off the queue and closed under `closing`, which a fork
        // waits for: a child never inherits a descriptor that is neither
        // queued nor closed, nor one whose number was given out again.
        pthread_mutex_lock(&closing);
        pthread_mutex_lock(&lock);
        while (pending->empty()) {
            pthread_mutex_unlock(&closing);
            pthread_cond_wait(&queued, &lock);
            pthread_mutex_unlock(&lock);
            pthread_mutex_lock(&closing);
            pthread_mutex_lock(&lock);
        }
        int fd = pending->front();
        pending->pop_front();
        busy = true;
        pthread_mutex_unlock(&lock);
        (void)sys().close(fd);  // only read, or deleted: its close has nothing to report
        pthread_mutex_lock(&lock);
        busy = false;
        if (pending->empty())
            pthread_cond_broadcast(&drained);
        pthread_mutex_unlock(&lock);
        pthread_mutex_unlock(&closing);
    }
    return nullptr;
}

void before_fork()
{
    pthread_mutex_lock(&closing);
    pthread_mutex_lock(&lock);
}

void after_fork_in_parent()
{
    pthread_mutex_unlock(&lock);
    pthread_mutex_unlock(&closing);
}

// The thread is not in the child: the copies of what it had yet to close
// are closed here (still open, their numbers still theirs), so that no
// child keeps a deleted file.
void after_fork_in_child()
{
    for (int fd : *pending)
        (void)sys().close(fd);
    pending->clear();
    busy = false;
    started = false;
    pthread_cond_init(&queued, nullptr);
    pthread_cond_init(&drained, nullptr);
    pthread_mutex_unlock(&lock);
    pthread_mutex_unlock(&closing);
}

// The thread takes no signal: every one the process gets (SIGCHLD that a
// wait for a child sleeps on, an interruption that its handler turns into
// a stop) goes to the thread that waits for it, as a process of one thread
// would take it. It is made with every signal blocked, which it inherits.
bool start_thread()
{
    static bool handlers = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;
    pthread_attr_t attr;
    if (!handlers || pthread_attr_init(&attr) != 0)
        return false;
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_t thread;
    bool made = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
                pthread_create(&thread, &attr, close_pending, nullptr) == 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    return made;
}

}  // namespace

void close_in_background(File&& file)
{
    int fd = file.release();
    if (fd < 0)
        return;
    pthread_mutex_lock(&lock);
    if (!started)
        started = start_thread();
    bool queue = started && pending->size() < MOST_PENDING;
    if (queue) {
        pending->push_back(fd);
        pthread_cond_signal(&queued);
    }
    pthread_mutex_unlock(&lock);
    if (!queue)
        (void)sys().close(fd);  // no thread to be had, or enough waiting: closed in place
}

void finish_background_closes()
{
    pthread_mutex_lock(&lock);
    while (!pending->empty() || busy)
        pthread_cond_wait(&drained, &lock);
    pthread_mutex_unlock(&lock);
}

}  // namespace host
