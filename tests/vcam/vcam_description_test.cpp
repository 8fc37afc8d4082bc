// Tests of the virtual camera description: names, colours, formats, modes, faults and rejected entries.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "description.h"

namespace vcam {
namespace {

// The built-in description goes through the same parser as a user's text, and this pins its order
// as well as its content. The monitor's tests rely on YUY2 at 640x480 coming first, since that
// becomes the first caps structure.
TEST(VcamDescription, DefaultGivesTwoNamedCamerasWithAllFormatsAndModes) {
    Description d = ParseDescription(kDefaultDescription);
    ASSERT_TRUE(d.errors.empty());
    ASSERT_EQ(d.devices.size(), 2u);
    EXPECT_EQ(d.devices[0].name, "Vemora Cam 1");
    EXPECT_EQ(d.devices[1].name, "Vemora Cam 2");
    EXPECT_EQ(d.devices[0].id, "vcam://0");
    EXPECT_EQ(d.devices[1].id, "vcam://1");
    // Differing top colours are enough to tell from a picture which of the two cameras is open.
    EXPECT_FALSE(d.devices[0].colours.top == d.devices[1].colours.top);
    for (const DeviceConfig& dev : d.devices) {
        EXPECT_EQ(dev.formats, (std::vector<PixelFormat>{PixelFormat::YUY2, PixelFormat::MJPEG, PixelFormat::NV12,
                                                         PixelFormat::BGR}));
        // A mode is width, height, then the rate as a fraction. The fifth member, a format, is
        // left out here, which makes each mode valid in every format of the device.
        EXPECT_EQ(dev.modes,
                  (std::vector<Mode>{{640, 480, 30, 1}, {1280, 720, 30, 1}, {1920, 1080, 30, 1}, {160, 120, 15, 1}}));
        EXPECT_EQ(dev.Faults(), "");
        EXPECT_FALSE(dev.shared);  // one opener unless asked otherwise
    }
}

// The raw literals hand the backslashes to the parser, which must resolve them: \xff becomes one
// byte even though the name is then not valid UTF-8. The right-to-left case passes its bytes
// directly instead, so both ways in are covered.
TEST(VcamDescription, NamesKeepSpacesQuotesMarkupRightToLeftTextAndRawBytes) {
    const std::string longName(300, 'n');
    struct Case {
        std::string text;
        std::optional<std::string> name;
    } cases[] = {
        {R"(name="Camera with spaces")", "Camera with spaces"},
        {R"(name="say \"cheese\" \\ now")", "say \"cheese\" \\ now"},
        {R"(name="<b>bold</b> &amp;")", "<b>bold</b> &amp;"},
        {"name=\"\xd7\xa2\xd7\x91\xd7\xa8\xd7\x99\xd7\xaa cam\"", "\xd7\xa2\xd7\x91\xd7\xa8\xd7\x99\xd7\xaa cam"},
        {R"(name="bad\xff\xfeutf8")", "bad\xff\xfeutf8"},
        {R"(name="tab\there")", "tab\there"},
        {"name=bare-word", "bare-word"},
        {"name=\"" + longName + "\"", longName},
        {"name=\"# not a comment; nor a separator\"", "# not a comment; nor a separator"},
        {R"(name="")", ""},
        {"top=112233 bottom=445566", std::nullopt},
    };
    // Each text stands alone and must give exactly one device, so a '#', a ';' or a space inside
    // quotes may neither cut the name nor start another entry.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Description d = ParseDescription(c.text);
        // The streamed errors[0] is evaluated just when the assertion fails, that is when there is
        // at least one error to read.
        ASSERT_TRUE(d.errors.empty()) << d.errors[0];
        ASSERT_EQ(d.devices.size(), 1u);
        // The comparison is between optionals: name="" must give a present but empty name, while
        // an entry without a name must give nullopt. The two are unequal, and the device list
        // shows them differently.
        EXPECT_EQ(d.devices[0].name, c.name);
    }
}

TEST(VcamDescription, ReadsColoursFormatsModesAndFaults) {
    // Newlines and semicolons both end an entry, and the comment line and the blank line take no
    // position. So A, B, C and D are devices 0 to 3.
    Description d = ParseDescription(
        "# two devices on lines, a third after a semicolon\n"
        "  NAME=\"A\" top=#102030 bottom=0xA0B0C0 formats=nv12,MJPG modes=642x482@15,1x1,4096x2160@30000/1001  \n"
        "\n"
        "name=B unplug-after=7 fail-start shared first-frame-delay=250   # trailing comment\n"
        "name=C fail-bind fail-open; name=D unsupported modes=320x240\n");
    ASSERT_TRUE(d.errors.empty()) << d.errors[0];
    ASSERT_EQ(d.devices.size(), 4u);
    const DeviceConfig& a = d.devices[0];
    // Both colour prefixes, '#' and '0x', are accepted. The '#' directly after "top=" belongs to
    // the value, while the one after a space on B's line starts a comment.
    EXPECT_EQ(a.colours.top, (Rgb{0x10, 0x20, 0x30}));
    EXPECT_EQ(a.colours.bottom, (Rgb{0xa0, 0xb0, 0xc0}));
    EXPECT_EQ(a.formats, (std::vector<PixelFormat>{PixelFormat::NV12, PixelFormat::MJPEG}));
    // 642x482@15 becomes 15/1, 1x1 without a rate gets 30/1, and 30000/1001 stays a fraction, as
    // about 29.97 has no exact whole-number form.
    EXPECT_EQ(a.modes, (std::vector<Mode>{{642, 482, 15, 1}, {1, 1, 30, 1}, {4096, 2160, 30000, 1001}}));
    const DeviceConfig& b = d.devices[1];
    EXPECT_EQ(b.unplugAfter, 7);
    EXPECT_TRUE(b.failStart);
    EXPECT_TRUE(b.shared);
    // B names no colours, so it gets those of its position, index 1. Moving an entry in the
    // description therefore changes its default picture.
    EXPECT_EQ(b.colours.top, DefaultColours(1).top);
    EXPECT_EQ(b.firstFrameDelayMs, 250);
    EXPECT_EQ(d.devices[0].firstFrameDelayMs, 0);
    // The summary has an order of its own, not that of the text: B was written with unplug-after
    // first and shared before the delay.
    EXPECT_EQ(b.Faults(), "fail-start,unplug-after=7,first-frame-delay=250,shared");
    EXPECT_TRUE(d.devices[2].failBind);
    EXPECT_TRUE(d.devices[2].failOpen);
    // The flag replaces the whole format list with the opaque type, yet the entry's own mode of
    // 320x240 is still accepted.
    EXPECT_EQ(d.devices[3].formats, std::vector<PixelFormat>{PixelFormat::Opaque});
    EXPECT_EQ(d.devices[3].id, "vcam://3");
    EXPECT_EQ(d.devices[3].colours.bottom, DefaultColours(3).bottom);
}

// A mode may belong to one format: a camera offering its large sizes at full rate only compressed.
TEST(VcamDescription, ModesOfOneFormatAloneBesideModesOfEvery) {
    // Format names in a mode prefix ignore case and take the same aliases as elsewhere: yuyv is
    // YUY2 and MJPG is MJPEG.
    Description d = ParseDescription("formats=YUY2,MJPEG modes=yuyv:1920x1080@5,MJPG:1920x1080@30,640x480@30");
    ASSERT_TRUE(d.errors.empty()) << d.errors[0];
    ASSERT_EQ(d.devices.size(), 1u);
    const std::vector<Mode>& m = d.devices[0].modes;
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0], (Mode{1920, 1080, 5, 1, PixelFormat::YUY2}));
    EXPECT_EQ(m[1], (Mode{1920, 1080, 30, 1, PixelFormat::MJPEG}));
    EXPECT_EQ(m[2], (Mode{640, 480, 30, 1}));
    EXPECT_TRUE(m[0].OfferedIn(PixelFormat::YUY2));
    EXPECT_FALSE(m[0].OfferedIn(PixelFormat::MJPEG));
    EXPECT_TRUE(m[2].OfferedIn(PixelFormat::MJPEG));
    // The same size and rate in two formats is two modes; in one format twice, a repeat.
    EXPECT_TRUE(ParseDescription("formats=YUY2,NV12 modes=YUY2:640x480,NV12:640x480").errors.empty());
    // The first mode has no rate and so defaults to 30. Both are then YUY2 640x480 at 30/1, a
    // repeat, and the entry costs one error.
    EXPECT_EQ(ParseDescription("formats=YUY2 modes=YUY2:640x480,YUY2:640x480@30").errors.size(), 1u);
}

// The word "default" adds two devices to the three named ones, hence five. Key and value both
// ignore case, as PICTURE=Halves shows.
TEST(VcamDescription, PictureIsTheTwoHalvesUnlessTheSceneIsAskedFor) {
    Description d = ParseDescription("name=A; name=B picture=scene; name=C PICTURE=Halves; default");
    ASSERT_TRUE(d.errors.empty()) << d.errors[0];
    ASSERT_EQ(d.devices.size(), 5u);
    EXPECT_EQ(d.devices[0].picture, Picture::Halves);
    EXPECT_EQ(d.devices[1].picture, Picture::Scene);
    EXPECT_EQ(d.devices[2].picture, Picture::Halves);
    EXPECT_EQ(d.devices[3].picture, Picture::Halves);
    EXPECT_EQ(d.devices[4].picture, Picture::Halves);
}

TEST(VcamDescription, RejectsMalformedEntriesAndKeepsTheRest) {
    // Most entries break one rule each. Colours must come as a pair of six-digit values, a key may
    // not be given twice, flags take no value, and each offered format needs a mode. Backslashes
    // are doubled so that the parser, not the compiler, sees the bad escapes.
    const char* bad[] = {
        "name=\"unterminated",
        "name=\"x\"y",
        "colour=ff0000",
        "top=ff0000",
        "top=ff00 bottom=000000",
        "top=gg0000 bottom=000000",
        "formats=YUY2,H264",
        "formats=YUY2,YUY2",
        "formats=",
        "modes=640x480@0",
        "modes=0x480",
        "modes=640x",
        "modes=640x480@30,640x480@30",
        "modes=99999x10",
        "modes=H264:640x480",
        "modes=:640x480",
        "modes=YUY2:",
        "formats=YUY2 modes=NV12:640x480",       // a mode of a format the device does not offer
        "formats=YUY2,NV12 modes=YUY2:640x480",  // NV12 left without a mode
        "unplug-after=-1",
        "unplug-after=three",
        "unplug-after",
        "first-frame-delay=-5",
        "first-frame-delay=60001",
        "first-frame-delay=soon",
        "first-frame-delay",
        "fail-bind=yes",
        "name=a name=b",
        "name=\"bad escape \\q\"",
        "name=\"short hex \\x4\"",
        "name=\"nul \\x00 byte\"",
        "=value",
        "name=x default",
        "picture=stripes",
        "picture",
        "picture=scene picture=halves",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        // The bad text sits between two good lines to show where recovery starts again. An
        // unterminated quote, for instance, must end with its own line, or it would swallow
        // "name=after".
        Description d = ParseDescription(std::string("name=before\n") + text + "\nname=after");
        ASSERT_EQ(d.errors.size(), 1u);
        // rfind with position 0 tries the start of the string alone, so this is a starts-with
        // test.
        EXPECT_EQ(d.errors[0].rfind("line 2: ", 0), 0u) << d.errors[0];
        ASSERT_EQ(d.devices.size(), 2u);
        EXPECT_EQ(d.devices[0].name, "before");
        EXPECT_EQ(d.devices[1].name, "after");
        EXPECT_EQ(d.devices[1].id, "vcam://1");
    }
}

// Frames unlike their caps: the picture's real size, damage and random bytes with their seed.
TEST(VcamDescription, ReadsFrameLies) {
    // capsW and capsH go into RealSize, realW and realH are what it must give back. A case without
    // a seed expects 1, the default.
    struct Case {
        const char* text;
        FrameLies::Size size;
        int capsW, capsH, realW, realH;
        double damage, garbage;
        uint64_t seed;
        const char* faults;
    };
    // Halving 640x480 gives 320x240, but 3x5 gives 2x2 and not the 1x2 of plain integer division,
    // so small sizes need care when RealSize is changed.
    const Case cases[] = {
        {"frame-size=smaller", FrameLies::Size::Smaller, 640, 480, 320, 240, 0, 0, 1, "frame-size=smaller"},
        {"frame-size=SMALLER", FrameLies::Size::Smaller, 3, 5, 2, 2, 0, 0, 1, "frame-size=smaller"},
        {"frame-size=larger", FrameLies::Size::Larger, 320, 240, 640, 480, 0, 0, 1, "frame-size=larger"},
        {"frame-size=100x50", FrameLies::Size::Fixed, 640, 480, 100, 50, 0, 0, 1, "frame-size=100x50"},
        {"damage=0.25 seed=7", FrameLies::Size::Caps, 640, 480, 640, 480, 0.25, 0, 7, "damage=0.25,seed=7"},
        {"garbage=1", FrameLies::Size::Caps, 64, 48, 64, 48, 0, 1, 1, "garbage=1,seed=1"},
        {"damage=0 garbage=0", FrameLies::Size::Caps, 64, 48, 64, 48, 0, 0, 1, ""},
        {"jpeg-padding=2", FrameLies::Size::Caps, 64, 48, 64, 48, 0, 0, 1, "jpeg-padding=2"},
        {"JPEG-PADDING=40 frame-size=smaller", FrameLies::Size::Smaller, 64, 48, 32, 24, 0, 0, 1,
         "frame-size=smaller,jpeg-padding=40"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Description d = ParseDescription(std::string("name=Liar ") + c.text);
        ASSERT_TRUE(d.errors.empty()) << d.errors[0];
        ASSERT_EQ(d.devices.size(), 1u);
        const FrameLies& lies = d.devices[0].lies;
        EXPECT_EQ(lies.size, c.size);
        // Both start at 0, which no case expects, so a size that RealSize fails to write shows up.
        int w = 0, h = 0;
        lies.RealSize(c.capsW, c.capsH, &w, &h);
        EXPECT_EQ(w, c.realW);
        EXPECT_EQ(h, c.realH);
        // Exact comparison of doubles is fine here because 0, 0.25 and 1 have exact binary values.
        EXPECT_EQ(lies.damage, c.damage);
        EXPECT_EQ(lies.garbage, c.garbage);
        EXPECT_EQ(lies.seed, c.seed);
        // The seed is listed just when damage or garbage is above zero: "damage=0.25 seed=7" shows
        // it, "garbage=1" adds the default seed=1, and "damage=0 garbage=0" gives an empty string.
        EXPECT_EQ(d.devices[0].Faults(), c.faults);
    }
    // Probabilities must lie in 0 to 1, padding of 0 or 4097 is refused, and a fixed frame size
    // takes no rate. A repeated key is an error even when its values differ.
    const char* bad[] = {"frame-size=tiny",
                         "frame-size=0x10",
                         "frame-size=64x48@30",
                         "frame-size",
                         "damage=1.5",
                         "damage=-0.1",
                         "damage=often",
                         "garbage=",
                         "seed=-1",
                         "seed=x",
                         "jpeg-padding=0",
                         "jpeg-padding=4097",
                         "jpeg-padding=two",
                         "jpeg-padding",
                         "jpeg-padding=2 jpeg-padding=3",
                         "frame-size=smaller frame-size=larger"};
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        Description d = ParseDescription(std::string("name=before\n") + text + "\nname=after");
        ASSERT_EQ(d.errors.size(), 1u);
        EXPECT_EQ(d.devices.size(), 2u);
    }
}

// An empty list is a valid result, not an error: "none" and a text of comments both give it.
TEST(VcamDescription, NoneMeansNoDevicesAndDefaultCanBeExtended) {
    EXPECT_TRUE(ParseDescription("none").devices.empty());
    EXPECT_TRUE(ParseDescription("none").errors.empty());
    EXPECT_TRUE(ParseDescription("# only a comment\n\n").devices.empty());

    // "default" takes positions 0 and 1, so the next entry gets the colours of index 2.
    Description d = ParseDescription("default\nname=Third fail-bind");
    ASSERT_EQ(d.devices.size(), 3u);
    EXPECT_EQ(d.devices[2].name, "Third");
    EXPECT_EQ(d.devices[2].colours.top, DefaultColours(2).top);

    // "none" beside a real device is a contradiction: it is reported, and the device is kept.
    Description mixed = ParseDescription("none\nname=X");
    EXPECT_EQ(mixed.devices.size(), 1u);
    EXPECT_EQ(mixed.errors.size(), 1u);
}

// The environment: the text variable wins when set; empty means "not set"; the file is read otherwise.
TEST(VcamDescription, LoadsFromTheVariableOrTheFileOrFallsBackToTheDefault) {
    // The file name is appended without a separator, so this counts on TempDir() ending in one.
    const std::string path = ::testing::TempDir() + "vcam-description-test.txt";
    {
        // The inner block closes the stream, which flushes the file before LoadDescription reads
        // it.
        std::ofstream f(path);
        // Three devices, against two in the default and one in the variable, so the count alone
        // tells which source was used.
        f << "name=FromFile\nname=Second\nname=Third\n";
    }
    setenv("VEMORA_VCAM_DEVICES", "", 1);
    setenv("VEMORA_VCAM_CONFIG", "", 1);
    EXPECT_EQ(LoadDescription().devices.size(), 2u);
    setenv("VEMORA_VCAM_CONFIG", path.c_str(), 1);
    Description fromFile = LoadDescription();
    ASSERT_EQ(fromFile.devices.size(), 3u);
    EXPECT_EQ(fromFile.devices[0].name, "FromFile");
    // The file variable is still set at this point, so the text variable has to win over a
    // readable file.
    setenv("VEMORA_VCAM_DEVICES", "name=FromVariable", 1);
    ASSERT_EQ(LoadDescription().devices.size(), 1u);
    EXPECT_EQ(LoadDescription().devices[0].name, "FromVariable");
    setenv("VEMORA_VCAM_DEVICES", "", 1);
    setenv("VEMORA_VCAM_CONFIG", (path + ".missing").c_str(), 1);
    // A file that was asked for but can't be read gives an error and no devices. Falling back to
    // the two default cameras would hide the wrong path.
    Description missing = LoadDescription();
    EXPECT_TRUE(missing.devices.empty());
    EXPECT_EQ(missing.errors.size(), 1u);
    // The text variable stays set to an empty string, which LoadDescription treats as not set.
    unsetenv("VEMORA_VCAM_CONFIG");
    std::remove(path.c_str());
}

}  // namespace
}  // namespace vcam

namespace vcam {
namespace {

TEST(VcamDescription, UnpluggedIsAFlagThatKeepsTheDevicesNumber) {
    Description d = ParseDescription("name=A unplugged; name=B; name=C unplugged=1");
    ASSERT_EQ(d.devices.size(), 2u);
    EXPECT_TRUE(d.devices[0].unplugged);
    EXPECT_EQ(d.devices[0].id, "vcam://0");
    EXPECT_FALSE(d.devices[1].unplugged);
    EXPECT_EQ(d.devices[1].id, "vcam://1");
    EXPECT_EQ(d.devices[0].Faults(), "");  // not a fault: the camera works once plugged in
    EXPECT_EQ(d.errors.size(), 1u);        // a flag takes no value
}

}  // namespace
}  // namespace vcam
