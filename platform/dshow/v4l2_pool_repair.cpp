// The repair of GStreamer 1.22's V4L2 pool leak: which pools a source streamed from, and when a forgotten reference on
// one of them may be dropped.
//
// The leak. On drivers that let mapped buffers outlive their queue (V4L2_BUF_CAP_SUPPORTS_ORPHANED_BUFS, which vb2
// drivers, uvcvideo among them, advertise), v4l2src's stop (PAUSED to READY: every graph released, every Stop of the
// settings dialog) orphans its buffer pool: gst_v4l2_object_stop (sys/v4l2/gstv4l2object.c) takes a reference on the
// pool, calls gst_v4l2_buffer_pool_orphan, which frees the driver's queue and drops the object's own reference, and
// drops its own reference only on the other path, where the pool could not be orphaned. So every orphaned pool keeps
// one reference nobody holds, and with it everything it owns: its reference on the source element, its duplicate of
// the device's fd and its GstPoll, and the element's own GstPoll: one device handle and four sockets a stop, and the
// old v4l2src alive.
//
// Why not avoid orphaning (GST_V4L2_FORCE_DRAIN): a drained pool stops only when its last buffer comes back, and the
// grabber's appsink keeps the last buffer it handed out until it hands out another; the stopped device then keeps its
// queue, so the settings dialog's new format is refused (EBUSY) and the camera looks taken by another program.
//
// The repair. Each pool the source streams from is recorded with a reference of ours. A pool it no longer streams
// from can hold no buffer anywhere in our graph once the source has pushed two buffers of a newer pool (the first one's
// push, which runs through the whole graph on the streaming thread, made the appsink, the grabber and the renderer
// let go of the old pool's); a pool of a source whose filter is gone holds none once the graph is gone, which it is
// when the next capture filter is made (the program releases a graph whole before it builds the next). Such a pool,
// inactive, with exactly one reference besides ours, has only the forgotten one left: both are dropped, and the pool
// goes with what it held. One with none besides ours is simply let go (a stop that could not orphan, a plugin that
// keeps no reference). Any other count, and the pool is left as it is and looked at again later.
#include "platform/dshow/v4l2_pool_repair.h"

#include <gst/base/gstbasesrc.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/dshow/gst_ref.h"

namespace dshow_internal {
namespace {

// Drops our reference on a pool no buffer of our graph can come from any more, and the forgotten one if it is all
// that is left besides ours; false, and the pool kept, while anything else may still hold it.
bool RepairOne(GstBufferPool* pool) {
    if (gst_buffer_pool_is_active(pool)) return false;
    const int refs = static_cast<int>(g_atomic_int_get(&G_OBJECT(pool)->ref_count));
    if (refs == 1) {
        gst_object_unref(pool);
        return true;
    }
    if (refs != 2) return false;
    gst_object_unref(pool);  // the reference gst_v4l2_object_stop kept
    gst_object_unref(pool);  // ours
    return true;
}

void RepairAll(std::vector<GstBufferPool*>& pools) {
    std::erase_if(pools, RepairOne);
}

}  // namespace

struct V4l2PoolRepair::Pools {
    std::mutex mutex;
    GstElement* source = nullptr;        // the v4l2src; a child of the bin that holds these Pools
    GstBufferPool* streaming = nullptr;  // not counted; the pool the last buffer came from
    int framesFromStreaming = 0;
    std::vector<GstBufferPool*> retired;  // our references; buffers of theirs may still be in the graph
    std::vector<GstBufferPool*> settled;  // our references; no buffer of theirs left in our graph

    bool Known(GstBufferPool* pool) const {
        return std::find(retired.begin(), retired.end(), pool) != retired.end() ||
               std::find(settled.begin(), settled.end(), pool) != settled.end();
    }
    // A pool the source streams from, or has streamed from (our reference, taken here).
    void Record(GstBufferPool* pool) {
        if (!Known(pool)) retired.push_back(GST_BUFFER_POOL(gst_object_ref(pool)));
    }

    ~Pools() {
        for (GstBufferPool* p : settled) gst_object_unref(p);
        for (GstBufferPool* p : retired) gst_object_unref(p);
    }
};

namespace {

// Whether this process's V4L2 plugin is one that forgets the reference: gst-plugins-good 1.22.
bool LeakyPlugin() {
    static const bool leaky = [] {
        GstPlugin* plugin = gst_registry_find_plugin(gst_registry_get(), "video4linux2");
        if (!plugin) return false;
        const char* version = gst_plugin_get_version(plugin);
        const bool match = version && std::strncmp(version, "1.22.", 5) == 0;
        gst_object_unref(plugin);
        return match;
    }();
    return leaky;
}

// Pools of sources whose filters are gone, with our references, under DetachedLock().
std::vector<GstBufferPool*>& Detached() {
    static auto* pools = new std::vector<GstBufferPool*>;  // never destroyed: pools may outlive static teardown
    return *pools;
}
std::mutex& DetachedLock() {
    static auto* lock = new std::mutex;
    return *lock;
}

// Drops our reference, and the forgotten one if it is all that is left; false when the pool is still in use.
GstPadProbeReturn OnBuffer(GstPad*, GstPadProbeInfo* info, gpointer data) {
    // The camera's streaming thread: a pointer compare and a counter, under a lock nobody holds for long.
    auto& pools = **static_cast<std::shared_ptr<V4l2PoolRepair::Pools>*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    GstBufferPool* pool = buffer ? buffer->pool : nullptr;
    if (!pool) return GST_PAD_PROBE_OK;
    std::lock_guard lock(pools.mutex);
    if (pool != pools.streaming) {
        pools.Record(pool);
        pools.streaming = pool;
        pools.framesFromStreaming = 0;
    }
    // The first buffer of this pool has gone through the whole graph: every older pool's buffer was let go.
    // Repaired here and then, on the camera's thread: a pool ends without calling back into the graph.
    if (++pools.framesFromStreaming == 2) {
        std::erase_if(pools.retired, [&](GstBufferPool* p) {
            if (p == pool) return false;
            pools.settled.push_back(p);
            return true;
        });
        RepairAll(pools.settled);
    }
    return GST_PAD_PROBE_OK;
}

// The capture filter's bin for a v4l2src: before its children leave PAUSED (the source's stop, where the pool is
// orphaned and detached from the source), the pool the source has is recorded, also when no buffer of it was pushed
// yet (a rebuild before the first frame).
struct VemoraCaptureBin {
    GstBin parent;
};
struct VemoraCaptureBinClass {
    GstBinClass parent;
};
G_DEFINE_TYPE(VemoraCaptureBin, vemora_capture_bin, GST_TYPE_BIN)

GQuark PoolsQuark() {
    static const GQuark quark = g_quark_from_static_string("vemora-v4l2-pools");
    return quark;
}

GstStateChangeReturn CaptureBinChangeState(GstElement* element, GstStateChange transition) {
    if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) {
        auto* pools =
            static_cast<std::shared_ptr<V4l2PoolRepair::Pools>*>(g_object_get_qdata(G_OBJECT(element), PoolsQuark()));
        if (pools && (*pools)->source && GST_IS_BASE_SRC((*pools)->source)) {
            if (GstBufferPool* pool = gst_base_src_get_buffer_pool(GST_BASE_SRC((*pools)->source))) {
                std::lock_guard lock((*pools)->mutex);
                (*pools)->Record(pool);
                gst_object_unref(pool);
            }
        }
    }
    return GST_ELEMENT_CLASS(vemora_capture_bin_parent_class)->change_state(element, transition);
}

void vemora_capture_bin_class_init(VemoraCaptureBinClass* klass) {
    GST_ELEMENT_CLASS(klass)->change_state = CaptureBinChangeState;
}
void vemora_capture_bin_init(VemoraCaptureBin*) {}

}  // namespace

std::unique_ptr<V4l2PoolRepair> V4l2PoolRepair::Attach(GstElement* source) {
    GstElementFactory* factory = source ? gst_element_get_factory(source) : nullptr;
    const char* name = factory ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)) : nullptr;
    if (!name || std::strcmp(name, "v4l2src") != 0 || !LeakyPlugin()) return nullptr;
    auto pools = std::make_shared<Pools>();
    pools->source = source;
    return std::unique_ptr<V4l2PoolRepair>(new V4l2PoolRepair(source, std::move(pools)));
}

GstElement* V4l2PoolRepair::NewBin() {
    GstElement* bin = GST_ELEMENT(g_object_new(vemora_capture_bin_get_type(), nullptr));
    g_object_set_qdata_full(G_OBJECT(bin), PoolsQuark(), new std::shared_ptr<Pools>(pools_),
                            [](gpointer data) { delete static_cast<std::shared_ptr<Pools>*>(data); });
    return bin;
}

V4l2PoolRepair::V4l2PoolRepair(GstElement* source, std::shared_ptr<Pools> pools) : pools_(std::move(pools)) {
    pad_ = gst_element_get_static_pad(source, "src");
    if (!pad_) return;
    probe_ = gst_pad_add_probe(pad_, GST_PAD_PROBE_TYPE_BUFFER, &OnBuffer, new std::shared_ptr<Pools>(pools_),
                               [](gpointer data) { delete static_cast<std::shared_ptr<Pools>*>(data); });
}

V4l2PoolRepair::~V4l2PoolRepair() {
    if (pad_) {
        if (probe_) gst_pad_remove_probe(pad_, probe_);
        gst_object_unref(pad_);
    }
    // The filter is gone: its source streams no more. Every pool it had waits for the graph to go.
    std::lock_guard lock(pools_->mutex);
    std::lock_guard detachedLock(DetachedLock());
    std::vector<GstBufferPool*>& detached = Detached();
    for (std::vector<GstBufferPool*>* from : {&pools_->settled, &pools_->retired}) {
        detached.insert(detached.end(), from->begin(), from->end());
        from->clear();
    }
    pools_->streaming = nullptr;
}

void V4l2PoolRepair::Repair() {
    std::vector<GstBufferPool*> settled;
    {
        std::lock_guard lock(pools_->mutex);
        settled.swap(pools_->settled);
    }
    RepairAll(settled);
    std::lock_guard lock(pools_->mutex);
    pools_->settled.insert(pools_->settled.end(), settled.begin(), settled.end());
}

void V4l2PoolRepair::RepairDetached() {
    std::lock_guard lock(DetachedLock());
    RepairAll(Detached());
}

}  // namespace dshow_internal
