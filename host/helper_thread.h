// Helper threads (korvanel's): they only flush, close or ask for pages to
// be read, on a small stack, with the guarded signals blocked.
#pragma once

#include <pthread.h>

namespace host {

// Start `body(arg)` on a thread of its own whose stack is small and which
// blocks SIGINT, SIGTERM, SIGHUP and SIGPIPE: a signal is taken by the
// main thread, which arms and disarms the temporary copies with those
// signals held back, so the handler never sees a half-made change. False
// when no thread could be had.
bool start_helper_thread(pthread_t& thread, void* (*body)(void*), void* arg);

}  // namespace host
