// The watch over the video capture devices while the program runs: GStreamer's device monitor, its changes
// handed to a sink on the watching thread. Platform sources only.
#pragma once

#include "platform/com/com.h"  // before GLib, whose TRUE/FALSE macros would clash

#include <gst/gst.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dshow/dshow.h"
#include "platform/dshow/gst_ref.h"

class QObject;

namespace dshow_internal {

// The monitor of a watch running in this process, if any. A probe meanwhile asks it for the devices instead of
// making a monitor of its own: providers are shared, and a second monitor would take their buses from the watch.
GstRef<GstDeviceMonitor> RunningWatchMonitor();

// Starts watching at construction and stops at destruction, both on the thread whose Qt event loop then
// delivers every change to the sink (the UI thread). The monitor is started on a thread of its own, so that
// providers that connect to a server do not hold up the caller.
//
// Threads: the monitor's messages arrive on the providers' threads (a bus sync handler), where the devices
// present are kept under `lock_` and each change is queued for the watching thread; only that thread touches
// the sink.
class DeviceWatch {
public:
    explicit DeviceWatch(ComPtr<IDeviceChangeSink> sink);
    ~DeviceWatch();
    DeviceWatch(const DeviceWatch&) = delete;
    DeviceWatch& operator=(const DeviceWatch&) = delete;

private:
    static GstBusSyncReply OnMessage(GstBus* bus, GstMessage* message, gpointer self);
    // Provider threads, under lock_.
    void Added(GstDevice* device);
    void Removed(GstDevice* device);
    void Announce(const std::string& path);

    struct Present {
        GstRef<GstDevice> device;
        bool v4l2 = false;
    };

    std::mutex lock_;
    bool stopped_ = false;                                 // under lock_: nothing more is queued
    std::map<std::string, std::vector<Present>> present_;  // under lock_: by DevicePath, in arrival order
    std::map<std::string, GstDevice*> announced_;          // under lock_: the device each path was last announced by

    GstRef<GstDeviceMonitor> monitor_;
    GstRef<GstBus> bus_;
    std::thread starter_;
    std::atomic<bool> started_{false};
    std::unique_ptr<QObject> receiver_;  // lives on the watching thread; queued calls go through it
    ComPtr<IDeviceChangeSink> sink_;     // watching thread only
};

}  // namespace dshow_internal
