// Helpers of the streaming tests: the virtual camera's description, a stand-in renderer, the preview graph as the
// viewer builds it, bounded waits.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/com/com.h"
#include "platform/dshow/dshow.h"
#include "vcam_pattern.h"

namespace streamtest {

using Clock = std::chrono::steady_clock;
inline constexpr std::chrono::seconds kWait{5};  // upper bound of every wait on a stream

// Sets the virtual camera's description for the length of a scope.
class ScopedDevices {
public:
    explicit ScopedDevices(const std::string& text);
    ~ScopedDevices();
    ScopedDevices(const ScopedDevices&) = delete;
    ScopedDevices& operator=(const ScopedDevices&) = delete;

private:
    std::optional<std::string> old_;
};

// What the stand-in renderer saw, shared with the test.
struct RendererLog {
    std::atomic<int> frames{0};
    std::atomic<int> instances{0};
    LONG style = 0;
    OAHWND owner = 0;
    LONG visible = OAFALSE;
    RECT position{};
};

// Registers a renderer of the test's own for CLSID_VideoRenderer for the length of a scope: a sink
// taking what the real renderer takes, counting frames, recording the video-window calls.
class ScopedStandInRenderer {
public:
    ScopedStandInRenderer();
    RendererLog& log() { return *log_; }

private:
    std::shared_ptr<RendererLog> log_;
    std::optional<ScopedClassOverride> override_;
};

// The preview graph, built step by step the way the viewer builds it.
struct PreviewGraph {
    ComPtr<IGraphBuilder> graph;
    ComPtr<IBaseFilter> grabberFilter;
    ComPtr<ISampleGrabber> grabber;
    ComPtr<ICaptureGraphBuilder2> builder;
    ComPtr<IBaseFilter> capture;
    ComPtr<IVideoWindow> window;
    ComPtr<IMediaControl> control;

    // Builds for the device at `index` of the walk (-1: none) and runs; returns the first failure.
    HRESULT Build(int index, bool run = true);
    void Release();
};

// The first steps of Build, each asserted: the graph, the grabber in it and the capture builder, for a test that
// goes on by hand (its own grabber type or source). Call under ASSERT_NO_FATAL_FAILURE.
void CreateGraphWithGrabber(PreviewGraph& g);

// The stream configuration of the graph's capture pin (null, and a failed expectation, when there is none).
ComPtr<IAMStreamConfig> ConfigOf(PreviewGraph& g);

// All monikers of the video input category, in order (empty when the category is empty).
std::vector<ComPtr<IMoniker>> Walk();
// The friendly name of a moniker, or nullopt when the read fails.
std::optional<std::string> FriendlyName(IMoniker* moniker);

// Polls until `done` is true or the bound passes, processing Qt events meanwhile.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = kWait);

// The size of the buffered sample once one is there (0 on timeout).
long WaitForSample(ISampleGrabber* grabber);

// A grab as the viewer makes it: size, connected type, bytes. Fails the test on a failed step.
struct Grab {
    HRESULT hr = E_FAIL;
    VIDEOINFOHEADER header{};
    ULONG sampleSize = 0;
    std::vector<uint8_t> bytes;
    vcam::BgrView view() const;
};
Grab GrabFrame(ISampleGrabber* grabber);

// The counter of the newest frame (waiting for one), for checking that frames advance.
std::optional<uint32_t> CounterOf(const Grab& g);

// Baseline of live platform objects, checked at the end of each test.
class StreamingTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    long baseline_ = 0;
    long baselineTaskMem_ = 0;
};

// A test that watches the video input category: the enumerator, its watch and the test's sink of type `Sink`, all
// let go (the watch unadvised first) before the baseline is checked.
template <class Sink>
class DeviceWatchingTest : public StreamingTest {
protected:
    // The enumerator and its watch, and a new sink, not advised yet. Call under ASSERT_NO_FATAL_FAILURE.
    void CreateWatch() {
        ASSERT_EQ(CoCreateInstance(CLSID_SystemDeviceEnum, devEnum_), S_OK);
        ASSERT_EQ(devEnum_.As(watch_), S_OK);
        sink_ = MakeCom<Sink>();
    }
    void TearDown() override {
        if (watch_) watch_->Unadvise();
        watch_.reset();
        devEnum_.reset();
        sink_.reset();
        StreamingTest::TearDown();
    }

    ComPtr<ICreateDevEnum> devEnum_;
    ComPtr<IDeviceWatch> watch_;
    ComPtr<Sink> sink_;
};

}  // namespace streamtest
