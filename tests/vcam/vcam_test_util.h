// Helpers of the virtual camera tests: GStreamer set-up, bounded pipeline waits and frames as 24-bit BGR.
#pragma once

#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gst_ptr.h"
#include "race_marks.h"
#include "vcam_pattern.h"

namespace vcamtest {

using namespace vcam;

inline constexpr GstClockTime kWait = 5 * GST_SECOND;  // upper bound of every wait on a pipeline

// Sets the description for the length of a scope and restores the previous one (the test env sets it empty).
class ScopedDescription {
public:
    explicit ScopedDescription(const std::string& text) {
        if (const char* old = std::getenv("VEMORA_VCAM_DEVICES")) old_ = old;
        setenv("VEMORA_VCAM_DEVICES", text.c_str(), 1);
    }
    ~ScopedDescription() {
        if (old_)
            setenv("VEMORA_VCAM_DEVICES", old_->c_str(), 1);
        else
            unsetenv("VEMORA_VCAM_DEVICES");
    }
    ScopedDescription(const ScopedDescription&) = delete;
    ScopedDescription& operator=(const ScopedDescription&) = delete;

private:
    std::optional<std::string> old_;
};

// The devices a Video/Source monitor lists, in order.
inline std::vector<DevicePtr> MonitorDevices() {
    DeviceMonitorPtr monitor(gst_device_monitor_new());
    gst_device_monitor_add_filter(monitor.get(), "Video/Source", nullptr);
    std::vector<DevicePtr> out;
    DeviceListPtr list(gst_device_monitor_get_devices(monitor.get()));
    for (GList* l = list.get(); l; l = l->next) {
        GstDevice* d = GST_DEVICE(l->data);
        GstStructure* props = gst_device_get_properties(d);
        const char* api = props ? gst_structure_get_string(props, "device.api") : nullptr;
        if (g_strcmp0(api, "vemora-virtual") == 0) out.emplace_back(GST_DEVICE(gst_object_ref(d)));
        if (props) gst_structure_free(props);
    }
    return out;
}

// Pops the next error or EOS from the bus within kWait; null on time-out.
inline MessagePtr WaitError(GstElement* pipeline, GstClockTime timeout = kWait) {
    BusPtr bus(gst_element_get_bus(pipeline));
    return MessagePtr(gst_bus_timed_pop_filtered(bus.get(), timeout,
                                                 static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS)));
}

inline std::string ErrorText(GstMessage* m) {
    if (!m || GST_MESSAGE_TYPE(m) != GST_MESSAGE_ERROR) return "(no error)";
    GError* e = nullptr;
    gchar* dbg = nullptr;
    gst_message_parse_error(m, &e, &dbg);
    std::string s = std::string(e->message) + " | " + (dbg ? dbg : "");
    g_error_free(e);
    g_free(dbg);
    return s;
}

inline bool ErrorIs(GstMessage* m, GQuark domain, int code) {
    if (!m || GST_MESSAGE_TYPE(m) != GST_MESSAGE_ERROR) return false;
    GError* e = nullptr;
    gst_message_parse_error(m, &e, nullptr);
    const bool match = g_error_matches(e, domain, code);
    g_error_free(e);
    return match;
}

// Frames handed from the streaming thread to the test under a std::mutex (visible to ThreadSanitizer,
// unlike GLib's futex locks inside appsink).
struct FrameQueue {
    std::mutex m;
    std::condition_variable cv;
    std::deque<SamplePtr> samples;

    // Streaming thread: keeps a reference to the buffer with the pad's current caps.
    // The queue reaches the streaming thread, and comes back at the pipeline's stop, through GStreamer's locks
    // (invisible to ThreadSanitizer): the handoff marks its arrival and what it did (vcam::Published/Arrived).
    static void OnHandoff(GstElement*, GstBuffer* buffer, GstPad* pad, gpointer self) {
        auto* q = static_cast<FrameQueue*>(self);
        vcam::Arrived(q);
        CapsPtr caps(gst_pad_get_current_caps(pad));
        SamplePtr s(gst_sample_new(buffer, caps.get(), nullptr, nullptr));
        {
            std::lock_guard g(q->m);
            q->samples.push_back(std::move(s));
            q->cv.notify_all();
        }
        vcam::Published(q);
    }
    SamplePtr Pop(std::chrono::milliseconds timeout) {
        std::unique_lock g(m);
        if (!cv.wait_for(g, timeout, [&] { return !samples.empty(); })) return nullptr;
        SamplePtr s = std::move(samples.front());
        samples.pop_front();
        return s;
    }
};

// device's element ! capsfilter ! fakesink, the sink unsynchronised and keeping every frame.
struct Capture {
    ElementPtr pipeline;
    GstElement* source = nullptr;  // borrowed from the pipeline
    std::unique_ptr<FrameQueue> frames = std::make_unique<FrameQueue>();

    static std::optional<Capture> FromDevice(GstDevice* device, const std::string& caps) {
        GstElement* src = gst_device_create_element(device, nullptr);
        if (!src) return std::nullopt;
        return FromElement(src, caps);
    }
    static std::optional<Capture> FromElement(GstElement* src, const std::string& caps) {
        Capture c;
        c.pipeline.reset(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr))));
        c.source = src;
        GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
        GstElement* sink = gst_element_factory_make("fakesink", nullptr);
        if (!caps.empty()) {
            CapsPtr f(gst_caps_from_string(caps.c_str()));
            g_object_set(filter, "caps", f.get(), nullptr);
        }
        g_object_set(sink, "sync", FALSE, "signal-handoffs", TRUE, nullptr);
        g_signal_connect(sink, "handoff", G_CALLBACK(FrameQueue::OnHandoff), c.frames.get());
        gst_bin_add_many(GST_BIN(c.pipeline.get()), src, filter, sink, nullptr);
        if (!gst_element_link_many(src, filter, sink, nullptr)) return std::nullopt;
        return c;
    }
    GstStateChangeReturn Play() {
        vcam::Published(frames.get());
        return gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    }
    SamplePtr Pull() { return frames->Pop(std::chrono::milliseconds(kWait / GST_MSECOND)); }
    SamplePtr TryPull() { return frames->Pop(std::chrono::milliseconds(0)); }
    ~Capture() {
        if (pipeline) gst_element_set_state(pipeline.get(), GST_STATE_NULL);
        if (frames) vcam::Arrived(frames.get());  // the streaming threads are done with it
    }
    Capture() = default;
    Capture(Capture&&) = default;
    Capture& operator=(Capture&&) = default;
};

// A capture of the one camera the monitor lists (a failure, and nothing, when it lists none or more); the element
// holds its camera's configuration, so the capture outlives the device object.
inline std::optional<Capture> CaptureOnlyDevice(const std::string& caps) {
    std::vector<DevicePtr> devices = MonitorDevices();
    if (devices.size() != 1) {
        ADD_FAILURE() << "the monitor lists " << devices.size() << " cameras, not one";
        return std::nullopt;
    }
    return Capture::FromDevice(devices[0].get(), caps);
}

// A frame converted to top-down BGR rows with libyuv (BT.601 limited range, as the caps say) or libjpeg-turbo.
struct BgrFrame {
    std::vector<uint8_t> pixels;
    int width = 0, height = 0, stride = 0;
    BgrView View() const { return {pixels.data(), width, height, stride}; }
};

std::optional<BgrFrame> ToBgr(GstSample* sample, std::string* why = nullptr);

inline bool HasPlugin() {
    GstPlugin* p = gst_registry_find_plugin(gst_registry_get(), "vemoravcam");
    if (p) gst_object_unref(p);
    return p != nullptr;
}

}  // namespace vcamtest
