// Helper threads (helper_thread.h).
#include "helper_thread.h"

#include <csignal>
#include <cstddef>
#include <initializer_list>

namespace host {

namespace {

// The helper threads only flush, close and give hints: a small stack is plenty.
constexpr std::size_t THREAD_STACK = 64 * 1024;

}  // namespace

bool start_helper_thread(pthread_t& thread, void* (*body)(void*), void* arg)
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

}  // namespace host
