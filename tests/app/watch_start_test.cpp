// The device watch's start on the real streaming platform: a camera of the start-up listing, previewed, pulled out
// after the listing and before its provider's start, comes back to its row and its preview by itself.
#include "platform/com/com.h"  // before GLib, whose TRUE/FALSE macros would clash

#include <gst/gst.h>

#include <QImage>
#include <atomic>
#include <thread>

#include "harness.h"
#include "platform/dshow/device_providers.h"
#include "platform/dshow/gst_ref.h"
#include "vcam_description_file.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kBoth =
    "name=\"Cam A\" formats=yuy2 modes=320x240@30; name=\"Cam B\" formats=yuy2 modes=320x240@30";
constexpr const char* kOnlyB =
    "name=\"Cam A\" formats=yuy2 modes=320x240@30 unplugged; name=\"Cam B\" formats=yuy2 modes=320x240@30";

class WatchStart : public FormFixture {
protected:
    QImage Counter() const { return Render(form_->Panel1).copy(0, 0, 60, 12); }
    bool PreviewMoves() {
        const QImage before = Counter();
        return WaitFor([&] { return Counter() != before; }, 2s);
    }
};

TEST_F(WatchStart, AStartUpCameraPulledOutBeforeTheWatchStartedComesBackToItsPreview) {
    vcam::ScopedDescriptionFile file(kBoth);
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(dshow_internal::EnsureGstreamer());
    using dshow_internal::GstRef;
    const GstRef<GstDeviceProvider> provider =
        GstRef<GstDeviceProvider>::Adopt(gst_device_provider_factory_get_by_name("vemoravcamdeviceprovider"));
    ASSERT_TRUE(provider);
    // Once the start-up listing has the cameras, and before the watch's start reaches the provider (the window is
    // still building its preview then), a call of the test's own on the provider's thread pulls Cam A out.
    std::atomic<bool> pulled{false}, beforeStart{false};
    std::thread spotter([&] {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (dshow_internal::LastListed(provider.get()).size() < 2 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(1ms);
        dshow_internal::ProviderCall::Post(
            provider.get(),
            [&](GstDeviceProvider* p) {
                beforeStart = !gst_device_provider_is_started(p);
                pulled = file.Write(kOnlyB);
            },
            false);
    });
    Begin();
    spotter.join();
    ASSERT_EQ(form_->ListBox1->count(), 2);
    ASSERT_EQ(CaptureState().PreviewRow, 0);
    form_->show();
    ASSERT_TRUE(WaitFor([&] { return pulled.load(); }));
    ASSERT_TRUE(beforeStart) << "the watch started before the camera was pulled out";
    IMoniker* listed = CaptureState().MonikerList.at(0).get();
    EXPECT_TRUE(WaitFor([] { return CameraGone(0); })) << "the camera pulled out was never announced gone";
    EXPECT_TRUE(Texts().empty());

    // Plugged back: its row takes it, and its preview runs again by itself.
    ASSERT_TRUE(file.Write(kBoth));
    EXPECT_TRUE(WaitFor([&] { return CaptureState().MonikerList.at(0).get() != listed; }))
        << "the row kept the moniker of the camera that went";
    EXPECT_TRUE(WaitFor([&] { return PreviewMoves(); }, 5s)) << "the camera plugged back is not previewed";
    EXPECT_EQ(CaptureState().PreviewRow, 0);
    EXPECT_TRUE(Texts().empty());
}

}  // namespace
