// Text helpers the property frame and its pages share: driver strings made safe to show as plain text.
#pragma once

#include <QString>
#include <string>

namespace olepro_internal {

// A driver or device string as plain text: invalid UTF-8 becomes replacement characters, control
// characters (line breaks, tabs, escapes) become spaces so one name stays on one line.
QString DriverText(const std::string& bytes);
QString DriverText(const char* bytes);

// For widgets that read '&' as a shortcut marker (buttons, check boxes, tab titles).
QString WithoutMnemonics(const QString& text);

// For window titles, where Qt reads "[*]" as the modified-marker placeholder.
QString LiteralWindowTitle(const QString& text);

}  // namespace olepro_internal
