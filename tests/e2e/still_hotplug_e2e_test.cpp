// The built viewer under Xvfb: the still frame copied with Ctrl+C from the device list and read back from the X
// clipboard, saved with Ctrl+S and from Image1's menu through the file dialog; and cameras plugged into an empty
// machine, added, unplugged while previewing and plugged back, with real X input.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <algorithm>
#include <memory>

#include "vcam_description_file.h"
#include "vcam_pattern.h"
#include "viewer_layout.h"
#include "viewer_process.h"
#include "x_session.h"
#include "x_viewer_fixture.h"

namespace {

using namespace std::chrono_literals;

QPoint Row(int row) {
    return kListBox1 + QPoint(20, kItemHeight * row + 6);
}

class ViewerKeeps : public XViewerTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(XViewerTest::SetUp());
        ASSERT_TRUE(home_.isValid());
    }

    // Starts the viewer with the cameras of `devices`, or of the description file `config` when given.
    void Launch(const QString& devices, const QString& config = {}) {
        QProcessEnvironment env = Environment(devices);
        // A home of its own, without a pictures folder: the file dialog opens there.
        env.insert(QStringLiteral("HOME"), home_.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home_.filePath(QStringLiteral(".config")));
        env.insert(QStringLiteral("VEMORA_VCAM_CONFIG"), config);
        Start(env);
    }

    // The first viewable top-level other than the main window, once there is one.
    std::optional<TopLevel> WaitForOtherWindow(std::chrono::milliseconds limit = 10s) {
        std::optional<TopLevel> found;
        PollUntil(
            [&] {
                for (const TopLevel& t : x_.ViewableTopLevels())
                    if (!IsMainWindow(t)) found = t;
                return found.has_value();
            },
            limit);
        return found;
    }
    bool OnlyTheMainWindow() const { return x_.ViewableTopLevels().size() == 1; }
    using XViewerTest::WaitForHalves;
    // The preview's two halves, looked at where every camera of these tests shows them.
    bool WaitForHalves(QPoint at, vcam::Colours c, const char* artifact) const {
        return WaitForHalves(at, QPoint(80, 40), QPoint(80, 100), c, artifact);
    }
    // What xclip reads from the X clipboard for `target`.
    QByteArray Clipboard(const char* target) const {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), x_.displayName());
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(XCLIP_EXECUTABLE), {QStringLiteral("-selection"), QStringLiteral("clipboard"),
                                                   QStringLiteral("-t"), QLatin1String(target), QStringLiteral("-o")});
        if (!p.waitForFinished(5000) || p.exitCode() != 0) return {};
        return p.readAllStandardOutput();
    }

    QTemporaryDir home_;
};

// The camera's BGR picture reaches the grab unconverted, so the kept frame has exactly its colours.
void ExpectTheFrame(const QImage& image, const char* what) {
    ASSERT_EQ(image.size(), QSize(320, 240)) << what;
    const QImage bgr = image.convertToFormat(QImage::Format_BGR888);
    const vcam::BgrView view{bgr.constBits(), bgr.width(), bgr.height(), bgr.bytesPerLine()};
    const vcam::Colours c = vcam::DefaultColours(0);
    const vcam::CheckResult halves = vcam::CheckHalves(view, c.top, c.bottom, 0);
    EXPECT_TRUE(halves.ok) << what << ": " << halves.firstBad;
    EXPECT_TRUE(vcam::DecodeCounter(view).has_value()) << what << ": no frame counter (flipped?)";
}

TEST_F(ViewerKeeps, CopiesWithCtrlCAndSavesWithCtrlSAndFromImage1sMenu) {
    Launch(QStringLiteral("name=Cam formats=bgr modes=320x240@30"));
    const std::optional<TopLevel> window = WaitForMainWindow();
    ASSERT_TRUE(window) << "no main window";
    const QPoint origin = window->geometry.topLeft();
    ASSERT_TRUE(WaitForHalves(origin + kPanel1, vcam::DefaultColours(0), "20-preview"));

    x_.Click(origin + kButton2Centre);
    ASSERT_TRUE(PollUntil(
        [&] { return Near(x_.Screenshot().pixel(origin + kImage1 + QPoint(70, 70)), vcam::DefaultColours(0).bottom); },
        10s))
        << "no still frame";

    // Ctrl+C with the focus in the device list.
    x_.Click(origin + Row(0));
    x_.Xdotool({QStringLiteral("key"), QStringLiteral("ctrl+c")});
    QByteArray targets;
    ASSERT_TRUE(PollUntil([&] { return (targets = Clipboard("TARGETS")).contains("image/png"); }, 5s))
        << "clipboard targets: " << targets.toStdString();
    EXPECT_TRUE(targets.contains("image/bmp")) << targets.toStdString();
    ExpectTheFrame(QImage::fromData(Clipboard("image/png"), "PNG"), "the clipboard's PNG");
    ExpectTheFrame(QImage::fromData(Clipboard("image/bmp"), "BMP"), "the clipboard's BMP");

    // Ctrl+S: the file dialog; the whole path typed in, BMP by its extension.
    const QString bmp = home_.filePath(QStringLiteral("frame.bmp"));
    x_.Xdotool({QStringLiteral("key"), QStringLiteral("ctrl+s")});
    std::optional<TopLevel> dialog = WaitForOtherWindow();
    ASSERT_TRUE(dialog) << "no file dialog";
    EXPECT_EQ(dialog->title, "Сохранить кадр");
    Shot("21-save-dialog");
    x_.PressKey(dialog->id, "ctrl+a");
    x_.Xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("5"), bmp});
    x_.Xdotool({QStringLiteral("key"), QStringLiteral("Return")});
    ASSERT_TRUE(PollUntil([&] { return QFileInfo::exists(bmp) && OnlyTheMainWindow(); }, 10s)) << "not saved";
    EXPECT_EQ(QImageReader(bmp).format(), QByteArray("bmp"));
    ExpectTheFrame(QImage(bmp), "the saved BMP");

    // Image1's menu: "Сохранить кадр…" opens the dialog in the folder saved into last, with the suggested name.
    const QString pictures = home_.filePath(QStringLiteral("kept"));
    ASSERT_TRUE(QDir().mkpath(pictures));
    // Without a window manager the focus does not come back by itself once the dialog is gone.
    x_.PressKey(window->id, "ctrl+s");
    dialog = WaitForOtherWindow();
    ASSERT_TRUE(dialog);
    x_.PressKey(dialog->id, "ctrl+a");
    x_.Xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("5"), pictures + "/first.png"});
    x_.Xdotool({QStringLiteral("key"), QStringLiteral("Return")});
    ASSERT_TRUE(PollUntil([&] { return QFileInfo::exists(pictures + "/first.png") && OnlyTheMainWindow(); }, 10s));

    const QPoint inImage1 = origin + kImage1 + QPoint(40, 40);
    x_.Xdotool({QStringLiteral("mousemove"), QString::number(inImage1.x()), QString::number(inImage1.y()),
                QStringLiteral("click"), QStringLiteral("3")});
    const std::optional<TopLevel> menu = WaitForOtherWindow(5s);
    ASSERT_TRUE(menu) << "no context menu";
    Shot("22-image-menu");
    x_.Xdotool({QStringLiteral("key"), QStringLiteral("Down")});
    x_.Xdotool({QStringLiteral("key"), QStringLiteral("Return")});
    ASSERT_TRUE(
        PollUntil([&] { return (dialog = WaitForOtherWindow(200ms)) && dialog->title == "Сохранить кадр"; }, 10s))
        << "the menu did not open the dialog";
    x_.PressKey(dialog->id, "Return");  // the suggested name in the last folder
    QStringList saved;
    ASSERT_TRUE(PollUntil(
        [&] {
            saved = QDir(pictures).entryList({QStringLiteral("vemora-*.png")}, QDir::Files);
            return saved.size() == 1 && OnlyTheMainWindow();
        },
        10s))
        << "nothing saved under the suggested name in the last folder";
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^vemora-\\d{8}-\\d{6}\\.png$")).match(saved[0]).hasMatch());
    ExpectTheFrame(QImage(QDir(pictures).filePath(saved[0])), "the saved PNG");

    CloseAndExpectCleanExit(window->id);
}

TEST_F(ViewerKeeps, CamerasPluggedInAndOutWhileItRuns) {
    const auto describe = [](bool one, bool two) {
        return std::string("name=\"Cam One\" formats=yuy2 modes=320x240@30") + (one ? "" : " unplugged") +
               "; name=\"Cam Two\" formats=yuy2 modes=320x240@30" + (two ? "" : " unplugged");
    };
    vcam::DescriptionFile file(describe(false, false));
    ASSERT_TRUE(file.ok());
    Launch(QString(), QString::fromStdString(file.Path().string()));

    // The machine has no camera: the one start-up box, dismissed.
    std::optional<TopLevel> box = WaitForOtherWindow(15s);
    ASSERT_TRUE(box) << "no start-up box";
    EXPECT_FALSE(MainWindow());
    x_.PressKey(box->id, "Return");
    const std::optional<TopLevel> window = WaitForMainWindow();
    ASSERT_TRUE(window) << "no main window";
    const QPoint origin = window->geometry.topLeft();
    const vcam::Colours one = vcam::DefaultColours(0), two = vcam::DefaultColours(1);

    // The first camera plugged in: listed, selected and previewed.
    ASSERT_TRUE(file.Write(describe(true, false)));
    ASSERT_TRUE(WaitForHalves(origin + kPanel1, one, "30-first-camera-plugged-in"));
    EXPECT_TRUE(OnlyTheMainWindow());

    // A second camera: its row appears below; a double-click on it switches the preview.
    const QRect secondRow(origin + kListBox1 + QPoint(2, 13), QSize(100, 13));
    const QImage emptyRow = x_.Screenshot().copy(secondRow);
    ASSERT_TRUE(file.Write(describe(true, true)));
    ASSERT_TRUE(PollUntil([&] { return x_.Screenshot().copy(secondRow) != emptyRow; }, 10s)) << "no second row";
    Shot("31-second-camera-listed");
    x_.DoubleClick(origin + Row(1));
    ASSERT_TRUE(WaitForHalves(origin + kPanel1, two, "32-second-camera-previewed"));

    // The previewing camera unplugged: the last frame stays, the row stays, a double-click gives the graph box.
    const QImage rowsBefore = x_.Screenshot().copy(QRect(origin + kListBox1, QSize(137, 76)));
    ASSERT_TRUE(file.Write(describe(true, false)));
    ASSERT_TRUE(PollUntil([&] { return !PreviewMoves(origin); }, 10s)) << "the preview went on";
    ASSERT_TRUE(WaitForHalves(origin + kPanel1, two, "33-unplugged-last-frame"));
    EXPECT_EQ(x_.Screenshot().copy(QRect(origin + kListBox1, QSize(137, 76))), rowsBefore);
    x_.DoubleClick(origin + Row(1));
    box = WaitForOtherWindow();
    ASSERT_TRUE(box) << "no graph message";
    EXPECT_EQ(box->title, "vemora");
    Shot("34-unplugged-double-click");
    x_.PressKey(box->id, "Return");
    ASSERT_TRUE(PollUntil([&] { return OnlyTheMainWindow(); }, 5s));

    // Plugged back: the camera the preview named last previews again by itself; the list stays as it is.
    const QImage rowsUnplugged = x_.Screenshot().copy(QRect(origin + kListBox1, QSize(137, 76)));
    ASSERT_TRUE(file.Write(describe(true, true)));
    ASSERT_TRUE(PollUntil([&] { return PreviewMoves(origin); }, 10s)) << "the camera plugged back does not preview";
    ASSERT_TRUE(WaitForHalves(origin + kPanel1, two, "35-plugged-back"));
    EXPECT_EQ(x_.Screenshot().copy(QRect(origin + kListBox1, QSize(137, 76))), rowsUnplugged);
    EXPECT_TRUE(OnlyTheMainWindow());
    // And its row works as any other.
    x_.DoubleClick(origin + Row(1));
    ASSERT_TRUE(PollUntil([&] { return PreviewMoves(origin); }, 10s)) << "a double-click on the row plugged back";
    EXPECT_TRUE(OnlyTheMainWindow());

    // Each unplug shows on stderr as the graph reports it, and the failed build as its device's error.
    CloseAndExpectCleanExit(window->id, {QStringLiteral("has been disconnected"), QStringLiteral("not plugged in")});
}

}  // namespace
