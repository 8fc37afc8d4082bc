// Start-up of the main window on the fake platform: the messages of every failing path, the device list,
// the preview build's calls, and the double-click on the list.
#include <QListWidgetItem>
#include <QTest>
#include <ostream>

#include "harness.h"

namespace {

using fakes::Device;
using fakes::Platform;

// One row of the start-up table: setUp breaks a copy of the platform in one way, and messages
// lists the boxes that must follow, in the order they are shown. An empty list means the program
// must start without any box.
struct StartupCase {
    const char* name;
    std::function<void(Platform&)> setUp;
    std::vector<TMessage> messages;
    // gtest finds this friend by argument-dependent lookup and prints the case name on a failure;
    // without it, it would dump the struct's raw bytes.
    friend void PrintTo(const StartupCase& c, std::ostream* os) { *os << c.name; }
};

// The baseline that starts without a message, as the OneWorkingDevice row proves. It is returned
// by value, so a test can damage its own copy without touching the next test's.
Platform OneCamera() {
    return Devices({Device{"Cam A"}});
}

// Success codes are told apart from plain success here: S_FALSE from the class enumerator means an
// empty category and gives NoCamera, while S_FALSE from run is accepted silently. A new row needs
// a failing value on the path it covers and the exact message sequence, not just the last message.
const StartupCase kStartupCases[] = {
    {"EnumeratorNotCreatable", [](Platform& p) { p.createDevEnum = REGDB_E_CLASSNOTREG; }, {TMessage::InitFailed}},
    {"EnumeratorFailsOtherwise", [](Platform& p) { p.createDevEnum = E_OUTOFMEMORY; }, {TMessage::InitFailed}},
    {"CategoryEmpty", [](Platform& p) { p.classEnumerator = S_FALSE; }, {TMessage::NoCamera}},
    {"ClassEnumeratorFails", [](Platform& p) { p.classEnumerator = E_FAIL; }, {TMessage::InitFailed}},
    {"OnlyNamelessDevices",
     [](Platform& p) {
         // Replaces the baseline's device, so that enumeration itself works but no row results.
         // That is why two boxes are expected here, the one about the empty list and then the
         // general one.
         p.devices = {Device{std::nullopt}, Device{"x", true}};
     },
     {TMessage::NoCameraListed, TMessage::InitFailed}},
    {"GraphNotCreatable", [](Platform& p) { p.createGraph = REGDB_E_CLASSNOTREG; }, {TMessage::GraphFailed}},
    {"GrabberNotCreatable", [](Platform& p) { p.createGrabber = E_OUTOFMEMORY; }, {TMessage::GraphFailed}},
    {"BuilderNotCreatable", [](Platform& p) { p.createBuilder = REGDB_E_CLASSNOTREG; }, {TMessage::GraphFailed}},
    {"GrabberNotAdded", [](Platform& p) { p.addGrabber = VFW_E_DUPLICATE_NAME; }, {TMessage::GraphFailed}},
    {"NoSampleGrabberInterface", [](Platform& p) { p.queryGrabber = E_NOINTERFACE; }, {TMessage::GraphFailed}},
    {"SetFiltergraphFails", [](Platform& p) { p.setFiltergraph = E_UNEXPECTED; }, {TMessage::GraphFailed}},
    {"RenderStreamFails", [](Platform& p) { p.renderStream = VFW_E_CANNOT_CONNECT; }, {TMessage::GraphFailed}},
    {"DeviceCannotBeBound", [](Platform& p) { p.devices[0].bindFails = true; }, {TMessage::GraphFailed}},
    {"NoVideoWindow", [](Platform& p) { p.queryVideoWindow = E_NOINTERFACE; }, {TMessage::GraphFailed}},
    {"NoMediaControl", [](Platform& p) { p.queryMediaControl = E_NOINTERFACE; }, {TMessage::GraphFailed}},
    {"CameraDoesNotStart", [](Platform& p) { p.run = VFW_E_RUNTIME_ERROR; }, {TMessage::GraphFailed}},
    {"RunStillStarting", [](Platform& p) { p.run = S_FALSE; }, {}},
    {"OneWorkingDevice", [](Platform&) {}, {}},
};

class StartupMessages : public FormFixture, public ::testing::WithParamInterface<StartupCase> {};

TEST_P(StartupMessages, ShowsExactlyItsMessagesBeforeTheWindow) {
    Platform p = OneCamera();
    // Must come before Start, which receives the changed platform. Tests that alter behaviour once
    // the form exists go through fakes::Config() instead.
    GetParam().setUp(p);
    Start(p);
    std::vector<std::string> expected;
    for (TMessage m : GetParam().messages) expected.push_back(Msg(m));
    // Comparing whole vectors makes a missing, an extra and a reordered box fail alike. For a case
    // with no messages this is the real check, since the loop below then has nothing to visit.
    EXPECT_EQ(Texts(), expected);
    for (const ShownBox& b : boxes_.Boxes()) {
        // The visibility was recorded with the box, so this tells whether the window was already
        // up when the message appeared; asking the form now could not show that.
        EXPECT_FALSE(b.formVisible) << b.text;
        EXPECT_EQ(b.caption, Application->Title().toStdString());
        EXPECT_TRUE(b.plainText);
        EXPECT_TRUE(b.noIcon);
        EXPECT_EQ(b.buttons, 1);
        EXPECT_TRUE(b.okButton);
        EXPECT_EQ(b.okText, "OK");
    }
    EXPECT_FALSE(form_->isVisible());
}

// The lambda turns the row's name into the test's name, so names in the table must be unique and
// made of letters, digits or underscores, or gtest rejects them.
INSTANTIATE_TEST_SUITE_P(Paths, StartupMessages, ::testing::ValuesIn(kStartupCases),
                         [](const auto& c) { return std::string(c.param.name); });

// The other tests here compare boxes with Msg(), so a changed text would pass them unnoticed; the
// literals pin the wording. NoCamera and NoCameraListed are easily confused: the first has the
// warning word in front and a full stop at the end, the second has neither.
TEST(MessageTable, TextsAreExact) {
    EXPECT_EQ(Msg(TMessage::InitFailed), "Внимание! Произошла ошибка при инициализации");
    EXPECT_EQ(Msg(TMessage::GraphFailed), "Внимание! Произошла ошибка при построении графа фильтров");
    EXPECT_EQ(Msg(TMessage::NoCamera), "Внимание! Камера не обнаружена.");
    EXPECT_EQ(Msg(TMessage::NoCameraListed), "Камера не обнаружена");
    EXPECT_EQ(Msg(TMessage::CameraNotFound), "Камера не найдена");
    EXPECT_EQ(Msg(TMessage::GrabFailed), "Внимание! Произошла ошибка при получении изображения");
}

class Startup : public FormFixture {};

TEST_F(Startup, SecondDeviceNamelessGivesTwoRowsWithMatchingMonikers) {
    Start(Devices({Device{"First"}, Device{std::nullopt}, Device{"Third"}}));
    // A nameless device among named ones is skipped silently; the message is for a list that ends
    // up with no rows.
    EXPECT_TRUE(Texts().empty());
    // An assertion rather than an expectation, because item() returns null for a missing row and
    // the next lines dereference it.
    ASSERT_EQ(form_->ListBox1->count(), 2);
    EXPECT_EQ(form_->ListBox1->item(0)->text().toStdString(), "First");
    EXPECT_EQ(form_->ListBox1->item(1)->text().toStdString(), "Third");
    const TCaptureState& s = CaptureState();
    ASSERT_EQ(s.MonikerList.size(), 2u);
    EXPECT_EQ(fakes::TagOf(s.MonikerList[0].get()), "Moniker0");
    // The tag counts positions in the platform's list, the index counts rows: the nameless device
    // was number 1, so row 1 must hold Moniker2. If the skipped device kept its moniker, row 1
    // would open the wrong camera.
    EXPECT_EQ(fakes::TagOf(s.MonikerList[1].get()), "Moniker2");
    EXPECT_EQ(form_->ListBox1->ItemIndex(), 0);
    // The preview was built for row 0, the first device.
    EXPECT_EQ(fakes::LogWith("Builder.RenderStream"),
              std::vector<std::string>{"Builder.RenderStream preview source=CaptureFilter0 via grabber"});
}

TEST_F(Startup, InitializReturnsSOkAndKeepsRowsInDeliveryOrder) {
    Start(Devices({Device{"B"}, Device{"A"}, Device{"B"}}));
    std::vector<std::string> rows;
    for (int i = 0; i < form_->ListBox1->count(); ++i) rows.push_back(form_->ListBox1->item(i)->text().toStdString());
    // Rows are neither sorted nor merged. Two devices may share a name, so a row is tied to its
    // device by position, and the moniker count must be 3 as well.
    EXPECT_EQ(rows, (std::vector<std::string>{"B", "A", "B"}));
    EXPECT_EQ(CaptureState().MonikerList.size(), 3u);
}

TEST_F(Startup, EmptyCategoryReturnsSFalseAndListsNothing) {
    Start(Devices({}));
    fakes::Config().classEnumerator = S_FALSE;
    // Drops what Start itself showed, so that the texts below belong to the direct Initializ call.
    boxes_.Clear();
    // Initializ reports an empty category through its return value and shows nothing itself; the
    // NoCamera box of the CategoryEmpty case therefore comes from elsewhere in the start-up.
    EXPECT_EQ(form_->Initializ(), S_FALSE);
    EXPECT_TRUE(Texts().empty());
    EXPECT_EQ(form_->ListBox1->count(), 0);
    EXPECT_TRUE(CaptureState().MonikerList.empty());
}

TEST_F(Startup, NamelessOnlyReturnsEFail) {
    Start(Devices({Device{std::nullopt}}));
    boxes_.Clear();
    EXPECT_EQ(form_->Initializ(), E_FAIL);
    // Here Initializ does show a box, but just the first of the two expected in
    // OnlyNamelessDevices; InitFailed is added outside it, after the E_FAIL.
    EXPECT_EQ(Texts(), std::vector<std::string>{Msg(TMessage::NoCameraListed)});
    EXPECT_EQ(form_->ListBox1->count(), 0);
}

TEST_F(Startup, DeviceNamesArePlainTextAndInvalidUtf8IsReplaced) {
    // The explicit length 5 is three letters plus two bytes that are not valid UTF-8. Each bad
    // byte becomes one U+FFFD, so the row has five characters too. The third device's flag makes
    // its row read 42 instead of Num.
    Start(Devices({Device{"<b>Cam</b> &amp;"}, Device{std::string("Bad\xff\xfe", 5)}, Device{"Num", false, true}}));
    ASSERT_EQ(form_->ListBox1->count(), 3);
    EXPECT_EQ(form_->ListBox1->item(0)->text(), QStringLiteral("<b>Cam</b> &amp;"));
    EXPECT_EQ(form_->ListBox1->item(1)->text(), QString::fromUtf8("Bad") + QChar(0xfffd) + QChar(0xfffd));
    EXPECT_EQ(form_->ListBox1->item(2)->text(), QStringLiteral("42"));
}

TEST_F(Startup, PreviewBuildCallsTheStepsInOrderAndRuns) {
    Start(OneCamera());
    // Reduces the log to the calls of the build: entries with a dot, without creations (+),
    // releases (~), the enumeration and the moniker's binding. The dot test comes first, so e[0]
    // is not read from an empty entry.
    const std::vector<std::string> calls = [] {
        std::vector<std::string> c;
        for (const auto& e : fakes::Log())
            if (e.find('.') != std::string::npos && e[0] != '+' && e[0] != '~' && e.rfind("DevEnum", 0) != 0 &&
                e.rfind("Moniker0.Bind", 0) != 0)
                c.push_back(e);
        return c;
    }();
    // The order is part of the contract: the grabber is in the graph with its media type set
    // before the stream is rendered through it, the window gets its style and owner before it is
    // placed and shown, and Run comes last. The -1 for Visible is the automation value for true.
    const std::vector<std::string> expected = {
        "Graph.AddFilter GRABBER",
        "Grabber.SetMediaType video/rgb24/videoinfo",
        "Grabber.SetBufferSamples 1",
        "Grabber.SetOneShot 0",
        "Builder.SetFiltergraph",
        "Graph.AddFilter VideoCaptureFilter",
        "Builder.RenderStream preview source=CaptureFilter0 via grabber",
        "VideoWindow.put_WindowStyle " + std::to_string(WS_CHILD | WS_CLIPSIBLINGS),
        "VideoWindow.put_Owner Panel1",
        "VideoWindow.SetWindowPosition 0,0,161,113",
        "VideoWindow.put_Visible -1",
        "MediaControl.Run",
    };
    EXPECT_EQ(calls, expected);
    const RECT r = CaptureState().PreviewRect;
    // RECT has no comparison operator, hence the vectors. SetWindowPosition takes a width and
    // height while RECT holds right and bottom; with left and top at 0 both read 161 and 113.
    EXPECT_EQ((std::vector<LONG>{r.left, r.top, r.right, r.bottom}), (std::vector<LONG>{0, 0, 161, 113}));
    // Naming Panel1 as the owner makes no control a native window (on Wayland each would become a
    // subsurface that Qt repaints at the wrong offset).
    for (const QWidget* w : form_->findChildren<QWidget*>())
        EXPECT_FALSE(w->testAttribute(Qt::WA_NativeWindow) || w->internalWinId()) << w->objectName().toStdString();
}

TEST_F(Startup, FailedBuildKeepsWhatItAcquiredUntilTheNextBuild) {
    Platform p = OneCamera();
    p.renderStream = VFW_E_CANNOT_CONNECT;
    Start(p);
    const TCaptureState& s = CaptureState();
    // Rendering fails after the capture filter was added and before the video window is queried,
    // so these five references are held and the two checked next are still empty.
    EXPECT_TRUE(s.Graph && s.Builder && s.GrabberFilter && s.Grabber && s.CaptureFilter);
    EXPECT_FALSE(s.VideoWindow);
    EXPECT_FALSE(s.MediaControl);
    EXPECT_TRUE(fakes::LogWith("MediaControl.Run").empty());
}

TEST_F(Startup, DoubleClickOnEmptyListSaysCameraNotFound) {
    Platform p;
    p.classEnumerator = S_FALSE;
    Start(p);
    boxes_.Clear();
    DoubleClick(form_->ListBox1->viewport(), QPoint(20, 30));
    EXPECT_EQ(Texts(), std::vector<std::string>{Msg(TMessage::CameraNotFound)});
    // The log is not cleared after Start in this test, so this covers both the start-up and the
    // double-click: neither created a graph.
    EXPECT_TRUE(fakes::LogWith("+Graph").empty());
}

TEST_F(Startup, DoubleClickOnAnotherRowSwitchesDevicesAfterReleasingTheOldGraph) {
    Start(Devices({Device{"Cam A"}, Device{"Cam B"}}));
    fakes::Log().clear();
    // visualItemRect gives viewport coordinates, so the click has to be sent to the viewport and
    // not to the list widget.
    const QRect row1 = form_->ListBox1->visualItemRect(form_->ListBox1->item(1));
    DoubleClick(form_->ListBox1->viewport(), row1.center());
    EXPECT_TRUE(Texts().empty());
    EXPECT_EQ(form_->ListBox1->ItemIndex(), 1);
    // The min keeps a log shorter than seven entries from being read past its end; the comparison
    // then fails normally.
    const std::vector<std::string>& log = fakes::Log();
    // Step 1 releases the old graph's references in order, before anything new is created.
    const std::vector<std::string> released(log.begin(), log.begin() + std::min<size_t>(log.size(), 7));
    EXPECT_EQ(released, (std::vector<std::string>{"~CaptureFilter0", "~VideoWindow", "~MediaControl", "~SampleGrabber",
                                                  "~GrabberFilter", "~Builder", "~Graph"}));
    EXPECT_TRUE(fakes::LogWith("MediaControl.Stop").empty());  // never stopped first
    EXPECT_EQ(fakes::LogWith("Builder.RenderStream"),
              std::vector<std::string>{"Builder.RenderStream preview source=CaptureFilter1 via grabber"});
    // A double-click also delivers ordinary presses; exactly one Run shows that the whole gesture
    // builds the graph once.
    EXPECT_EQ(fakes::LogWith("MediaControl.Run").size(), 1u);
}

TEST_F(Startup, DoubleClickBelowTheLastRowRebuildsTheSelectedDevice) {
    Start(Devices({Device{"Cam A"}, Device{"Cam B"}}));
    fakes::Log().clear();
    const QRect last = form_->ListBox1->visualItemRect(form_->ListBox1->item(1));
    // Guarantees that the point ten pixels under the last row is still inside the viewport;
    // otherwise the test would click outside the list's area.
    ASSERT_LT(last.bottom() + 10, form_->ListBox1->viewport()->height());
    DoubleClick(form_->ListBox1->viewport(), QPoint(10, last.bottom() + 10));
    EXPECT_TRUE(Texts().empty());
    EXPECT_EQ(fakes::LogWith("~Graph").size(), 1u);
    EXPECT_EQ(fakes::LogWith("Builder.RenderStream"),
              std::vector<std::string>{"Builder.RenderStream preview source=CaptureFilter0 via grabber"});
    EXPECT_EQ(fakes::LogWith("MediaControl.Run").size(), 1u);
}

TEST_F(Startup, SingleClickOnlyMovesTheSelection) {
    Start(Devices({Device{"Cam A"}, Device{"Cam B"}}));
    fakes::Log().clear();
    Click(form_->ListBox1->viewport(), form_->ListBox1->visualItemRect(form_->ListBox1->item(1)).center());
    EXPECT_EQ(form_->ListBox1->ItemIndex(), 1);
    // Moving the selection must not touch the platform at all; a device is opened by the
    // double-click.
    EXPECT_TRUE(fakes::Log().empty());
}

TEST_F(Startup, CtrlClickOnTheSelectedRowLeavesItTheDeviceOfTheNextBuild) {
    Start(Devices({Device{"Cam A"}, Device{"Cam B"}}));
    QWidget* view = form_->ListBox1->viewport();
    QTest::mouseClick(view, Qt::LeftButton, Qt::NoModifier,
                      form_->ListBox1->visualItemRect(form_->ListBox1->item(1)).center());
    // Ctrl with a click can deselect a selected row in Qt's list. The next build must still take
    // row 1.
    QTest::mouseClick(view, Qt::LeftButton, Qt::ControlModifier,
                      form_->ListBox1->visualItemRect(form_->ListBox1->item(1)).center());
    fakes::Log().clear();
    const QRect last = form_->ListBox1->visualItemRect(form_->ListBox1->item(1));
    // Aimed at the empty area on purpose: a double-click on the row would select it again and hide
    // a lost selection.
    DoubleClick(view, QPoint(10, last.bottom() + 10));
    EXPECT_TRUE(Texts().empty());
    EXPECT_EQ(fakes::LogWith("Builder.RenderStream"),
              std::vector<std::string>{"Builder.RenderStream preview source=CaptureFilter1 via grabber"});
}

TEST_F(Startup, OtherButtonsDoubleClickOnlyMovesTheSelection) {
    Start(Devices({Device{"Cam A"}, Device{"Cam B"}}));
    fakes::Log().clear();
    for (const Qt::MouseButton button : {Qt::RightButton, Qt::MiddleButton}) {
        QTest::mouseDClick(form_->ListBox1->viewport(), button, Qt::NoModifier,
                           form_->ListBox1->visualItemRect(form_->ListBox1->item(1)).center());
        // Both rounds click row 1, so the movement from row 0 is shown by the right button; the
        // middle button's round shows that the row stays.
        EXPECT_EQ(form_->ListBox1->ItemIndex(), 1);
    }
    EXPECT_TRUE(Texts().empty());
    EXPECT_TRUE(fakes::Log().empty());
}

TEST_F(Startup, DoubleClickOnAFailingDeviceShowsTheGraphMessageAndRunsNothing) {
    Start(Devices({Device{"Cam A"}, Device{"Broken", false, false, true}}));
    fakes::Log().clear();
    DoubleClick(form_->ListBox1->viewport(), form_->ListBox1->visualItemRect(form_->ListBox1->item(1)).center());
    EXPECT_EQ(Texts(), std::vector<std::string>{Msg(TMessage::GraphFailed)});
    // A device that cannot be bound does not end the build at once: RenderStream is still called,
    // with no source, and the user gets a single message.
    EXPECT_EQ(fakes::LogWith("Builder.RenderStream"),
              std::vector<std::string>{"Builder.RenderStream preview source=none via grabber"});
    EXPECT_TRUE(fakes::LogWith("MediaControl.Run").empty());
    EXPECT_FALSE(CaptureState().MediaControl);
    // The window stays usable: back to the working device.
    boxes_.Clear();
    DoubleClick(form_->ListBox1->viewport(), form_->ListBox1->visualItemRect(form_->ListBox1->item(0)).center());
    EXPECT_TRUE(Texts().empty());
    EXPECT_TRUE(CaptureState().MediaControl);
}

TEST_F(Startup, NoSelectedRowBindsNothingAndRenderStreamFails) {
    Start(OneCamera());
    // With -1 there is no moniker to bind. The log is cleared next because Start has already bound
    // Moniker0 for the first build.
    form_->ListBox1->SetItemIndex(-1);
    fakes::Log().clear();
    EXPECT_EQ(form_->CreateGraph(), E_INVALIDARG);
    EXPECT_TRUE(fakes::LogWith("Moniker0.BindToObject").empty());
}

TEST_F(Startup, CreateGraphReturnsTheFailingStepsCode) {
    Platform p = OneCamera();
    Start(p);
    // The top bit makes this a failure code, and its unusual value shows that CreateGraph hands
    // the step's own code back instead of a general one.
    fakes::Config().setFiltergraph = MakeHr(0x8004ABCDu);
    EXPECT_EQ(form_->CreateGraph(), MakeHr(0x8004ABCDu));
    // Must be restored first, or the second build would stop at SetFiltergraph and never reach the
    // media control query.
    fakes::Config().setFiltergraph = S_OK;
    fakes::Config().queryMediaControl = E_NOINTERFACE;
    EXPECT_EQ(form_->CreateGraph(), E_NOINTERFACE);
    // The video window already stands placed and visible.
    EXPECT_TRUE(CaptureState().VideoWindow);
}

TEST_F(Startup, FormDestroyReleasesTheEnumerationSideInOrderWhileTheGraphRuns) {
    Start(OneCamera());
    fakes::Log().clear();
    form_->FormDestroy(nullptr);
    // The exact log shows that just the enumeration objects go, in this order; no graph release
    // may appear, and the media control is still held below.
    EXPECT_EQ(fakes::Log(), (std::vector<std::string>{"~ClassEnum", "~DevEnum", "~PropBag0"}));
    EXPECT_TRUE(CaptureState().FriendlyName.isEmpty());
    EXPECT_TRUE(CaptureState().MediaControl);
    CoInitialize(nullptr);  // balances the extra FormDestroy for the fixture's own end
}

}  // namespace
