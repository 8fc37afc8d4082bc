// The modal message box: one plain text, a single OK button, no icon, the application's title as caption.
#pragma once

#include <QString>

// Object name of every box, so that a test can tell it from other modal widgets.
inline constexpr const char* kMessageBoxObjectName = "vemoraMessageBox";

// Shows the box modally and returns when it is dismissed.
void ShowMessage(const QString& text);
