// The guard that keeps windows blocked by a modal dialog from closing or holding the keyboard.
#include "toolkit/modal_windows.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QWidget>
#include <QWindow>

#include "platform/window/activation.h"

namespace {

// The top-level widget whose window is `window`, if it is one of ours.
QWidget* WidgetOf(const QWindow* window) {
    if (!window) return nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->windowHandle() == window) return w;
    return nullptr;
}

void Activate(QWidget* dialog) {
    RequestActivation(dialog);
}

// Lives as a child of the application, on the UI thread.
class ModalGuard final : public QObject {
public:
    explicit ModalGuard(QObject* parent) : QObject(parent) {
        // A window the window system activates: its focus change reaches Qt as the application's new
        // focus window, whether or not the window may take input.
        connect(qGuiApp, &QGuiApplication::focusWindowChanged, this, [this](QWindow* focus) {
            QWidget* widget = WidgetOf(focus);
            if (!widget) return;
            QWidget* dialog = BlockingModalDialog(widget);
            if (!dialog) return;
            // After Qt's own handling of the activation (which would make the blocked window Qt's
            // active window), and once: a window system that refuses the activation is not asked again
            // until the blocked window is activated anew.
            pending_ = dialog;
            QMetaObject::invokeMethod(this, [this] {
                if (QWidget* d = pending_.data(); d && d == QApplication::activeModalWidget()) Activate(d);
                pending_.clear();
            }, Qt::QueuedConnection);
        });
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Whoever asks: a title bar's close, a compositor's close message (which Qt passes on as if the
        // program had called close() itself) or a window manager's shortcut. The program itself closes
        // no window while a dialog is open.
        if (event->type() != QEvent::Close || !watched->isWidgetType()) return false;
        auto* window = static_cast<QWidget*>(watched);
        if (!window->isWindow()) return false;
        QWidget* dialog = BlockingModalDialog(window);
        if (!dialog) return false;
        event->ignore();
        Activate(dialog);
        return true;
    }

private:
    QPointer<QWidget> pending_;
};

}  // namespace

QWidget* BlockingModalDialog(const QWidget* window) {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || !window || modal == window) return nullptr;
    // A window opened from the dialog (a message box over it) is not blocked by it.
    for (const QWidget* p = window->parentWidget(); p; p = p->parentWidget())
        if (p == modal) return nullptr;
    if (modal->windowModality() == Qt::ApplicationModal) return modal;
    if (modal->windowModality() == Qt::WindowModal)
        for (const QWidget* p = modal->parentWidget(); p; p = p->parentWidget())
            if (p->window() == window) return modal;
    return nullptr;
}

void KeepModalDialogsInFront() {
    QCoreApplication* app = QCoreApplication::instance();
    static const QString name = QStringLiteral("vemoraModalGuard");
    if (!qobject_cast<QApplication*>(app) || app->findChild<QObject*>(name, Qt::FindDirectChildrenOnly)) return;
    auto* guard = new ModalGuard(app);  // owned by the application
    guard->setObjectName(name);
    app->installEventFilter(guard);
}
