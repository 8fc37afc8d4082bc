// Owning references to GStreamer and GLib objects, and the one-time GStreamer initialisation. Platform sources only.
#pragma once

#include "platform/com/com.h"  // before GLib, whose TRUE/FALSE macros would clash

#include <gst/gst.h>

#include <memory>
#include <string>
#include <utility>

namespace dshow_internal {

// Releases one reference of the held pointer with the matching GStreamer/GLib function.
template <class T>
struct GstUnref {
    void operator()(T* p) const {
        if constexpr (std::is_same_v<T, GstCaps>)
            gst_caps_unref(p);
        else if constexpr (std::is_same_v<T, GstSample>)
            gst_sample_unref(p);
        else if constexpr (std::is_same_v<T, GstBuffer>)
            gst_buffer_unref(p);
        else if constexpr (std::is_same_v<T, GstMessage>)
            gst_message_unref(p);
        else if constexpr (std::is_same_v<T, GstQuery>)
            gst_query_unref(p);
        else if constexpr (std::is_same_v<T, GstStructure>)
            gst_structure_free(p);
        else if constexpr (std::is_same_v<T, GError>)
            g_error_free(p);
        else if constexpr (std::is_same_v<T, char>)
            g_free(p);
        else
            gst_object_unref(p);
    }
};

// A counted GStreamer reference: unique ownership of one reference. Adopt() takes a reference the
// caller owns (a "transfer full" result); Share() adds one (a borrowed pointer).
template <class T>
class GstRef {
public:
    GstRef() = default;
    GstRef(std::nullptr_t) {}
    static GstRef Adopt(T* p) {
        GstRef r;
        r.p_.reset(p);
        return r;
    }
    static GstRef Share(T* p) {
        if (p) {
            if constexpr (std::is_same_v<T, GstCaps>)
                gst_caps_ref(p);
            else if constexpr (std::is_same_v<T, GstSample>)
                gst_sample_ref(p);
            else if constexpr (std::is_same_v<T, GstBuffer>)
                gst_buffer_ref(p);
            else
                gst_object_ref(p);
        }
        return Adopt(p);
    }
    // Takes a newly made, possibly floating GstObject and owns it (sinks the floating reference).
    static GstRef Sink(T* p) {
        if (p) gst_object_ref_sink(p);
        return Adopt(p);
    }
    GstRef(GstRef&&) noexcept = default;
    GstRef& operator=(GstRef&&) noexcept = default;
    GstRef(const GstRef& o) { *this = Share(o.get()); }
    GstRef& operator=(const GstRef& o) {
        if (this != &o) *this = Share(o.get());
        return *this;
    }

    T* get() const { return p_.get(); }
    T* operator->() const { return p_.get(); }
    explicit operator bool() const { return p_ != nullptr; }
    T* release() { return p_.release(); }
    void reset() { p_.reset(); }

private:
    std::unique_ptr<T, GstUnref<T>> p_;
};

using GCharPtr = std::unique_ptr<char, GstUnref<char>>;
using GErrorPtr = std::unique_ptr<GError, GstUnref<GError>>;

inline std::string TakeString(char* s) {
    GCharPtr owned(s);
    return s ? std::string(s) : std::string();
}

// Initialises GStreamer once per process; false when it could not be initialised.
bool EnsureGstreamer();

}  // namespace dshow_internal
