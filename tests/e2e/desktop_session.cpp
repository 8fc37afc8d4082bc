// The private session of a desktop's compositor for an end-to-end test.
#include "desktop_session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLibraryInfo>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr QSize kOutput(800, 600);    // mutter's and KWin's output; sway's X11 output keeps its own 1024 × 768
constexpr QSize kScreen(1280, 1024);  // the Xvfb: room beside the output to park the pointer
constexpr uid_t kNobody = 65534;

// sway refuses to run as root ("Unable to drop root"): a root test runs it as nobody, an ordinary user's as itself.
bool SwayAsNobody() {
    return geteuid() == 0;
}

bool Installed(const char* path) {
    return QFileInfo(QString::fromLocal8Bit(path)).isExecutable();
}

// Run by a helper the compositor starts as its first client, with the compositor's environment: proof that it
// serves clients, and the names of its sockets.
constexpr char kReadyScript[] =
    R"(printf '%s\n%s\n%s\n' "$WAYLAND_DISPLAY" "$DISPLAY" "$XAUTHORITY" > "$XDG_RUNTIME_DIR/ready.part" &&)"
    R"( mv "$XDG_RUNTIME_DIR/ready.part" "$XDG_RUNTIME_DIR/ready")"
    "\n";

}  // namespace

const char* DesktopSession::Name(Desktop desktop) {
    switch (desktop) {
        case Desktop::Mutter:
            return "mutter";
        case Desktop::KWin:
            return "kwin";
        case Desktop::Sway:
            return "sway";
    }
    return "";
}

QString DesktopSession::Unavailable(Desktop desktop, bool xwayland) {
    switch (desktop) {
        case Desktop::Mutter:
            if (!Installed(MUTTER_EXECUTABLE) || !Installed(DBUS_DAEMON_EXECUTABLE))
                return QStringLiteral("mutter is not installed (Debian packages mutter, dbus)");
            break;
        case Desktop::KWin:
            if (!Installed(KWIN_WAYLAND_EXECUTABLE) || !Installed(DBUS_DAEMON_EXECUTABLE) ||
                !Installed(DBUS_SEND_EXECUTABLE))
                return QStringLiteral("KWin is not installed (Debian packages kwin-wayland, dbus)");
            break;
        case Desktop::Sway:
            if (!Installed(SWAY_EXECUTABLE) || !Installed(SWAYMSG_EXECUTABLE))
                return QStringLiteral("sway is not installed (Debian package sway)");
            break;
    }
    if (xwayland && !Installed(XWAYLAND_EXECUTABLE))
        return QStringLiteral("Xwayland is not installed (Debian package xwayland)");
    if (xwayland && desktop == Desktop::Sway && !Installed(XHOST_EXECUTABLE))
        return QStringLiteral("xhost is not installed (Debian package x11-xserver-utils)");
    const QString plugins = QLibraryInfo::path(QLibraryInfo::PluginsPath);
    if (!xwayland && QDir(plugins + QStringLiteral("/platforms")).entryList({QStringLiteral("libqwayland*")}).isEmpty())
        return QStringLiteral("Qt's Wayland platform plugin is not installed (Debian package qt6-wayland)");
    return {};
}

DesktopSession::DesktopSession(Desktop desktop, bool xwayland)
    : desktop_(desktop), xwayland_(xwayland), x_(QSize(kScreen), false) {
    // The Xvfb ends after the compositor, by the guard: mutter losing its X server exits at once and leaves the
    // lock files of its Xwayland displays behind.
    guard_.Watch(x_.server());
    if (!x_.ok()) {
        failure_ = QStringLiteral("Xvfb did not come up");
        return;
    }
    // The folder holds the compositor's runtime folder and the viewer's: under root sway runs as another user
    // (below), whose folder the viewer may not own (Qt refuses a runtime folder that is not its user's). Handing a
    // folder to another user takes root; an ordinary user's sway runs as that user and needs no hand-over.
    runtime_ = folder_.filePath(QStringLiteral("compositor"));
    clientRuntime_ = folder_.filePath(QStringLiteral("client"));
    const bool asNobody = desktop_ == Desktop::Sway && SwayAsNobody();
    const bool made = folder_.isValid() && guard_.ok() &&
                      chmod(QFile::encodeName(folder_.path()).constData(), 0711) == 0 && QDir().mkdir(runtime_) &&
                      QDir().mkdir(clientRuntime_) && chmod(QFile::encodeName(runtime_).constData(), 0700) == 0 &&
                      chmod(QFile::encodeName(clientRuntime_).constData(), 0700) == 0 &&
                      (!asNobody || chown(QFile::encodeName(runtime_).constData(), kNobody, kNobody) == 0);
    if (!made) {
        failure_ = QStringLiteral("no private runtime folders");
        return;
    }
    // The pointer starts off the output: the compositors follow it from the moment it enters their window.
    ParkPointer();
    if (!StartBus()) return;
    // A compositor's Xwayland picks its display number itself, and another test's X server starting at the same
    // moment can take that number first ("display sockets already in use"), or every number it tries may be taken
    // for a while on a busy machine (wlroots tries only the first 33, where every Xvfb starts too): such a start is
    // made again, a little later each time. Quick failures are tried up to four times; starts that waited out
    // WaitForReady's bound only twice, which leaves the test its own.
    auto waited = std::chrono::steady_clock::duration::zero();
    for (int attempt = 0; attempt < 4 && waited < std::chrono::seconds(35); ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::seconds(attempt));
        const auto start = std::chrono::steady_clock::now();
        if (StartCompositor() && WaitForReady()) {
            ok_ = true;
            return;
        }
        StopServer(compositor_);
        QFile::remove(runtime_ + QStringLiteral("/ready"));
        output_ = 0;
        waited += std::chrono::steady_clock::now() - start;
    }
}

DesktopSession::~DesktopSession() {
    StopServer(compositor_);
    StopServer(bus_);
    // The Xvfb goes with x_, after this.
}

QProcessEnvironment DesktopSession::CompositorEnvironment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // No code of ours: the sanitizers of our build are not preloaded into it, and the tests' Qt settings (KWin is
    // a Qt program) do not reach it.
    for (const char* v : {"LD_PRELOAD", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "QT_PLUGIN_PATH", "QT_SCALE_FACTOR",
                          "QT_SCREEN_SCALE_FACTORS", "SWAYSOCK", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"})
        env.remove(QString::fromLatin1(v));
    env.insert(QStringLiteral("DISPLAY"), x_.displayName());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime_);
    // Settings of its own, never the user's: a fresh configuration in the runtime folder.
    env.insert(QStringLiteral("HOME"), runtime_);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), runtime_ + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), runtime_ + QStringLiteral("/data"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), runtime_ + QStringLiteral("/cache"));
    env.insert(QStringLiteral("XDG_STATE_HOME"), runtime_ + QStringLiteral("/state"));
    if (desktop_ == Desktop::Sway) env.insert(QStringLiteral("SWAYSOCK"), runtime_ + QStringLiteral("/sway-ipc.sock"));
    if (bus_.state() != QProcess::NotRunning)
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                   QStringLiteral("unix:path=") + runtime_ + QStringLiteral("/bus"));
    return env;
}

bool DesktopSession::StartBus() {
    if (desktop_ == Desktop::Sway) return true;  // sway needs none
    // mutter and KWin expect a session bus (KWin's scripting interface is on it); a private one, in the runtime
    // folder.
    bus_.setStandardOutputFile(QProcess::nullDevice());
    bus_.setStandardErrorFile(QProcess::nullDevice());
    QProcessEnvironment env = CompositorEnvironment();
    bus_.setProcessEnvironment(env);
    // Not ended the moment the test dies but by the guard, after the compositor: mutter losing its bus exits at
    // once and leaves its X lock files behind.
    if (!StartServer(bus_, QStringLiteral(DBUS_DAEMON_EXECUTABLE),
                     {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                      QStringLiteral("--address=unix:path=") + runtime_ + QStringLiteral("/bus")},
                     static_cast<uid_t>(-1), false)) {
        failure_ = QStringLiteral("dbus-daemon did not start");
        return false;
    }
    guard_.Watch(bus_);
    if (!PollUntil([&] { return QFileInfo::exists(runtime_ + QStringLiteral("/bus")); }, 10s)) {
        failure_ = QStringLiteral("the session bus did not come up");
        return false;
    }
    return true;
}

bool DesktopSession::StartCompositor() {
    QProcessEnvironment env = CompositorEnvironment();
    compositor_.setStandardOutputFile(QProcess::nullDevice());
    compositor_.setStandardErrorFile(runtime_ + QStringLiteral("/compositor.log"));
    // The helper's script, as a file: KWin takes the program it starts as one command line and splits it itself.
    // mutter ends when the program it was given ends: there the helper stays as long as mutter.
    const QString ready = runtime_ + QStringLiteral("/ready.sh");
    {
        QFile f(ready);
        QByteArray text = kReadyScript;
        // Under root sway's Xwayland runs as nobody, and an X server lets in only its own user: the viewer is root's.
        if (desktop_ == Desktop::Sway && xwayland_ && SwayAsNobody())
            // Without an Xwayland (none could start) the ready file still comes, so that the start fails at once.
            text.prepend(QByteArrayLiteral("[ -z \"$DISPLAY\" ] || " XHOST_EXECUTABLE
                                           " +si:localuser:root >/dev/null || exit 1\n"));
        // mutter runs the program in a process group of its own: the helper ends with mutter, not with the group.
        if (desktop_ == Desktop::Mutter) text += "while kill -0 \"$PPID\" 2>/dev/null; do sleep 1; done\n";
        if (!f.open(QIODevice::WriteOnly) || f.write(text) != text.size()) {
            failure_ = QStringLiteral("cannot write the helper's script");
            return false;
        }
    }
    const QString helper = QStringLiteral("/bin/sh ") + ready;
    QString program;
    QStringList args;
    uid_t uid = static_cast<uid_t>(-1);
    switch (desktop_) {
        case Desktop::Mutter:
            program = QStringLiteral(MUTTER_EXECUTABLE);
            env.insert(QStringLiteral("MUTTER_DEBUG_DUMMY_MODE_SPECS"),
                       QStringLiteral("%1x%2").arg(kOutput.width()).arg(kOutput.height()));
            // Its settings from the schemas' defaults, in memory: no dconf of the user's.
            env.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("memory"));
            args = {QStringLiteral("--nested"), QStringLiteral("--wayland"),
                    QStringLiteral("--wayland-display=wayland-vemora")};
            if (!xwayland_) args << QStringLiteral("--no-x11");
            args << QStringLiteral("--") << QStringLiteral("/bin/sh") << ready;
            break;
        case Desktop::KWin: {
            // The installed kwin_wayland carries a file capability (CAP_SYS_RESOURCE) that a container may refuse
            // to exec ("Operation not permitted"); a copy without it runs. Its name must stay kwin_wayland: KWin's
            // own Qt platform plugin loads only into a program of that name.
            const QString bin = runtime_ + QStringLiteral("/bin");
            program = bin + QStringLiteral("/kwin_wayland");
            QFile::remove(program);  // left by an earlier attempt
            if (!QDir().mkpath(bin) || !QFile::copy(QStringLiteral(KWIN_WAYLAND_EXECUTABLE), program) ||
                !QFile::setPermissions(program, QFile::ReadOwner | QFile::ExeOwner)) {
                failure_ = QStringLiteral("cannot copy kwin_wayland");
                return false;
            }
            // KWin's OpenGL scene draws black without a GPU; its QPainter scene draws in software.
            env.insert(QStringLiteral("KWIN_COMPOSE"), QStringLiteral("Q"));
            args = {QStringLiteral("--x11-display"),  x_.displayName(),
                    QStringLiteral("--socket"),       QStringLiteral("wayland-vemora"),
                    QStringLiteral("--width"),        QString::number(kOutput.width()),
                    QStringLiteral("--height"),       QString::number(kOutput.height()),
                    QStringLiteral("--no-lockscreen")};
            if (xwayland_) args << QStringLiteral("--xwayland");
            args << helper;
            break;
        }
        case Desktop::Sway: {
            program = QStringLiteral(SWAY_EXECUTABLE);
            // Under root, as nobody, in a runtime folder of nobody's (above).
            if (SwayAsNobody()) uid = kNobody;
            env.insert(QStringLiteral("WLR_BACKENDS"), QStringLiteral("x11"));
            env.insert(QStringLiteral("WLR_RENDERER"), QStringLiteral("pixman"));  // no GPU here
            env.insert(QStringLiteral("WLR_X11_OUTPUTS"), QStringLiteral("1"));
            const QString config = runtime_ + QStringLiteral("/sway.config");
            QFile f(config);
            const QByteArray text = QByteArrayLiteral("xwayland ") + (xwayland_ ? "force" : "disable") +
                                    "\nfocus_follows_mouse no\nexec " + helper.toLocal8Bit() + "\n";
            if (!f.open(QIODevice::WriteOnly) || f.write(text) != text.size()) {
                failure_ = QStringLiteral("cannot write sway's configuration");
                return false;
            }
            f.close();
            args = {QStringLiteral("--config"), config};
            break;
        }
    }
    compositor_.setProcessEnvironment(env);
    if (!StartServer(compositor_, program, args, uid)) {
        failure_ = QStringLiteral("%1 did not start").arg(QLatin1String(Name(desktop_)));
        return false;
    }
    guard_.Watch(compositor_);
    return true;
}

bool DesktopSession::WaitForReady() {
    const QString ready = runtime_ + QStringLiteral("/ready");
    QStringList lines;
    const bool up = PollUntil(
        [&] {
            if (compositor_.state() == QProcess::NotRunning) return false;
            QFile f(ready);
            if (!f.open(QIODevice::ReadOnly)) return false;
            lines = QString::fromLocal8Bit(f.readAll()).split(u'\n');
            return lines.size() >= 3 && !Screenshot().isNull();
        },
        30s);
    if (!up) {
        QFile log(runtime_ + QStringLiteral("/compositor.log"));
        log.open(QIODevice::ReadOnly);
        failure_ = QStringLiteral("%1 did not come up: ").arg(QLatin1String(Name(desktop_))) +
                   QString::fromUtf8(log.readAll().right(3000));
        return false;
    }
    // The keyboard of the Xvfb (which has no window manager) to the compositor's window for good, wherever the
    // pointer is: parked off the output, it would otherwise take the keys to the root window.
    x_.Xdotool({QStringLiteral("windowfocus"), QString::number(output_)});
    waylandSocket_ = lines[0].startsWith(u'/') ? lines[0] : runtime_ + u'/' + lines[0];
    xDisplay_ = lines[1];
    xAuthority_ = lines[2];
    if (xwayland_ && xDisplay_.isEmpty()) {
        QFile log(runtime_ + QStringLiteral("/compositor.log"));
        log.open(QIODevice::ReadOnly);
        failure_ = QStringLiteral("%1 started no Xwayland: ").arg(QLatin1String(Name(desktop_))) +
                   QString::fromUtf8(log.readAll().right(3000));
        return false;
    }
    return true;
}

QProcessEnvironment DesktopSession::ClientEnvironment(const QProcessEnvironment& base) const {
    QProcessEnvironment env = base;
    for (const char* v : {"QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS", "QT_WAYLAND_DISABLE_WINDOWDECORATION",
                          "WAYLAND_DISPLAY", "DISPLAY", "XAUTHORITY"})
        env.remove(QString::fromLatin1(v));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), clientRuntime_);
    if (xwayland_) {
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("DISPLAY"), xDisplay_);
        if (!xAuthority_.isEmpty()) env.insert(QStringLiteral("XAUTHORITY"), xAuthority_);
    } else {
        // Wayland or nothing: no way back to X11.
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
        env.insert(QStringLiteral("WAYLAND_DISPLAY"), waylandSocket_);
    }
    return env;
}

QImage DesktopSession::Screenshot() const {
    if (!output_) {
        // The compositor's window: the one top-level of the Xvfb, which holds nothing else.
        int area = 0;
        for (const TopLevel& t : x_.ViewableTopLevels())
            if (t.geometry.width() * t.geometry.height() > area) {
                area = t.geometry.width() * t.geometry.height();
                output_ = t.id;
            }
        if (!output_) return {};
    }
    return x_.Screenshot(output_);
}

void DesktopSession::Click(QPoint at) const {
    x_.Click(at);
}

void DesktopSession::Key(const char* key) const {
    x_.Xdotool({QStringLiteral("key"), QString::fromLatin1(key)});
}

void DesktopSession::ParkPointer() const {
    x_.Xdotool(
        {QStringLiteral("mousemove"), QString::number(kScreen.width() - 1), QString::number(kScreen.height() - 1)});
}

bool DesktopSession::Run(const QString& program, const QStringList& args, const QProcessEnvironment& env,
                         QString* output) const {
    QProcess p;
    p.setProcessEnvironment(env);
    if (!output) p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    const bool finished = p.waitForFinished(10000);
    if (!finished) {
        p.kill();
        p.waitForFinished(2000);
    }
    const bool ok = finished && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (output) *output = QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed();
    if (!ok)
        lastError_ =
            QFileInfo(program).fileName() + QStringLiteral(": ") + QString::fromLocal8Bit(p.readAll()).trimmed();
    return ok;
}

bool DesktopSession::XwaylandXdotool(const QStringList& args, QString* output) const {
    if (!xwayland_) return false;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), xDisplay_);
    if (!xAuthority_.isEmpty()) env.insert(QStringLiteral("XAUTHORITY"), xAuthority_);
    return Run(QStringLiteral(XDOTOOL_EXECUTABLE), args, env, output);
}

bool DesktopSession::Command(const QString& command) const {
    QProcessEnvironment env = CompositorEnvironment();
    switch (desktop_) {
        case Desktop::Sway:
            return Run(QStringLiteral(SWAYMSG_EXECUTABLE), {QStringLiteral("--"), command}, env);
        case Desktop::KWin: {
            // A script file, loaded under a name of its own and run. Not unloaded: KWin runs it after the call
            // returns, and an unload right after it may come first.
            const QString name = QStringLiteral("vemora%1").arg(++scripts_);
            const QString path = runtime_ + u'/' + name + QStringLiteral(".js");
            QFile f(path);
            if (!f.open(QIODevice::WriteOnly) || f.write(command.toUtf8()) < 0) return false;
            f.close();
            const QString send = QStringLiteral(DBUS_SEND_EXECUTABLE);
            const QStringList common = {QStringLiteral("--session"), QStringLiteral("--print-reply"),
                                        QStringLiteral("--dest=org.kde.KWin"), QStringLiteral("/Scripting")};
            return Run(send,
                       common + QStringList{QStringLiteral("org.kde.kwin.Scripting.loadScript"),
                                            QStringLiteral("string:") + path, QStringLiteral("string:") + name},
                       env) &&
                   Run(send, common + QStringList{QStringLiteral("org.kde.kwin.Scripting.start")}, env);
        }
        case Desktop::Mutter:
            return false;  // no command channel without gnome-shell
    }
    return false;
}
