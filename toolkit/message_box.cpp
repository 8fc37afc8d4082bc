// The modal message box.
#include "toolkit/message_box.h"

#include <QCoreApplication>
#include <QMessageBox>

#include "toolkit/application.h"

void ShowMessage(const QString& text) {
    const QString caption = Application ? Application->Title()
                                        : DefaultTitleFromProgramPath(
                                              QCoreApplication::applicationFilePath().toStdString());
    QMessageBox box;
    box.setObjectName(QLatin1String(kMessageBoxObjectName));
    box.setIcon(QMessageBox::NoIcon);
    box.setTextFormat(Qt::PlainText);
    box.setText(text);
    box.setWindowTitle(caption);
    box.setStandardButtons(QMessageBox::Ok);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}
