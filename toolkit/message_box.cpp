// The modal message box.
#include "toolkit/message_box.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QIcon>
#include <QMessageBox>

#include "toolkit/application.h"

void ShowMessage(const QString& text) {
    const QString caption = Application
                                ? Application->Title()
                                : DefaultTitleFromProgramPath(QCoreApplication::applicationFilePath().toStdString());
    QMessageBox box;
    box.setObjectName(QLatin1String(kMessageBoxObjectName));
    box.setIcon(QMessageBox::NoIcon);
    box.setTextFormat(Qt::PlainText);
    box.setText(text);
    box.setWindowTitle(caption);
    box.setStandardButtons(QMessageBox::Ok);
    // The button reads "OK" as text only, whatever the platform puts there: a style that gives dialog buttons
    // icons adds one (under X11 they do, with a desktop or without), and a platform theme may give its own
    // text (GNOME's "&OK").
    if (QAbstractButton* ok = box.button(QMessageBox::Ok)) {
        ok->setText(QStringLiteral("OK"));
        ok->setIcon(QIcon());
    }

    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}
