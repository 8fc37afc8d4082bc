// The built viewer as a screen reader and a keyboard-only user meet it: its accessibility tree read through AT-SPI
// (the bus launcher and registry of at-spi2-core on a private session bus, the tree read with pyatspi), Tab, the
// arrows and Enter switching the camera, the settings dialog named after the previewed camera, and Qt's own
// dialogs in Russian.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "server_process.h"
#include "vcam_pattern.h"
#include "viewer_layout.h"
#include "viewer_process.h"
#include "x_session.h"
#include "x_viewer_fixture.h"

namespace {

using namespace std::chrono_literals;

// One object of the tree, as tests/e2e/atspi_tree.py prints it.
struct Node {
    int depth = 0;
    QString role, name, description;
    QStringList states;
    QString value;  // "current minimum maximum step", empty for objects without a value
    QString labelledBy;

    bool focused() const { return states.contains(QStringLiteral("focused")); }
    bool selected() const { return states.contains(QStringLiteral("selected")); }
};

std::vector<Node> Parse(const QString& text) {
    std::vector<Node> nodes;
    for (const QString& line : text.split(u'\n', Qt::SkipEmptyParts)) {
        Node n;
        while (n.depth * 2 < line.size() && line.mid(n.depth * 2, 2) == QLatin1String("  ")) ++n.depth;
        const QStringList f = line.mid(n.depth * 2).split(QStringLiteral(" | "));
        if (f.size() != 6) continue;
        n.role = f[0];
        n.name = f[1];
        n.description = f[2];
        n.states = f[3].split(u',', Qt::SkipEmptyParts);
        n.value = f[4];
        n.labelledBy = f[5];
        nodes.push_back(n);
    }
    return nodes;
}

std::vector<Node> Having(const std::vector<Node>& nodes, const QString& role, const QString& name) {
    std::vector<Node> out;
    for (const Node& n : nodes)
        if (n.role == role && n.name == name) out.push_back(n);
    return out;
}

std::vector<Node> FocusedNodes(const std::vector<Node>& nodes) {
    std::vector<Node> out;
    for (const Node& n : nodes)
        if (n.focused()) out.push_back(n);
    return out;
}

// The objects below the first top-level whose role and name are given (the application's children are its
// windows), the top-level included.
std::vector<Node> Window(const std::vector<Node>& nodes, const QString& role, const QString& name) {
    std::vector<Node> out;
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (nodes[i].depth != 1 || nodes[i].role != role || nodes[i].name != name) continue;
        out.push_back(nodes[i]);
        for (size_t j = i + 1; j < nodes.size() && nodes[j].depth > 1; ++j) out.push_back(nodes[j]);
        break;
    }
    return out;
}

// Whether the focused objects of a window lie on one path from the window down (a tab list and its current tab
// are one focus): each focused object is below the one focused before it.
bool OneFocusPath(const std::vector<Node>& window) {
    std::optional<size_t> last;
    for (size_t i = 0; i < window.size(); ++i) {
        if (!window[i].focused()) continue;
        if (last) {
            // Below `last`: deeper, with nothing between them at `last`'s depth or above.
            if (window[i].depth <= window[*last].depth) return false;
            for (size_t j = *last + 1; j < i; ++j)
                if (window[j].depth <= window[*last].depth) return false;
        }
        last = i;
    }
    return last.has_value();
}

bool Installed(const char* path) {
    return QFileInfo(QString::fromUtf8(path)).isExecutable();
}

class Accessibility : public XViewerTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(XViewerTest::SetUp());
        if (!Installed(AT_SPI_BUS_LAUNCHER) || !Installed(DBUS_DAEMON))
            GTEST_SKIP() << "at-spi2-core or dbus is not installed (Debian packages at-spi2-core, dbus)";
        QProcess probe;
        probe.start(QStringLiteral(SYSTEM_PYTHON3), {QStringLiteral("-c"), QStringLiteral("import pyatspi")});
        if (!probe.waitForFinished(20000) || probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0)
            GTEST_SKIP() << "pyatspi is not installed (Debian package python3-pyatspi)";

        home_ = runtime_.path() + QStringLiteral("/home");
        ASSERT_TRUE(QDir().mkpath(home_));
        guard_ = std::make_unique<ServerGuard>(home_);
        ASSERT_TRUE(guard_->ok());
        const QString bus = runtime_.path() + QStringLiteral("/bus");
        ASSERT_TRUE(StartServer(bus_, QStringLiteral(DBUS_DAEMON),
                                {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                                 QStringLiteral("--address=unix:path=") + bus},
                                static_cast<uid_t>(-1), false))
            << "dbus-daemon did not start";
        guard_->Watch(bus_);
        ASSERT_TRUE(PollUntil([&] { return QFileInfo::exists(bus); }, 10s)) << "the session bus did not come up";
        busAddress_ = QStringLiteral("unix:path=") + bus;

        // The launcher starts the accessibility bus (its own dbus-daemon) and the registry daemon in its
        // process group, in the runtime folder.
        launcher_.setProcessEnvironment(A11yEnvironment(QProcessEnvironment::systemEnvironment()));
        launcher_.setStandardOutputFile(QProcess::nullDevice());
        launcher_.setStandardErrorFile(runtime_.path() + QStringLiteral("/at-spi.log"));
        ASSERT_TRUE(StartServer(launcher_, QStringLiteral(AT_SPI_BUS_LAUNCHER),
                                {QStringLiteral("--launch-immediately"), QStringLiteral("--a11y=1")}))
            << "at-spi-bus-launcher did not start";
        guard_->Watch(launcher_);
        // Its socket is at-spi/bus_<display> in the runtime folder.
        ASSERT_TRUE(PollUntil(
            [&] {
                return !QDir(runtime_.path() + QStringLiteral("/at-spi"))
                            .entryList({QStringLiteral("bus*")}, QDir::System | QDir::Files)
                            .isEmpty();
            },
            10s))
            << "the accessibility bus did not come up";
    }
    void TearDown() override {
        KillViewer(viewer_.get());
        if (launcher_.state() != QProcess::NotRunning) StopServer(launcher_);
        if (bus_.state() != QProcess::NotRunning) StopServer(bus_);
        guard_.reset();
    }

    // The environment of a client of the private session and accessibility buses.
    QProcessEnvironment A11yEnvironment(QProcessEnvironment env) const {
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress_);
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime_.path());
        env.insert(QStringLiteral("HOME"), home_);
        env.insert(QStringLiteral("XDG_CACHE_HOME"), home_ + QStringLiteral("/.cache"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home_ + QStringLiteral("/.config"));
        env.insert(QStringLiteral("DISPLAY"), x_.displayName());
        env.remove(QStringLiteral("AT_SPI_BUS_ADDRESS"));
        return env;
    }

    void Launch(const char* devices) {
        QProcessEnvironment env = A11yEnvironment(Environment(QString::fromUtf8(devices)));
        // Qt's bridge registers without a screen reader's setting on the bus.
        env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        Start(env);
    }

    // The viewer's tree as a screen reader reads it, or empty when it could not be read within 15 s.
    std::vector<Node> Tree() const {
        QProcess reader;
        reader.setProcessEnvironment(A11yEnvironment(QProcessEnvironment::systemEnvironment()));
        reader.start(QStringLiteral(SYSTEM_PYTHON3),
                     {QStringLiteral(ATSPI_TREE_SCRIPT), QString::number(viewer_->processId()), QStringLiteral("10")});
        if (!reader.waitForFinished(15000)) {
            reader.kill();
            reader.waitForFinished(2000);
            return {};
        }
        lastTree_ = QString::fromUtf8(reader.readAllStandardOutput());
        return Parse(lastTree_);
    }
    // Reads the tree until `done` holds for it, up to 10 s; the last tree read.
    std::vector<Node> TreeWhen(const std::function<bool(const std::vector<Node>&)>& done) const {
        std::vector<Node> nodes;
        PollUntil([&] { return done(nodes = Tree()); }, 10s);
        return nodes;
    }
    // Keeps the last tree read as the artifact `name`.
    void KeepTree(const char* name) const {
        QFile f(QStringLiteral(E2E_ARTIFACT_DIR "/%1.txt").arg(QLatin1String(name)));
        if (f.open(QIODevice::WriteOnly)) f.write(lastTree_.toUtf8());
    }
    void Key(const char* key) const { x_.Xdotool({QStringLiteral("key"), QString::fromLatin1(key)}); }

    static bool FocusIs(const std::vector<Node>& nodes, const QString& role, const QString& name) {
        const std::vector<Node> f = FocusedNodes(nodes);
        return f.size() == 1 && f[0].role == role && f[0].name == name;
    }
    // Whether the object of `role` and `name`, and it alone, is focused within 10 s.
    bool FocusComesTo(const QString& role, const QString& name) const {
        return FocusIs(TreeWhen([&](const auto& t) { return FocusIs(t, role, name); }), role, name);
    }

    QString home_, busAddress_;
    std::unique_ptr<ServerGuard> guard_;
    QProcess bus_, launcher_;
    mutable QString lastTree_;
};

const char* const kThreeCameras =
    "name=\"Cam One\" formats=yuy2 modes=640x480@30; name=\"Cam One\" formats=yuy2 modes=640x480@30; "
    "name=\"Cam Two\" formats=yuy2 modes=640x480@30";

TEST_F(Accessibility, MainWindowIsSpokenAndDrivenFromTheKeyboard) {
    Launch(kThreeCameras);
    const std::optional<TopLevel> window = WaitForMainWindow();
    ASSERT_TRUE(window) << "no main window";
    const QPoint origin = window->geometry.topLeft();
    const vcam::Colours first = vcam::DefaultColours(0), second = vcam::DefaultColours(1);
    ASSERT_TRUE(WaitForHalves(origin + kPanel1, {80, 40}, {80, 100}, first, "a11y-01-first-camera"));

    // The window gets the keyboard; its first tab stop, the list, has the focus on its selected row.
    x_.Xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::number(window->id)});
    std::vector<Node> tree = TreeWhen([](const auto& t) { return !FocusedNodes(t).empty(); });
    KeepTree("a11y-main-window");
    const std::vector<Node> main = Window(tree, QStringLiteral("frame"), QStringLiteral("Vemora"));
    ASSERT_FALSE(main.empty()) << "the main window is no frame named Vemora:\n" << lastTree_.toStdString();
    ASSERT_EQ(Having(main, QStringLiteral("list"), QStringLiteral("Камеры")).size(), 1u) << lastTree_.toStdString();
    const std::vector<Node> ones = Having(main, QStringLiteral("list item"), QStringLiteral("Cam One"));
    ASSERT_EQ(ones.size(), 2u);
    EXPECT_EQ(ones[0].description, QStringLiteral("камера 1 из 2 с таким именем, просматривается"));
    EXPECT_EQ(ones[1].description, QStringLiteral("камера 2 из 2 с таким именем"));
    ASSERT_EQ(Having(main, QStringLiteral("list item"), QStringLiteral("Cam Two")).size(), 1u);
    EXPECT_EQ(Having(main, QStringLiteral("list item"), QStringLiteral("Cam Two"))[0].description, QString());
    const std::vector<Node> preview = Having(main, QStringLiteral("image"), QStringLiteral("Просмотр: Cam One"));
    ASSERT_EQ(preview.size(), 1u) << lastTree_.toStdString();
    const std::vector<Node> still = Having(main, QStringLiteral("image"), QStringLiteral("Снимок"));
    ASSERT_EQ(still.size(), 1u);
    EXPECT_TRUE(still[0].description.startsWith(QStringLiteral("Нет снимка")));
    EXPECT_EQ(Having(main, QStringLiteral("push button"), QStringLiteral("Старт")).size(), 1u);
    EXPECT_EQ(Having(main, QStringLiteral("push button"), QStringLiteral("Параметры и разрешение камеры")).size(), 1u);
    EXPECT_TRUE(Having(main, QStringLiteral("filler"), QString()).empty()) << "unnamed fillers:\n"
                                                                           << lastTree_.toStdString();
    // One focus: the selected row, nothing else.
    const std::vector<Node> focused = FocusedNodes(tree);
    ASSERT_EQ(focused.size(), 1u) << lastTree_.toStdString();
    EXPECT_EQ(focused[0].role, QStringLiteral("list item"));
    EXPECT_TRUE(focused[0].selected());
    EXPECT_TRUE(focused[0].description.startsWith(QStringLiteral("камера 1 из 2")));

    // Tab goes round the designed order, one focused object at each stop.
    const std::pair<const char*, const char*> stops[] = {
        {"push button", "Параметры и разрешение камеры"}, {"push button", "Старт"}, {"list item", "Cam One"}};
    for (const auto& [role, name] : stops) {
        Key("Tab");
        EXPECT_TRUE(FocusComesTo(QString::fromUtf8(role), QString::fromUtf8(name))) << name << "\n"
                                                                                    << lastTree_.toStdString();
    }

    // Down moves to the second camera without switching; Enter switches the preview to it.
    Key("Down");
    tree = TreeWhen([](const auto& t) {
        const std::vector<Node> f = FocusedNodes(t);
        return f.size() == 1 && f[0].description.startsWith(QStringLiteral("камера 2 из 2"));
    });
    ASSERT_EQ(FocusedNodes(tree).size(), 1u) << lastTree_.toStdString();
    EXPECT_TRUE(FocusedNodes(tree)[0].selected());
    EXPECT_TRUE(Near(x_.Screenshot().pixel(origin + kPanel1 + QPoint(80, 40)), first.top)) << "switched by an arrow";
    Key("Return");
    EXPECT_TRUE(WaitForHalves(origin + kPanel1, {80, 40}, {80, 100}, second, "a11y-02-second-camera-by-enter"));
    tree = TreeWhen([](const auto& t) {
        const std::vector<Node> f = FocusedNodes(t);
        return f.size() == 1 && f[0].description.contains(QStringLiteral("просматривается"));
    });
    ASSERT_EQ(FocusedNodes(tree).size(), 1u);
    EXPECT_EQ(FocusedNodes(tree)[0].description, QStringLiteral("камера 2 из 2 с таким именем, просматривается"));

    // A single click on the third row moves the selection only: the second row stays the previewed one and says so.
    x_.Click(origin + kListBox1 + QPoint(20, 2 * kItemHeight + 6));
    tree = TreeWhen([](const auto& t) { return FocusIs(t, QStringLiteral("list item"), QStringLiteral("Cam Two")); });
    const std::vector<Node> rows = Having(tree, QStringLiteral("list item"), QStringLiteral("Cam One"));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_FALSE(rows[1].selected());
    EXPECT_TRUE(rows[1].description.endsWith(QStringLiteral("просматривается")));
    EXPECT_TRUE(Near(x_.Screenshot().pixel(origin + kPanel1 + QPoint(80, 40)), second.top)) << "switched by a click";

    // The still's context menu from the keyboard, with the focus in the list: the Menu key and Shift+F10.
    for (const char* key : {"Menu", "shift+F10"}) {
        auto popups = [&] {
            int n = 0;
            for (const TopLevel& t : x_.ViewableTopLevels())
                n += t.popup && (t.pid == 0 || t.pid == viewer_->processId());
            return n;
        };
        ASSERT_EQ(popups(), 0);
        Key(key);
        EXPECT_TRUE(PollUntil([&] { return popups() == 1; }, 5s)) << "no menu from " << key;
        Shot(key[0] == 'M' ? "a11y-03-menu-key" : "a11y-04-shift-f10");
        Key("Escape");
        EXPECT_TRUE(PollUntil([&] { return popups() == 0; }, 5s)) << "the menu stays";
    }

    CloseAndExpectCleanExit(window->id);
}

TEST_F(Accessibility, DialogsAreNamedAndSpeakRussian) {
    Launch(kThreeCameras);
    const std::optional<TopLevel> window = WaitForMainWindow();
    ASSERT_TRUE(window) << "no main window";
    const QPoint origin = window->geometry.topLeft();
    ASSERT_TRUE(WaitForHalves(origin + kPanel1, {80, 40}, {80, 100}, vcam::DefaultColours(0), "a11y-10-first-camera"));

    // Another row selected by a single click; the settings dialog still names the camera whose pages it shows.
    x_.Click(origin + kListBox1 + QPoint(20, 2 * kItemHeight + 6));
    x_.Click(origin + kButton1Centre);
    std::vector<Node> tree =
        TreeWhen([](const auto& t) { return !Window(t, QStringLiteral("dialog"), QStringLiteral("Cam One")).empty(); });
    KeepTree("a11y-settings-dialog");
    const std::vector<Node> dialog = Window(tree, QStringLiteral("dialog"), QStringLiteral("Cam One"));
    ASSERT_FALSE(dialog.empty()) << "no settings dialog named after the previewed camera:\n" << lastTree_.toStdString();
    EXPECT_TRUE(Window(tree, QStringLiteral("dialog"), QStringLiteral("Cam Two")).empty());
    bool captioned = false;
    for (const TopLevel& t : x_.ViewableTopLevels()) captioned = captioned || t.title == "Cam One";
    EXPECT_TRUE(captioned) << "the dialog's window title is not the previewed camera's name";

    // The format lists are labelled by their labels.
    for (const char* label : {"Формат пикселей:", "Размер кадра:", "Частота кадров:"}) {
        bool found = false;
        for (const Node& n : dialog)
            found = found || (n.role == QLatin1String("combo box") && n.labelledBy == QString::fromUtf8(label));
        EXPECT_TRUE(found) << label << "\n" << lastTree_.toStdString();
    }
    // Each control's slider and number box named by the control, with the control's own value and range.
    struct Expected {
        const char* name;
        const char* value;
    } controls[] = {{"BRIGHTNESS", "0 -100 100 1"}, {"CONTRAST", "100 0 200 1"}};
    for (const Expected& c : controls) {
        const std::vector<Node> sliders = Having(dialog, QStringLiteral("slider"), QString::fromLatin1(c.name));
        ASSERT_EQ(sliders.size(), 1u) << c.name << "\n" << lastTree_.toStdString();
        EXPECT_EQ(sliders[0].value, QString::fromLatin1(c.value)) << c.name;
        const std::vector<Node> spins = Having(dialog, QStringLiteral("spin button"), QString::fromLatin1(c.name));
        ASSERT_EQ(spins.size(), 1u) << c.name;
        EXPECT_EQ(spins[0].value, QString::fromLatin1(c.value)) << c.name;
    }
    for (const Node& n : dialog) {
        EXPECT_FALSE(n.description.contains(u'<')) << "markup in a description: " << n.description.toStdString();
        EXPECT_FALSE(n.name.contains(u'<')) << "markup in a name: " << n.name.toStdString();
    }
    EXPECT_EQ(Having(dialog, QStringLiteral("push button"), QStringLiteral("Отмена")).size(), 1u);
    EXPECT_TRUE(OneFocusPath(dialog)) << lastTree_.toStdString();
    EXPECT_TRUE(FocusedNodes(Window(tree, QStringLiteral("frame"), QStringLiteral("Vemora"))).empty())
        << "the blocked main window reports a focus:\n"
        << lastTree_.toStdString();
    Key("Escape");
    ASSERT_TRUE(
        PollUntil([&] { return Window(Tree(), QStringLiteral("dialog"), QStringLiteral("Cam One")).empty(); }, 10s));

    // A still, then the save dialog: Qt's own buttons in Russian.
    x_.Click(origin + kButton2Centre);
    tree = TreeWhen([](const auto& t) {
        const std::vector<Node> s = Having(t, QStringLiteral("image"), QStringLiteral("Снимок"));
        return s.size() == 1 && s[0].description.startsWith(QStringLiteral("Кадр 640 × 480"));
    });
    ASSERT_EQ(Having(tree, QStringLiteral("image"), QStringLiteral("Снимок")).size(), 1u);
    EXPECT_TRUE(Having(tree, QStringLiteral("image"), QStringLiteral("Снимок"))[0].description.startsWith(
        QStringLiteral("Кадр 640 × 480")));
    x_.Xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::number(window->id)});
    Key("ctrl+s");
    tree = TreeWhen(
        [](const auto& t) { return !Window(t, QStringLiteral("dialog"), QStringLiteral("Сохранить кадр")).empty(); });
    KeepTree("a11y-save-dialog");
    const std::vector<Node> save = Window(tree, QStringLiteral("dialog"), QStringLiteral("Сохранить кадр"));
    ASSERT_FALSE(save.empty()) << lastTree_.toStdString();
    EXPECT_EQ(Having(save, QStringLiteral("push button"), QStringLiteral("Сохранить")).size(), 1u)
        << lastTree_.toStdString();
    EXPECT_EQ(Having(save, QStringLiteral("push button"), QStringLiteral("Отмена")).size(), 1u);
    EXPECT_TRUE(Having(save, QStringLiteral("push button"), QStringLiteral("Cancel")).empty());
    Key("Escape");
    ASSERT_TRUE(PollUntil(
        [&] { return Window(Tree(), QStringLiteral("dialog"), QStringLiteral("Сохранить кадр")).empty(); }, 10s));

    // Qt's item views answer a reader's walk of an empty file list so.
    CloseAndExpectCleanExit(window->id, {QStringLiteral("QAccessibleTable::child: Invalid index")});
}

}  // namespace
