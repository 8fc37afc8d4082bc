// The single, non-resizable border of a form: a title bar with system menu, minimise and close only, and a
// fixed client size that a window system's maximise or full-screen request cannot break.
#pragma once

#include <QSize>

class QWidget;

// Gives the top-level `form` its border and fixes its client area at `clientSize`; the form keeps its
// fixed size through maximise and full screen as KeepFixedSizeWindows describes.
void SetSingleBorder(QWidget* form, QSize clientSize);

// From now on every top-level window of the application whose size is fixed (minimum = maximum: the
// single-bordered forms, the message boxes) survives a window system's maximise or full-screen
// request: on Wayland Qt's own title bar offers maximise on every window whatever its flags, and the
// compositor then demands the size it configures, dropping a client that keeps its fixed size. Such a
// window follows that size while the state lasts, asks to be normal again at once, and takes its fixed
// size back when it is. Resizable windows are left alone. Run once by the application object.
void KeepFixedSizeWindows();
