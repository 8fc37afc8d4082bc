// Calls into GStreamer's video-source device providers, each provider's on a thread of its own and waited for only
// so long: a provider whose server accepts and never answers holds its own thread, never the caller's.
#pragma once

#include "platform/com/com.h"  // before GLib, whose TRUE/FALSE macros would clash

#include <gst/gst.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "platform/dshow/gst_ref.h"

namespace dshow_internal {

using ProviderClock = std::chrono::steady_clock;

// How long a listing waits for the providers, all asked at once, and how long a watch's end waits for their stops.
// Providers answer in milliseconds (a V4L2 node, a local daemon: a few tens the first time); one that has not
// answered by then is left out of that listing, so the window shows in time whatever a media daemon does.
// Sanitizer builds run everything several times slower, the more so on a loaded machine: they wait longer.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::chrono::milliseconds kProviderAnswerWait{5000};
inline constexpr std::chrono::milliseconds kProviderStopWait{3000};
#else
inline constexpr std::chrono::milliseconds kProviderAnswerWait{1500};
inline constexpr std::chrono::milliseconds kProviderStopWait{1000};
#endif

// The video-source providers in the order a device monitor takes them: rank (marginal and above), then name.
std::vector<GstRef<GstDeviceProvider>> VideoSourceProviders();

// Whether `provider` is GStreamer's PipeWire device provider.
bool IsPipeWireProvider(GstDeviceProvider* provider);

// Whether a device is one a listing keeps: of class "Video/Source", with caps (any).
bool IsVideoSource(GstDevice* device);

// The video-source devices of every provider that answers by `deadline`, providers in order, each provider's own
// order kept. A provider that is still busy with an earlier call nobody waits for any more (it does not answer) is
// not asked again until that call returns.
std::vector<GstRef<GstDevice>> ProbeVideoSources(ProviderClock::time_point deadline);

// The video-source devices `provider` gave the last listing (ProbeVideoSources), none when it was left out of it.
// The device watch compares them with what the provider follows once started: a camera listed and pulled out
// before then is gone.
std::vector<GstRef<GstDevice>> LastListed(GstDeviceProvider* provider);

// A call queued on a provider's thread: calls on one provider run one after another, in the order they were
// queued (GStreamer serialises them anyway, and a stop must not overtake its start). The call owns what it
// captures: it may run long after its caller stopped waiting.
class ProviderCall {
public:
    // Queues `work` on `provider`'s thread. A call marked `droppable` is dropped when its caller gives up before
    // it began (a probe whose answer nobody reads); others run whenever the provider is free again.
    static std::shared_ptr<ProviderCall> Post(GstDeviceProvider* provider, std::function<void(GstDeviceProvider*)> work,
                                              bool droppable);
    // Whether the provider is known not to answer: a call it runs or has queued was given up on and has neither
    // returned nor been dropped yet.
    static bool Stalled(GstDeviceProvider* provider);

    // Waits until the call has run or `deadline` passed; true when it has run. Giving up marks the provider
    // stalled until this call returns, or, when it is dropped before it began, until its thread gets to it. Any
    // thread.
    bool Wait(ProviderClock::time_point deadline);

    struct Lane;
    ProviderCall(Lane* lane, std::function<void(GstDeviceProvider*)> work, bool droppable)
        : lane_(lane), work_(std::move(work)), droppable_(droppable) {}

private:
    Lane* lane_;  // lanes live as long as the process
    std::function<void(GstDeviceProvider*)> work_;
    const bool droppable_;
    bool begun_ = false;    // under the lane's lock
    bool done_ = false;     // under the lane's lock
    bool dropped_ = false;  // under the lane's lock
    bool givenUp_ = false;  // under the lane's lock: counted in the lane's calls given up on
};

}  // namespace dshow_internal
