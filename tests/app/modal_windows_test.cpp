// Windows blocked by a modal dialog: which windows a dialog blocks, a close of a blocked window refused while the
// dialog is open (also the close Qt's Wayland plugin makes of a compositor's request, QWindow::close) and taken
// once it is closed, and a blocked window made active handing the activation back to the dialog.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <functional>

#if VEMORA_QT_GUI_PRIVATE
#include <qpa/qwindowsysteminterface.h>
#endif

#include "tests/common/process_until.h"
#include "toolkit/modal_windows.h"

namespace {

class ModalWindows : public ::testing::Test {
protected:
    void SetUp() override {
        KeepModalDialogsInFront();
        main_.setWindowTitle(QStringLiteral("main"));
        main_.resize(200, 100);
        main_.show();
        other_.resize(100, 100);
        other_.show();
        ASSERT_TRUE(ProcessUntil([&] { return main_.windowHandle() && main_.windowHandle()->isExposed(); }, 5000));
    }
    void TearDown() override {
        if (dialog_) dialog_->reject();
    }

    // Opens a dialog over the main window with `modality`, without a nested loop (shown, not run: QDialog::open
    // would make it window-modal).
    QDialog* Open(Qt::WindowModality modality) {
        dialog_ = new QDialog(&main_);  // owned by the main window
        dialog_->setAttribute(Qt::WA_DeleteOnClose);
        dialog_->setWindowModality(modality);
        dialog_->resize(80, 60);
        dialog_->show();
        EXPECT_TRUE(ProcessUntil([&] { return QApplication::activeModalWidget() == dialog_; }, 5000));
        return dialog_;
    }

    QWidget main_;
    QWidget other_;
    QPointer<QDialog> dialog_;
};

TEST_F(ModalWindows, AnApplicationModalDialogBlocksEveryWindowButItselfAndWhatItOpened) {
    QDialog* dialog = Open(Qt::ApplicationModal);
    QWidget fromDialog(dialog, Qt::Window);  // a window opened from the dialog
    EXPECT_EQ(BlockingModalDialog(&main_), dialog);
    EXPECT_EQ(BlockingModalDialog(&other_), dialog);
    EXPECT_EQ(BlockingModalDialog(dialog), nullptr);
    EXPECT_EQ(BlockingModalDialog(&fromDialog), nullptr);
    dialog->reject();
    ASSERT_TRUE(ProcessUntil([&] { return !QApplication::activeModalWidget(); }, 5000));
    EXPECT_EQ(BlockingModalDialog(&main_), nullptr);
}

TEST_F(ModalWindows, AWindowModalDialogBlocksOnlyItsParentsWindow) {
    QDialog* dialog = Open(Qt::WindowModal);
    EXPECT_EQ(BlockingModalDialog(&main_), dialog);
    EXPECT_EQ(BlockingModalDialog(&other_), nullptr);
}

// Both ways a close reaches the window: QWidget::close, and QWindow::close (what Qt's Wayland plugin calls on a
// compositor's close request, past Qt's own check for modal dialogs).
TEST_F(ModalWindows, ABlockedWindowStaysOpenWhileTheDialogIsOpenAndClosesAfterIt) {
    QDialog* dialog = Open(Qt::ApplicationModal);
    EXPECT_FALSE(main_.windowHandle()->close());
    EXPECT_FALSE(main_.close());
    QApplication::processEvents();
    EXPECT_TRUE(main_.isVisible()) << "the window that owns the dialog closed";
    EXPECT_TRUE(dialog_ && dialog->isVisible()) << "the dialog closed with its window";
    EXPECT_TRUE(other_.windowHandle()->close() == false && other_.isVisible());

    dialog->reject();
    ASSERT_TRUE(ProcessUntil([&] { return !QApplication::activeModalWidget(); }, 5000));
    EXPECT_TRUE(main_.close());
    EXPECT_FALSE(main_.isVisible());
}

#if VEMORA_QT_GUI_PRIVATE
// The window system makes the blocked window active (mutter and KWin on a click on it), as Qt's Wayland plugin
// reports a keyboard focus: the dialog asks for the activation back.
TEST_F(ModalWindows, ABlockedWindowMadeActiveHandsTheActivationBackToTheDialog) {
    QDialog* dialog = Open(Qt::ApplicationModal);
    ASSERT_TRUE(ProcessUntil([&] { return QApplication::activeWindow() == dialog; }, 5000));
    QWindowSystemInterface::handleWindowActivated<QWindowSystemInterface::SynchronousDelivery>(main_.windowHandle());
    ASSERT_EQ(QGuiApplication::focusWindow(), main_.windowHandle());
    EXPECT_TRUE(ProcessUntil([&] { return QGuiApplication::focusWindow() == dialog->windowHandle(); }, 5000))
        << "the blocked window kept the activation";
    EXPECT_EQ(QApplication::activeWindow(), dialog);
}
#endif

}  // namespace
