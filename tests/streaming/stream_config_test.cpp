// The stream configuration of a capture output: its list, its current format, format changes between Stop and Run,
// pages and colour-balance controls.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <thread>

#include "platform/dshow/camera_controls.h"
#include "platform/dshow/dshow.h"
#include "streaming_test_util.h"

namespace streamtest {
namespace {

using StreamConfigTest = StreamingTest;

// One entry of the capability list. `type` belongs to whoever holds this struct, which has no
// destructor, so it must be passed to DeleteMediaType once. `vih` is a copy and stays readable
// after that.
struct Caps {
    AM_MEDIA_TYPE* type = nullptr;
    VIDEO_STREAM_CONFIG_CAPS caps{};
    VIDEOINFOHEADER vih{};
};

// A failed call records an expectation and still returns, because a function with a result cannot
// use ASSERT. The header is copied only when the entry brought a format block; otherwise `vih`
// stays zeroed.
Caps StreamCaps(IAMStreamConfig* config, int i) {
    Caps c;
    EXPECT_EQ(config->GetStreamCaps(i, &c.type, reinterpret_cast<BYTE*>(&c.caps)), S_OK);
    if (c.type && c.type->pbFormat) std::memcpy(&c.vih, c.type->pbFormat, sizeof c.vih);
    return c;
}

// The entry of the list with this subtype and size.
int FindCaps(IAMStreamConfig* config, const GUID& subtype, int width, int height) {
    int count = 0, size = 0;
    config->GetNumberOfCapabilities(&count, &size);
    for (int i = 0; i < count; ++i) {
        Caps c = StreamCaps(config, i);
        // Compares the size in the caps, not the one in the header: RGB24 entries are expected
        // with a negative header height (-720 for 720 rows) and would not match there. The subtype
        // must be read before the type is freed on the next line.
        bool match = c.type->subtype == subtype && c.caps.width == width && c.caps.height == height;
        DeleteMediaType(c.type);
        // The first match wins and the rate is not compared, so of two entries differing only in
        // rate the lower index is returned.
        if (match) return i;
    }
    return -1;
}

// The output's current format, its media type freed; nullopt, and a failed expectation, when it cannot be read.
struct Current {
    GUID subtype{};
    VIDEOINFOHEADER vih{};
};
std::optional<Current> CurrentFormat(IAMStreamConfig* config) {
    AM_MEDIA_TYPE* type = nullptr;
    const HRESULT hr = config->GetFormat(&type);
    EXPECT_EQ(hr, S_OK);
    // The expectation above does not stop the function, so failure has to be tested again before
    // `type` is dereferenced.
    if (hr != S_OK || !type) return std::nullopt;
    Current c;
    c.subtype = type->subtype;
    std::memcpy(&c.vih, type->pbFormat, sizeof c.vih);
    DeleteMediaType(type);
    return c;
}

// What most tests here start from: cameras of this description, the stand-in renderer, and the preview graph
// over the first camera with its output's stream configuration.
struct ConfiguredPreview {
    explicit ConfiguredPreview(const char* description) : devices(description) {}
    // Builds the graph (and runs it, or not), expecting the build to answer `built`, then takes the stream
    // configuration. Call under ASSERT_NO_FATAL_FAILURE.
    void Build(bool run, HRESULT built = S_OK) {
        // ASSERT leaves only this method, not the test calling it, hence the
        // ASSERT_NO_FATAL_FAILURE around each call.
        ASSERT_EQ(g.Build(0, run), built);
        // Taken even when the expected result is a failure: the capture filter can still be asked
        // for its format after the preview was refused.
        config = ConfigOf(g);
        ASSERT_TRUE(config);
    }
    // Members are destroyed in reverse order: the configuration and the graph let go of their
    // objects before the renderer override ends and the camera description is restored. Keep this
    // order when adding members.
    ScopedDevices devices;
    ScopedStandInRenderer renderer;
    PreviewGraph g;
    ComPtr<IAMStreamConfig> config;
};

TEST_F(StreamConfigTest, ListsEveryFormatSizeAndRateAsMediaTypes) {
    ConfiguredPreview p("name=Cam formats=yuy2,mjpeg,nv12,bgr modes=640x480@30,1280x720@15");
    ASSERT_NO_FATAL_FAILURE(p.Build(false));
    IAMStreamConfig* config = p.config.get();
    int count = 0, size = 0;
    ASSERT_EQ(config->GetNumberOfCapabilities(&count, &size), S_OK);
    // A mode without a format prefix counts for each listed format: 4 formats * 2 modes = 8
    // entries.
    EXPECT_EQ(count, 8);
    EXPECT_EQ(size, static_cast<int>(sizeof(VIDEO_STREAM_CONFIG_CAPS)));
    struct Want {
        GUID subtype;
        WORD bits;
        DWORD compression;
        int sign;  // RGB rows come top-down: negative height
    };
    // Bits are per pixel: NV12 has 8 for luma and 4 for the shared chroma, 12 together. The
    // camera's `bgr` is expected as RGB24 with BI_RGB, the one format here without a FOURCC.
    const Want wants[] = {{MEDIASUBTYPE_YUY2, 16, MakeFourCC('Y', 'U', 'Y', '2'), 1},
                          {MEDIASUBTYPE_MJPG, 24, MakeFourCC('M', 'J', 'P', 'G'), 1},
                          {MEDIASUBTYPE_NV12, 12, MakeFourCC('N', 'V', '1', '2'), 1},
                          {MEDIASUBTYPE_RGB24, 24, BI_RGB, -1}};
    for (const Want& w : wants) {
        // Intervals are in units of 100 ns: 10,000,000 / 30 gives 333333, and 10,000,000 / 15 =
        // 666666.67 is rounded up to 666667.
        for (auto [width, height, interval] : {std::tuple{640, 480, 333333}, std::tuple{1280, 720, 666667}}) {
            int i = FindCaps(config, w.subtype, width, height);
            ASSERT_GE(i, 0) << w.bits << " " << width;
            Caps c = StreamCaps(config, i);
            EXPECT_EQ(c.type->majortype, MEDIATYPE_Video);
            EXPECT_EQ(c.type->formattype, FORMAT_VideoInfo);
            EXPECT_EQ(c.type->cbFormat, sizeof(VIDEOINFOHEADER));
            EXPECT_EQ(c.vih.bmiHeader.biWidth, width);
            EXPECT_EQ(c.vih.bmiHeader.biHeight, w.sign * height);
            EXPECT_EQ(c.vih.bmiHeader.biBitCount, w.bits);
            EXPECT_EQ(c.vih.bmiHeader.biCompression, w.compression);
            EXPECT_EQ(c.vih.AvgTimePerFrame, interval);
            EXPECT_EQ(c.caps.MinFrameInterval, interval);
            DeleteMediaType(c.type);
        }
    }
    // A non-null start value, never dereferenced, so that the null check below proves the call
    // cleared the pointer.
    AM_MEDIA_TYPE* none = reinterpret_cast<AM_MEDIA_TYPE*>(1);
    VIDEO_STREAM_CONFIG_CAPS capsOut{};
    // Valid indexes are 0 to count - 1, so `count` is the first one past the end. S_FALSE passes
    // SUCCEEDED, which means a caller walking the list must compare with S_OK.
    EXPECT_EQ(config->GetStreamCaps(count, &none, reinterpret_cast<BYTE*>(&capsOut)), S_FALSE);
    EXPECT_EQ(none, nullptr);
    // The current format before any choice: full motion (640x480@30) in the format cheapest to show (NV12).
    const std::optional<Current> current = CurrentFormat(config);
    ASSERT_TRUE(current);
    EXPECT_EQ(current->subtype, MEDIASUBTYPE_NV12);
    EXPECT_EQ(current->vih.bmiHeader.biWidth, 640);
}

TEST_F(StreamConfigTest, SetFormatRefusesWhatTheDeviceDoesNotList) {
    ConfiguredPreview p("name=Cam formats=yuy2 modes=640x480@30,1280x720@30");
    ASSERT_NO_FATAL_FAILURE(p.Build(false));
    IAMStreamConfig* config = p.config.get();
    EXPECT_EQ(config->SetFormat(nullptr), E_POINTER);
    // Index 1 is the second mode, 1280x720@30. Each refusal below differs from this valid entry in
    // one field.
    Caps c = StreamCaps(config, 1);
    // Works on copies of the type and its header, so every case starts from the unchanged entry.
    // It reads `c.type` on each call, so that type may be freed only after the last one.
    auto withHeader = [&](auto change) {
        VIDEOINFOHEADER vih = c.vih;
        AM_MEDIA_TYPE t = *c.type;
        change(t, vih);
        // The format pointer refers to the local header, valid just for this call, so `t` must not
        // go to DeleteMediaType. cbFormat is left as `change` set it, which the short-block case
        // relies on.
        t.pbFormat = reinterpret_cast<BYTE*>(&vih);
        return config->SetFormat(&t);
    };
    EXPECT_EQ(withHeader([](AM_MEDIA_TYPE&, VIDEOINFOHEADER& v) { v.bmiHeader.biWidth = 800; }),
              VFW_E_INVALIDMEDIATYPE);
    EXPECT_EQ(withHeader([](AM_MEDIA_TYPE& t, VIDEOINFOHEADER&) { t.subtype = MEDIASUBTYPE_NV12; }),
              VFW_E_INVALIDMEDIATYPE);
    EXPECT_EQ(withHeader([](AM_MEDIA_TYPE& t, VIDEOINFOHEADER&) { t.formattype = GUID_NULL; }), VFW_E_INVALIDMEDIATYPE);
    EXPECT_EQ(withHeader([](AM_MEDIA_TYPE& t, VIDEOINFOHEADER&) { t.cbFormat = 8; }), VFW_E_INVALIDMEDIATYPE);
    // 400000 is 25 fps (10,000,000 / 400000), while the camera lists 30 fps only: a rate is not
    // rounded to the nearest listed one.
    EXPECT_EQ(withHeader([](AM_MEDIA_TYPE&, VIDEOINFOHEADER& v) { v.AvgTimePerFrame = 400000; }),
              VFW_E_INVALIDMEDIATYPE);
    // The untouched copy is accepted, which shows that the refusals above come from the changed
    // field and not from the way the type is rebuilt.
    EXPECT_EQ(withHeader([](AM_MEDIA_TYPE&, VIDEOINFOHEADER&) {}), S_OK);
    const std::optional<Current> current = CurrentFormat(config);
    // Freed ahead of the ASSERT, which would leave the test and leak the type.
    DeleteMediaType(c.type);
    ASSERT_TRUE(current);
    EXPECT_EQ(current->vih.bmiHeader.biWidth, 1280);
}

// The settings dialog's path: Stop, SetFormat, Run; the grabber's type and samples follow.
TEST_F(StreamConfigTest, FormatChangeBetweenStopAndRunChangesTheConnectedTypeAndSamples) {
    ScopedDevices devices("name=Cam formats=yuy2 modes=640x480@30,1280x720@15");  // starts in 640x480@30
    ScopedStandInRenderer renderer;
    PreviewGraph g;
    ASSERT_EQ(g.Build(0), S_OK);
    // The grabber gets converted RGB24, not the camera's YUY2: 640 * 3 * 480 = 921600 bytes, where
    // YUY2 would give 614400.
    ASSERT_EQ(WaitForSample(g.grabber.get()), static_cast<long>(640 * 3 * 480));
    ASSERT_EQ(g.control->Stop(), S_OK);
    auto config = ConfigOf(g);
    ASSERT_TRUE(config);
    int i = FindCaps(config.get(), MEDIASUBTYPE_YUY2, 1280, 720);
    ASSERT_GE(i, 0);
    Caps c = StreamCaps(config.get(), i);
    ASSERT_EQ(config->SetFormat(c.type), S_OK);
    DeleteMediaType(c.type);
    config = nullptr;
    // Run may answer S_FALSE while the graph is still changing state, so S_OK alone would be too
    // strict.
    ASSERT_TRUE(SUCCEEDED(g.control->Run()));
    EXPECT_TRUE(WaitUntil([&] {
        Grab grab = GrabFrame(g.grabber.get());
        // A failed grab means only that no sample is ready yet; the poll tries again until its
        // bound.
        if (FAILED(grab.hr)) return false;
        // Whatever the moment, the kept sample matches the connected type.
        EXPECT_EQ(grab.bytes.size(), grab.sampleSize);
        // The height is negative for top-down rows, hence the minus sign. At 1280x720 the stride
        // is 1280 * 3 = 3840, already a multiple of four, and 3840 * 720 = 2764800 bytes.
        EXPECT_EQ(grab.sampleSize, DibStride(grab.header.bmiHeader.biWidth, 24) * -grab.header.bmiHeader.biHeight);
        return grab.header.bmiHeader.biWidth == 1280;
    }));
    Grab grab = GrabFrame(g.grabber.get());
    ASSERT_EQ(grab.hr, S_OK);
    EXPECT_EQ(grab.header.bmiHeader.biHeight, -720);
    EXPECT_EQ(grab.bytes.size(), 1280u * 3 * 720);
    vcam::Colours colours = vcam::DefaultColours(0);
    EXPECT_TRUE(vcam::CheckHalves(grab.view(), colours.top, colours.bottom, 5).ok);
}

TEST_F(StreamConfigTest, SetFormatWhileRunningWaitsForTheNextRun) {
    ScopedDevices devices("name=Cam formats=bgr modes=320x240@60,640x480@25");  // starts in 320x240@60
    ScopedStandInRenderer renderer;
    PreviewGraph g;
    ASSERT_EQ(g.Build(0), S_OK);
    ASSERT_EQ(WaitForSample(g.grabber.get()), 320L * 3 * 240);
    auto config = ConfigOf(g);
    Caps c = StreamCaps(config.get(), FindCaps(config.get(), MEDIASUBTYPE_RGB24, 640, 480));
    ASSERT_EQ(config->SetFormat(c.type), S_OK);
    DeleteMediaType(c.type);
    auto before = CounterOf(GrabFrame(g.grabber.get()));
    // A changed counter proves that a frame arrived after SetFormat. Without this wait the size
    // read below could belong to a sample buffered before the call. An empty `now` is a failed
    // read and does not count as a change.
    ASSERT_TRUE(WaitUntil([&] {
        auto now = CounterOf(GrabFrame(g.grabber.get()));
        return now && now != before;
    }));
    LONG size = 0;
    // With a null buffer the call reports only the size: 320 * 3 * 240 = 230400 bytes.
    ASSERT_EQ(g.grabber->GetCurrentBuffer(&size, nullptr), S_OK);
    EXPECT_EQ(size, 320 * 3 * 240);  // still streaming the old format
    ASSERT_EQ(g.control->Stop(), S_OK);
    ASSERT_TRUE(SUCCEEDED(g.control->Run()));
    // The size is compared only after a successful read, since `size` still holds the old format's
    // value until a sample of the new one is there.
    EXPECT_TRUE(
        WaitUntil([&] { return SUCCEEDED(g.grabber->GetCurrentBuffer(&size, nullptr)) && size == 640 * 3 * 480; }));
}

// Cameras as they list their modes, and the mode their output starts in: the current format, and the grab's size.
struct StartCase {
    const char* name;
    const char* devices;
    GUID subtype;
    // The height is given as a positive number of rows; the test handles the sign.
    int width, height;
    REFERENCE_TIME interval;
    // Makes gtest print the case's name in its messages instead of the bytes of the struct.
    friend void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }
};

// The cases pin down the choice: rate up to 30 fps first, then size, then uncompressed before
// compressed. UsbWebcam reaches 30 fps in YUY2 only at 640x480, so MJPEG's 1920x1080@30 wins. In
// SixtyBesideThirty, 60 fps earns nothing over 30 and the larger picture is taken. In
// BestRateFifteen no mode reaches 30, so the 15 fps modes beat 1920x1080@10, and the larger of
// them is chosen.
const StartCase kStartCases[] = {
    {"UsbWebcam",
     "name=Cam formats=YUY2,MJPEG modes=YUY2:1920x1080@5,YUY2:1280x720@10,YUY2:640x480@30,"
     "MJPEG:1920x1080@30,MJPEG:1280x720@30,MJPEG:640x480@30",
     MEDIASUBTYPE_MJPG, 1920, 1080, 333333},
    {"RawOnly", "name=Cam formats=YUY2 modes=1280x720@10,800x600@20,640x480@30,320x240@30", MEDIASUBTYPE_YUY2, 640, 480,
     333333},
    {"MjpegOnly", "name=Cam formats=MJPEG modes=1280x720@30,1920x1080@30,640x480@30", MEDIASUBTYPE_MJPG, 1920, 1080,
     333333},
    {"SixtyBesideThirty", "name=Cam formats=MJPEG modes=1280x720@60,1920x1080@30", MEDIASUBTYPE_MJPG, 1920, 1080,
     333333},
    {"BestRateFifteen", "name=Cam formats=YUY2,MJPEG modes=YUY2:1280x720@15,YUY2:640x480@15,MJPEG:1920x1080@10",
     MEDIASUBTYPE_YUY2, 1280, 720, 666667},
    {"RawBeforeCompressed", "name=Cam formats=MJPEG,BGR,YUY2 modes=640x480@30", MEDIASUBTYPE_YUY2, 640, 480, 333333},
    {"OneMode", "name=Cam formats=NV12 modes=320x240@30", MEDIASUBTYPE_NV12, 320, 240, 333333},
};

// Adds the parameter to the StreamingTest fixture, so its set-up and tear-down checks run for each
// case as well.
class StartMode : public StreamingTest, public testing::WithParamInterface<StartCase> {};

TEST_P(StartMode, IsTheCurrentFormatAndTheGrabsSize) {
    const StartCase& c = GetParam();
    ConfiguredPreview p(c.devices);
    ASSERT_NO_FATAL_FAILURE(p.Build(true));
    const std::optional<Current> current = CurrentFormat(p.config.get());
    ASSERT_TRUE(current);
    EXPECT_EQ(current->subtype, c.subtype);
    EXPECT_EQ(current->vih.bmiHeader.biWidth, c.width);
    // The sign of the height gives only the row order, which depends on the format, so it is kept
    // out of this comparison.
    EXPECT_EQ(std::abs(current->vih.bmiHeader.biHeight), c.height);
    EXPECT_EQ(current->vih.AvgTimePerFrame, c.interval);
    // What streams is that mode, in the camera's picture.
    ASSERT_EQ(WaitForSample(p.g.grabber.get()), static_cast<long>(DibStride(c.width, 24) * c.height));
    Grab grab = GrabFrame(p.g.grabber.get());
    ASSERT_EQ(grab.hr, S_OK);
    EXPECT_EQ(grab.header.bmiHeader.biWidth, c.width);
    EXPECT_EQ(grab.header.bmiHeader.biHeight, -c.height);
    const vcam::Colours colours = vcam::DefaultColours(0);
    EXPECT_TRUE(vcam::CheckHalves(grab.view(), colours.top, colours.bottom, 6, 8).ok);
}

// The case names become part of the test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cameras, StartMode, testing::ValuesIn(kStartCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Nothing it offers becomes RGB: the output stays on the first entry, and the preview is refused.
TEST_F(StreamConfigTest, ACameraNothingConvertsStaysOnItsFirstMode) {
    ConfiguredPreview p("name=Odd unsupported modes=320x240@15,640x480@30");
    ASSERT_NO_FATAL_FAILURE(p.Build(false, VFW_E_CANNOT_CONNECT));
    const std::optional<Current> current = CurrentFormat(p.config.get());
    ASSERT_TRUE(current);
    // The second mode is larger and faster and would win by the usual choice; 320 shows that the
    // choice was not applied.
    EXPECT_EQ(current->vih.bmiHeader.biWidth, 320);
}

TEST_F(StreamConfigTest, OneOutputServesBothCategoriesAndOffersItsPages) {
    ScopedDevices devices("name=Cam formats=yuy2 modes=640x480");
    ScopedStandInRenderer renderer;
    PreviewGraph g;
    ASSERT_EQ(g.Build(0, false), S_OK);
    ComPtr<IAMStreamConfig> capture, preview;
    ASSERT_EQ(g.builder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, g.capture.get(), IID_IAMStreamConfig,
                                       capture.put_void()),
              S_OK);
    ASSERT_EQ(g.builder->FindInterface(&PIN_CATEGORY_PREVIEW, &MEDIATYPE_Video, g.capture.get(), IID_IAMStreamConfig,
                                       preview.put_void()),
              S_OK);
    ComPtr<IAMStreamConfig> none;
    // A media type is no pin category, so the lookup must fail and leave the pointer null.
    EXPECT_TRUE(FAILED(g.builder->FindInterface(&MEDIATYPE_Video, &MEDIATYPE_Video, g.capture.get(),
                                                IID_IAMStreamConfig, none.put_void())));
    EXPECT_FALSE(none);
    EXPECT_EQ(g.builder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, nullptr, IID_IAMStreamConfig,
                                       none.put_void()),
              E_POINTER);
    ComPtr<ISpecifyPropertyPages> pages;
    ASSERT_EQ(capture.As(pages), S_OK);
    CAUUID list{};
    ASSERT_EQ(pages->GetPages(&list), S_OK);
    // Must be an ASSERT, as the next lines index the array. The array was allocated by GetPages
    // and is the caller's to free.
    ASSERT_EQ(list.cElems, 2u);
    EXPECT_EQ(list.pElems[0], CLSID_StreamFormatPropertyPage);
    EXPECT_EQ(list.pElems[1], CLSID_CameraControlPropertyPage);
    CoTaskMemFree(list.pElems);
}

TEST_F(StreamConfigTest, ColourBalanceControlsChangeThePicture) {
    ScopedDevices devices("name=Cam formats=bgr modes=320x240@60 top=808080 bottom=204060");
    ScopedStandInRenderer renderer;
    PreviewGraph g;
    ASSERT_EQ(g.Build(0), S_OK);
    ASSERT_GT(WaitForSample(g.grabber.get()), 0);
    auto config = ConfigOf(g);
    ComPtr<ICameraControls> controls;
    ASSERT_EQ(config.As(controls), S_OK);
    std::vector<CameraControlInfo> list;
    ASSERT_EQ(controls->GetControls(&list), S_OK);
    ASSERT_EQ(list.size(), 2u);
    // Points into `list`, so it is valid only until `list` is filled again. After the second
    // GetControls the control is looked up by name instead.
    const CameraControlInfo* brightness = nullptr;
    for (const auto& c : list) {
        EXPECT_EQ(c.kind, CameraControlKind::Integer);
        if (c.name == "BRIGHTNESS") brightness = &c;
    }
    ASSERT_NE(brightness, nullptr);
    EXPECT_EQ(brightness->minimum, -100);
    EXPECT_EQ(brightness->maximum, 100);
    EXPECT_EQ(brightness->value, 0);
    // One above the maximum of 100: the value is refused, not clamped.
    EXPECT_EQ(controls->SetControl(brightness->id, 101), E_INVALIDARG);
    EXPECT_EQ(controls->SetControl(0x12345, 1), E_INVALIDARG);
    ASSERT_EQ(controls->SetControl(brightness->id, 40), S_OK);
    // The description's colours in decimal: 808080 is (128, 128, 128) and 204060 is (32, 64, 96).
    // Both are expected as Adjust makes them with brightness 40.
    vcam::Rgb top = vcam::Adjust({128, 128, 128}, 40, 100), bottom = vcam::Adjust({32, 64, 96}, 40, 100);
    // Frames made before the change may still arrive, so the picture is polled.
    EXPECT_TRUE(WaitUntil([&] {
        Grab grab = GrabFrame(g.grabber.get());
        return SUCCEEDED(grab.hr) && vcam::CheckHalves(grab.view(), top, bottom, 0).ok;
    }));
    ASSERT_EQ(controls->GetControls(&list), S_OK);
    for (const auto& c : list) {
        if (c.name == "BRIGHTNESS") {
            EXPECT_EQ(c.value, 40);
        }
    }
}

// The format chosen for a camera is kept by the device enumerator under the camera's path: the next capture filter
// of that camera from the same enumerator (another listing's moniker too) starts in it; another camera, and the same
// camera through another enumerator, start in their own start mode.
TEST_F(StreamConfigTest, TheFormatChosenForACameraIsWhereItsNextFilterStarts) {
    // Both cameras list the same modes, so the width alone tells a kept choice (320) from the
    // start mode (640).
    ScopedDevices devices(
        "name=A formats=yuy2 modes=640x480@30,320x240@30; name=B formats=yuy2 modes=640x480@30,320x240@30");
    ComPtr<ICaptureGraphBuilder2> builder;
    ASSERT_EQ(CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER, IID_ICaptureGraphBuilder2,
                               builder.put_void()),
              S_OK);
    // Each call walks the category anew and binds a new filter, so nothing carries over between
    // calls except through `devEnum`. The early returns stand in for ASSERT, which a lambda with a
    // result cannot use.
    auto configOf = [&](ICreateDevEnum* devEnum, int index) {
        ComPtr<IEnumMoniker> walk;
        ComPtr<IMoniker> moniker;
        ComPtr<IBaseFilter> filter;
        ComPtr<IAMStreamConfig> config;
        EXPECT_EQ(devEnum->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, walk.put(), 0), S_OK);
        if (!walk) return config;
        // Skipping `index` monikers makes the following Next return the one at that position,
        // counted from 0.
        walk->Skip(static_cast<ULONG>(index));
        EXPECT_EQ(walk->Next(1, moniker.put(), nullptr), S_OK);
        if (!moniker) return config;
        EXPECT_EQ(moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, filter.put_void()), S_OK);
        if (filter)
            builder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, filter.get(), IID_IAMStreamConfig,
                                   config.put_void());
        EXPECT_TRUE(config);
        return config;
    };
    // -1 stands for a missing configuration or an unreadable format and matches no expected width.
    auto width = [](IAMStreamConfig* config) {
        const std::optional<Current> c = config ? CurrentFormat(config) : std::nullopt;
        return c ? c->vih.bmiHeader.biWidth : -1;
    };
    ComPtr<ICreateDevEnum> one, other;
    ASSERT_EQ(
        CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum, one.put_void()),
        S_OK);
    ASSERT_EQ(
        CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum, other.put_void()),
        S_OK);

    ComPtr<IAMStreamConfig> a = configOf(one.get(), 0);
    ASSERT_EQ(width(a.get()), 640);  // the start mode: the largest at 30 fps
    const int small = FindCaps(a.get(), MEDIASUBTYPE_YUY2, 320, 240);
    ASSERT_GE(small, 0);
    Caps c = StreamCaps(a.get(), small);
    ASSERT_EQ(a->SetFormat(c.type), S_OK);
    DeleteMediaType(c.type);
    // Let go before the next filter is made, so the 320 below cannot depend on a configuration the
    // test still holds.
    a.reset();

    // The temporary pointer returned by configOf lives until the end of the full expression, long
    // enough for `width` to use it.
    EXPECT_EQ(width(configOf(one.get(), 0).get()), 320) << "the same camera's next filter";
    EXPECT_EQ(width(configOf(one.get(), 1).get()), 640) << "another camera";
    EXPECT_EQ(width(configOf(other.get(), 0).get()), 640) << "the same camera through another enumerator";
}

}  // namespace
}  // namespace streamtest
