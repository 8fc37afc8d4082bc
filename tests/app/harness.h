// Test harness for the program: message boxes closed and recorded as they appear, real mouse input on a
// widget, and a fixture that runs the form's start-up on the fake platform and its ordered end.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QEventLoop>
#include <QImage>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/Unit1.h"
#include "fakes.h"
#include "toolkit/application.h"
#include "toolkit/message_box.h"

// The CPU time this process has used so far, for measuring what an idle viewer costs.
inline double ProcessCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Runs the event loop for `ms` without polling: what an idle program does.
inline void Idle(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

struct ShownBox {
    std::string text;
    std::string caption;
    bool formVisible = false;  // whether the main window was visible while the box was up
    bool plainText = false;
    bool noIcon = false;
    int buttons = 0;
    bool okButton = false;  // an OK button without an icon
    std::string okText;
};

// Watches for the program's message boxes on a timer (they are modal: the timer runs in their loop),
// records each and dismisses it with its OK button.
class BoxCloser {
public:
    BoxCloser() {
        timer_.setInterval(2);
        QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
        timer_.start();
    }
    const std::vector<ShownBox>& Boxes() const { return boxes_; }
    std::vector<std::string> Texts() const {
        std::vector<std::string> t;
        for (const auto& b : boxes_) t.push_back(b.text);
        return t;
    }
    void Clear() { boxes_.clear(); }

private:
    void Poll() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible() || box->objectName() != QLatin1String(kMessageBoxObjectName)) return;
        ShownBox b;
        b.text = box->text().toStdString();
        b.caption = box->windowTitle().toStdString();
        b.formVisible = Form1 && Form1->isVisible();
        b.plainText = box->textFormat() == Qt::PlainText;
        b.noIcon = box->icon() == QMessageBox::NoIcon;
        b.buttons = static_cast<int>(box->buttons().size());
        QAbstractButton* ok = box->button(QMessageBox::Ok);
        b.okButton = ok != nullptr && ok->icon().isNull();
        if (ok) b.okText = ok->text().toStdString();
        boxes_.push_back(b);
        if (ok)
            ok->click();
        else
            box->reject();
    }
    QTimer timer_;
    std::vector<ShownBox> boxes_;
};

inline std::string Msg(TMessage m) {
    return MessageText(m);
}

// Real mouse input delivered to a widget (the list's viewport for a double-click).
inline void SendMouse(QWidget* target, QEvent::Type type, QPoint at) {
    const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(type, QPointF(at), QPointF(target->mapToGlobal(at)), Qt::LeftButton, held, Qt::NoModifier);
    QApplication::sendEvent(target, &event);
}
inline void DoubleClick(QWidget* target, QPoint at) {
    SendMouse(target, QEvent::MouseButtonPress, at);
    SendMouse(target, QEvent::MouseButtonRelease, at);
    SendMouse(target, QEvent::MouseButtonDblClick, at);
    SendMouse(target, QEvent::MouseButtonRelease, at);
}
inline void Click(QWidget* target, QPoint at) {
    SendMouse(target, QEvent::MouseButtonPress, at);
    SendMouse(target, QEvent::MouseButtonRelease, at);
}

// What the widget paints, into an image of our own (no backing store, no pixmap conversion).
inline QImage Render(QWidget* widget) {
    QImage image(widget->size(), QImage::Format_RGB32);
    image.fill(Qt::white);
    widget->render(&image);
    return image;
}

// Processes events until `done` or the deadline; returns whether `done` came true.
inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Waits, bounded, until the grabber holds a sample (of exactly `bytes` bytes, when given).
inline bool WaitForSample(std::chrono::milliseconds limit = std::chrono::seconds(5), LONG bytes = 0) {
    return WaitFor(
        [bytes] {
            LONG size = 0;
            auto& s = CaptureState();
            return s.Grabber && SUCCEEDED(s.Grabber->GetCurrentBuffer(&size, nullptr)) &&
                   (bytes ? size == bytes : size > 0);
        },
        limit);
}

// The application object and the form's start-up on the fake platform, and the program end in its
// order at TearDown, with the accounting checked afterwards.
class FormFixture : public ::testing::Test {
protected:
    void Start(fakes::Platform config) {
        install_.reset();  // the old overrides go first, so they cannot put back what they replaced
        install_ = std::make_unique<fakes::Install>(std::move(config));
        Begin();
    }
    // On the real platform, with the virtual cameras of `devices` (the camera's description).
    void StartReal(const char* devices) {
        install_.reset();
        setenv("VEMORA_VCAM_DEVICES", devices, 1);
        Begin();
    }
    void Begin() {
        liveBefore_ = com_accounting::LiveObjects();
        taskMemBefore_ = com_accounting::LiveTaskMemBlocks();
        dibsBefore_ = gdi_accounting::LiveDibs();
        com_accounting::ResetViolations();
        application_ = std::make_unique<TApplication>();
        ApplicationCreated();
        Unit1Initialization();
        Application->CreateForm(Form1);
        form_ = Form1;
    }
    void Stop() {
        if (!application_) return;
        Application->DestroyComponents();
        Unit1Finalization();
        Application->FinalizeComSupport();
        application_.reset();
        form_ = nullptr;
        EXPECT_EQ(com_accounting::ReleasesAfterUninitialize(), 0);
        EXPECT_EQ(com_accounting::LiveObjects(), liveBefore_);
        EXPECT_EQ(com_accounting::LiveTaskMemBlocks(), taskMemBefore_);
        EXPECT_EQ(gdi_accounting::LiveDibs(), dibsBefore_);
        EXPECT_FALSE(CoIsInitialized());
    }
    void TearDown() override {
        Stop();
        install_.reset();
    }
    std::vector<std::string> Texts() const { return boxes_.Texts(); }
    // Runs between the application object's creation and the program's start code.
    virtual void ApplicationCreated() {}

    BoxCloser boxes_;
    TForm1* form_ = nullptr;
    long dibsBefore_ = 0;

private:
    std::unique_ptr<fakes::Install> install_;
    std::unique_ptr<TApplication> application_;
    long liveBefore_ = 0, taskMemBefore_ = 0;
};

inline fakes::Platform Devices(std::vector<fakes::Device> devices) {
    fakes::Platform p;
    p.devices = std::move(devices);
    return p;
}
