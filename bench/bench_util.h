// Timing helpers the benchmark sections share.
#pragma once

#include <chrono>
#include <functional>

#include "bench/bench.h"

namespace bench {

// Mean seconds per call of `fn`, run for about `budget` seconds (and at least five times) after a warm-up.
inline double PerCall(const std::function<void()>& fn, double budget) {
    for (int i = 0; i < 3; ++i) fn();
    int n = 0;
    const auto start = std::chrono::steady_clock::now();
    double elapsed = 0;
    do {
        fn();
        ++n;
        elapsed = Seconds(std::chrono::steady_clock::now() - start);
    } while (elapsed < budget || n < 5);
    return elapsed / n;
}

}  // namespace bench
