// Saving and copying the still frame: the actions, the file dialog, the atomic write and the clipboard.
#include "app/still.h"

#include <QAction>
#include <QBuffer>
#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImageWriter>
#include <QMimeData>
#include <QSaveFile>
#include <QStandardPaths>
#include <memory>
#include <utility>

#include "app/Unit1.h"
#include "toolkit/application.h"
#include "toolkit/image.h"
#include "toolkit/message_box.h"

namespace {

// The folder of the last successful save, for this run only: the program keeps no settings.
QString gLastFolder;

QString AskWithFileDialog(QWidget* parent, const QString& suggestedPath) {
    QFileDialog dialog(parent, QStringLiteral("Сохранить кадр"), suggestedPath,
                       QStringLiteral("PNG (*.png);;JPEG (*.jpg *.jpeg);;BMP (*.bmp)"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setDefaultSuffix(QStringLiteral("png"));
    dialog.selectFile(QFileInfo(suggestedPath).fileName());
    // A name typed without an extension takes the one of the chosen type.
    QObject::connect(&dialog, &QFileDialog::filterSelected, &dialog, [&dialog](const QString& filter) {
        dialog.setDefaultSuffix(filter.startsWith(QLatin1String("JPEG"))  ? QStringLiteral("jpg")
                                : filter.startsWith(QLatin1String("BMP")) ? QStringLiteral("bmp")
                                                                          : QStringLiteral("png"));
    });
    if (dialog.exec() != QDialog::Accepted) return {};
    const QStringList chosen = dialog.selectedFiles();
    return chosen.isEmpty() ? QString() : chosen.first();
}

TAskSaveFileNameFn gAskSaveFileName = &AskWithFileDialog;

// The image writer's format for a file name: JPEG and BMP by their extensions, PNG for anything else.
QByteArray FormatFor(const QString& path) {
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix == QLatin1String("jpg") || suffix == QLatin1String("jpeg")) return "JPEG";
    if (suffix == QLatin1String("bmp")) return "BMP";
    return "PNG";
}

QImage StillImage(TForm1* form) {
    return PictureToImage(form->Image1->Picture());
}

}  // namespace

TAskSaveFileNameFn SetAskSaveFileNameFunction(TAskSaveFileNameFn fn) {
    return std::exchange(gAskSaveFileName, fn ? std::move(fn) : TAskSaveFileNameFn(&AskWithFileDialog));
}

QString StillFileName(const QDateTime& when) {
    return QStringLiteral("vemora-%1.png").arg(when.toString(QStringLiteral("yyyyMMdd-HHmmss")));
}

QString StillFolder() {
    if (!gLastFolder.isEmpty() && QFileInfo(gLastFolder).isDir()) return gLastFolder;
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    if (!pictures.isEmpty() && QFileInfo(pictures).isDir()) return pictures;
    return QDir::homePath();
}

void ForgetStillFolder() {
    gLastFolder.clear();
}

QString WriteStillImage(const QImage& image, const QString& path) {
    // Encoded in memory first, so that an encoder's failure and a file's failure each keep their own reason.
    const QByteArray format = FormatFor(path);
    QByteArray encoded;
    {
        QBuffer buffer(&encoded);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, format);
        if (format == "JPEG") writer.setQuality(95);  // a kept frame, not a thumbnail
        if (!writer.write(image)) return writer.errorString();
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return file.errorString();
    // A write may take only part of the bytes (the device filled up, a size limit reached) and report no error;
    // the next one then fails and says why. The temporary file goes with `file`, and whatever stood under the
    // name before is untouched.
    for (qsizetype done = 0; done < encoded.size();) {
        const qint64 n = file.write(encoded.constData() + done, encoded.size() - done);
        if (n <= 0) {
            const QString reason =
                file.error() != QFileDevice::NoError ? file.errorString() : QStringLiteral("ошибка записи");
            file.cancelWriting();
            return reason;
        }
        done += static_cast<qsizetype>(n);
    }
    if (!file.flush()) {
        const QString reason = file.errorString();
        file.cancelWriting();
        return reason;
    }
    if (!file.commit()) return file.errorString();
    return {};
}

QString SaveFailedText(const QString& path, const QString& reason) {
    return QStringLiteral("Не удалось сохранить кадр в файл «%1»: %2").arg(QDir::toNativeSeparators(path), reason);
}

void SaveStillFrame(TForm1* form) {
    const QImage image = StillImage(form);
    if (image.isNull()) return;
    const QString suggested = QDir(StillFolder()).filePath(StillFileName(QDateTime::currentDateTime()));
    QString path = gAskSaveFileName(form, suggested);
    if (path.isEmpty()) return;
    if (QFileInfo(path).suffix().isEmpty() && !QFileInfo(path).isDir()) path += QLatin1String(".png");
    const QString reason = WriteStillImage(image, path);
    if (!reason.isEmpty()) {
        ShowMessage(SaveFailedText(path, reason));
        return;
    }
    gLastFolder = QFileInfo(path).absolutePath();
}

void CopyStillFrame(TForm1* form) {
    const QImage image = StillImage(form);
    if (image.isNull()) return;
    auto data = std::make_unique<QMimeData>();
    // The image itself: the platform's clipboard offers it in every image type Qt can write.
    data->setImageData(image);
    // PNG explicitly too, lossless, for readers that ask for it by name.
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (QImageWriter(&buffer, "PNG").write(image)) data->setData(QStringLiteral("image/png"), png);
    QGuiApplication::clipboard()->setMimeData(data.release());  // the clipboard owns it
}

void InstallStillActions(TForm1* form) {
    // Owned by the form, as its controls are; the window object itself holds no field for them.
    auto* save = new QAction(QStringLiteral("Сохранить кадр…"), form);
    save->setObjectName(QLatin1String(kSaveStillActionName));
    save->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_S));
    auto* copy = new QAction(QStringLiteral("Копировать кадр"), form);
    copy->setObjectName(QLatin1String(kCopyStillActionName));
    copy->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_C));
    for (QAction* action : {save, copy}) {
        // The whole window: the focus is usually in the device list.
        action->setShortcutContext(Qt::WindowShortcut);
        action->setEnabled(false);
        form->addAction(action);
        form->Image1->addAction(action);
    }
    form->Image1->setContextMenuPolicy(Qt::ActionsContextMenu);

    QObject::connect(save, &QAction::triggered, form, [form] { DispatchEvent([form] { SaveStillFrame(form); }); });
    QObject::connect(copy, &QAction::triggered, form, [form] { DispatchEvent([form] { CopyStillFrame(form); }); });
    QObject::connect(form->Image1, &TImage::PictureChanged, form, [form, save, copy] {
        const bool keepable = PictureIsImage(form->Image1->Picture());
        save->setEnabled(keepable);
        copy->setEnabled(keepable);
    });
}
