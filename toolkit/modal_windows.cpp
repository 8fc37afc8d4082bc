// The guard that keeps windows blocked by a modal dialog from closing or holding the keyboard.
#include "toolkit/modal_windows.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QTimer>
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

// Lives as a child of the application, on the UI thread.
class ModalGuard final : public QObject {
public:
    explicit ModalGuard(QObject* parent) : QObject(parent) {
        retry_.setSingleShot(true);
        connect(&retry_, &QTimer::timeout, this, &ModalGuard::HandBack);
        // A window the window system activates: its focus change reaches Qt as the application's new
        // focus window, whether or not the window may take input.
        connect(qGuiApp, &QGuiApplication::focusWindowChanged, this, [this](QWindow* focus) {
            QWidget* widget = WidgetOf(focus);
            if (!widget || !BlockingModalDialog(widget)) return;
            // After Qt's own handling of the activation (which would make the blocked window Qt's active
            // window).
            attempts_ = 0;
            retry_.start(0);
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
        RequestActivation(dialog);  // shows the user what keeps the window open
        return true;
    }

private:
    // Asks for the dialog's activation while a blocked window keeps the focus, a few times: a compositor
    // may take a request that comes before it has handled the whole click (its button release) for a
    // window stealing the focus, and refuse it. A window system that keeps refusing is left alone until a
    // blocked window is activated anew.
    void HandBack() {
        QWidget* focus = WidgetOf(QGuiApplication::focusWindow());
        QWidget* dialog = focus ? BlockingModalDialog(focus) : nullptr;
        if (!dialog || dialog != QApplication::activeModalWidget()) return;
        RequestActivation(dialog);
        if (++attempts_ < kAttempts) retry_.start(kRetryMs);
    }

    static constexpr int kAttempts = 4;
    static constexpr int kRetryMs = 250;
    QTimer retry_;
    int attempts_ = 0;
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
