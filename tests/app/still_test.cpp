// Keeping the still frame on the fake platform: the two actions and their shortcuts, saving each format with the
// bitmap's exact pixels through the file-name seam, every failed write leaving nothing behind with its message,
// and the copy on the clipboard.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QAction>
#include <QBuffer>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImageReader>
#include <QMenu>
#include <QMimeData>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest/QTest>
#include <ostream>

#include "app/still.h"
#include "harness.h"
#include "toolkit/image.h"

namespace {

using fakes::Device;
using fakes::Platform;

// One colour per pixel that tells row, column and channel order apart: red follows x, green follows y.
QRgb PatternColour(LONG x, LONG y, LONG width, LONG rows) {
    return qRgb(static_cast<int>(x * 255 / std::max<LONG>(width - 1, 1)),
                static_cast<int>(y * 255 / std::max<LONG>(rows - 1, 1)), 0x5a);
}

// The grabber's sample for a frame of that shape: bottom-up for a positive height, rows padded to 4.
std::vector<BYTE> PatternFrame(LONG width, LONG height, WORD bitCount) {
    const LONG rows = height < 0 ? -height : height;
    const size_t stride = DibStride(width, bitCount), bytes = bitCount / 8;
    std::vector<BYTE> frame(stride * static_cast<size_t>(rows), 0xee);  // padding bytes are not pixels
    for (LONG y = 0; y < rows; ++y) {
        BYTE* row = frame.data() + stride * static_cast<size_t>(height > 0 ? rows - 1 - y : y);
        for (LONG x = 0; x < width; ++x) {
            const QRgb c = PatternColour(x, y, width, rows);
            BYTE* p = row + bytes * static_cast<size_t>(x);
            p[0] = static_cast<BYTE>(qBlue(c));
            p[1] = static_cast<BYTE>(qGreen(c));
            p[2] = static_cast<BYTE>(qRed(c));
            if (bytes == 4) p[3] = 0;  // the unused byte of a 32-bit DIB pixel
        }
    }
    return frame;
}

struct Shape {
    LONG width, height;
    WORD bitCount;
};

Platform Camera(Shape s) {
    Platform p = Devices({Device{"Cam A"}, Device{"Cam B"}});
    p.grabber.width = s.width;
    p.grabber.height = s.height;
    p.grabber.bitCount = s.bitCount;
    p.grabber.sample = PatternFrame(s.width, s.height, s.bitCount);
    return p;
}

// The largest channel difference between `image` and the pattern, or -1 when the size is not the frame's.
int PatternError(const QImage& image, LONG width, LONG rows) {
    if (image.width() != width || image.height() != rows) return -1;
    int worst = 0;
    for (LONG y = 0; y < rows; ++y)
        for (LONG x = 0; x < width; ++x) {
            const QRgb got = image.pixel(x, y), want = PatternColour(x, y, width, rows);
            worst = std::max({worst, std::abs(qRed(got) - qRed(want)), std::abs(qGreen(got) - qGreen(want)),
                              std::abs(qBlue(got) - qBlue(want))});
        }
    return worst;
}

QStringList Entries(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

class Still : public FormFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.isValid());
        ForgetStillFolder();
        previous_ = SetAskSaveFileNameFunction([this](QWidget* parent, const QString& suggested) {
            asked_.push_back(suggested);
            askParent_ = parent;
            return answer_;
        });
    }
    void TearDown() override {
        SetAskSaveFileNameFunction(previous_);
        ForgetStillFolder();
        FormFixture::TearDown();
    }
    void Grab(Shape s) {
        Start(Camera(s));
        ASSERT_FALSE(Action(kSaveStillActionName)->isEnabled());
        form_->Button2Click(nullptr);
        ASSERT_TRUE(Texts().empty());
        ASSERT_NE(form_->Image1->Picture().Handle(), nullptr);
    }
    QAction* Action(const char* name) const { return form_->findChild<QAction*>(QLatin1String(name)); }
    // Saves through the action as the user would, the seam answering `path`.
    void SaveAs(const QString& path) {
        answer_ = path;
        Action(kSaveStillActionName)->trigger();
    }
    QString In(const char* name) const { return folder_.filePath(QLatin1String(name)); }

    QTemporaryDir folder_;
    QString answer_;
    std::vector<QString> asked_;
    QWidget* askParent_ = nullptr;

private:
    TAskSaveFileNameFn previous_;
};

TEST_F(Still, ActionsAreOnImage1sMenuAndTheWindowAndFollowThePicture) {
    Platform p = Camera({64, 48, 24});
    p.grabber.sizeQuery = VFW_E_WRONG_STATE;  // nothing buffered yet
    Start(p);
    QAction* save = Action(kSaveStillActionName);
    QAction* copy = Action(kCopyStillActionName);
    ASSERT_NE(save, nullptr);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(save->text(), QStringLiteral("Сохранить кадр…"));
    EXPECT_EQ(copy->text(), QStringLiteral("Копировать кадр"));
    EXPECT_EQ(save->shortcut(), QKeySequence(QStringLiteral("Ctrl+S")));
    EXPECT_EQ(copy->shortcut(), QKeySequence(QStringLiteral("Ctrl+C")));
    for (QAction* a : {save, copy}) {
        EXPECT_EQ(a->shortcutContext(), Qt::WindowShortcut);
        EXPECT_TRUE(form_->actions().contains(a));
        EXPECT_TRUE(form_->Image1->actions().contains(a));
    }
    EXPECT_EQ(form_->Image1->contextMenuPolicy(), Qt::ActionsContextMenu);

    // A failed grab leaves Image1 empty and the actions off; the triggers do nothing then.
    form_->Button2Click(nullptr);
    EXPECT_EQ(Texts(), std::vector<std::string>{Msg(TMessage::GrabFailed)});
    EXPECT_FALSE(save->isEnabled());
    EXPECT_FALSE(copy->isEnabled());
    save->trigger();
    EXPECT_TRUE(asked_.empty());

    fakes::Config().grabber.sizeQuery = S_OK;
    form_->Button2Click(nullptr);
    EXPECT_TRUE(save->isEnabled());
    EXPECT_TRUE(copy->isEnabled());
}

TEST_F(Still, RightClickOnImage1OpensTheMenuWithBothEntries) {
    Grab({64, 48, 24});
    form_->show();
    QStringList shown;
    QTimer::singleShot(50, [&] {
        if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
            for (QAction* a : menu->actions())
                if (a->isEnabled()) shown << a->text();
            menu->close();
        }
    });
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(10, 10), form_->Image1->mapToGlobal(QPoint(10, 10)));
    QApplication::sendEvent(form_->Image1, &event);
    EXPECT_EQ(shown, (QStringList{QStringLiteral("Сохранить кадр…"), QStringLiteral("Копировать кадр")}));
}

struct SaveCase {
    const char* name;
    Shape shape;
    const char* file;
    const char* readFormat;  // what the written file is
    int tolerance;           // 0: the exact pixels
    friend void PrintTo(const SaveCase& c, std::ostream* os) { *os << c.name; }
};

class StillSave : public Still, public ::testing::WithParamInterface<SaveCase> {};

TEST_P(StillSave, WritesTheWholeFrameUprightWithItsPixels) {
    const SaveCase& c = GetParam();
    Grab(c.shape);
    SaveAs(In(c.file));
    EXPECT_TRUE(Texts().empty());
    EXPECT_EQ(Entries(folder_.path()), QStringList{QLatin1String(c.file)});  // no temporary file left

    QImageReader reader(In(c.file));
    EXPECT_EQ(reader.format(), QByteArray(c.readFormat));
    const QImage read = reader.read();
    ASSERT_FALSE(read.isNull()) << reader.errorString().toStdString();
    const LONG rows = c.shape.height < 0 ? -c.shape.height : c.shape.height;
    const int error = PatternError(read, c.shape.width, rows);
    ASSERT_GE(error, 0) << "saved " << read.width() << "x" << read.height();
    EXPECT_LE(error, c.tolerance);
}

const SaveCase kSaveCases[] = {
    {"PngBottomUp", {37, 23, 24}, "frame.png", "png", 0},
    {"PngTopDown", {37, -23, 24}, "frame.png", "png", 0},
    {"PngTopDown32Bit", {33, -17, 32}, "frame.png", "png", 0},
    {"PngBottomUp32Bit", {33, 17, 32}, "frame.png", "png", 0},
    {"BmpBottomUp", {37, 23, 24}, "frame.bmp", "bmp", 0},
    {"BmpTopDown", {640, -480, 24}, "frame.bmp", "bmp", 0},
    {"JpegByJpg", {640, -480, 24}, "frame.jpg", "jpeg", 6},
    {"JpegByJpegUpperCase", {64, 48, 24}, "frame.JPEG", "jpeg", 6},
    {"PngForAnyOtherExtension", {37, 23, 24}, "frame.tiff", "png", 0},
};

INSTANTIATE_TEST_SUITE_P(Formats, StillSave, ::testing::ValuesIn(kSaveCases),
                         [](const auto& c) { return std::string(c.param.name); });

// The case without an extension is written under the PNG default's name.
TEST_F(Still, ANameWithoutExtensionGetsPng) {
    Grab({16, 16, 24});
    SaveAs(In("frame"));
    EXPECT_EQ(Entries(folder_.path()), QStringList{QStringLiteral("frame.png")});
    EXPECT_EQ(QImageReader(In("frame.png")).format(), QByteArray("png"));
}

TEST_F(Still, SuggestsATimestampedPngInPicturesThenTheLastFolderUsed) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const QByteArray oldHome = qgetenv("HOME"), oldConfig = qgetenv("XDG_CONFIG_HOME");
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toUtf8());
    Grab({16, 16, 24});

    const QRegularExpression name(QStringLiteral("^vemora-\\d{8}-\\d{6}\\.png$"));
    SaveAs({});  // cancelled: nothing written, nothing said
    ASSERT_EQ(asked_.size(), 1u);
    EXPECT_EQ(askParent_, form_);
    EXPECT_EQ(QFileInfo(asked_[0]).absolutePath(), QDir(home.path()).absolutePath());  // no Pictures folder
    EXPECT_TRUE(name.match(QFileInfo(asked_[0]).fileName()).hasMatch()) << asked_[0].toStdString();

    ASSERT_TRUE(QDir(home.path()).mkdir(QStringLiteral("Pictures")));
    SaveAs({});
    EXPECT_EQ(QFileInfo(asked_[1]).absolutePath(), QDir(home.filePath(QStringLiteral("Pictures"))).absolutePath());

    SaveAs(In("kept.png"));
    SaveAs({});
    EXPECT_EQ(QFileInfo(asked_[3]).absolutePath(), QDir(folder_.path()).absolutePath());
    EXPECT_TRUE(name.match(QFileInfo(asked_[3]).fileName()).hasMatch());
    EXPECT_TRUE(Texts().empty());
    EXPECT_TRUE(Entries(home.path()).contains(QStringLiteral("Pictures")));
    EXPECT_TRUE(Entries(home.filePath(QStringLiteral("Pictures"))).isEmpty());

    EXPECT_EQ(StillFileName(QDateTime(QDate(2026, 3, 7), QTime(9, 5, 4))),
              QStringLiteral("vemora-20260307-090504.png"));
    qputenv("HOME", oldHome);
    qputenv("XDG_CONFIG_HOME", oldConfig);
}

// What a failed save must look like: exactly one box, the program's kind, naming the file and a reason.
void ExpectFailureBox(const std::vector<ShownBox>& boxes, const QString& path) {
    ASSERT_EQ(boxes.size(), 1u);
    const ShownBox& b = boxes[0];
    const QString prefix = QStringLiteral("Не удалось сохранить кадр в файл «%1»: ").arg(path);
    EXPECT_TRUE(QString::fromStdString(b.text).startsWith(prefix)) << b.text;
    EXPECT_GT(QString::fromStdString(b.text).size(), prefix.size()) << "no reason given";
    EXPECT_EQ(b.caption, Application->Title().toStdString());
    EXPECT_TRUE(b.plainText);
    EXPECT_TRUE(b.noIcon);
    EXPECT_EQ(b.buttons, 1);
    EXPECT_TRUE(b.okButton);
}

struct FailureCase {
    const char* name;
    // Prepares the folder and returns the path the user chooses.
    std::function<QString(const QTemporaryDir&)> prepare;
    friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

class StillSaveFailure : public Still, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(StillSaveFailure, LeavesNoFileAndShowsTheMessage) {
    Grab({320, 240, 24});
    const QString path = GetParam().prepare(folder_);
    const QStringList before = Entries(folder_.path());
    SaveAs(path);
    ExpectFailureBox(boxes_.Boxes(), path);
    EXPECT_EQ(Entries(folder_.path()), before);
    // A failed save does not become the folder the next save starts in.
    SaveAs({});
    EXPECT_NE(QFileInfo(asked_.back()).absolutePath(), QFileInfo(path).absolutePath());
}

const FailureCase kFailures[] = {
    {"PathIsAFolder",
     [](const QTemporaryDir& d) {
         QDir(d.path()).mkdir(QStringLiteral("shot.png"));
         return d.filePath(QStringLiteral("shot.png"));
     }},
    {"FolderIsMissing", [](const QTemporaryDir& d) { return d.filePath(QStringLiteral("missing/shot.png")); }},
    {"AFileStandsInPlaceOfTheFolder",
     [](const QTemporaryDir& d) {
         QFile f(d.filePath(QStringLiteral("plain")));
         f.open(QIODevice::WriteOnly);
         f.write("x");
         return d.filePath(QStringLiteral("plain/shot.png"));
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, StillSaveFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& c) { return std::string(c.param.name); });

// Writes stop part-way (the process may write no more than a few kilobytes into a file, as on a full disk): the
// temporary file goes, and a file that stood under the name before keeps its contents.
TEST_F(Still, AWriteThatFailsPartWayKeepsTheOldFileAndLeavesNoTemporary) {
    Grab({320, 240, 24});
    const QString path = In("shot.bmp");  // BMP: 230 KB, written in several pieces
    {
        QFile old(path);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("the old file");
    }
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = 16 * 1024;
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &previous);  // a write past the limit then fails with EFBIG
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    SaveAs(path);
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &previous, nullptr);

    ExpectFailureBox(boxes_.Boxes(), path);
    EXPECT_EQ(Entries(folder_.path()), QStringList{QStringLiteral("shot.bmp")});
    QFile old(path);
    ASSERT_TRUE(old.open(QIODevice::ReadOnly));
    EXPECT_EQ(old.readAll(), QByteArray("the old file"));
}

TEST_F(Still, AReadOnlyFolderLeavesNoFileAndShowsTheMessage) {
    if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    Grab({64, 48, 24});
    const QString sub = In("readonly");
    ASSERT_TRUE(QDir().mkdir(sub));
    ASSERT_TRUE(QFile::setPermissions(sub, QFile::ReadOwner | QFile::ExeOwner));
    const QString path = QDir(sub).filePath(QStringLiteral("shot.png"));
    SaveAs(path);
    ExpectFailureBox(boxes_.Boxes(), path);
    EXPECT_TRUE(Entries(sub).isEmpty());
    QFile::setPermissions(sub, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

QImage ClipboardPng() {
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    if (!data || !data->hasFormat(QStringLiteral("image/png"))) return {};
    return QImage::fromData(data->data(QStringLiteral("image/png")), "PNG");
}

TEST_F(Still, CopyPutsTheWholeFrameOnTheClipboard) {
    QGuiApplication::clipboard()->clear();
    Grab({37, 23, 24});
    Action(kCopyStillActionName)->trigger();
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    ASSERT_NE(data, nullptr);
    EXPECT_TRUE(data->hasImage());
    EXPECT_EQ(PatternError(qvariant_cast<QImage>(data->imageData()), 37, 23), 0);
    EXPECT_EQ(PatternError(ClipboardPng(), 37, 23), 0);
    EXPECT_TRUE(Texts().empty());
}

// The shortcuts act for the whole window while the list has the focus, and leave the list's own keys alone.
TEST_F(Still, ShortcutsWorkWithTheFocusInTheList) {
    Start(Camera({37, -23, 24}));
    form_->show();
    form_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form_));
    form_->ListBox1->setFocus();
    ASSERT_TRUE(WaitFor([&] { return form_->ListBox1->hasFocus(); }));

    // No picture yet: Ctrl+C is the list's (it copies the current row), Ctrl+S does nothing.
    QGuiApplication::clipboard()->clear();
    QTest::keyClick(form_->ListBox1, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("Cam A"));
    QTest::keyClick(form_->ListBox1, Qt::Key_S, Qt::ControlModifier);
    EXPECT_TRUE(asked_.empty());

    form_->Button2Click(nullptr);
    form_->ListBox1->setFocus();
    QGuiApplication::clipboard()->clear();
    QTest::keyClick(form_->ListBox1, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(PatternError(ClipboardPng(), 37, 23), 0);
    answer_ = In("by-key.png");
    QTest::keyClick(form_->ListBox1, Qt::Key_S, Qt::ControlModifier);
    EXPECT_EQ(asked_.size(), 1u);
    EXPECT_TRUE(QFileInfo::exists(In("by-key.png")));

    // The list still moves its selection with the keys, and the preview stays with the device of the last build.
    EXPECT_EQ(form_->ListBox1->ItemIndex(), 0);
    QTest::keyClick(form_->ListBox1, Qt::Key_Down);
    EXPECT_EQ(form_->ListBox1->ItemIndex(), 1);
    EXPECT_TRUE(Texts().empty());
}

}  // namespace
