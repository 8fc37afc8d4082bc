// Helpers of the soak and fault tests: memory in use, the process's CPU time, waits that sleep instead of
// spinning, the program on the real platform with its accounting, and grabs read back from Image1.
#pragma once

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "harness.h"
#include "vcam_pattern.h"

namespace soak {

using namespace std::chrono_literals;

// Iteration counts are cut under ThreadSanitizer only (it runs the same code five to ten times
// slower); the normal and the AddressSanitizer builds always run the full counts.
#if defined(VEMORA_SOAK_REDUCED)
inline constexpr int kScale = 3;
#else
inline constexpr int kScale = 1;
#endif
constexpr int Scaled(int full) {
    return full / kScale;
}

// Iterations run before the memory and object baselines are taken: allocator arenas, Qt's and
// GStreamer's caches and the buffer pools have reached their working size by then.
inline constexpr int kWarmUp = 20;

// How far the memory in use may grow between the end of the warm-up and the end of a soak. Every soak
// moves frames of at least 640 × 480 × 3 bytes (900 KiB) per iteration, over 80 to 3000 iterations
// after the warm-up: losing one frame per iteration grows by 70 MiB in the shortest soak and by
// hundreds of MiB in the others. What the readings vary by without any loss (frames in flight, the
// allocator's pages) stays within about 3 MiB.
inline constexpr long kMemoryBound = 8L << 20;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VEMORA_SOAK_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VEMORA_SOAK_SANITIZER_ALLOCATOR 1
#endif
#endif
#if defined(VEMORA_SOAK_SANITIZER_ALLOCATOR)
// Part of the interface every sanitizer runtime exports.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

// Memory in use by the process. Normally its resident memory, read after the free memory the
// allocator keeps in its per-thread arenas has been given back, so that the figure follows what is
// in use rather than what the allocator kept from the busiest moment. Under the sanitizers freed
// memory stays resident on purpose (ASan's quarantine, the allocators' caches), so the figure is the
// bytes their allocator counts as allocated and not yet freed.
// Whether the allocator maps a block of `bytes` on its own rather than carving it from the heap, that is
// whether M_MMAP_THRESHOLD lies below it. Other threads only ever add mapped blocks of their own here,
// so one try of three that sees the count of mapped blocks grow is the answer.
inline bool AllocatorMapsBlocksOf(size_t bytes) {
    for (int i = 0; i < 3; ++i) {
        const size_t before = mallinfo2().hblks;
        void* block = std::malloc(bytes);
        const size_t during = mallinfo2().hblks;
        std::free(block);
        if (during > before) return true;
    }
    return false;
}

inline long MemoryInUse() {
#if defined(VEMORA_SOAK_SANITIZER_ALLOCATOR)
    return static_cast<long>(__sanitizer_get_current_allocated_bytes());
#else
    malloc_trim(0);
    long size = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * sysconf(_SC_PAGESIZE);
#endif
}
inline const char* MemoryFigure() {
#if defined(VEMORA_SOAK_SANITIZER_ALLOCATOR)
    return "allocated";
#else
    return "RSS";
#endif
}

// User plus system CPU time of the whole process (every thread), in seconds.
inline double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs the event loop for `length`, blocked in its poll whenever nothing is due: the UI thread
// costs no CPU of its own while it waits.
inline void IdleFor(std::chrono::milliseconds length) {
    QEventLoop loop;
    QTimer::singleShot(length, &loop, &QEventLoop::quit);
    loop.exec();
}

// Processes events until `done` or the deadline, sleeping a little between polls.
inline bool Until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        if (done()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
}

inline bool Near(vcam::Rgb got, vcam::Rgb want, int tolerance = 12) {
    return std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
           std::abs(got.b - want.b) <= tolerance;
}

// The picture Image1 holds, as the grab copied it (nothing when it holds none).
struct Picture {
    DibDescription dib{};
    bool present = false;
    vcam::BgrView view() const {
        // Bottom-up DIBs are viewed from their last row with a negative stride.
        const auto* bits = static_cast<const uint8_t*>(dib.bits);
        const int h = std::abs(dib.height);
        const auto stride = static_cast<ptrdiff_t>(dib.stride);
        if (dib.height > 0) return {bits + (h - 1) * stride, dib.width, h, -stride};
        return {bits, dib.width, h, stride};
    }
    int width() const { return dib.width; }
    int height() const { return std::abs(dib.height); }
};

// Memory and object counts at the end of the warm-up and at the end of the run. Memory in use is
// read at every iteration; the figures are the lowest reading of the first and of the last
// kWindow iterations, so that a frame that happens to be in flight at one reading does not count
// as growth, while memory lost at every iteration raises the last window's lowest reading too.
class Figures {
public:
    static constexpr int kWindow = 10;
    long objectsStart = 0, objectsEnd = 0;
    long dibsStart = 0, dibsEnd = 0;
    long memoryStart = 0, memoryEnd = 0;

    void Start() {
        objectsStart = com_accounting::LiveObjects();
        dibsStart = gdi_accounting::LiveDibs();
        started_ = true;
    }
    // Once per iteration after Start.
    void Sample() {
        if (!started_) return;
        const long memory = MemoryInUse();
        if (samples_ < kWindow) memoryStart = samples_ == 0 ? memory : std::min(memoryStart, memory);
        last_[samples_ % kWindow] = memory;
        ++samples_;
    }
    void End() {
        objectsEnd = com_accounting::LiveObjects();
        dibsEnd = gdi_accounting::LiveDibs();
        const int n = std::min(samples_, kWindow);
        memoryEnd = n ? *std::min_element(last_, last_ + n) : MemoryInUse();
        if (!samples_) memoryStart = memoryEnd;
    }
    // Printed for the report, and kept in the test's XML record.
    void Report(const char* soak, int iterations) const {
        std::printf("[soak] %s: %d iterations; objects %ld -> %ld; DIBs %ld -> %ld; %s %.1f MiB -> %.1f MiB\n", soak,
                    iterations, objectsStart, objectsEnd, dibsStart, dibsEnd, MemoryFigure(), memoryStart / 1048576.0,
                    memoryEnd / 1048576.0);
        std::fflush(stdout);
        testing::Test::RecordProperty("iterations", iterations);
        testing::Test::RecordProperty("objects_start", std::to_string(objectsStart));
        testing::Test::RecordProperty("objects_end", std::to_string(objectsEnd));
        testing::Test::RecordProperty("memory_start_kib", std::to_string(memoryStart / 1024));
        testing::Test::RecordProperty("memory_end_kib", std::to_string(memoryEnd / 1024));
    }

private:
    bool started_ = false;
    int samples_ = 0;
    long last_[kWindow] = {};
};

// The program on the real platform with virtual cameras, its window shown (so the preview paints),
// and the program end checked by the fixture: every object, task-memory block and DIB released.
class RealForm : public FormFixture {
protected:
    // The memory figures are measured under this allocator setting, not the program's own (TApplication
    // keeps blocks up to 32 MiB in the heap): frames and pictures are always mapped and unmapped on their
    // own, never carved from the heap, so the resident figure follows the frames alive, not the heap's
    // fragmentation. It is set once the application object has set its own, before the start code runs,
    // and checked to hold once the preview runs. The program's trim threshold stays.
    static constexpr int kMmapThreshold = 128 * 1024;
    void ApplicationCreated() override { mallopt(M_MMAP_THRESHOLD, kMmapThreshold); }
    void Open(const char* devices) {
        StartReal(devices);
        form_->show();
#if !defined(VEMORA_SOAK_SANITIZER_ALLOCATOR)  // the sanitizers' allocators have settings of their own
        EXPECT_TRUE(AllocatorMapsBlocksOf(2 * kMmapThreshold)) << "the soak's allocator setting is not in force";
#endif
    }
    // The grabber holds a sample of the current graph.
    static bool HasSample() {
        LONG size = 0;
        auto& s = CaptureState();
        return s.Grabber && SUCCEEDED(s.Grabber->GetCurrentBuffer(&size, nullptr)) && size > 0;
    }
    static long SampleSize() {
        LONG size = 0;
        auto& s = CaptureState();
        if (!s.Grabber || FAILED(s.Grabber->GetCurrentBuffer(&size, nullptr))) return -1;
        return size;
    }
    bool WaitForSample(std::chrono::milliseconds limit = 10s) {
        return Until(&HasSample, limit);
    }
    void DoubleClickRow(int row) {
        QListWidget* list = form_->ListBox1;
        DoubleClick(list->viewport(), list->visualItemRect(list->item(row)).center());
    }
    Picture Current() const {
        Picture p;
        p.present = GetDibDescription(form_->Image1->Picture().Handle(), &p.dib);
        return p;
    }
    // Presses "Старт" and reads back what Image1 then holds.
    Picture Grab() {
        form_->Button2->click();
        return Current();
    }
};

}  // namespace soak
