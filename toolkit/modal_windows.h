// Windows blocked by a modal dialog: they neither close nor keep the keyboard while the dialog is open.
#pragma once

class QWidget;

// The modal dialog that blocks the top-level window `window` now (an application-modal one blocks
// every window but itself and the windows opened from it; a window-modal one its parent's window),
// or nullptr.
QWidget* BlockingModalDialog(const QWidget* window);

// From now on, while a modal dialog is open, a window it blocks refuses to close (a compositor sends
// its close request to any window, also one Qt keeps from taking input), and when the
// window system makes a blocked window active (a click on it), the dialog is raised and activated
// again, so that the keyboard (Escape, Return) reaches the dialog. Run once by the application
// object.
void KeepModalDialogsInFront();
