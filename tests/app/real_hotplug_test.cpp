// Cameras plugged in and out on the real streaming platform, the virtual cameras following their description
// file: an empty machine getting its first camera (selected and previewed), a second one appended, the previewing
// camera unplugged (row and last frame kept, frames stopped, the graph message on a double-click) and plugged back
// (same row, previewed again by itself), a start-up camera likewise, and bursts of changes leaving the list and the
// moniker list consistent.
#include <QImage>
#include <random>
#include <set>

#include "harness.h"
#include "vcam_description_file.h"
#include "vcam_pattern.h"

namespace {

using namespace std::chrono_literals;

bool Near(QRgb c, vcam::Rgb want, int tolerance = 12) {
    return std::abs(qRed(c) - want.r) <= tolerance && std::abs(qGreen(c) - want.g) <= tolerance &&
           std::abs(qBlue(c) - want.b) <= tolerance;
}

std::optional<std::string> ReadText(IMoniker* moniker, const char* property) {
    ComPtr<IPropertyBag> bag;
    if (!moniker || FAILED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.put_void())) || !bag)
        return {};
    OleVariant v;
    std::string s;
    if (FAILED(bag->Read(property, v.put(), nullptr)) || FAILED(v.toString(s))) return {};
    return s;
}

std::string Describe(const std::vector<std::string>& names, unsigned plugged) {
    std::string text;
    for (size_t i = 0; i < names.size(); ++i)
        text +=
            "name=\"" + names[i] + "\" formats=yuy2 modes=320x240@30" + ((plugged >> i) & 1 ? "; " : " unplugged; ");
    return text;
}

class RealHotplug : public FormFixture {
protected:
    void StartWith(vcam::ScopedDescriptionFile& file) {
        ASSERT_TRUE(file.ok());
        Begin();
    }
    std::vector<std::string> Rows() const {
        std::vector<std::string> rows;
        for (int i = 0; i < form_->ListBox1->count(); ++i)
            rows.push_back(form_->ListBox1->item(i)->text().toStdString());
        return rows;
    }
    bool WaitForPreview(vcam::Colours colours) {
        return WaitFor([&] {
            const QImage img = Render(form_->Panel1);
            return Near(img.pixel(80, 40), colours.top) && Near(img.pixel(80, 100), colours.bottom);
        });
    }
    // The preview's counter corner, to see whether frames still come.
    QImage Counter() const { return Render(form_->Panel1).copy(0, 0, 60, 12); }
    bool PreviewMoves() {
        const QImage before = Counter();
        return WaitFor([&] { return Counter() != before; }, 2s);
    }
    void DoubleClickRow(int row) {
        DoubleClick(form_->ListBox1->viewport(), form_->ListBox1->visualItemRect(form_->ListBox1->item(row)).center());
    }
};

TEST_F(RealHotplug, PluggedIntoAnEmptyMachineThenASecondThenUnpluggedAndBack) {
    const std::vector<std::string> names{"Cam One", "Cam Two"};
    vcam::ScopedDescriptionFile file(Describe(names, 0b00));
    StartWith(file);
    EXPECT_EQ(Texts(), std::vector<std::string>{Msg(TMessage::NoCamera)});
    boxes_.Clear();
    form_->show();

    // The first camera: listed, selected and previewed as at start-up.
    ASSERT_TRUE(file.Write(Describe(names, 0b01)));
    ASSERT_TRUE(WaitFor([&] { return form_->ListBox1->count() == 1; }));
    EXPECT_EQ(Rows(), std::vector<std::string>{"Cam One"});
    EXPECT_EQ(form_->ListBox1->ItemIndex(), 0);
    EXPECT_TRUE(WaitForPreview(vcam::DefaultColours(0)));
    EXPECT_TRUE(Texts().empty());
    IMoniker* first = CaptureState().MonikerList.at(0).get();

    // A second camera: appended; the first row keeps its device and the preview runs on.
    ASSERT_TRUE(file.Write(Describe(names, 0b11)));
    ASSERT_TRUE(WaitFor([&] { return form_->ListBox1->count() == 2; }));
    EXPECT_EQ(Rows(), names);
    ASSERT_EQ(CaptureState().MonikerList.size(), 2u);
    EXPECT_EQ(CaptureState().MonikerList[0].get(), first);
    EXPECT_EQ(ReadText(CaptureState().MonikerList[1].get(), "FriendlyName"), std::optional<std::string>("Cam Two"));
    EXPECT_EQ(form_->ListBox1->ItemIndex(), 0);
    EXPECT_TRUE(PreviewMoves());

    // The previewing camera unplugged: its row stays, the preview keeps its last frame, a double-click fails.
    ASSERT_TRUE(file.Write(Describe(names, 0b10)));
    ASSERT_TRUE(WaitFor([&] { return !PreviewMoves(); }, 5s)) << "the preview went on";
    EXPECT_EQ(Rows(), names);
    EXPECT_TRUE(WaitForPreview(vcam::DefaultColours(0)));  // the last frame, still there
    EXPECT_TRUE(Texts().empty());
    DoubleClickRow(0);
    EXPECT_EQ(Texts(), std::vector<std::string>{Msg(TMessage::GraphFailed)});
    boxes_.Clear();

    // Plugged back: the same row, a fresh moniker, and its preview again without a double-click, the one that
    // failed having named it last.
    ASSERT_TRUE(file.Write(Describe(names, 0b11)));
    ASSERT_TRUE(WaitFor([&] { return CaptureState().MonikerList.at(0).get() != first; }));
    EXPECT_EQ(Rows(), names);
    EXPECT_EQ(CaptureState().MonikerList.size(), 2u);
    EXPECT_TRUE(WaitFor([&] { return PreviewMoves(); }, 5s)) << "the camera plugged back is not previewed";
    EXPECT_TRUE(WaitForPreview(vcam::DefaultColours(0)));
    EXPECT_TRUE(Texts().empty());
    DoubleClickRow(0);
    EXPECT_TRUE(Texts().empty());
    EXPECT_TRUE(WaitForPreview(vcam::DefaultColours(0)));
    EXPECT_TRUE(PreviewMoves());

    // The second row still names the second camera.
    DoubleClickRow(1);
    EXPECT_TRUE(WaitForPreview(vcam::DefaultColours(1)));
    EXPECT_TRUE(Texts().empty());
}

// A camera of the start-up listing, previewed: pulled out, its frames stop and its row stays; plugged back in, its
// preview runs again by itself, the list and the selection as they were. Another camera that goes and comes back
// leaves the preview alone.
TEST_F(RealHotplug, TheStartUpCameraPulledOutStopsAndPluggedBackPreviewsAgainByItself) {
    const std::vector<std::string> names{"Cam One", "Cam Two"};
    vcam::ScopedDescriptionFile file(Describe(names, 0b01));
    StartWith(file);
    EXPECT_TRUE(Texts().empty());
    form_->show();
    ASSERT_EQ(Rows(), std::vector<std::string>{"Cam One"});
    ASSERT_TRUE(WaitForPreview(vcam::DefaultColours(0)));
    IMoniker* listed = CaptureState().MonikerList.at(0).get();
    // Once the watch follows the cameras (a second one appears), the start-up row still has its moniker.
    ASSERT_TRUE(file.Write(Describe(names, 0b11)));
    ASSERT_TRUE(WaitFor([&] { return form_->ListBox1->count() == 2; }, 10s));
    EXPECT_EQ(CaptureState().MonikerList.at(0).get(), listed);

    // The user selects the second row without previewing it; then the previewed camera is pulled out.
    Click(form_->ListBox1->viewport(), form_->ListBox1->visualItemRect(form_->ListBox1->item(1)).center());
    ASSERT_EQ(form_->ListBox1->ItemIndex(), 1);
    ASSERT_TRUE(PreviewMoves());
    ASSERT_TRUE(file.Write(Describe(names, 0b10)));
    ASSERT_TRUE(WaitFor([&] { return !PreviewMoves(); }, 5s)) << "the pulled-out camera's frames go on";
    EXPECT_TRUE(WaitForPreview(vcam::DefaultColours(0)));  // its last frame stays
    EXPECT_FALSE(PreviewMoves());

    ASSERT_TRUE(file.Write(Describe(names, 0b11)));
    ASSERT_TRUE(WaitFor([&] { return PreviewMoves(); }, 5s)) << "the camera plugged back is not previewed";
    EXPECT_TRUE(WaitForPreview(vcam::DefaultColours(0)));
    EXPECT_EQ(Rows(), names);
    EXPECT_EQ(form_->ListBox1->ItemIndex(), 1);
    EXPECT_NE(CaptureState().MonikerList.at(0).get(), listed);
    EXPECT_TRUE(Texts().empty());

    // The second camera, not previewed, goes and comes back: same graph, same camera in the preview.
    IGraphBuilder* graph = CaptureState().Graph.get();
    IMoniker* second = CaptureState().MonikerList.at(1).get();
    ASSERT_TRUE(file.Write(Describe(names, 0b01)));
    WaitFor([] { return false; }, 300ms);  // the provider looks at the file every 50 ms; a removal shows nowhere
    ASSERT_TRUE(file.Write(Describe(names, 0b11)));
    ASSERT_TRUE(WaitFor([&] { return CaptureState().MonikerList.at(1).get() != second; }, 5s));
    WaitFor([] { return false; }, 300ms);
    EXPECT_EQ(CaptureState().Graph.get(), graph);
    EXPECT_TRUE(PreviewMoves());
    EXPECT_TRUE(WaitForPreview(vcam::DefaultColours(0)));
    EXPECT_TRUE(Texts().empty());
}

// Many cameras, plugged in and out faster than the list is updated: one row per camera, each row's moniker of
// the camera it names, in the end every camera listed.
TEST_F(RealHotplug, BurstsOfChangesLeaveOneConsistentRowPerCamera) {
    std::vector<std::string> names;
    for (int i = 0; i < 7; ++i) names.push_back("Cam " + std::to_string(i));
    vcam::ScopedDescriptionFile file(Describe(names, 0b0000001));
    StartWith(file);
    EXPECT_TRUE(Texts().empty());
    std::mt19937 random(11);
    for (int round = 0; round < 30; ++round) {
        ASSERT_TRUE(file.Write(Describe(names, (random() & 0x7f) | 1)));
        WaitFor([] { return false; }, std::chrono::milliseconds(random() % 30));
    }
    ASSERT_TRUE(file.Write(Describe(names, 0x7f)));
    ASSERT_TRUE(WaitFor([&] { return form_->ListBox1->count() == 7; }, 10s)) << form_->ListBox1->count() << " rows";
    WaitFor([] { return false; }, 300ms);  // nothing more may come

    const std::vector<std::string> rows = Rows();
    ASSERT_EQ(rows.size(), 7u);
    ASSERT_EQ(CaptureState().MonikerList.size(), rows.size());
    EXPECT_EQ(rows[0], "Cam 0");  // listed at start-up, never moved
    EXPECT_EQ(std::set<std::string>(rows.begin(), rows.end()), std::set<std::string>(names.begin(), names.end()));
    std::set<std::string> paths;
    for (size_t i = 0; i < rows.size(); ++i) {
        IMoniker* m = CaptureState().MonikerList[i].get();
        EXPECT_EQ(ReadText(m, "FriendlyName"), std::optional<std::string>(rows[i])) << "row " << i;
        paths.insert(ReadText(m, "DevicePath").value_or("?"));
    }
    EXPECT_EQ(paths.size(), rows.size());
    EXPECT_TRUE(Texts().empty());

    // Every row works: the last one previews its camera.
    form_->show();
    DoubleClickRow(6);
    const int index = std::stoi(rows[6].substr(4));
    EXPECT_TRUE(WaitForPreview(vcam::DefaultColours(index)));
    EXPECT_TRUE(Texts().empty());
}

}  // namespace
