// Test access to the video renderer's surface and the image it shows. Tests only; the program never includes it.
#pragma once

#include <QImage>
#include <QWidget>

#include <cstdint>
#include <functional>

#include "platform/com/com.h"

// The renderer's preview surface widget, or nullptr (no owner yet, or the owner deleted it).
QWidget* VideoRendererSurfaceForTesting(IUnknown* renderer);
// A copy of the image the surface shows now (device pixels, with its device pixel ratio); null
// before the first frame.
QImage VideoRendererShownImageForTesting(IUnknown* renderer);

// Frames the renderer's sink has rendered for its surface so far (0 for no renderer).
uint64_t VideoRendererRenderedFramesForTesting(IUnknown* renderer);

// One paint of a frame: its number (1 for the first frame rendered, one more for each), when its
// buffer reached the sink and when the paint was done (steady clock, nanoseconds).
struct PreviewPaint {
    uint64_t sequence = 0;
    int64_t arrivedNs = 0;
    int64_t paintedNs = 0;
};
// Calls `observer` on the UI thread after every paint of a frame; an empty function stops it.
void VideoRendererOnPaintForTesting(IUnknown* renderer, std::function<void(const PreviewPaint&)> observer);
