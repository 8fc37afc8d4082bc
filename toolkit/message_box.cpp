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
    if (QAbstractButton* ok = box.button(QMessageBox::Ok)) ok->setIcon(QIcon());  // a plain button, as the text says

    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}
