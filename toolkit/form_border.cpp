// The single border of a form and the guard that keeps fixed-size windows alive through maximise and full screen.
#include "toolkit/form_border.h"

#include <QApplication>
#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <QWindow>

namespace {

constexpr Qt::WindowStates kFilled = Qt::WindowMaximized | Qt::WindowFullScreen;
constexpr char kGuardedProperty[] = "_vemora_fill_guard";
// How long the guard waits for the window system to confirm a step before taking the next one anyway.
constexpr int kConfirmMs = 1000;

// Lives as a child of its window (the "form"), on the UI thread.
//
// A maximise request (Qt's Wayland title bar sends one from its maximise button whatever the window's
// flags) reaches the window system before any event of ours. The compositor then configures the filled
// size and expects the next frame at exactly that size; a fixed size would be kept by Qt and the
// connection ended with a protocol error. So the guard lifts the size bounds as soon as the form's
// window reports the filled state (its state signal comes synchronously with the request), lets the
// configured size arrive, asks for the normal state, and puts the bounds back once the window system
// has taken the form back to normal.
class FillGuard final : public QObject {
public:
    explicit FillGuard(QWidget* form) : QObject(form), form_(form) {
        form->installEventFilter(this);
        confirm_.setSingleShot(true);
        confirm_.setInterval(kConfirmMs);
        connect(&confirm_, &QTimer::timeout, this, [this] { Step(); });
        WatchWindow();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != form_) return false;
        WatchWindow();
        switch (event->type()) {
            case QEvent::Resize:
            case QEvent::WindowStateChange:
                Step();
                break;
            case QEvent::Paint:
                // The frame at the filled size goes out once this paint is done; only a request after it
                // reaches a compositor that applies state requests to what was last committed.
                if (phase_ == Phase::Following && form_->size() != clientSize_)
                    QMetaObject::invokeMethod(this, &FillGuard::ReturnToNormal, Qt::QueuedConnection);
                break;
            default:
                break;
        }
        return false;
    }

private:
    enum class Phase { Fixed, Following, Returning };

    // The form's window exists once the form is first shown (and anew if it is recreated).
    void WatchWindow() {
        if (window_ || !form_->windowHandle()) return;
        window_ = form_->windowHandle();
        connect(window_, &QWindow::windowStateChanged, this, &FillGuard::StateChanged);
    }

    void StateChanged(Qt::WindowState state) {
        if (phase_ != Phase::Fixed || !(state & kFilled)) return;
        // A resizable window takes the configured size by itself.
        if (form_->minimumSize() != form_->maximumSize() || form_->minimumSize().isEmpty()) return;
        clientSize_ = form_->minimumSize();
        // Before the window system's configure arrives: the form must be free to take its size.
        phase_ = Phase::Following;
        form_->setMinimumSize(0, 0);
        form_->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        confirm_.start();
    }

    // Moves on once the window system has done what the current phase waits for (or did not answer in time).
    void Step() {
        const bool filled = form_->windowState() & kFilled;
        switch (phase_) {
            case Phase::Fixed:
                break;
            case Phase::Following:
                // Waits for the first frame at the filled size (see the paint event), or the time-out.
                if (!confirm_.isActive()) ReturnToNormal();
                break;
            case Phase::Returning:
                if (filled && confirm_.isActive()) break;
                if (filled) {  // still filled after the wait: ask once more
                    form_->setWindowState(form_->windowState() & ~kFilled);
                    confirm_.start();
                    break;
                }
                if (form_->size() != clientSize_ && confirm_.isActive()) break;  // the normal size not back yet
                confirm_.stop();
                phase_ = Phase::Fixed;
                form_->setFixedSize(clientSize_);
                break;
        }
    }

    void ReturnToNormal() {
        if (phase_ != Phase::Following) return;
        phase_ = Phase::Returning;
        form_->setWindowState(form_->windowState() & ~kFilled);
        confirm_.start();
    }

    QWidget* form_;
    QPointer<QWindow> window_;
    QSize clientSize_;  // the fixed size, noted when a filled state begins
    Phase phase_ = Phase::Fixed;
    QTimer confirm_;
};

void Guard(QWidget* window) {
    if (window->property(kGuardedProperty).isValid()) return;
    window->setProperty(kGuardedProperty, true);
    new FillGuard(window);  // owned by the window
}

// Gives every window and dialog its guard when it is first shown (popups and tool tips are never
// maximised). Lives as a child of the application.
class FixedSizeWindowWatcher final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show && watched->isWidgetType()) {
            auto* widget = static_cast<QWidget*>(watched);
            const Qt::WindowType type = widget->windowType();
            if (widget->isWindow() && (type == Qt::Window || type == Qt::Dialog)) Guard(widget);
        }
        return false;
    }
};

}  // namespace

void SetSingleBorder(QWidget* form, QSize clientSize) {
    form->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                         Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    form->setFixedSize(clientSize);
    Guard(form);
}

void KeepFixedSizeWindows() {
    QCoreApplication* app = QCoreApplication::instance();
    static const QString name = QStringLiteral("vemoraFixedSizeWindows");
    if (!app || app->findChild<QObject*>(name, Qt::FindDirectChildrenOnly)) return;
    auto* watcher = new FixedSizeWindowWatcher(app);  // owned by the application
    watcher->setObjectName(name);
    app->installEventFilter(watcher);
}
