#include "fault_injection.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <type_traits>
#include <utility>

namespace fault {

namespace {

enum Entry : int {
#define KIT_ENTRY(name) entry_##name,
    HOST_SYSTEM_CALL_NAMES(KIT_ENTRY)
#undef KIT_ENTRY
        entry_count
};

const char* const ENTRY_NAMES[] = {
#define KIT_NAME(name) #name,
    HOST_SYSTEM_CALL_NAMES(KIT_NAME)
#undef KIT_NAME
};

constexpr unsigned long TRACE_LENGTH = 1 << 16;

struct State {
    std::atomic<unsigned long> calls{0};    // every entry
    std::atomic<unsigned long> matched{0};  // of the entry armed, or every entry
    std::atomic<unsigned long> target{0};   // 0: none
    std::atomic<int> only{-1};              // the entry armed, or -1 for all
    std::atomic<int> err{0};
    std::atomic<int> fired{-1};             // the entry failed, or -1
    std::atomic<int> always{-1};            // an entry that fails at every call, or -1
    std::atomic<int> always_err{0};
    std::atomic<int> trace[TRACE_LENGTH] = {};
};
State state;

// The errno that this call of `entry` fails with, or 0 when it goes to the
// system.
int choose(int entry)
{
    if (state.always.load() == entry)
        return state.always_err.load();  // neither counted nor traced: a system without it
    unsigned long index = state.calls.fetch_add(1);
    if (index < TRACE_LENGTH)
        state.trace[index].store(entry);
    int only = state.only.load();
    if (only >= 0 && only != entry)
        return 0;
    unsigned long n = state.matched.fetch_add(1) + 1;
    if (n != state.target.load())
        return 0;
    int none = -1;
    return state.fired.compare_exchange_strong(none, entry) ? state.err.load() : 0;
}

int entry_named(const std::string& name)
{
    for (int e = 0; e < entry_count; ++e)
        if (name == ENTRY_NAMES[e])
            return e;
    std::abort();  // a name the table does not have: the test is wrong
}

template <auto Member, int E, typename F = std::remove_reference_t<decltype(std::declval<host::SystemCalls&>().*Member)>>
struct Hook;

template <auto Member, int E, typename R, typename... A>
struct Hook<Member, E, R (*)(A...)> {
    static R call(A... args)
    {
        const auto real = host::default_system_calls().*Member;
        const int err = choose(E);
        if (err == 0)
            return real(args...);
        if constexpr (E == entry_close || E == entry_closedir)
            real(args...);  // the descriptor is released even when the close fails
        if constexpr (E == entry_posix_spawn) {
            return err;  // the spawn returns its error
        } else {
            errno = err == NO_REASON ? 0 : err;
            if constexpr (std::is_pointer_v<R>)
                return nullptr;
            else
                return static_cast<R>(-1);
        }
    }
};

host::SystemCalls counting_table()
{
    host::SystemCalls t = host::default_system_calls();
#define KIT_HOOK(name) t.name = &Hook<&host::SystemCalls::name, entry_##name>::call;
    HOST_SYSTEM_CALL_NAMES(KIT_HOOK)
#undef KIT_HOOK
    return t;
}

void start_counting(unsigned long nth, int err, int only)
{
    state.target.store(0);
    state.calls.store(0);
    state.matched.store(0);
    state.fired.store(-1);
    state.only.store(only);
    state.err.store(err);
    state.target.store(nth);
}

}  // namespace

Injector::Injector()
{
    start_counting(0, 0, -1);
    host::system_calls() = counting_table();
}

Injector::~Injector()
{
    state.always.store(-1);
    host::system_calls() = host::default_system_calls();
}

void Injector::arm(unsigned long nth, int err, const std::string& entry)
{
    start_counting(nth, err, entry.empty() ? -1 : entry_named(entry));
}

void Injector::fail_always(const std::string& entry, int err)
{
    state.always_err.store(err);
    state.always.store(entry.empty() ? -1 : entry_named(entry));
}

void Injector::disarm()
{
    state.target.store(0);
}

unsigned long Injector::calls() const
{
    return state.calls.load();
}

std::vector<std::string> Injector::trace() const
{
    std::vector<std::string> names;
    unsigned long n = std::min(state.calls.load(), TRACE_LENGTH);
    for (unsigned long i = 0; i < n; ++i)
        names.push_back(ENTRY_NAMES[state.trace[i].load()]);
    return names;
}

bool Injector::fired() const
{
    return state.fired.load() >= 0;
}

std::string Injector::fired_entry() const
{
    int e = state.fired.load();
    return e >= 0 ? ENTRY_NAMES[e] : std::string();
}

}  // namespace fault
