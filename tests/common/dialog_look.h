// Dialog buttons as desktops dress them, on the offscreen platform: a style that gives dialog buttons their
// standard icons (as Qt's styles do under X11 with no desktop, GNOME or KDE settings alike), and a platform
// theme's own button texts, such as GNOME's "&OK".
#pragma once

#include <QApplication>
#include <QCoreApplication>
#include <QProxyStyle>
#include <QString>
#include <QTranslator>
#include <cstring>

namespace test_dialogs {

// The application's style for the length of a scope, asking for icons on dialog buttons.
class ScopedButtonIcons {
public:
    ScopedButtonIcons() : previous_(QApplication::style()->name()) { QApplication::setStyle(new Style); }
    ~ScopedButtonIcons() { QApplication::setStyle(previous_); }
    ScopedButtonIcons(const ScopedButtonIcons&) = delete;
    ScopedButtonIcons& operator=(const ScopedButtonIcons&) = delete;

private:
    class Style : public QProxyStyle {
    public:
        int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                      QStyleHintReturn* data) const override {
            if (hint == SH_DialogButtonBox_ButtonsHaveIcons) return 1;
            return QProxyStyle::styleHint(hint, option, widget, data);
        }
    };
    QString previous_;
};

// The platform theme's standard button texts with mnemonics, for the length of a scope: Qt takes them from
// the theme through its "QPlatformTheme" translations.
class ScopedThemeButtonTexts {
public:
    ScopedThemeButtonTexts() { QCoreApplication::installTranslator(&translator_); }
    ~ScopedThemeButtonTexts() { QCoreApplication::removeTranslator(&translator_); }
    ScopedThemeButtonTexts(const ScopedThemeButtonTexts&) = delete;
    ScopedThemeButtonTexts& operator=(const ScopedThemeButtonTexts&) = delete;

private:
    class Translator : public QTranslator {
    public:
        bool isEmpty() const override { return false; }
        QString translate(const char* context, const char* source, const char*, int) const override {
            if (std::strcmp(context, "QPlatformTheme") != 0) return {};
            if (std::strcmp(source, "OK") == 0) return QStringLiteral("&OK");
            if (std::strcmp(source, "Cancel") == 0) return QStringLiteral("&Cancel");
            if (std::strcmp(source, "Apply") == 0) return QStringLiteral("&Apply");
            return {};
        }
    };
    Translator translator_;
};

}  // namespace test_dialogs
