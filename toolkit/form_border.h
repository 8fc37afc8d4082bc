// The single, non-resizable border of a form: a title bar with system menu, minimise and close only, and a
// fixed client size that a window system's maximise or full-screen request cannot break.
#pragma once

#include <QSize>

class QWidget;

// Gives the top-level `form` its border and fixes its client area at `clientSize`.
//
// Where a window system maximises or shows the form full screen all the same (on Wayland, Qt's own
// title bar offers maximise on every window and the compositor then demands that the window take the
// size it configures), the form follows that size for as long as the state lasts, asks to be normal
// again at once, and takes its fixed size back when it is: a client that keeps its fixed size in the
// maximised state is dropped by the compositor.
void SetSingleBorder(QWidget* form, QSize clientSize);
