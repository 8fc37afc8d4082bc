// The private weston session of an end-to-end test.
#include "weston_session.h"

#include <sys/stat.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLibraryInfo>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// No panel, no animations, no screen lock, a flat background: the output holds nothing but the
// test's windows.
constexpr char kWestonIni[] = R"([core]
idle-time=0
xwayland=false
[shell]
panel-position=none
background-color=0xff204060
locking=false
animation=none
close-animation=none
startup-animation=none
focus-animation=none
[input-method]
path=/bin/true
)";

}  // namespace

// Only looks for files and starts nothing, reporting the first piece that is missing. An empty
// result therefore says that the parts are installed, not that weston will come up; the
// constructor finds that out.
QString WestonSession::Unavailable() {
    if (!QFileInfo(QStringLiteral(WESTON_EXECUTABLE)).isExecutable())
        return QStringLiteral("weston is not installed (Debian package weston)");
    const QString plugins = QLibraryInfo::path(QLibraryInfo::PluginsPath);
    // The plugin's file name varies with its build, so any file starting with libqwayland counts.
    if (QDir(plugins + QStringLiteral("/platforms")).entryList({QStringLiteral("libqwayland*")}).isEmpty())
        return QStringLiteral("Qt's Wayland platform plugin is not installed (Debian package qt6-wayland)");
    // isEmpty() is also true for a folder that does not exist, so one test covers both cases.
    if (QDir(plugins + QStringLiteral("/wayland-decoration-client")).isEmpty())
        return QStringLiteral("Qt's Wayland decoration plugin is not installed (Debian package qt6-wayland)");
    return {};
}

// Each step that fails sets failure_ and returns with ok_ still false; nothing is thrown. The
// screen is 256 pixels larger than the output each way, which leaves room to put the pointer
// outside it: at scale 2 the output is 1280x960, the screen 1536x1216 and the pointer starts at
// (1535, 1215).
WestonSession::WestonSession(int scale)
    : x_(QSize(kOutput.width() * scale + 256, kOutput.height() * scale + 256)), scale_(scale) {
    if (!x_.ok()) {
        failure_ = QStringLiteral("Xvfb did not come up");
        return;
    }
    if (!runtime_.isValid() || !guard_.ok() || chmod(QFile::encodeName(runtime_.path()).constData(), 0700) != 0) {
        failure_ = QStringLiteral("no private runtime folder");
        return;
    }
    const QString ini = runtime_.filePath(QStringLiteral("weston.ini"));
    QFile f(ini);
    // The array's size includes the terminating zero, which is not written, hence the - 1.
    if (!f.open(QIODevice::WriteOnly) || f.write(kWestonIni) != qint64(sizeof kWestonIni - 1)) {
        failure_ = QStringLiteral("cannot write weston.ini");
        return;
    }
    // Closing flushes the buffered text, so that weston finds the whole file when it starts.
    f.close();

    // The pointer starts outside weston's window (the screen is larger than it): weston's X11 backend
    // follows the pointer only from the moment it enters the window.
    x_.Xdotool({QStringLiteral("mousemove"), QString::number(kOutput.width() * scale + 255),
                QString::number(kOutput.height() * scale + 255)});

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), x_.displayName());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime_.path());
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    // Weston is no code of ours: the sanitizers of our own build are not preloaded into it.
    env.remove(QStringLiteral("LD_PRELOAD"));
    weston_.setProcessEnvironment(env);
    weston_.setStandardOutputFile(QProcess::nullDevice());
    weston_.setStandardErrorFile(runtime_.filePath(QStringLiteral("weston.log")));
    const bool started =
        StartServer(weston_, QStringLiteral(WESTON_EXECUTABLE),
                    {QStringLiteral("--backend=x11-backend.so"), QStringLiteral("--use-pixman"),
                     QStringLiteral("--width=%1").arg(kOutput.width()),
                     QStringLiteral("--height=%1").arg(kOutput.height()), QStringLiteral("--scale=%1").arg(scale),
                     QStringLiteral("--socket=") + socketName(), QStringLiteral("--config=") + ini});
    if (!started) {
        failure_ = QStringLiteral("weston did not start");
        return;
    }
    guard_.Watch(weston_);
    // Up once its socket exists and its output shows the background.
    const QString socket = runtime_.filePath(socketName());
    // The socket alone is not enough, as it can exist before anything is drawn; the centre pixel,
    // (320, 240) at scale 1, shows that the background is there.
    const bool up = PollUntil(
        [&] {
            if (weston_.state() == QProcess::NotRunning || !QFileInfo::exists(socket)) return false;
            const QImage shot = Screenshot();
            return !shot.isNull() && shot.pixel(shot.width() / 2, shot.height() / 2) == kBackground;
        },
        15s);
    if (!up) {
        QFile log(runtime_.filePath(QStringLiteral("weston.log")));
        log.open(QIODevice::ReadOnly);
        // Only the end of the log is kept, where the reason for giving up is most likely to be.
        failure_ = QStringLiteral("weston did not come up: ") + QString::fromUtf8(log.readAll().right(2000));
        return;
    }
    ok_ = true;
}

WestonSession::~WestonSession() {
    // Runs before the members are destroyed, so weston ends while its X server and runtime folder
    // still exist. It is also reached when the constructor returned before starting weston.
    StopServer(weston_);
}

QImage WestonSession::Screenshot() const {
    if (!output_) {
        // The title's beginning and the exact physical geometry must both match. The id is then
        // kept for the session; while it is 0, each call searches again and returns a null image.
        for (const TopLevel& t : x_.ViewableTopLevels())
            if (t.title.rfind("Weston Compositor", 0) == 0 && t.geometry == QRect(QPoint(0, 0), kOutput * scale_))
                output_ = t.id;
        if (!output_) return {};
    }
    return x_.Screenshot(output_);
}

// The last pixel still on the output, (639, 479) at scale 1, unlike the constructor's starting
// point outside it.
void WestonSession::ParkPointer() const {
    const QSize physical = kOutput * scale_;
    x_.Xdotool(
        {QStringLiteral("mousemove"), QString::number(physical.width() - 1), QString::number(physical.height() - 1)});
}

// Counts non-background pixels per row and per column and takes the first and last of each that
// reach the minimum. At scale 1, a window over x 100 to 299 and y 50 to 199 gives 200 per row and
// 150 per column, hence a 200x150 frame at (100, 50). Two windows would merge into one box.
std::optional<QRect> WestonSession::Frame() const {
    ParkPointer();
    std::this_thread::sleep_for(100ms);  // the sprite moves with the next frame
    const QImage shot = Screenshot();
    if (shot.isNull()) return std::nullopt;
    // Rows and columns with a window's worth of non-background pixels (the parked sprite has fewer).
    const int minimum = 40 * scale_;
    int top = -1, bottom = -1, left = -1, right = -1;
    // Column totals are complete only after the last row, so columns are judged in a second loop.
    std::vector<int> columns(shot.width(), 0);
    for (int y = 0; y < shot.height(); ++y) {
        const QRgb* row = reinterpret_cast<const QRgb*>(shot.constScanLine(y));
        int count = 0;
        for (int x = 0; x < shot.width(); ++x)
            if ((row[x] | 0xff000000) != kBackground) {
                ++count;
                ++columns[x];
            }
        if (count >= minimum) {
            if (top < 0) top = y;
            bottom = y;
        }
    }
    for (int x = 0; x < shot.width(); ++x)
        if (columns[x] >= minimum) {
            if (left < 0) left = x;
            right = x;
        }
    // A window too small in one direction has no frame: 300x30 at scale 1 passes by rows, but its
    // columns hold only 30 of the 40 pixels needed.
    if (top < 0 || left < 0) return std::nullopt;
    // QRect's two-point constructor includes both corners, so right and bottom are the last pixels
    // inside.
    return QRect(QPoint(left, top), QPoint(right, bottom));
}

void WestonSession::Key(const char* key) const {
    // No window is named, so the key goes wherever the keyboard focus is.
    x_.Xdotool({QStringLiteral("key"), QString::fromLatin1(key)});
}
