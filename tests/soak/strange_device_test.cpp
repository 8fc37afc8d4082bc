// Strange devices under the program on the real platform: names with markup, quotes, great length, bytes that
// are not UTF-8 and right-to-left text shown as plain text in the list and the settings caption; two devices
// of one name that each preview their own camera; and frame sizes from 1 × 1 to 4096 × 2160.
#include <QComboBox>
#include <QDialog>
#include <QFontMetrics>
#include <QListWidget>
#include <ostream>

#include "soak_util.h"
#include "tests/olepro/fakes.h"

namespace {

using namespace soak;

struct NameCase {
    const char* name;
    std::string description;  // the name as the description writes it (quoted, with escapes)
    std::string bytes;        // the name the device reports
    const char* markupShown;  // for names with markup: the text a rich-text rendering would show
    friend void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }
};

std::string Repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

const NameCase kNames[] = {
    {"Bold", "\"<b>bold</b>\"", "<b>bold</b>", "bold"},
    {"Image", "\"<img src=x>\"", "<img src=x>", ""},
    {"Entities", "\"&lt;i&gt; &amp;\"", "&lt;i&gt; &amp;", "<i> &"},
    {"Quotes", "\"say \\\"cheese\\\" 'now'\"", "say \"cheese\" 'now'", nullptr},
    // 300 characters (600 bytes of UTF-8).
    {"ThreeHundredCharacters", "\"" + Repeat("Камера", 50) + "\"", Repeat("Камера", 50), nullptr},
    {"InvalidUtf8", "\"Cam\\xff\\xfe end\"", "Cam\xff\xfe end", nullptr},
    {"Arabic", "\"كاميرا الويب\"", "كاميرا الويب", nullptr},
    {"HebrewInMarkup", "\"<i>מצלמה</i> 2\"", "<i>מצלמה</i> 2", "מצלמה 2"},
};

class StrangeName : public RealForm, public ::testing::WithParamInterface<NameCase> {
protected:
    // Columns of the row that differ from its background: the extent of the drawn text.
    static int InkWidth(const QImage& image, const QRect& row) {
        const QRgb background = image.pixel(row.right() - 1, row.center().y());
        int left = -1, right = -1;
        for (int x = row.left(); x < row.right() - 1; ++x)
            for (int y = row.top(); y <= row.bottom(); ++y) {
                const QRgb c = image.pixel(x, y);
                if (std::abs(qGray(c) - qGray(background)) < 48) continue;
                if (left < 0) left = x;
                right = x;
            }
        return left < 0 ? 0 : right - left + 1;
    }
};

TEST_P(StrangeName, ShowsAsPlainTextInTheListAndTheCaption) {
    const NameCase& c = GetParam();
    const std::string devices = "name=" + c.description + " formats=yuy2 modes=320x240@30";
    Open(devices.c_str());
    ASSERT_TRUE(Texts().empty()) << Texts().front();
    ASSERT_EQ(form_->ListBox1->count(), 1) << "the description was not taken";
    const QString expected = QString::fromUtf8(c.bytes.data(), static_cast<qsizetype>(c.bytes.size()));
    const QString row = form_->ListBox1->item(0)->text();
    EXPECT_EQ(row, expected);
    if (c.bytes.find('\xff') != std::string::npos) {
        EXPECT_TRUE(row.contains(QChar::ReplacementCharacter));
        EXPECT_TRUE(row.endsWith(QStringLiteral(" end")));
    }

    // Drawn literally: the row's text is as wide as the characters themselves, not as what a markup
    // rendering would leave of them.
    if (c.markupShown) {
        const QFontMetrics metrics(form_->ListBox1->font());
        const int literal = metrics.horizontalAdvance(row);
        const int asMarkup = metrics.horizontalAdvance(QString::fromUtf8(c.markupShown));
        const QRect rect = form_->ListBox1->visualItemRect(form_->ListBox1->item(0));
        const QImage image = Render(form_->ListBox1->viewport());
        const int ink = InkWidth(image, rect);
        EXPECT_LE(std::abs(ink - literal), 4) << "drawn " << ink << " px wide; the characters take " << literal
                                              << ", their markup rendering " << asMarkup;
    }

    // The settings dialog carries the row's text as its caption.
    ASSERT_TRUE(WaitForSample());
    QString caption;
    {
        olepro_test::ModalDriver driver([&](QDialog* dialog) {
            caption = dialog->windowTitle();
            dialog->reject();
        });
        form_->Button1->click();
        ASSERT_TRUE(driver.ran());
    }
    EXPECT_EQ(caption, row);
    EXPECT_TRUE(Texts().empty());
}

INSTANTIATE_TEST_SUITE_P(Names, StrangeName, ::testing::ValuesIn(kNames),
                         [](const auto& c) { return std::string(c.param.name); });

class StrangeDevices : public RealForm {
protected:
    // Grabs until the picture is the one of `device` (its colours), bounded.
    bool GrabShows(int device) {
        const vcam::Colours colours = vcam::DefaultColours(device);
        return Until([&] {
            if (!HasSample()) return false;  // a grab before the first frame is refused, with its message
            const Picture p = Grab();
            return p.present && vcam::CheckHalves(p.view(), colours.top, colours.bottom, 6).ok;
        });
    }
};

TEST_F(StrangeDevices, TwoDevicesOfOneNameEachPreviewTheirOwn) {
    Open("name=Twin formats=yuy2 modes=320x240@30; name=Twin formats=yuy2 modes=320x240@30");
    ASSERT_EQ(form_->ListBox1->count(), 2);
    EXPECT_EQ(form_->ListBox1->item(0)->text(), QStringLiteral("Twin"));
    EXPECT_EQ(form_->ListBox1->item(1)->text(), QStringLiteral("Twin"));
    EXPECT_TRUE(GrabShows(0));
    EXPECT_TRUE(Texts().empty());
    for (int row : {1, 0, 1}) {
        DoubleClickRow(row);
        EXPECT_TRUE(Texts().empty()) << "row " << row << ": " << Texts().front();
        EXPECT_TRUE(GrabShows(row)) << "row " << row << " does not show its own camera";
    }
}

struct SizeCase {
    const char* name;
    int width, height;
    QRect fitted;  // where Image1 draws the grab
    friend void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }
};

class FrameSize : public StrangeDevices, public ::testing::WithParamInterface<SizeCase> {};

// Each size previews and grabs at its own size in the camera's colours.
TEST_P(FrameSize, PreviewsAndGrabsAtItsSize) {
    const SizeCase& c = GetParam();
    const std::string devices = "name=Cam modes=" + std::to_string(c.width) + "x" + std::to_string(c.height) + "@30";
    Open(devices.c_str());
    ASSERT_TRUE(Texts().empty()) << Texts().front();
    ASSERT_TRUE(WaitForSample()) << "no frame arrived";
    const Picture p = Grab();
    ASSERT_TRUE(Texts().empty()) << Texts().front();
    ASSERT_TRUE(p.present);
    EXPECT_EQ(p.width(), c.width);
    EXPECT_EQ(p.height(), c.height);
    EXPECT_EQ(p.dib.bitCount, 24);
    const vcam::Colours colours = vcam::DefaultColours(0);
    const vcam::CheckResult halves = vcam::CheckHalves(p.view(), colours.top, colours.bottom, 6, 2);
    EXPECT_TRUE(halves.ok) << halves.badPixels << " bad pixels, first " << halves.firstBad;
    EXPECT_EQ(form_->Image1->PictureRect(), c.fitted);

    // The preview fills Panel1 with the camera's picture (a single row is all bottom colour).
    const bool previewed = Until([&] {
        const QImage panel = Render(form_->Panel1);
        const vcam::Rgb upper = c.height > 1 ? colours.top : colours.bottom;
        auto at = [&](int x, int y) {
            const QRgb px = panel.pixel(x, y);
            return vcam::Rgb{static_cast<uint8_t>(qRed(px)), static_cast<uint8_t>(qGreen(px)),
                             static_cast<uint8_t>(qBlue(px))};
        };
        return Near(at(140, 40), upper) && Near(at(80, 100), colours.bottom);
    });
    EXPECT_TRUE(previewed) << "Panel1 does not show the camera";
    std::printf("[strange] %s: previewed and grabbed at %d x %d\n", c.name, p.width(), p.height());
}

const SizeCase kSizes[] = {
    {"OnePixel", 1, 1, QRect(0, 0, 1, 1)},
    {"SlightlyOver640x480", 642, 482, QRect(0, 0, 144, 108)},
    {"Wide4096x2160", 4096, 2160, QRect(0, 0, 144, 75)},
};

INSTANTIATE_TEST_SUITE_P(Sizes, FrameSize, ::testing::ValuesIn(kSizes),
                         [](const auto& c) { return std::string(c.param.name); });

}  // namespace
