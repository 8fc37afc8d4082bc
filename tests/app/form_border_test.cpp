// The single border: system menu, minimise and close only, a fixed client size, and a maximise or full-screen
// request that the window follows while it lasts and then leaves, ending normal at its fixed size.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEvent>
#include <QScreen>
#include <QWidget>
#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "tests/common/process_until.h"
#include "toolkit/form_border.h"

namespace {

constexpr QSize kClient(482, 289);

// Records every size the form takes.
class SizeLog : public QObject {
public:
    std::vector<QSize> sizes;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Resize) sizes.push_back(static_cast<QWidget*>(watched)->size());
        return false;
    }
};

TEST(SingleBorder, OffersSystemMenuMinimiseAndCloseButNoMaximise) {
    QWidget form;
    SetSingleBorder(&form, kClient);
    const Qt::WindowFlags flags = form.windowFlags();
    EXPECT_TRUE(form.isWindow());
    EXPECT_TRUE(flags & Qt::WindowSystemMenuHint);
    EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_EQ(form.minimumSize(), kClient);
    EXPECT_EQ(form.maximumSize(), kClient);
}

TEST(SingleBorder, MaximisedOrFullScreenFollowsTheWindowSystemThenReturnsToItsFixedSize) {
    for (const Qt::WindowState state : {Qt::WindowMaximized, Qt::WindowFullScreen}) {
        SCOPED_TRACE(state == Qt::WindowMaximized ? "maximised" : "full screen");
        auto form = std::make_unique<QWidget>();
        SetSingleBorder(form.get(), kClient);
        SizeLog log;
        form->installEventFilter(&log);
        form->show();
        ASSERT_TRUE(ProcessUntil([&] { return form->isVisible() && form->size() == kClient; }, 2000));
        const QSize filled = form->screen()->availableGeometry().size();
        ASSERT_NE(filled, kClient);

        form->setWindowState(state);  // as the window system's title bar requests it
        // The form takes the size the window system gives the state (a compositor drops a client that
        // keeps another), and asks to be normal again by itself.
        EXPECT_TRUE(ProcessUntil(
            [&] {
                return !(form->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen)) &&
                       form->size() == kClient && form->maximumSize() == kClient;
            },
            5000))
            << "state " << int(form->windowState()) << ", size " << form->width() << "x" << form->height();
        EXPECT_NE(std::find_if(log.sizes.begin(), log.sizes.end(), [&](QSize s) { return s != kClient; }),
                  log.sizes.end())
            << "the filled size never reached the form";
        EXPECT_EQ(form->minimumSize(), kClient);
        EXPECT_EQ(form->maximumSize(), kClient);
    }
}

// Any fixed-size top-level (a message box sizes itself so) gets the same care once the application asked
// for it; a resizable one simply takes the filled size and keeps it.
TEST(FixedSizeWindows, AFixedWindowReturnsToItsSizeAResizableOneStaysFilled) {
    KeepFixedSizeWindows();
    KeepFixedSizeWindows();  // once is enough; twice changes nothing
    auto fixed = std::make_unique<QWidget>();
    fixed->setFixedSize(200, 100);
    auto resizable = std::make_unique<QWidget>();
    resizable->resize(200, 100);
    for (QWidget* w : {fixed.get(), resizable.get()}) {
        w->show();
        ASSERT_TRUE(ProcessUntil([&] { return w->isVisible(); }, 2000));
        w->setWindowState(Qt::WindowMaximized);
    }
    EXPECT_TRUE(ProcessUntil(
        [&] { return !(fixed->windowState() & Qt::WindowMaximized) && fixed->size() == QSize(200, 100); }, 5000))
        << "state " << int(fixed->windowState()) << ", size " << fixed->width() << "x" << fixed->height();
    EXPECT_EQ(fixed->minimumSize(), QSize(200, 100));
    EXPECT_EQ(fixed->maximumSize(), QSize(200, 100));
    ProcessUntil([] { return false; }, 300);
    EXPECT_TRUE(resizable->windowState() & Qt::WindowMaximized);
    EXPECT_NE(resizable->size(), QSize(200, 100));
}

}  // namespace
