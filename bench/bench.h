// The benchmark program's registry: each area adds sections that print rows of figures.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace bench {

struct Section {
    std::string name;
    std::function<void()> run;  // prints its own table to stdout
    bool helper = false;        // run only when named (another section starts it in a child process)
};

std::vector<Section>& Sections();

struct Register {
    Register(std::string name, std::function<void()> run, bool helper = false) {
        Sections().push_back({std::move(name), std::move(run), helper});
    }
};

// Seconds of CPU time this process has used (user + system), all threads.
double ProcessCpuSeconds();
// Resident memory of this process in KiB.
long ResidentKiB();
// Peak resident memory in KiB.
long PeakResidentKiB();

inline double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

}  // namespace bench
