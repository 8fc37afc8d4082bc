// Test access to the video renderer's surface and the image it shows. Tests only; the program never includes it.
#pragma once

#include <QImage>
#include <QWidget>

#include "platform/com/com.h"

// The renderer's preview surface widget, or nullptr (no owner yet, or the owner deleted it).
QWidget* VideoRendererSurfaceForTesting(IUnknown* renderer);
// A copy of the image the surface shows now (device pixels, with its device pixel ratio); null
// before the first frame.
QImage VideoRendererShownImageForTesting(IUnknown* renderer);
