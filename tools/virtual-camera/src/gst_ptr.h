// Owning pointers for GStreamer and GLib objects used by the virtual camera and its tests.
#pragma once

#include <gst/gst.h>

#include <memory>

namespace vcam {

// Each deleter pairs one kind of GStreamer or GLib handle with its own release call, so a smart
// pointer stands for exactly one reference or allocation and drops it once. Wrapping takes over a
// reference and adds none. A null handle can be wrapped too, since unique_ptr then skips the
// deleter.
struct GstObjectUnref {
    void operator()(gpointer p) const { gst_object_unref(p); }
};
struct GstMiniObjectUnref {
    void operator()(GstMiniObject* p) const { gst_mini_object_unref(p); }
    void operator()(GstCaps* p) const { gst_caps_unref(p); }
    void operator()(GstBuffer* p) const { gst_buffer_unref(p); }
    void operator()(GstMessage* p) const { gst_message_unref(p); }
    void operator()(GstSample* p) const { gst_sample_unref(p); }
};
struct GstStructureFree {
    void operator()(GstStructure* p) const { gst_structure_free(p); }
};
struct GFreeDeleter {
    void operator()(gpointer p) const { g_free(p); }
};
// Drops one reference per element as well as freeing the list's cells, so it fits only lists that
// own their elements.
struct GstDeviceListFree {
    void operator()(GList* l) const { g_list_free_full(l, gst_object_unref); }
};

template <typename T>
using GstObjPtr = std::unique_ptr<T, GstObjectUnref>;
using ElementPtr = GstObjPtr<GstElement>;
using BusPtr = GstObjPtr<GstBus>;
using PadPtr = GstObjPtr<GstPad>;
using DevicePtr = GstObjPtr<GstDevice>;
using DeviceMonitorPtr = GstObjPtr<GstDeviceMonitor>;
using ClockPtr = GstObjPtr<GstClock>;
using CapsPtr = std::unique_ptr<GstCaps, GstMiniObjectUnref>;
using BufferPtr = std::unique_ptr<GstBuffer, GstMiniObjectUnref>;
using MessagePtr = std::unique_ptr<GstMessage, GstMiniObjectUnref>;
using SamplePtr = std::unique_ptr<GstSample, GstMiniObjectUnref>;
using StructurePtr = std::unique_ptr<GstStructure, GstStructureFree>;
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;
using DeviceListPtr = std::unique_ptr<GList, GstDeviceListFree>;

}  // namespace vcam
