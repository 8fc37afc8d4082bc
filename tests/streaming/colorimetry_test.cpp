// The grabber decodes with the stream's colour matrix: a BT.709 stream from a test source comes back as its colour.
#include "platform/com/com.h"  // before GLib

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstring>

#include "platform/dshow/capture_filter.h"
#include "platform/dshow/dshow.h"
#include "streaming_test_util.h"

namespace streamtest {
namespace {

struct MatrixCase {
    const char* colorimetry;
};

class GrabColorimetry : public StreamingTest, public testing::WithParamInterface<MatrixCase> {};

TEST_P(GrabColorimetry, SolidColourComesBackAsItWasEncoded) {
    ScopedStandInRenderer renderer;
    PreviewGraph g;
    ASSERT_NO_FATAL_FAILURE(CreateGraphWithGrabber(g));
    g.grabber->SetBufferSamples(TRUE);
    ASSERT_EQ(g.builder->SetFiltergraph(g.graph.get()), S_OK);
    // A source whose own caps say which matrix encodes its YUV: a capsfilter inside a bin.
    std::string launch = std::string(
                             "videotestsrc is-live=true pattern=solid-color foreground-color=0xffc04080 ! "
                             "capsfilter caps=\"video/x-raw,format=YUY2,width=320,height=240,framerate=30/1,"
                             "colorimetry=") +
                         GetParam().colorimetry + "\"";
    GError* error = nullptr;
    GstElement* source = gst_parse_bin_from_description(launch.c_str(), TRUE, &error);
    ASSERT_EQ(error, nullptr);
    ASSERT_EQ(dshow_internal::MakeCaptureFilter(source, nullptr, g.capture.put()), S_OK);
    ASSERT_EQ(g.graph->AddFilter(g.capture.get(), "VideoCaptureFilter"), S_OK);
    ASSERT_EQ(g.builder->RenderStream(&PIN_CATEGORY_PREVIEW, nullptr, g.capture.get(), g.grabberFilter.get(), nullptr),
              S_OK);
    ASSERT_EQ(g.graph.As(g.control), S_OK);
    ASSERT_TRUE(SUCCEEDED(g.control->Run()));
    ASSERT_GT(WaitForSample(g.grabber.get()), 0);
    Grab grab = GrabFrame(g.grabber.get());
    ASSERT_EQ(grab.hr, S_OK);
    vcam::Rgb p = grab.view().At(160, 120);
    EXPECT_NEAR(p.r, 0xc0, 4);
    EXPECT_NEAR(p.g, 0x40, 4);
    EXPECT_NEAR(p.b, 0x80, 4);
    g.Release();
}

INSTANTIATE_TEST_SUITE_P(Matrices, GrabColorimetry,
                         // (videotestsrc encodes limited range whatever the caps say, so range is not varied here.)
                         testing::Values(MatrixCase{"bt709"}, MatrixCase{"bt601"}),
                         [](const testing::TestParamInfo<MatrixCase>& i) { return std::string(i.param.colorimetry); });

}  // namespace
}  // namespace streamtest
