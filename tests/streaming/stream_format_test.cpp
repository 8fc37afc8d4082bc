// Device caps expanded into the stream configuration's list: lists, ranges, rates, formats that cannot become 24-bit
// RGB, and the readable name of every format.
#include "platform/dshow/stream_format.h"  // first: our BOOL constants before GLib's macros

#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace streamtest {
namespace {

using dshow_internal::StreamFormat;

// Both checks are EXPECT because gtest's ASSERT macros work only in functions returning void, and
// this one returns the list. A failed check is reported with the caps text and does not stop the
// test by itself.
std::vector<StreamFormat> Formats(const char* caps) {
    EXPECT_TRUE(dshow_internal::EnsureGstreamer());
    GstCaps* c = gst_caps_from_string(caps);
    EXPECT_NE(c, nullptr) << caps;
    auto out = dshow_internal::FormatsFromCaps(c);
    // gst_caps_from_string hands its reference to the caller, so it is dropped here. The tests
    // read the entries after that, when the caps are already gone.
    gst_caps_unref(c);
    return out;
}

// Gives one line of text per entry, such as "YUY2 640x480@30/1". Entries with no raw format fall
// back to the media type, as in "image/jpeg 1280x720@30/1". The rate stays a fraction so that
// 30000/1001 is not mistaken for 30/1.
std::string Describe(const StreamFormat& f) {
    return (f.format.empty() ? f.mediaName : f.format) + " " + std::to_string(f.width) + "x" +
           std::to_string(f.height) + "@" + std::to_string(f.fpsNum) + "/" + std::to_string(f.fpsDen);
}

// Keeps the list's order, so comparing the result with an expected vector checks order and count
// as well as content.
std::vector<std::string> Describe(const std::vector<StreamFormat>& fs) {
    std::vector<std::string> out;
    for (auto& f : fs) out.push_back(Describe(f));
    return out;
}

TEST(StreamFormats, OneEntryPerFormatSizeAndRateInTheDevicesOrder) {
    auto fs = Formats(
        "video/x-raw, format=(string){ YUY2, NV12 }, width=(int)640, height=(int)480, framerate=(fraction){ 30/1, 15/1 "
        "}; "
        "image/jpeg, width=(int)1280, height=(int)720, framerate=(fraction)30/1; "
        "video/x-raw, format=(string)YUY2, width=(int)640, height=(int)480, framerate=(fraction)30/1");  // a repeat
    // The first structure expands to two formats times two rates, with the format as the outer
    // loop: YUY2 at 30 and 15, then NV12 at 30 and 15. The JPEG mode is the fifth entry. The last
    // structure equals the first entry and adds nothing, so there are five entries and not six.
    EXPECT_EQ(Describe(fs), (std::vector<std::string>{"YUY2 640x480@30/1", "YUY2 640x480@15/1", "NV12 640x480@30/1",
                                                      "NV12 640x480@15/1", "image/jpeg 1280x720@30/1"}));
    EXPECT_EQ(fs[0].subtype, MEDIASUBTYPE_YUY2);
    EXPECT_EQ(fs[4].subtype, MEDIASUBTYPE_MJPG);
    for (auto& f : fs) EXPECT_TRUE(f.Convertible());
    // Entry 1 is the 15/1 mode. The time is in units of 100 ns: 10,000,000 / 15 = 666,666.67,
    // which must be rounded to 666,667, not cut to 666,666.
    EXPECT_EQ(fs[1].AvgTimePerFrame(), 666667);
}

TEST(StreamFormats, RangesAreSampledAtCommonSizesAndRates) {
    auto fs = Formats(
        "video/x-raw, format=(string)BGR, width=(int)[ 320, 1280 ], height=(int)[ 240, 720 ], "
        "framerate=(fraction)[ 1/1, 30/1 ]");
    // The checks below look for single entries and do not compare the whole list, so the set of
    // common sizes and rates can grow without breaking this test.
    auto d = Describe(fs);
    // 320x240 .. 1280x720 of the common sizes, each at the common rates up to 30.
    EXPECT_NE(std::find(d.begin(), d.end(), "BGR 320x240@30/1"), d.end());
    EXPECT_NE(std::find(d.begin(), d.end(), "BGR 1280x720@5/1"), d.end());
    // 1920x1080 lies above both upper bounds and 160x120 below both lower ones. The sizes found
    // above, 320x240 and 1280x720, are the bounds themselves, so both ends of a range count as
    // inside it.
    EXPECT_EQ(std::find(d.begin(), d.end(), "BGR 1920x1080@30/1"), d.end());
    EXPECT_EQ(std::find(d.begin(), d.end(), "BGR 160x120@30/1"), d.end());
    // Multiplying by the denominator compares the fraction with 30 without dividing. 30000/1001
    // would pass, since 30000 is not above 30 * 1001 = 30030.
    for (auto& f : fs) EXPECT_LE(f.fpsNum, 30 * f.fpsDen);
    // An odd range with no common size in it offers its largest size.
    auto odd = Formats(
        "video/x-raw, format=(string)NV12, width=(int)[ 100, 101 ], height=(int)[ 50, 51 ], framerate=(fraction)10/1");
    // The upper bounds of width and height are taken together, and nothing else from the range is
    // listed, so exactly one entry comes out.
    EXPECT_EQ(Describe(odd), (std::vector<std::string>{"NV12 101x51@10/1"}));
}

TEST(StreamFormats, FormatsWithoutAnRgbPathAreListedButNotConvertible) {
    auto fs = Formats(
        "video/x-raw, format=(string)UYVY, width=(int)640, height=(int)480, framerate=(fraction)30/1; "
        "video/x-bayer, format=(string)rggb, width=(int)640, height=(int)480, framerate=(fraction)30/1");
    ASSERT_EQ(fs.size(), 2u);
    // A mode that cannot be converted still has its subtype and bit count filled in. UYVY is 4:2:2
    // with 8-bit samples, hence the 16 bits per pixel below.
    EXPECT_FALSE(fs[0].Convertible());
    EXPECT_EQ(fs[0].subtype, FourCCSubtype(MakeFourCC('U', 'Y', 'V', 'Y')));
    EXPECT_EQ(fs[0].bitCount, 16);
    EXPECT_FALSE(fs[1].Convertible());
    // The caps spell the pattern in lower case. FourCC codes are case sensitive, so the subtype
    // has to be built from the capitals.
    EXPECT_EQ(fs[1].subtype, FourCCSubtype(MakeFourCC('R', 'G', 'G', 'B')));  // V4L2's code for it
    // ANY caps contain no structure to expand, so the result is an empty list.
    EXPECT_TRUE(Formats("ANY").empty());
}

// The mode a capture output starts in, from caps as cameras give them (V4L2 lists raw formats first and larger
// sizes first, each size with its rates from the fastest).
struct DefaultCase {
    // Becomes the last part of the test's name through the generator given to
    // INSTANTIATE_TEST_SUITE_P. gtest therefore needs it to be unique in the table and made of
    // letters, digits and underscores.
    const char* name;
    const char* caps;
    const char* chosen;  // as Describe gives it
    // gtest finds this overload by argument-dependent lookup and prints the case's name in failure
    // messages, not the raw bytes of the struct.
    friend void PrintTo(const DefaultCase& c, std::ostream* os) { *os << c.name; }
};

// Together the rows fix the order of the criteria. Convertible modes come before the others, then
// the rate counts, but only up to about 30, then the frame size, then the rate nearest 30, then
// raw before compressed, then the fewest bytes. RawOnly shows rate before size: 640x480 at 30
// beats 1280x720 at 10. In RawBeforeCompressedFewestBytesFirst a 640x480 frame takes 460,800 bytes
// as NV12, 614,400 as YUY2, 921,600 as BGR and 1,228,800 as BGRx, so NV12 wins although it is
// listed after JPEG, BGR and YUY2.
const DefaultCase kDefaultCases[] = {
    {"UsbWebcam",  // raw slows down as it grows; MJPEG keeps 30
     "video/x-raw, format=(string)YUY2, width=(int)1920, height=(int)1080, framerate=(fraction)5/1; "
     "video/x-raw, format=(string)YUY2, width=(int)1280, height=(int)720, framerate=(fraction)10/1; "
     "video/x-raw, format=(string)YUY2, width=(int)640, height=(int)480, framerate=(fraction){ 30/1, 15/1 }; "
     "image/jpeg, width=(int)1920, height=(int)1080, framerate=(fraction){ 30/1, 15/1 }; "
     "image/jpeg, width=(int)1280, height=(int)720, framerate=(fraction){ 30/1, 15/1 }; "
     "image/jpeg, width=(int)640, height=(int)480, framerate=(fraction){ 30/1, 15/1 }",
     "image/jpeg 1920x1080@30/1"},
    {"RawOnly",
     "video/x-raw, format=(string)YUY2, width=(int)1280, height=(int)720, framerate=(fraction)10/1; "
     "video/x-raw, format=(string)YUY2, width=(int)800, height=(int)600, framerate=(fraction){ 20/1, 10/1 }; "
     "video/x-raw, format=(string)YUY2, width=(int)640, height=(int)480, framerate=(fraction){ 30/1, 15/1 }; "
     "video/x-raw, format=(string)YUY2, width=(int)320, height=(int)240, framerate=(fraction)30/1",
     "YUY2 640x480@30/1"},
    {"MjpegOnly",
     "image/jpeg, width=(int)1280, height=(int)720, framerate=(fraction){ 30/1, 15/1 }; "
     "image/jpeg, width=(int)1920, height=(int)1080, framerate=(fraction)30/1; "
     "image/jpeg, width=(int)640, height=(int)480, framerate=(fraction)30/1",
     "image/jpeg 1920x1080@30/1"},
    {"SixtyBesideThirty",  // 60 fps is no more full motion than 30: the larger frame wins
     "image/jpeg, width=(int)1280, height=(int)720, framerate=(fraction){ 60/1, 30/1 }; "
     "image/jpeg, width=(int)1920, height=(int)1080, framerate=(fraction)30/1",
     "image/jpeg 1920x1080@30/1"},
    {"SixtyOrThirtyAtOneSize",  // of the rates above 30, the nearest
     "image/jpeg, width=(int)1280, height=(int)720, framerate=(fraction){ 60/1, 30/1 }",
     "image/jpeg 1280x720@30/1"},
    {"OnlyAboveThirty",
     "video/x-raw, format=(string)NV12, width=(int)640, height=(int)480, framerate=(fraction){ 120/1, 60/1 }; "
     "video/x-raw, format=(string)NV12, width=(int)320, height=(int)240, framerate=(fraction)90/1",
     "NV12 640x480@60/1"},
    {"BestRateFifteen",
     "video/x-raw, format=(string)YUY2, width=(int)1280, height=(int)720, framerate=(fraction){ 15/1, 10/1 }; "
     "video/x-raw, format=(string)YUY2, width=(int)640, height=(int)480, framerate=(fraction)15/1; "
     "image/jpeg, width=(int)1920, height=(int)1080, framerate=(fraction)10/1",
     "YUY2 1280x720@15/1"},
    {"NtscRateCountsAsThirty",
     "video/x-raw, format=(string)YUY2, width=(int)640, height=(int)480, framerate=(fraction)30/1; "
     "image/jpeg, width=(int)1920, height=(int)1080, framerate=(fraction)30000/1001",
     "image/jpeg 1920x1080@30000/1001"},
    {"Ranges",
     "video/x-raw, format=(string)NV12, width=(int)[ 160, 1920 ], height=(int)[ 120, 1080 ], "
     "framerate=(fraction)[ 1/1, 60/1 ]",
     "NV12 1920x1080@30/1"},
    {"RangesWithSteps",  // 720 is off the height's step of 96, 768 on it; 25 is the fastest common rate in range
     "video/x-raw, format=(string)YUY2, width=(int)[ 64, 1280, 64 ], height=(int)[ 96, 768, 96 ], "
     "framerate=(fraction)[ 1/1, 25/1 ]",
     "YUY2 1024x768@25/1"},
    {"RangeBesideList",
     "image/jpeg, width=(int)1280, height=(int)720, framerate=(fraction){ 30/1, 15/1 }; "
     "video/x-raw, format=(string)YUY2, width=(int)[ 320, 1920 ], height=(int)[ 240, 1080 ], "
     "framerate=(fraction)[ 1/1, 10/1 ]",
     "image/jpeg 1280x720@30/1"},
    {"OneMode", "image/jpeg, width=(int)640, height=(int)480, framerate=(fraction)15/1", "image/jpeg 640x480@15/1"},
    {"RawBeforeCompressedFewestBytesFirst",
     "image/jpeg, width=(int)640, height=(int)480, framerate=(fraction)30/1; "
     "video/x-raw, format=(string){ BGR, YUY2, NV12, BGRx }, width=(int)640, height=(int)480, "
     "framerate=(fraction)30/1",
     "NV12 640x480@30/1"},
    {"UnconvertibleModesDoNotCount",
     "video/x-raw, format=(string)UYVY, width=(int)1920, height=(int)1080, framerate=(fraction)30/1; "
     "video/x-raw, format=(string)YUY2, width=(int)640, height=(int)480, framerate=(fraction)15/1",
     "YUY2 640x480@15/1"},
    {"NothingConvertibleStaysOnTheFirst",
     "video/x-bayer, format=(string)rggb, width=(int)640, height=(int)480, framerate=(fraction)30/1; "
     "video/x-raw, format=(string)UYVY, width=(int)1920, height=(int)1080, framerate=(fraction)30/1",
     "rggb 640x480@30/1"},
    {"KnownFullMotionBeforeAnUnknownRate",
     "video/x-raw, format=(string)BGR, width=(int)1280, height=(int)720; "
     "video/x-raw, format=(string)BGR, width=(int)320, height=(int)240, framerate=(fraction)30/1",
     "BGR 320x240@30/1"},
};

class DefaultModes : public ::testing::TestWithParam<DefaultCase> {};

// Compares the chosen entry's text and not its index, so a row need not know how many entries its
// caps expand to. In OnlyAboveThirty, for example, both 640x480 rates count as full motion and
// beat the smaller 320x240 mode, and 60 is then chosen over 120 as the nearer to 30.
TEST_P(DefaultModes, StartFullMotionThenLargestThenCheapest) {
    auto fs = Formats(GetParam().caps);
    const int chosen = dshow_internal::DefaultFormatIndex(fs);
    // Has to be an ASSERT: -1 cast to size_t would become a huge index in the next line.
    ASSERT_GE(chosen, 0);
    EXPECT_EQ(Describe(fs[static_cast<size_t>(chosen)]), GetParam().chosen);
}

// The generator replaces gtest's running numbers with the row's name, as in
// Table/DefaultModes.StartFullMotionThenLargestThenCheapest/UsbWebcam.
INSTANTIATE_TEST_SUITE_P(Table, DefaultModes, ::testing::ValuesIn(kDefaultCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(StreamFormats, NoEntriesNoDefault) {
    // -1 stands for an empty list. A list with entries but no convertible one still gets an index,
    // as the row NothingConvertibleStaysOnTheFirst expects.
    EXPECT_EQ(dshow_internal::DefaultFormatIndex({}), -1);
}

// A camera's format as its caps give it, and the name the format page shows for it.
struct NamedFormat {
    // Holds no size, because the test appends the same width and height to every row.
    const char* caps;  // media type and format
    const char* name;
    friend void PrintTo(const NamedFormat& f, std::ostream* os) { *os << f.caps; }
};

// Several rows differ only in the order of chroma or colour bytes, such as I420 and YV12, NV12 and
// NV21, or BGRx and xRGB. Their names must keep them apart for the user.
const NamedFormat kNamedFormats[] = {
    {"video/x-raw, format=(string)RGB", "RGB 24-bit"},  // PipeWire cameras' 24-bit RGB
    {"video/x-raw, format=(string)BGR", "BGR 24-bit"},
    {"video/x-raw, format=(string)BGRx", "BGRx 32-bit"},
    {"video/x-raw, format=(string)YUY2", "YUYV 4:2:2"},
    {"video/x-raw, format=(string)NV12", "NV12"},
    {"video/x-raw, format=(string)I420", "I420"},
    {"image/jpeg", "MJPEG"},
    {"video/x-raw, format=(string)UYVY", "UYVY 4:2:2"},
    {"video/x-raw, format=(string)YV12", "YV12 (YVU 4:2:0)"},
    {"video/x-raw, format=(string)NV21", "NV21 (YVU 4:2:0)"},
    {"video/x-raw, format=(string)xRGB", "xRGB 32-bit"},
    {"video/x-raw, format=(string)BGRA", "BGRA 32-bit"},
    {"video/x-raw, format=(string)RGB16", "RGB 5:6:5 16-bit"},
    {"video/x-raw, format=(string)GRAY8", "Grey 8-bit"},
    {"video/x-raw, format=(string)GRAY16_LE", "Grey 16-bit little-endian"},
    {"video/x-raw, format=(string)NV12_64Z32", "NV12, 64×32 tiles"},             // FourCC shared with other tilings
    {"video/x-raw, format=(string)I420_10LE", "YUV 4:2:0, 10-bit (I420_10LE)"},  // described from its layout
    {"video/x-raw, format=(string)A444_10LE", "YUV 4:4:4 with alpha, 10-bit (A444_10LE)"},
    {"video/x-bayer, format=(string)grbg", "Bayer GRBG 8-bit"},
};

class NamedFormats : public ::testing::TestWithParam<NamedFormat> {};

TEST_P(NamedFormats, HaveTheirReadableName) {
    // No frame rate is given, so each row also checks that a mode without one is still listed,
    // exactly once.
    const std::string caps = std::string(GetParam().caps) + ", width=(int)640, height=(int)480";
    auto fs = Formats(caps.c_str());
    ASSERT_EQ(fs.size(), 1u);
    // The name is looked up from the subtype alone. The subtype must therefore identify the format
    // without help from the caps.
    EXPECT_EQ(VideoSubtypeName(fs[0].subtype), GetParam().name);
    // The media type the page reads carries the same subtype.
    AM_MEDIA_TYPE* type = dshow_internal::NewMediaType(fs[0]);
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(VideoSubtypeName(type->subtype), GetParam().name);
    // Frees the structure itself along with its format block, as NewMediaType returns a pointer.
    // FreeMediaType, by contrast, is for a structure the caller holds by value.
    DeleteMediaType(type);
}

INSTANTIATE_TEST_SUITE_P(Table, NamedFormats, ::testing::ValuesIn(kNamedFormats));

// Walks the formats GStreamer itself reports, so a format added by a newer GStreamer is tested
// without touching this file. It fails here until it has a subtype and a name that no other format
// uses.
TEST(StreamFormats, EveryRawFormatHasASubtypeAndANameOfItsOwn) {
    ASSERT_TRUE(dshow_internal::EnsureGstreamer());
    guint count = 0;
    // The array belongs to GStreamer and must not be freed.
    const GstVideoFormat* all = gst_video_formats_raw(&count);
    // A lower bound only: it keeps the test from passing on an empty or cut-down list, where the
    // loop would check little or nothing.
    ASSERT_GT(count, 50u);
    std::map<std::string, std::string> byName;     // name -> format
    std::map<std::string, std::string> bySubtype;  // subtype bytes -> format
    for (guint i = 0; i < count; ++i) {
        const std::string format = gst_video_format_to_string(all[i]);
        // The joined string is a temporary that lives until the end of the whole statement, so the
        // pointer from c_str() stays valid throughout the call.
        auto fs = Formats(("video/x-raw, format=(string)" + format + ", width=(int)64, height=(int)64").c_str());
        ASSERT_EQ(fs.size(), 1u) << format;
        EXPECT_NE(fs[0].subtype, MEDIASUBTYPE_Unknown) << format;
        const std::string name = VideoSubtypeName(fs[0].subtype);
        EXPECT_FALSE(name.empty()) << format;
        // Never the bare code, but for the two formats known by nothing else.
        if (format != "NV12" && format != "I420") {
            EXPECT_NE(name, format);
        }
        // emplace leaves an existing key alone and returns its position. On a clash, n->second is
        // thus the earlier format with the same name, and the message can give both.
        auto [n, newName] = byName.emplace(name, format);
        EXPECT_TRUE(newName) << format << " and " << n->second << " are both named " << name;
        // The key is the 16 raw bytes of the GUID. The length is passed explicitly because a GUID
        // may contain zero bytes, which would otherwise end the string early.
        auto [t, newSubtype] =
            bySubtype.emplace(std::string(reinterpret_cast<const char*>(&fs[0].subtype), 16), format);
        EXPECT_TRUE(newSubtype) << format << " and " << t->second << " share a subtype";
    }
}

TEST(StreamFormats, SubtypesOfNoKnownFormatHaveNoName) {
    // An empty string is the answer for a subtype without a known format, whether it is a
    // well-formed FourCC, the null GUID or a number past the known range.
    EXPECT_EQ(VideoSubtypeName(MEDIASUBTYPE_Unknown), "");
    EXPECT_EQ(VideoSubtypeName(FourCCSubtype(MakeFourCC('Q', 'Q', 'Q', 'Q'))), "");
    EXPECT_EQ(VideoSubtypeName(GUID_NULL), "");
    EXPECT_EQ(VideoSubtypeName(VemoraGuid(0x00041000 + 0xfff)), "");  // beyond GStreamer's formats
}

}  // namespace
}  // namespace streamtest
