// Asking the window system to activate one of our windows (raise it and give it the keyboard).
#pragma once

class QWidget;

// Asks the window system to make the top-level `window` the active window, on behalf of the window that is
// active now (whose latest input event the request cites: compositors grant activations to the client the user
// is using, and only those). On X11 this is Qt's own request; on Wayland an xdg-activation token is asked for
// with the active window's surface and the seat's latest serial and then handed in for `window`, which Qt 6.4
// does not do by itself. Returns at once; the window system may still refuse.
void RequestActivation(QWidget* window);
