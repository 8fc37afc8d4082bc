// The watch over the video capture devices while the program runs: GStreamer's device providers started, their
// changes handed to a sink on the watching thread. Platform sources only.
#pragma once

#include "platform/com/com.h"  // before GLib, whose TRUE/FALSE macros would clash

#include <gst/gst.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/dshow/capture_filter.h"
#include "platform/dshow/dshow.h"
#include "platform/dshow/gst_ref.h"

class QObject;

namespace dshow_internal {

// Starts watching at construction and stops at destruction, both on the thread whose Qt event loop then
// delivers every change to the sink (the UI thread). Each video-source provider is started and stopped on its own
// thread (ProviderCall): one that connects to a server first, or whose server never answers, holds up neither the
// caller nor the other providers. Its devices arrive whenever its start gets through.
//
// Threads: device messages arrive on the providers' threads (their buses' sync-message signal), where the devices
// present are kept under the shared lock and each change is queued for the watching thread; only that thread
// touches the sink. A provider that never answers may keep its thread and a message handler past the watch:
// they reach only `Shared`, which they own with it.
class DeviceWatch {
public:
    // The monikers announced keep the format chosen for each camera in `chosen` (may be null).
    DeviceWatch(ComPtr<IDeviceChangeSink> sink, std::shared_ptr<ChosenFormats> chosen);
    ~DeviceWatch();
    DeviceWatch(const DeviceWatch&) = delete;
    DeviceWatch& operator=(const DeviceWatch&) = delete;

private:
    struct Shared {
        std::mutex lock;
        DeviceWatch* watch = nullptr;  // under lock; null once the watch stops: nothing more is queued
    };
    // One watched provider. Watching thread only.
    struct Watched {
        GstRef<GstDeviceProvider> provider;
        GstRef<GstBus> bus;
        gulong handler = 0;
        std::shared_ptr<bool> started;  // the provider's thread only: whether our start succeeded, to be undone
    };

    static void OnMessage(GstBus* bus, GstMessage* message, gpointer shared);
    // Provider threads, under the shared lock.
    void Added(GstDevice* device);
    void Removed(GstDevice* device);
    void Announce(const std::string& path);
    // `provider` has started and follows the devices at `followed`: a path of the last listing that none of its
    // providers follows is announced gone.
    void Started(GstDeviceProvider* provider, const std::set<std::string>& followed);

    struct Present {
        GstRef<GstDevice> device;
        bool v4l2 = false;
    };

    std::shared_ptr<Shared> shared_;
    std::map<std::string, std::vector<Present>> present_;  // under the shared lock: by DevicePath, in arrival order
    std::map<std::string, GstDevice*> announced_;          // under the shared lock: each path's last announced device
    // Under the shared lock: the paths of the last listing, each with the providers that listed it and have not
    // started yet.
    std::map<std::string, std::set<GstDeviceProvider*>> listed_;

    std::vector<Watched> providers_;
    std::unique_ptr<QObject> receiver_;      // lives on the watching thread; queued calls go through it
    ComPtr<IDeviceChangeSink> sink_;         // watching thread only
    std::shared_ptr<ChosenFormats> chosen_;  // handed to the monikers announced; watching thread only
};

}  // namespace dshow_internal
