// Calls into the video-source device providers on a thread per provider, and the listing that waits for them only
// until a deadline.
#include "platform/dshow/device_providers.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace dshow_internal {

// One provider's thread and the calls queued for it. A provider's call may never return (its server accepts and
// never answers, and GStreamer holds the provider's lock meanwhile), so a lane is never destroyed: its thread
// and what it uses stay valid while the process lives, and nothing ever joins it.
struct ProviderCall::Lane {
    explicit Lane(GstDeviceProvider* p) : provider(GstRef<GstDeviceProvider>::Share(p)) {
        std::thread([this] { Run(); }).detach();
    }

    // The lane's thread: runs the queued calls in order.
    void Run() {
        std::unique_lock g(lock);
        for (;;) {
            changed.wait(g, [this] { return !queue.empty(); });
            std::shared_ptr<ProviderCall> call = std::move(queue.front());
            queue.pop_front();
            if (call->dropped_) {
                // Given up on before it began: nothing of the provider's was waited on, so it is not stuck in it.
                Settle(*call);
                continue;
            }
            call->begun_ = true;
            g.unlock();
            call->work_(provider.get());
            call->work_ = nullptr;  // what it captured goes here, outside the lock
            g.lock();
            call->done_ = true;
            Settle(*call);
            changed.notify_all();
        }
    }

    // A call that returned or was dropped no longer keeps the provider stalled. Under lock.
    void Settle(ProviderCall& call) {
        if (call.givenUp_) --givenUp;
        call.givenUp_ = false;
    }

    std::mutex lock;
    std::condition_variable changed;                  // a call queued, or one done
    std::deque<std::shared_ptr<ProviderCall>> queue;  // under lock
    // Under lock: the calls given up on that have neither returned nor been dropped. While there is one, the
    // provider is stalled: its thread is stuck in that call or in one before it.
    int givenUp = 0;
    GstRef<GstDeviceProvider> provider;  // held for good
};

namespace {

ProviderCall::Lane& LaneOf(GstDeviceProvider* provider) {
    struct Lanes {
        std::mutex lock;
        std::map<GstDeviceProvider*, std::unique_ptr<ProviderCall::Lane>> lanes;  // providers held by their lanes
    };
    static Lanes* all = new Lanes;  // never destroyed: the lanes' threads may outlive every static object
    std::lock_guard g(all->lock);
    std::unique_ptr<ProviderCall::Lane>& lane = all->lanes[provider];
    if (!lane) lane = std::make_unique<ProviderCall::Lane>(provider);
    return *lane;
}

// What each provider gave the last listing. Any thread.
struct Listed {
    std::mutex lock;
    std::map<GstDeviceProvider*, std::vector<GstRef<GstDevice>>> devices;  // under lock; providers live for good
};
Listed& LastListing() {
    static Listed* listed = new Listed;  // never destroyed, as the lanes
    return *listed;
}

const char* ProviderName(GstDeviceProvider* provider) {
    GstDeviceProviderFactory* factory = gst_device_provider_get_factory(provider);
    return factory ? GST_OBJECT_NAME(factory) : G_OBJECT_TYPE_NAME(provider);
}

}  // namespace

std::shared_ptr<ProviderCall> ProviderCall::Post(GstDeviceProvider* provider,
                                                 std::function<void(GstDeviceProvider*)> work, bool droppable) {
    Lane& lane = LaneOf(provider);
    auto call = std::make_shared<ProviderCall>(&lane, std::move(work), droppable);
    std::lock_guard g(lane.lock);
    lane.queue.push_back(call);
    lane.changed.notify_all();
    return call;
}

bool ProviderCall::Stalled(GstDeviceProvider* provider) {
    Lane& lane = LaneOf(provider);
    std::lock_guard g(lane.lock);
    return lane.givenUp > 0;
}

bool ProviderCall::Wait(ProviderClock::time_point deadline) {
    std::unique_lock g(lane_->lock);
    // Past the deadline (a listing's later providers, once one took all the time) it is only looked at.
    const bool ran =
        ProviderClock::now() < deadline ? lane_->changed.wait_until(g, deadline, [this] { return done_; }) : done_;
    if (ran) return true;
    if (droppable_ && !begun_) dropped_ = true;
    if (!givenUp_) ++lane_->givenUp;
    givenUp_ = true;
    return false;
}

std::vector<GstRef<GstDeviceProvider>> VideoSourceProviders() {
    std::vector<GstRef<GstDeviceProvider>> providers;
    GList* factories = gst_device_provider_factory_list_get_device_providers(GST_RANK_MARGINAL);
    for (GList* l = factories; l; l = l->next) {
        auto* factory = GST_DEVICE_PROVIDER_FACTORY(l->data);
        if (!gst_device_provider_factory_has_classes(factory, "Video/Source")) continue;
        // The factory's one provider, shared by everything in the process.
        if (GstDeviceProvider* provider = gst_device_provider_factory_get(factory))
            providers.push_back(GstRef<GstDeviceProvider>::Adopt(provider));
    }
    gst_plugin_feature_list_free(factories);
    return providers;
}

bool IsPipeWireProvider(GstDeviceProvider* provider) {
    GstDeviceProviderFactory* factory = gst_device_provider_get_factory(provider);
    return factory && std::strcmp(GST_OBJECT_NAME(factory), "pipewiredeviceprovider") == 0;
}

bool IsVideoSource(GstDevice* device) {
    if (!gst_device_has_classes(device, "Video/Source")) return false;
    GstRef<GstCaps> caps = GstRef<GstCaps>::Adopt(gst_device_get_caps(device));
    return caps && !gst_caps_is_empty(caps.get());
}

std::vector<GstRef<GstDevice>> ProbeVideoSources(ProviderClock::time_point deadline) {
    // Written on the provider's thread, read here only once its call has run.
    struct Answer {
        std::vector<GstRef<GstDevice>> devices;
    };
    struct Asked {
        GstRef<GstDeviceProvider> provider;
        std::shared_ptr<ProviderCall> call;
        std::shared_ptr<Answer> answer;
    };
    std::vector<Asked> asked;
    for (GstRef<GstDeviceProvider>& provider : VideoSourceProviders()) {
        if (ProviderCall::Stalled(provider.get())) continue;
        auto answer = std::make_shared<Answer>();
        // A started provider answers with the devices it follows; one not started probes them now.
        auto call = ProviderCall::Post(
            provider.get(),
            [answer](GstDeviceProvider* p) {
                GList* list = gst_device_provider_get_devices(p);
                for (GList* l = list; l; l = l->next) {
                    GstRef<GstDevice> device = GstRef<GstDevice>::Adopt(GST_DEVICE(l->data));
                    if (IsVideoSource(device.get())) answer->devices.push_back(std::move(device));
                }
                g_list_free(list);
            },
            true);
        asked.push_back({std::move(provider), std::move(call), std::move(answer)});
    }
    std::map<GstDeviceProvider*, std::vector<GstRef<GstDevice>>> listed;
    std::vector<GstRef<GstDevice>> devices;
    for (Asked& a : asked) {
        if (!a.call->Wait(deadline)) {
            std::fprintf(stderr, "vemora: %s: no answer in time; its cameras are left out until it answers\n",
                         ProviderName(a.provider.get()));
            std::fflush(stderr);
            continue;
        }
        listed[a.provider.get()] = a.answer->devices;
        for (GstRef<GstDevice>& d : a.answer->devices) devices.push_back(std::move(d));
    }
    Listed& last = LastListing();
    std::lock_guard g(last.lock);
    last.devices = std::move(listed);
    return devices;
}

std::vector<GstRef<GstDevice>> LastListed(GstDeviceProvider* provider) {
    Listed& last = LastListing();
    std::lock_guard g(last.lock);
    auto it = last.devices.find(provider);
    return it == last.devices.end() ? std::vector<GstRef<GstDevice>>{} : it->second;
}

}  // namespace dshow_internal
