// Internal interface between our filters and the graph: each filter's GStreamer element. Platform sources only.
#pragma once

#include "platform/com/com.h"  // before GLib, whose TRUE/FALSE macros would clash

#include <gst/gst.h>

#include "platform/dshow/dshow.h"

class IGstFilter : public IUnknown {
public:
    static constexpr IID kIid = VemoraGuid(0x00080001);
    // The filter's element (or bin), borrowed: the filter keeps its own reference for its lifetime.
    virtual GstElement* Element() = 0;
    // The graph tells the filter its name when it is added, and nullptr/"" when removed.
    virtual void JoinedGraph(IGraphBuilder* graph, const char* name) = 0;
};
inline constexpr const IID& IID_IGstFilter = IGstFilter::kIid;
