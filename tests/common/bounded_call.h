// A bound on a call that could hang the test's own thread: the test fails, saying what hung, instead of hanging.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

namespace testbound {

// Runs `call` on this thread while a watchdog waits for it. When it has not returned within `bound`, the
// process ends at once with a failure and a line naming `what`: a call stuck on the test's own thread would
// otherwise hold the test until the runner's time-out, or for good. Returns how long the call took.
template <class F>
std::chrono::milliseconds WithinBound(std::chrono::milliseconds bound, const char* what, F&& call) {
    std::mutex lock;
    std::condition_variable returned;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock g(lock);
        if (returned.wait_for(g, bound, [&] { return done; })) return;
        std::fprintf(stderr, "FAILED: %s has not returned within %lld ms\n", what,
                     static_cast<long long>(bound.count()));
        std::fflush(stderr);
        std::_Exit(EXIT_FAILURE);
    });
    const auto start = std::chrono::steady_clock::now();
    std::forward<F>(call)();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    {
        std::lock_guard g(lock);
        done = true;
    }
    returned.notify_all();
    watchdog.join();
    return took;
}

}  // namespace testbound
