// Gives back the buffer-pool references GStreamer 1.22's V4L2 source forgets at each stop. Platform sources only.
#pragma once

#include "platform/com/com.h"  // before GLib, whose TRUE/FALSE macros would clash

#include <gst/gst.h>

#include <memory>

namespace dshow_internal {

// Watches the buffer pools a V4L2 source element streams from (a probe on its output pad) and drops, on the UI
// thread, the reference gst_v4l2_object_stop leaves on each pool it orphaned, once no buffer of that pool can still
// be anywhere in our graph. Attached by the capture filter for v4l2src only; detached (the probe removed) when the
// filter goes, its pools then repaired at the next capture filter made, when the old graph is gone.
class V4l2PoolRepair {
public:
    // Null for a source that is no v4l2src, or for a V4L2 plugin that does not leak.
    static std::unique_ptr<V4l2PoolRepair> Attach(GstElement* source);
    ~V4l2PoolRepair();
    V4l2PoolRepair(const V4l2PoolRepair&) = delete;
    V4l2PoolRepair& operator=(const V4l2PoolRepair&) = delete;

    // A new bin for the capture filter around this source: it records the source's pool before the source stops.
    GstElement* NewBin();
    // UI thread, whenever the graph changes state: repairs the pools this source no longer streams from.
    void Repair();
    // UI thread, before a capture filter is made: repairs the pools of sources whose filters are gone.
    static void RepairDetached();

    struct Pools;

private:
    V4l2PoolRepair(GstElement* source, std::shared_ptr<Pools> pools);
    GstPad* pad_ = nullptr;  // our reference
    gulong probe_ = 0;
    std::shared_ptr<Pools> pools_;  // shared with the probe
};

}  // namespace dshow_internal
