// The device watch: monitor messages from the providers' threads, the devices present per path, and the changes
// queued to the watching thread's sink.
#include "platform/dshow/device_watch.h"

#include <QObject>
#include <algorithm>

#include "platform/dshow/capture_filter.h"
#include "platform/dshow/devices.h"
#include "platform/dshow/thread_handover.h"

namespace dshow_internal {

namespace {

// The monitors of the watches that run, newest last.
struct RunningMonitors {
    std::mutex lock;
    std::vector<GstDeviceMonitor*> monitors;  // borrowed: each watch removes its own before it lets it go
    static RunningMonitors& Get() {
        static RunningMonitors r;
        return r;
    }
};

}  // namespace

GstRef<GstDeviceMonitor> RunningWatchMonitor() {
    RunningMonitors& r = RunningMonitors::Get();
    std::lock_guard g(r.lock);
    return r.monitors.empty() ? GstRef<GstDeviceMonitor>() : GstRef<GstDeviceMonitor>::Share(r.monitors.back());
}

DeviceWatch::DeviceWatch(ComPtr<IDeviceChangeSink> sink)
    : monitor_(GstRef<GstDeviceMonitor>::Sink(gst_device_monitor_new())),
      receiver_(std::make_unique<QObject>()),
      sink_(std::move(sink)) {
    gst_device_monitor_add_filter(monitor_.get(), "Video/Source", nullptr);
    // As the class enumerator does: every provider's devices, the duplicates sorted out here.
    gst_device_monitor_set_show_all_devices(monitor_.get(), TRUE);
    bus_ = GstRef<GstBus>::Adopt(gst_device_monitor_get_bus(monitor_.get()));
    gst_bus_set_sync_handler(bus_.get(), &DeviceWatch::OnMessage, this, nullptr);
    {
        RunningMonitors& r = RunningMonitors::Get();
        std::lock_guard g(r.lock);
        r.monitors.push_back(monitor_.get());
    }
    starter_ = std::thread([this] { started_ = gst_device_monitor_start(monitor_.get()); });
}

DeviceWatch::~DeviceWatch() {
    {
        std::lock_guard g(lock_);
        stopped_ = true;
    }
    {
        RunningMonitors& r = RunningMonitors::Get();
        std::lock_guard g(r.lock);
        std::erase(r.monitors, monitor_.get());
    }
    starter_.join();
    // An open PipeWire source keeps the PipeWire provider started (PipeWire 0.3 crashes otherwise).
    KeepPipeWireProviderForOpenSources();
    // Stopping the providers ends their threads: no message arrives after this.
    if (started_) gst_device_monitor_stop(monitor_.get());
    gst_bus_set_sync_handler(bus_.get(), nullptr, nullptr, nullptr);
    // Changes still queued go with their receiver, unseen.
    receiver_.reset();
    sink_.reset();
}

GstBusSyncReply DeviceWatch::OnMessage(GstBus*, GstMessage* message, gpointer self) {
    auto* watch = static_cast<DeviceWatch*>(self);
    GstDevice* device = nullptr;
    switch (GST_MESSAGE_TYPE(message)) {
        case GST_MESSAGE_DEVICE_ADDED: {
            gst_message_parse_device_added(message, &device);
            GstRef<GstDevice> owned = GstRef<GstDevice>::Adopt(device);
            std::lock_guard g(watch->lock_);
            if (!watch->stopped_) watch->Added(owned.get());
            break;
        }
        case GST_MESSAGE_DEVICE_REMOVED: {
            gst_message_parse_device_removed(message, &device);
            GstRef<GstDevice> owned = GstRef<GstDevice>::Adopt(device);
            std::lock_guard g(watch->lock_);
            if (!watch->stopped_) watch->Removed(owned.get());
            break;
        }
        default:
            break;
    }
    return GST_BUS_DROP;
}

void DeviceWatch::Added(GstDevice* device) {
    const std::string path = DevicePath(device);
    std::vector<Present>& here = present_[path];
    for (const Present& p : here)
        if (p.device.get() == device) return;
    here.push_back({GstRef<GstDevice>::Share(device), ClassifyDevice(device).kind == DeviceOrigin::Kind::V4l2});
    Announce(path);
}

void DeviceWatch::Removed(GstDevice* device) {
    const std::string path = DevicePath(device);
    auto it = present_.find(path);
    if (it == present_.end()) return;
    std::erase_if(it->second, [device](const Present& p) { return p.device.get() == device; });
    Announce(path);
}

// One announcement per camera: of the devices present under a path, the V4L2 node is preferred (its controls
// are reachable), else the first that came; a PipeWire node in front of a V4L2 node already announced is
// therefore never announced. The path is announced gone when nothing is left under it.
void DeviceWatch::Announce(const std::string& path) {
    std::vector<Present>& here = present_[path];
    auto preferred = std::find_if(here.begin(), here.end(), [](const Present& p) { return p.v4l2; });
    if (preferred == here.end() && !here.empty()) preferred = here.begin();
    if (preferred == here.end()) {
        present_.erase(path);
        if (announced_.erase(path) == 0) return;
        preview::QueueCall(receiver_.get(), [this, path] {
            if (sink_) sink_->DeviceRemoved(path.c_str());
        });
        return;
    }
    GstDevice*& last = announced_[path];
    if (last == preferred->device.get()) return;
    last = preferred->device.get();
    preview::QueueCall(receiver_.get(), [this, device = preferred->device] {
        if (sink_) sink_->DeviceArrived(MakeDeviceMoniker(device).get());
    });
}

}  // namespace dshow_internal
