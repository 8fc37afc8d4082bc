// The built viewer under Xvfb with virtual cameras: live preview in Panel1, double-click to the second camera,
// "Старт" into Panel2, a clean close; the settings dialog changing the camera's frame size; the single
// start-up box on a machine without a camera; and the window at once beside a PipeWire daemon that never answers.
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "tests/common/fake_daemons.h"
#include "vcam_pattern.h"
#include "viewer_layout.h"
#include "viewer_process.h"
#include "x_session.h"
#include "x_viewer_fixture.h"

namespace {

using namespace std::chrono_literals;

constexpr QSize kImage1Size(144, 111);
// The frame-size list on the dialog's "Формат видео" page, from the dialog's top-left corner (the second
// row of the page's form; the page opens first).
constexpr QPoint kSizeComboInDialog(233, 88);

// Where the ink lies across the message box's one button, found in a shot of the box by the button's
// blue-edged frame (the default button's). Its text alone ("OK") is narrow and centred; a style icon before
// the text widens the ink and pulls it off centre.
struct ButtonInk {
    QRect frame;  // empty while the button is not painted yet
    int left = -1, right = -1;
};
ButtonInk OkButtonInk(const QImage& box) {
    ButtonInk ink;
    auto bluish = [](QRgb c) { return qBlue(c) > qRed(c) + 40; };
    for (int y = 0; y < box.height(); ++y)
        for (int x = 0; x < box.width(); ++x)
            if (bluish(box.pixel(x, y))) ink.frame |= QRect(x, y, 1, 1);
    const QRect inside = ink.frame.adjusted(3, 3, -3, -3);
    if (inside.width() < 10 || inside.height() < 5) return ButtonInk{};
    for (int x = inside.left(); x <= inside.right(); ++x)
        for (int y = inside.top(); y <= inside.bottom(); ++y) {
            // The button's face is a vertical gradient: its colour at the left edge of the row.
            const QRgb face = box.pixel(inside.left(), y), c = box.pixel(x, y);
            if (std::abs(qRed(c) - qRed(face)) + std::abs(qGreen(c) - qGreen(face)) + std::abs(qBlue(c) - qBlue(face)) <
                120)
                continue;
            if (ink.left < 0) ink.left = x;
            ink.right = x;
            break;
        }
    return ink;
}

class Viewer : public XViewerTest {
protected:
    void Launch(const char* devices) { Start(Environment(QString::fromUtf8(devices))); }

    // The viewer's own top-levels besides its main window: a menu or tooltip is no window of its own, and a
    // window of another process is none of the viewer's.
    std::vector<TopLevel> OtherWindows() const {
        std::vector<TopLevel> out;
        for (const TopLevel& t : x_.ViewableTopLevels())
            if (!IsMainWindow(t) && !t.popup && (t.pid == 0 || t.pid == viewer_->processId())) out.push_back(t);
        return out;
    }

    // The viewable top-levels that are not in `known`.
    std::vector<TopLevel> NewWindows(const std::vector<unsigned long>& known) const {
        std::vector<TopLevel> out;
        for (const TopLevel& t : x_.ViewableTopLevels())
            if (std::find(known.begin(), known.end(), t.id) == known.end()) out.push_back(t);
        return out;
    }
    bool IsViewable(unsigned long window) const {
        for (const TopLevel& t : x_.ViewableTopLevels())
            if (t.id == window) return true;
        return false;
    }
    // Waits until the preview in Panel1 has shown `frames` new frames (its counter corner changed).
    bool WaitForPreviewFrames(QPoint origin, int frames) {
        return CounterAdvances([&] { return x_.Screenshot().copy(QRect(origin + kPanel1, kCounterSize)); }, frames, 5s);
    }
};

TEST_F(Viewer, PreviewsSwitchesGrabsAndClosesCleanly) {
    Launch("name=\"Cam One\" formats=yuy2 modes=640x480@30; name=\"Cam Two\" formats=yuy2 modes=640x480@30");
    std::optional<TopLevel> window;
    ASSERT_TRUE(PollUntil([&] { return (window = MainWindow()).has_value(); }, 15s)) << "no main window";
    const QPoint origin = window->geometry.topLeft();
    EXPECT_TRUE(OtherWindows().empty());

    const vcam::Colours first = vcam::DefaultColours(0), second = vcam::DefaultColours(1);
    ASSERT_TRUE(WaitForHalves(origin + kPanel1, {80, 40}, {80, 100}, first, "01-preview-first-camera"));

    // The picture moves: the frame counter's corner of the preview changes.
    const QRect counter(origin + kPanel1, kCounterSize);
    const QImage before = x_.Screenshot().copy(counter);
    EXPECT_TRUE(PollUntil([&] { return x_.Screenshot().copy(counter) != before; }, 5s)) << "the preview is frozen";

    x_.DoubleClick(origin + kListBox1 + QPoint(20, 13 + 6));  // the second row
    EXPECT_TRUE(WaitForHalves(origin + kPanel1, {80, 40}, {80, 100}, second, "02-preview-second-camera"));

    x_.Click(origin + kButton2Centre);
    // 640 × 480 fits Image1 as 144 × 108 at its top-left corner, top colour on top.
    ASSERT_TRUE(WaitForHalves(origin + kImage1, {5, 20}, {140, 100}, second, "03-still-frame"));
    const QImage img = x_.Screenshot();
    EXPECT_TRUE(Near(img.pixel(origin + kImage1 + QPoint(143, 53)), second.top));
    EXPECT_TRUE(Near(img.pixel(origin + kImage1 + QPoint(0, 107)), second.bottom));
    EXPECT_FALSE(Near(img.pixel(origin + kImage1 + QPoint(60, 109)), second.bottom));  // nothing below 108 rows

    // The window with a preview and a still frame, as the AppStream metadata shows it
    // (data/screenshots/main-window.png is a copy of this artifact).
    const QImage shot = x_.Screenshot(window->id);
    EXPECT_EQ(shot.size(), kClientSize);
    EXPECT_TRUE(shot.save(QStringLiteral(E2E_ARTIFACT_DIR "/main-window.png")));

    CloseAndExpectCleanExit(window->id);
}

// The settings button opens the camera's pages captioned with its name as plain text; 1280 × 720 chosen with
// the mouse and the keyboard and confirmed makes the still frame 16:9 where it was 4:3.
TEST_F(Viewer, SettingsDialogChangesTheFrameSizeOfTheStillFrame) {
    const std::string name = "Camera <b>One</b> &amp; [*]";
    Launch(R"(name="Camera <b>One</b> &amp; [*]" formats=yuy2 modes=640x480@30,1280x720@30)");
    std::optional<TopLevel> window;
    ASSERT_TRUE(PollUntil([&] { return (window = MainWindow()).has_value(); }, 15s)) << "no main window";
    const QPoint origin = window->geometry.topLeft();
    const vcam::Colours colours = vcam::DefaultColours(0);
    ASSERT_TRUE(WaitForHalves(origin + kPanel1, {80, 40}, {80, 100}, colours, "06-preview-before-settings"));

    x_.Click(origin + kButton1Centre);
    std::optional<TopLevel> dialog;
    ASSERT_TRUE(PollUntil(
        [&] {
            for (const TopLevel& t : OtherWindows())
                if (t.title == name) dialog = t;
            return dialog.has_value();
        },
        10s))
        << "no dialog captioned with the camera's name";
    // Painted once it holds more than one colour.
    ASSERT_TRUE(PollUntil(
        [&] {
            const QImage img = x_.Screenshot(dialog->id);
            for (int y = 0; y < img.height(); ++y)
                for (int x = 0; x < img.width(); ++x)
                    if (img.pixel(x, y) != img.pixel(0, 0)) return true;
            return false;
        },
        5s));
    x_.Screenshot(dialog->id).save(QStringLiteral(E2E_ARTIFACT_DIR "/07-settings-dialog.png"));

    // A click opens the size list; End picks its last (largest) size, Return takes it.
    const std::vector<unsigned long> known{window->id, dialog->id};
    x_.Click(dialog->geometry.topLeft() + kSizeComboInDialog);
    std::optional<TopLevel> list;
    ASSERT_TRUE(PollUntil(
        [&] {
            const std::vector<TopLevel> fresh = NewWindows(known);
            if (!fresh.empty()) list = fresh.front();
            return list.has_value();
        },
        5s))
        << "the frame-size list did not open";
    x_.Screenshot(list->id).save(QStringLiteral(E2E_ARTIFACT_DIR "/08-size-list.png"));
    x_.Xdotool({QStringLiteral("key"), QStringLiteral("End")});
    x_.Xdotool({QStringLiteral("key"), QStringLiteral("Return")});
    ASSERT_TRUE(PollUntil([&] { return !IsViewable(list->id); }, 5s)) << "the frame-size list stayed open";
    x_.Screenshot(dialog->id).save(QStringLiteral(E2E_ARTIFACT_DIR "/09-settings-chosen.png"));

    x_.PressKey(dialog->id, "Return");  // the default button, "ОК"
    ASSERT_TRUE(PollUntil([&] { return !IsViewable(dialog->id); }, 10s)) << "the dialog did not close";
    EXPECT_TRUE(OtherWindows().empty());
    ASSERT_TRUE(WaitForPreviewFrames(origin, 3)) << "the preview did not run again";

    // Image1 still empty: its background, to compare the rows below the picture with.
    const QRect image1(origin + kImage1, kImage1Size);
    const QImage background = x_.Screenshot().copy(image1);
    const QRgb backgroundColour = background.pixel(0, 0);
    for (int y = 0; y < background.height(); ++y)
        for (int x = 0; x < background.width(); ++x)
            ASSERT_EQ(background.pixel(x, y), backgroundColour) << "Image1 not empty at " << x << "," << y;

    x_.Click(origin + kButton2Centre);
    // 1280 × 720 fits Image1 as 144 × 81 at its top-left corner (640 × 480 would be 144 × 108).
    const QSize fitted(144, 81);
    vcam::CheckResult halves;
    QImage shot;
    const bool shown = PollUntil(
        [&] {
            shot = x_.Screenshot().copy(image1);
            const vcam::BgrView view{shot.constBits(), fitted.width(), fitted.height(), shot.bytesPerLine(), 4};
            halves = vcam::CheckHalves(view, colours.top, colours.bottom, 16, 0, 1280, 720);
            return static_cast<bool>(halves);
        },
        10s);
    Shot("10-still-frame-after-settings");
    ASSERT_TRUE(shown) << halves.firstBad << " (" << halves.badPixels << " pixels off)";
    for (int y = fitted.height() + 1; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x)
            ASSERT_EQ(shot.pixel(x, y), backgroundColour) << "picture below its 81 rows at " << x << "," << y;

    CloseAndExpectCleanExit(window->id);
}

// Cameras that lie: the first sends raw frames shorter than its caps, the second JPEGs of another size. Nothing
// aborts (the tests' G_DEBUG=fatal-criticals reaches the viewer); the first previews nothing, which the graph
// message tells once by itself, and its grab shows the grab message; the second previews its picture and its grab
// shows the message rather than a black picture. The program prints one line per graph, and nothing else.
TEST_F(Viewer, CamerasUnlikeTheirCapsPreviewWhatTheyCanAndGrabNothingFalse) {
    Launch(
        "name=Short formats=yuy2 modes=320x240@30 frame-size=smaller top=c83c28 bottom=285ad2; "
        "name=Odd formats=mjpeg modes=320x240@30 frame-size=smaller top=c83c28 bottom=285ad2");
    std::optional<TopLevel> window;
    ASSERT_TRUE(PollUntil([&] { return (window = MainWindow()).has_value(); }, 15s)) << "no main window";
    const QPoint origin = window->geometry.topLeft();
    const vcam::Colours colours{{200, 60, 40}, {40, 90, 210}};
    // Presses "Старт" and dismisses the box it brings; false when none came.
    auto grabShowsTheMessage = [&](const char* artifact) {
        std::vector<unsigned long> known;
        for (const TopLevel& t : x_.ViewableTopLevels()) known.push_back(t.id);
        x_.Click(origin + kButton2Centre);
        std::vector<TopLevel> boxes;
        if (!PollUntil([&] { return !(boxes = NewWindows(known)).empty(); }, 10s)) return false;
        Shot(artifact);
        x_.PressKey(boxes.front().id, "Return");
        return PollUntil([&] { return NewWindows(known).empty(); }, 10s);
    };

    // Frames arrive and each is refused: the graph message comes by itself, once, and goes with its OK.
    std::vector<TopLevel> told;
    ASSERT_TRUE(PollUntil([&] { return !(told = OtherWindows()).empty(); }, 15s)) << "no message for the stream";
    Shot("06-short-frames-told");
    ASSERT_EQ(told.size(), 1u);
    x_.PressKey(told.front().id, "Return");
    ASSERT_TRUE(PollUntil([&] { return OtherWindows().empty(); }, 10s));
    PollUntil([&] { return !OtherWindows().empty(); }, 3s);  // nothing more comes
    EXPECT_TRUE(OtherWindows().empty()) << "told again";
    const QImage black = Shot("06-short-frames-preview");
    EXPECT_TRUE(Near(black.pixel(origin + kPanel1 + QPoint(80, 40)), {0, 0, 0}, 4));
    EXPECT_TRUE(grabShowsTheMessage("07-short-frames-grab"));
    ASSERT_EQ(viewer_->state(), QProcess::Running);

    x_.DoubleClick(origin + kListBox1 + QPoint(20, 13 + 6));  // the second row
    EXPECT_TRUE(WaitForHalves(origin + kPanel1, {80, 40}, {80, 100}, colours, "08-other-size-jpeg-preview"));
    EXPECT_TRUE(grabShowsTheMessage("09-other-size-jpeg-grab"));
    ASSERT_EQ(viewer_->state(), QProcess::Running);

    x_.RequestClose(window->id);
    QStringList lines;
    ASSERT_NO_FATAL_FAILURE(WaitForExitZero(*viewer_, &lines));
    ASSERT_EQ(lines.size(), 2) << lines.join(QLatin1Char('\n')).toStdString();
    for (const QString& line : lines)
        EXPECT_TRUE(line.startsWith(QStringLiteral("vemora: ")) && line.contains(QStringLiteral("frame refused")))
            << line.toStdString();
}

TEST_F(Viewer, WithoutCameraShowsExactlyOneBoxBeforeTheWindowMaps) {
    Launch("none");
    std::vector<unsigned long> boxes;
    bool mainBeforeBox = false;
    std::optional<TopLevel> window;
    // Dismisses every box that shows up until the main window maps.
    ASSERT_TRUE(PollUntil(
        [&] {
            if ((window = MainWindow())) return true;
            for (const TopLevel& t : OtherWindows()) {
                if (std::find(boxes.begin(), boxes.end(), t.id) != boxes.end()) continue;
                boxes.push_back(t.id);
                if (MainWindow()) mainBeforeBox = true;
                EXPECT_EQ(t.title, "vemora");  // the application's default title
                // Its button is the text "OK" alone, as the xcb platform would otherwise give it a style icon.
                ButtonInk ink;
                EXPECT_TRUE(PollUntil([&] { return !(ink = OkButtonInk(x_.Screenshot(t.id))).frame.isEmpty(); }, 5s));
                x_.Screenshot(t.id).save(QStringLiteral(E2E_ARTIFACT_DIR "/04-no-camera-box-only.png"));
                EXPECT_LE(ink.right - ink.left + 1, 24) << "the OK button shows more than its text";
                EXPECT_LE(std::abs((ink.left + ink.right) / 2 - ink.frame.center().x()), 3)
                    << "the OK button's text is off centre";
                Shot("04-no-camera-box");
                x_.PressKey(t.id, "Return");
            }
            return false;
        },
        15s));
    EXPECT_EQ(boxes.size(), 1u);
    EXPECT_FALSE(mainBeforeBox);
    Shot("05-no-camera-window");
    EXPECT_TRUE(OtherWindows().empty());
    CloseAndExpectCleanExit(window->id);
}

// A PipeWire daemon that accepts connections and never answers (PipeWire's provider is in the registry the viewer
// reads): the window shows in time with the virtual camera previewing, and the viewer ends promptly when closed.
TEST_F(Viewer, BesideASilentPipeWireDaemonTheWindowShowsAtOnceAndTheViewerEndsPromptly) {
    testdaemons::SilentSocket daemon(runtime_.path().toStdString() + "/pipewire-0");
    ASSERT_TRUE(daemon.ok());
    QProcessEnvironment env = Environment(QStringLiteral("name=Alpha"));
    env.insert(QStringLiteral("PIPEWIRE_RUNTIME_DIR"), runtime_.path());
    env.remove(QStringLiteral("PIPEWIRE_REMOTE"));
    const auto started = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(Start(env));
    std::optional<TopLevel> window;
    // Far beyond the listing's wait (longer in sanitizer builds) and the viewer's own start.
    ASSERT_TRUE(PollUntil([&] { return (window = MainWindow()).has_value(); }, 15s))
        << "no main window beside a silent PipeWire daemon";
    std::printf(
        "main window mapped %lld ms after the start beside a PipeWire daemon that never answers\n",
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()));
    EXPECT_GE(daemon.Accepted(), 1) << "the viewer never reached the silent daemon";
    const QPoint origin = window->geometry.topLeft();
    EXPECT_TRUE(WaitForHalves(origin + kPanel1, {80, 40}, {80, 100}, vcam::DefaultColours(0), "06-silent-pipewire"));

    const auto closing = std::chrono::steady_clock::now();
    x_.RequestClose(window->id);
    // The one line it prints is the provider left out.
    ExpectCleanExit(*viewer_, {QStringLiteral("pipewiredeviceprovider: no answer in time")});
    std::printf(
        "the viewer ended %lld ms after the close request\n",
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - closing).count()));
}

}  // namespace
