// Benchmark program: runs every registered section (or those named on the command line) and prints tables.
#include <sys/resource.h>
#include <unistd.h>
#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "bench/bench.h"

namespace bench {
// Built on first use, so Register objects in other files can add to it before main, whatever order
// their initialisers run in.
std::vector<Section>& Sections() {
    static std::vector<Section> sections;
    return sections;
}

double ProcessCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

long ResidentKiB() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    // statm counts pages: with 4096-byte pages, 25000 of them give 100000 KiB.
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

long PeakResidentKiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    // Linux already reports this in KiB.
    return u.ru_maxrss;
}
}  // namespace bench

int main(int argc, char** argv) {
    // The 0 keeps a platform the user has set; Qt reads it when QApplication is built.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    int ran = 0;
    for (const bench::Section& s : bench::Sections()) {
        // Helpers run only when named.
        bool wanted = argc < 2 && !s.helper;
        for (int i = 1; i < argc; ++i)
            if (s.name == argv[i]) wanted = true;
        if (!wanted) continue;
        std::printf("== %s\n", s.name.c_str());
        s.run();
        std::printf("\n");
        std::fflush(stdout);
        ++ran;
    }
    // Nothing matched, so the names that can be given are listed.
    if (ran == 0) {
        std::printf("sections:");
        for (const bench::Section& s : bench::Sections())
            if (!s.helper) std::printf(" %s", s.name.c_str());
        std::printf("\n");
    }
    return 0;
}
