// Text helpers the property frame and its pages share.
#include "platform/olepro/page_text.h"

#include <cstring>

namespace olepro_internal {

QString DriverText(const std::string& bytes) {
    QString text = QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
    for (QChar& c : text)
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            c = QLatin1Char(' ');
    return text;
}

QString DriverText(const char* bytes) {
    return bytes ? DriverText(std::string(bytes, std::strlen(bytes))) : QString();
}

QString WithoutMnemonics(const QString& text) {
    QString escaped = text;
    escaped.replace(QLatin1Char('&'), QLatin1String("&&"));
    return escaped;
}

QString LiteralWindowTitle(const QString& text) {
    // Qt drops a lone "[*]" and shows "[*][*]" as "[*]".
    QString escaped = text;
    escaped.replace(QLatin1String("[*]"), QLatin1String("[*][*]"));
    return escaped;
}

}  // namespace olepro_internal
