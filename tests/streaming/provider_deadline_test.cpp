// Device providers that do not answer: a provider of the test's own whose probe, start and stop hang until the
// test lets them go, and GStreamer's PipeWire provider in front of a socket that accepts and never answers. The
// class enumerator and the watch return in time with the other providers' cameras, a late provider's cameras
// join the watch once it answers, and nothing reaches a stopped watch's sink.
#include "platform/dshow/devices.h"  // first: our BOOL constants before GLib's macros
#include "platform/dshow/gst_ref.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <sched.h>
#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/com/variant.h"
#include "platform/dshow/device_providers.h"
#include "streaming_test_util.h"
#include "test_devices.h"
#include "tests/common/bounded_call.h"
#include "tests/common/fake_daemons.h"

namespace streamtest {
namespace {

using dshow_internal::GstRef;
using namespace std::chrono_literals;
using testbound::WithinBound;

// Far beyond what a listing or a watch's start or end may take, far below the runner's time-out.
constexpr auto kBound = 10s;

// A door the stuck provider's calls wait at until the test opens it, counting the calls that came and went.
class Gate {
public:
    void Pass() {
        std::unique_lock g(lock_);
        ++entered_;
        changed_.notify_all();
        changed_.wait(g, [this] { return open_; });
        ++left_;
        changed_.notify_all();
    }
    void Open() {
        std::lock_guard g(lock_);
        open_ = true;
        changed_.notify_all();
    }
    void Close() {
        std::lock_guard g(lock_);
        open_ = false;
    }
    // Waits, bounded, until `n` calls have come (or, with `gone`, have also left).
    bool WaitFor(int n, bool gone) {
        std::unique_lock g(lock_);
        return changed_.wait_for(g, kWait, [&] { return (gone ? left_ : entered_) >= n; });
    }
    int Entered() {
        std::lock_guard g(lock_);
        return entered_;
    }
    int Left() {
        std::lock_guard g(lock_);
        return left_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool open_ = false;
    int entered_ = 0, left_ = 0;
};

Gate gProbe, gStart, gStop;

// A provider whose probe, start and stop each wait at their gate, as a provider waits on a server that has not
// answered. It offers one camera, "Late camera"; its start announces it.
struct StuckProvider {
    GstDeviceProvider parent;
};
struct StuckProviderClass {
    GstDeviceProviderClass parent;
};
G_DEFINE_TYPE(StuckProvider, stuck_provider, GST_TYPE_DEVICE_PROVIDER)
GList* StuckProbe(GstDeviceProvider*) {
    gProbe.Pass();
    return g_list_append(nullptr, Other("Late camera").release());
}
gboolean StuckStart(GstDeviceProvider* provider) {
    gStart.Pass();
    GstRef<GstDevice> camera = Other("Late camera");
    gst_device_provider_device_add(provider, camera.get());
    return TRUE;
}
void StuckStop(GstDeviceProvider*) {
    gStop.Pass();
}
void stuck_provider_class_init(StuckProviderClass* klass) {
    GstDeviceProviderClass* dp = GST_DEVICE_PROVIDER_CLASS(klass);
    dp->probe = StuckProbe;
    dp->start = StuckStart;
    dp->stop = StuckStop;
    gst_device_provider_class_set_static_metadata(dp, "Stuck cameras", "Video/Source", "A server that hangs", "t");
}
void stuck_provider_init(StuckProvider*) {}

gboolean RegisterStuckProvider(GstPlugin* plugin) {
    return gst_device_provider_register(plugin, "vemorateststuckcams", GST_RANK_PRIMARY, stuck_provider_get_type());
}

std::vector<std::string> Names(const std::vector<ComPtr<IMoniker>>& walk) {
    std::vector<std::string> names;
    for (const auto& m : walk) names.push_back(FriendlyName(m.get()).value_or("?"));
    return names;
}

// Records the names of the cameras announced, and whether anything was announced off the watching thread.
class NameSink final : public ComObject<IDeviceChangeSink> {
public:
    void DeviceArrived(IMoniker* moniker) override {
        if (std::this_thread::get_id() != thread_) offThread = true;
        arrived.push_back(FriendlyName(moniker).value_or("?"));
    }
    void DeviceRemoved(LPCOLESTR path) override {
        if (std::this_thread::get_id() != thread_) offThread = true;
        removed.push_back(path ? path : "");
    }
    std::vector<std::string> arrived, removed;
    bool offThread = false;

private:
    std::thread::id thread_ = std::this_thread::get_id();
};

void Settle(std::chrono::milliseconds d = 300ms) {
    WaitUntil([] { return false; }, d);
}

class WatchFixture : public DeviceWatchingTest<NameSink> {
protected:
    void Advise() {
        ASSERT_NO_FATAL_FAILURE(CreateWatch());
        WithinBound(kBound, "Advise",
                    [&] { EXPECT_EQ(watch_->Advise(CLSID_VideoInputDeviceCategory, sink_.get()), S_OK); });
    }
    void Unadvise() {
        WithinBound(kBound, "Unadvise", [&] { EXPECT_EQ(watch_->Unadvise(), S_OK); });
    }
    std::vector<std::string> BoundedWalk() {
        std::vector<ComPtr<IMoniker>> walk;
        WithinBound(kBound, "a walk of the video input category", [&] { walk = Walk(); });
        return Names(walk);
    }

    ScopedDevices cameras_{"name=Alpha"};
};

class StuckProviderTest : public WatchFixture {
protected:
    void SetUp() override {
        WatchFixture::SetUp();
        ASSERT_TRUE(dshow_internal::EnsureGstreamer());
        static const bool registered =
            gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "vemorateststuck", "A provider that hangs",
                                       RegisterStuckProvider, "1.0", "LGPL", "vemora", "vemora", "vemora");
        ASSERT_TRUE(registered);
        for (Gate* g : {&gProbe, &gStart, &gStop}) g->Close();
    }
    // Whatever still waits goes on, and is waited for: the next test finds the provider idle.
    void TearDown() override {
        for (Gate* g : {&gProbe, &gStart, &gStop}) g->Open();
        WatchFixture::TearDown();
        for (Gate* g : {&gProbe, &gStart, &gStop}) EXPECT_TRUE(g->WaitFor(g->Entered(), true));
    }
};

TEST_F(StuckProviderTest, AWalkLeavesOutAProviderThatDoesNotAnswerUntilItDoes) {
    EXPECT_EQ(BoundedWalk(), std::vector<std::string>{"Alpha"});
    EXPECT_EQ(gProbe.Entered(), 1);
    // Still stuck: not asked again, and not waited for again.
    EXPECT_EQ(BoundedWalk(), std::vector<std::string>{"Alpha"});
    EXPECT_EQ(gProbe.Entered(), 1);

    // Once its stuck probe has returned, a walk asks it again and lists its camera.
    gProbe.Open();
    std::vector<std::string> names;
    EXPECT_TRUE(WaitUntil([&] {
        names = BoundedWalk();
        return names.size() == 2;
    }));
    EXPECT_EQ(names, (std::vector<std::string>{"Late camera", "Alpha"}));  // providers by rank
    EXPECT_EQ(gProbe.Entered(), 2);
}

TEST_F(StuckProviderTest, TheWatchStartsWithoutItAndAnnouncesItsCameraOnceItAnswers) {
    Advise();
    ASSERT_TRUE(WaitUntil([&] { return !sink_->arrived.empty(); }));
    EXPECT_EQ(sink_->arrived, std::vector<std::string>{"Alpha"});
    ASSERT_TRUE(gStart.WaitFor(1, false));
    // A walk meanwhile: the stuck start holds the provider, and the walk goes on without it.
    EXPECT_EQ(BoundedWalk(), std::vector<std::string>{"Alpha"});

    gStart.Open();
    ASSERT_TRUE(WaitUntil([&] { return sink_->arrived.size() >= 2; }));
    EXPECT_EQ(sink_->arrived, (std::vector<std::string>{"Alpha", "Late camera"}));

    // Its stop hangs in turn: Unadvise returns all the same, and nothing comes after it.
    Unadvise();
    ASSERT_TRUE(gStop.WaitFor(1, false));
    gStop.Open();
    ASSERT_TRUE(gStop.WaitFor(1, true));
    Settle();
    EXPECT_EQ(sink_->arrived.size(), 2u);
    EXPECT_TRUE(sink_->removed.empty());
    EXPECT_FALSE(sink_->offThread);
    sink_->AddRef();
    EXPECT_EQ(sink_->Release(), 1u);  // the watch let it go
}

TEST_F(StuckProviderTest, AWatchEndedBeforeTheProviderAnsweredHearsNothingOfIt) {
    Advise();
    ASSERT_TRUE(WaitUntil([&] { return !sink_->arrived.empty(); }));
    ASSERT_TRUE(gStart.WaitFor(1, false));
    Unadvise();
    // It answers now: its camera goes nowhere, and the start it finished is undone.
    gStart.Open();
    gStop.Open();
    ASSERT_TRUE(gStart.WaitFor(1, true));
    ASSERT_TRUE(gStop.WaitFor(1, true));
    Settle();
    EXPECT_EQ(sink_->arrived, std::vector<std::string>{"Alpha"});
    sink_->AddRef();
    EXPECT_EQ(sink_->Release(), 1u);
}

// A provider started before the watch (PipeWire's stays started once a watch started it) announces nothing when
// started again: the watch reads the cameras it follows.
TEST_F(StuckProviderTest, AProviderStartedAlreadyHasItsCamerasAnnounced) {
    for (Gate* g : {&gStart, &gStop}) g->Open();
    GstRef<GstDeviceProvider> provider =
        GstRef<GstDeviceProvider>::Adopt(gst_device_provider_factory_get_by_name("vemorateststuckcams"));
    ASSERT_TRUE(provider);
    ASSERT_TRUE(gst_device_provider_start(provider.get()));
    Advise();
    ASSERT_TRUE(WaitUntil([&] { return sink_->arrived.size() >= 2; }));
    Settle();
    std::vector<std::string> arrived = sink_->arrived;
    std::sort(arrived.begin(), arrived.end());
    EXPECT_EQ(arrived, (std::vector<std::string>{"Alpha", "Late camera"}));
    Unadvise();
    EXPECT_EQ(gStop.Entered(), 0);  // still started by the test
    gst_device_provider_stop(provider.get());
    EXPECT_EQ(gStop.Entered(), 1);
}

// A provider started already whose lane is busy until after the watch ended: its start call then runs for a watch
// that is gone, and reaches nothing of it.
TEST_F(StuckProviderTest, AProviderStartedAlreadyThatAnswersAfterTheWatchEndedReachesNothing) {
    for (Gate* g : {&gStart, &gStop}) g->Open();
    GstRef<GstDeviceProvider> provider =
        GstRef<GstDeviceProvider>::Adopt(gst_device_provider_factory_get_by_name("vemorateststuckcams"));
    ASSERT_TRUE(provider);
    ASSERT_TRUE(gst_device_provider_start(provider.get()));
    // The provider's thread held by a call of the test's own, as by a server that has not answered yet.
    Gate busy;
    dshow_internal::ProviderCall::Post(
        provider.get(), [&busy](GstDeviceProvider*) { busy.Pass(); }, false);
    ASSERT_TRUE(busy.WaitFor(1, false));
    Advise();
    ASSERT_TRUE(WaitUntil([&] { return !sink_->arrived.empty(); }));
    Unadvise();
    // Now it answers: the watch's start and stop run after the watch is gone.
    busy.Open();
    ASSERT_TRUE(busy.WaitFor(1, true));
    auto fence = dshow_internal::ProviderCall::Post(
        provider.get(), [](GstDeviceProvider*) {}, false);
    ASSERT_TRUE(fence->Wait(dshow_internal::ProviderClock::now() + kBound));
    Settle();
    EXPECT_EQ(sink_->arrived, std::vector<std::string>{"Alpha"});
    EXPECT_TRUE(sink_->removed.empty());
    sink_->AddRef();
    EXPECT_EQ(sink_->Release(), 1u);
    gst_device_provider_stop(provider.get());
}

// A listing that gives up on a provider before the provider's thread began its call: the call is dropped, and the
// provider, which was stuck in nothing, is asked again by the next listing.
TEST_F(StuckProviderTest, ACallDroppedBeforeItBeganLeavesTheProviderAnswering) {
    using dshow_internal::ProviderCall;
    using dshow_internal::ProviderClock;
    int dropped = 0;
    // A deadline already passed, on a provider whose thread is only now being made, on the test's own core: the
    // wait gives up before that thread began the call (nearly always; a call that began simply runs). Tried on
    // fresh providers until one call was dropped.
    cpu_set_t all, one;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    for (int i = 0; i < 20 && dropped == 0; ++i) {
        GstRef<GstDeviceProvider> fresh =
            GstRef<GstDeviceProvider>::Adopt(GST_DEVICE_PROVIDER(g_object_new(stuck_provider_get_type(), nullptr)));
        auto ran = std::make_shared<std::atomic<bool>>(false);
        auto call = ProviderCall::Post(
            fresh.get(), [ran](GstDeviceProvider*) { *ran = true; }, true);
        const bool answered = call->Wait(ProviderClock::now());
        ASSERT_TRUE(WaitUntil([&] { return !ProviderCall::Stalled(fresh.get()); }, 3s)) << "left stalled by a call "
                                                                                        << (answered ? "that answered"
                                                                                            : *ran   ? "given up on"
                                                                                                     : "dropped");
        if (!*ran) ++dropped;
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer starts a thread in step with its creator, so the lane's thread is always first there.
    if (dropped == 0) std::printf("[dropped] no call was given up on before it began (thread sanitizer)\n");
#else
    EXPECT_GE(dropped, 1) << "no call was given up on before it began";
#endif

    // A listing whose deadline has passed gives up on every provider; none is left out of the next listing.
    gProbe.Open();
    {
        std::vector<GstRef<GstDevice>> none;
        WithinBound(kBound, "a listing out of time",
                    [&] { none = dshow_internal::ProbeVideoSources(ProviderClock::now()); });
    }
    for (GstRef<GstDeviceProvider>& p : dshow_internal::VideoSourceProviders())
        EXPECT_TRUE(WaitUntil([&] { return !ProviderCall::Stalled(p.get()); }, 3s));
    EXPECT_EQ(BoundedWalk(), (std::vector<std::string>{"Late camera", "Alpha"}));
}

// ---- GStreamer's PipeWire provider in front of a daemon that accepts and never answers ----------------------------

class SilentPipeWireTest : public WatchFixture {
protected:
    void SetUp() override {
        WatchFixture::SetUp();
        ASSERT_TRUE(dshow_internal::EnsureGstreamer());
        GstDeviceProviderFactory* f = gst_device_provider_factory_find("pipewiredeviceprovider");
        if (!f) GTEST_SKIP() << "GStreamer's PipeWire provider is not installed (gstreamer1.0-pipewire)";
        gst_object_unref(f);
        daemon_.emplace();
        ASSERT_FALSE(daemon_->runtimePath().empty());
        ASSERT_TRUE(daemon_->ok());
    }
    void TearDown() override {
        WatchFixture::TearDown();
        daemon_.reset();  // its connections close: what waited on them returns
    }

    std::optional<testdaemons::SilentPipeWire> daemon_;
};

TEST_F(SilentPipeWireTest, WalksAndTheWatchGoOnWithTheOtherCameras) {
    const std::vector<std::string> names = BoundedWalk();
    EXPECT_NE(std::find(names.begin(), names.end(), "Alpha"), names.end());
    EXPECT_GE(daemon_->Accepted(), 1) << "PipeWire's provider never reached the silent daemon";
    EXPECT_EQ(BoundedWalk(), names);

    Advise();
    ASSERT_TRUE(WaitUntil(
        [&] { return std::find(sink_->arrived.begin(), sink_->arrived.end(), "Alpha") != sink_->arrived.end(); }));
    Unadvise();
    EXPECT_FALSE(sink_->offThread);
}

}  // namespace
}  // namespace streamtest
