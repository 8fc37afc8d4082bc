// Window handles: the platform's HWND for a widget, given without turning the widget into a native window.
#pragma once

#include <cstdint>

class QWidget;

using HWND = uintptr_t;

// A handle names a widget for the platform calls that take a window (a video window's owner, a property
// frame's owner). It is not the window system's id: asking a widget for that (QWidget::winId) makes it
// and its parents native windows, which on Wayland become subsurfaces that Qt repaints at the wrong
// offset. Handles are numbers of our own, never 0 and never given out twice in a run.
//
// UI thread only, like the widgets they name.

// The widget's handle, made on the first request (its parents' first, as a window's parents exist
// before it) and the same for the widget's whole life; 0 for no widget.
HWND WindowHandle(QWidget* widget);

// The widget `handle` names; nullptr for 0, a number never given out, or a handle whose widget is gone.
QWidget* WidgetFromHandle(HWND handle);
