// Keeping the still frame: Image1's context menu and the window's shortcuts that save the grabbed frame to a file
// or copy it to the clipboard, at its full size and with its exact pixels.
#pragma once

#include <QDateTime>
#include <QImage>
#include <QString>
#include <functional>

class QWidget;
class TForm1;

// Object names of the two actions (tests find them on the form).
inline constexpr const char* kSaveStillActionName = "saveStillAction";
inline constexpr const char* kCopyStillActionName = "copyStillAction";

// Gives the form the actions "Сохранить кадр…" (Ctrl+S) and "Копировать кадр" (Ctrl+C): shortcuts of the whole
// window, entries of Image1's context menu, enabled only while Image1 holds a picture that can be kept.
void InstallStillActions(TForm1* form);

// Asks the user for the file to save into, starting at `suggestedPath`; an empty result cancels. Qt's file
// dialog by default; tests put their own in its place.
using TAskSaveFileNameFn = std::function<QString(QWidget* parent, const QString& suggestedPath)>;
TAskSaveFileNameFn SetAskSaveFileNameFunction(TAskSaveFileNameFn fn);

// The handlers behind the two actions (nothing happens without a picture).
void SaveStillFrame(TForm1* form);
void CopyStillFrame(TForm1* form);

// The file name offered for a frame grabbed at `when`: vemora-YYYYMMDD-HHMMSS.png.
QString StillFileName(const QDateTime& when);
// Where the file dialog opens: the folder last saved into during this run, else the user's pictures folder,
// else the home folder.
QString StillFolder();
// Forgets the folder last saved into (tests start each case afresh).
void ForgetStillFolder();

// Writes `image` to `path` through a temporary file renamed into place, in the format its extension names (PNG,
// JPEG for .jpg/.jpeg, BMP); nothing is left behind on failure. Returns the reason of a failure, empty on success.
QString WriteStillImage(const QImage& image, const QString& path);
// The message of a failed save, naming the file and the reason.
QString SaveFailedText(const QString& path, const QString& reason);
