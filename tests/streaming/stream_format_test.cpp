// Device caps expanded into the stream configuration's list: lists, ranges, rates, formats that cannot become 24-bit
// RGB.
#include "platform/dshow/stream_format.h"  // first: our BOOL constants before GLib's macros

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace streamtest {
namespace {

using dshow_internal::StreamFormat;

std::vector<StreamFormat> Formats(const char* caps) {
    EXPECT_TRUE(dshow_internal::EnsureGstreamer());
    GstCaps* c = gst_caps_from_string(caps);
    EXPECT_NE(c, nullptr) << caps;
    auto out = dshow_internal::FormatsFromCaps(c);
    gst_caps_unref(c);
    return out;
}

std::string Describe(const StreamFormat& f) {
    return (f.format.empty() ? f.mediaName : f.format) + " " + std::to_string(f.width) + "x" +
           std::to_string(f.height) + "@" + std::to_string(f.fpsNum) + "/" + std::to_string(f.fpsDen);
}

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
    EXPECT_EQ(Describe(fs), (std::vector<std::string>{"YUY2 640x480@30/1", "YUY2 640x480@15/1", "NV12 640x480@30/1",
                                                      "NV12 640x480@15/1", "image/jpeg 1280x720@30/1"}));
    EXPECT_EQ(fs[0].subtype, MEDIASUBTYPE_YUY2);
    EXPECT_EQ(fs[4].subtype, MEDIASUBTYPE_MJPG);
    for (auto& f : fs) EXPECT_TRUE(f.Convertible());
    EXPECT_EQ(fs[1].AvgTimePerFrame(), 666667);
}

TEST(StreamFormats, RangesAreSampledAtCommonSizesAndRates) {
    auto fs = Formats(
        "video/x-raw, format=(string)BGR, width=(int)[ 320, 1280 ], height=(int)[ 240, 720 ], "
        "framerate=(fraction)[ 1/1, 30/1 ]");
    auto d = Describe(fs);
    // 320x240 .. 1280x720 of the common sizes, each at the common rates up to 30.
    EXPECT_NE(std::find(d.begin(), d.end(), "BGR 320x240@30/1"), d.end());
    EXPECT_NE(std::find(d.begin(), d.end(), "BGR 1280x720@5/1"), d.end());
    EXPECT_EQ(std::find(d.begin(), d.end(), "BGR 1920x1080@30/1"), d.end());
    EXPECT_EQ(std::find(d.begin(), d.end(), "BGR 160x120@30/1"), d.end());
    for (auto& f : fs) EXPECT_LE(f.fpsNum, 30 * f.fpsDen);
    // An odd range with no common size in it offers its largest size.
    auto odd = Formats(
        "video/x-raw, format=(string)NV12, width=(int)[ 100, 101 ], height=(int)[ 50, 51 ], framerate=(fraction)10/1");
    EXPECT_EQ(Describe(odd), (std::vector<std::string>{"NV12 101x51@10/1"}));
}

TEST(StreamFormats, FormatsWithoutAnRgbPathAreListedButNotConvertible) {
    auto fs = Formats(
        "video/x-raw, format=(string)UYVY, width=(int)640, height=(int)480, framerate=(fraction)30/1; "
        "video/x-bayer, format=(string)rggb, width=(int)640, height=(int)480, framerate=(fraction)30/1");
    ASSERT_EQ(fs.size(), 2u);
    EXPECT_FALSE(fs[0].Convertible());
    EXPECT_EQ(fs[0].subtype, FourCCSubtype(MakeFourCC('U', 'Y', 'V', 'Y')));
    EXPECT_EQ(fs[0].bitCount, 16);
    EXPECT_FALSE(fs[1].Convertible());
    EXPECT_EQ(fs[1].subtype, MEDIASUBTYPE_Unknown);
    EXPECT_TRUE(Formats("ANY").empty());
}

}  // namespace
}  // namespace streamtest
