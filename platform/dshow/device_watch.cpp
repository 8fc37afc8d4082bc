// The device watch: the providers started and stopped on their threads, their messages, the devices present per
// path, and the changes queued to the watching thread's sink.
#include "platform/dshow/device_watch.h"

#include <QObject>
#include <algorithm>
#include <atomic>
#include <set>

#include "platform/dshow/device_providers.h"
#include "platform/dshow/device_watch_testing.h"
#include "platform/dshow/devices.h"
#include "platform/dshow/thread_handover.h"

namespace dshow_internal {
namespace {

// The providers' starts asked for and not through yet, of every watch (DeviceProviderStartsPendingForTesting).
std::atomic<size_t> gStartsPending{0};

// Counts one start through when the provider's thread leaves it, whichever way.
struct StartThrough {
    ~StartThrough() { gStartsPending.fetch_sub(1, std::memory_order_release); }
};

}  // namespace

DeviceWatch::DeviceWatch(ComPtr<IDeviceChangeSink> sink, std::shared_ptr<ChosenFormats> chosen)
    : shared_(std::make_shared<Shared>()),
      receiver_(std::make_unique<QObject>()),
      sink_(std::move(sink)),
      chosen_(std::move(chosen)) {
    shared_->watch = this;
    std::vector<GstRef<GstDeviceProvider>> providers = VideoSourceProviders();
    // The cameras of the last listing, which the program holds rows of: each is either met again by its provider's
    // start or announced gone then (pulled out before the watch got to it).
    {
        std::lock_guard g(shared_->lock);
        for (GstRef<GstDeviceProvider>& provider : providers)
            for (GstRef<GstDevice>& device : LastListed(provider.get()))
                listed_[DevicePath(device.get())].insert(provider.get());
    }
    // As the class enumerator does: every provider's devices, the duplicates sorted out here.
    for (GstRef<GstDeviceProvider>& provider : providers) {
        Watched w;
        w.bus = GstRef<GstBus>::Adopt(gst_device_provider_get_bus(provider.get()));
        gst_bus_enable_sync_message_emission(w.bus.get());
        // The handler owns a share of `Shared`, let go when the handler is disconnected and no call of it runs.
        w.handler = g_signal_connect_data(
            w.bus.get(), "sync-message", G_CALLBACK(&DeviceWatch::OnMessage), new std::shared_ptr<Shared>(shared_),
            [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Shared>*>(data); }, GConnectFlags{});
        w.started = std::make_shared<bool>(false);
        gStartsPending.fetch_add(1, std::memory_order_relaxed);
        ProviderCall::Post(
            provider.get(),
            [started = w.started, shared = shared_](GstDeviceProvider* p) {
                const StartThrough through;
                // A provider started already (GStreamer's PipeWire provider is never stopped, see below) announces
                // nothing now: the devices it follows arrive here as a start would bring them.
                const bool already = gst_device_provider_is_started(p);
                *started = gst_device_provider_start(p);
                if (!*started) return;
                std::set<std::string> followed;
                GList* list = gst_device_provider_get_devices(p);
                for (GList* l = list; l; l = l->next) {
                    GstRef<GstDevice> device = GstRef<GstDevice>::Adopt(GST_DEVICE(l->data));
                    if (!IsVideoSource(device.get())) continue;
                    followed.insert(DevicePath(device.get()));
                    if (!already) continue;  // a start announces its devices itself, on the bus
                    std::lock_guard g(shared->lock);
                    if (shared->watch) shared->watch->Added(device.get());
                }
                g_list_free(list);
                std::lock_guard g(shared->lock);
                if (shared->watch) shared->watch->Started(p, followed);
            },
            false);
        w.provider = std::move(provider);
        providers_.push_back(std::move(w));
    }
}

DeviceWatch::~DeviceWatch() {
    {
        std::lock_guard g(shared_->lock);
        shared_->watch = nullptr;
    }
    std::vector<std::shared_ptr<ProviderCall>> stops;
    for (Watched& w : providers_) {
        g_signal_handler_disconnect(w.bus.get(), w.handler);
        gst_bus_disable_sync_message_emission(w.bus.get());
        GstDeviceProvider* provider = w.provider.get();
        // GStreamer's PipeWire provider (PipeWire 0.3) is never stopped once started: its stop crashes on its loop
        // thread when the daemon's answer to its last request is still on the way, and a PipeWire source closed
        // after it stopped crashes too. Started for good, it ends with the process.
        if (IsPipeWireProvider(provider)) continue;
        // A provider that does not answer is not waited for: its stop runs after the call it is stuck in.
        const bool stalled = ProviderCall::Stalled(provider);
        auto stop = ProviderCall::Post(
            provider,
            [started = w.started](GstDeviceProvider* p) {
                if (*started) gst_device_provider_stop(p);
            },
            false);
        if (!stalled) stops.push_back(std::move(stop));
    }
    // Stopping the providers ends their threads; a stop that takes too long (its server stopped answering) is left
    // to finish on its own, unheard.
    const auto deadline = ProviderClock::now() + kProviderStopWait;
    for (auto& stop : stops) stop->Wait(deadline);
    // Changes still queued go with their receiver, unseen.
    receiver_.reset();
    sink_.reset();
}

void DeviceWatch::OnMessage(GstBus*, GstMessage* message, gpointer data) {
    Shared& shared = **static_cast<std::shared_ptr<Shared>*>(data);
    GstDevice* device = nullptr;
    switch (GST_MESSAGE_TYPE(message)) {
        case GST_MESSAGE_DEVICE_ADDED: {
            gst_message_parse_device_added(message, &device);
            GstRef<GstDevice> owned = GstRef<GstDevice>::Adopt(device);
            if (!IsVideoSource(owned.get())) break;
            std::lock_guard g(shared.lock);
            if (shared.watch) shared.watch->Added(owned.get());
            break;
        }
        case GST_MESSAGE_DEVICE_REMOVED: {
            gst_message_parse_device_removed(message, &device);
            GstRef<GstDevice> owned = GstRef<GstDevice>::Adopt(device);
            if (!IsVideoSource(owned.get())) break;
            std::lock_guard g(shared.lock);
            if (shared.watch) shared.watch->Removed(owned.get());
            break;
        }
        default:
            break;
    }
}

void DeviceWatch::Added(GstDevice* device) {
    const DeviceOrigin origin = ClassifyDevice(device);
    if (!CapturesVideo(origin)) return;  // a metadata node beside the camera's capture node
    const std::string path = DevicePath(device);
    std::vector<Present>& here = present_[path];
    for (const Present& p : here)
        if (p.device.get() == device) return;
    here.push_back({GstRef<GstDevice>::Share(device), origin.kind == DeviceOrigin::Kind::V4l2});
    Announce(path);
}

void DeviceWatch::Removed(GstDevice* device) {
    const std::string path = DevicePath(device);
    auto it = present_.find(path);
    if (it == present_.end()) return;
    std::erase_if(it->second, [device](const Present& p) { return p.device.get() == device; });
    Announce(path);
}

void DeviceWatch::Started(GstDeviceProvider* provider, const std::set<std::string>& followed) {
    for (auto it = listed_.begin(); it != listed_.end();) {
        std::set<GstDeviceProvider*>& listers = it->second;
        if (listers.erase(provider) == 0) {  // not listed by this provider
            ++it;
            continue;
        }
        if (followed.count(it->first)) {  // met again: announced as present
            it = listed_.erase(it);
            continue;
        }
        if (!listers.empty()) {  // another provider that listed it may still follow it
            ++it;
            continue;
        }
        // Listed, and followed by none of the providers that listed it: pulled out before the watch met it.
        const std::string path = it->first;
        it = listed_.erase(it);
        if (present_.count(path) || announced_.count(path)) continue;
        preview::QueueCall(receiver_.get(), [this, path] {
            if (sink_) sink_->DeviceRemoved(path.c_str());
        });
    }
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
        if (sink_) sink_->DeviceArrived(MakeDeviceMoniker(device, chosen_).get());
    });
}

}  // namespace dshow_internal

size_t DeviceProviderStartsPendingForTesting() {
    return dshow_internal::gStartsPending.load(std::memory_order_acquire);
}
