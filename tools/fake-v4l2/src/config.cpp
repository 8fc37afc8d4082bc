// Parser of the user-space V4L2 cameras' description (the virtual camera's word syntax, V4L2's formats).
#include "config.h"

#include <linux/videodev2.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <set>
#include <sstream>
#include <tuple>

#include "description_words.h"

namespace fakev4l2 {

namespace {

// Bounds both sides of a size and both steps of a range. It also keeps SizeImage within 32 bits:
// 4096 * 4096 * 2 is 33554432.
constexpr long kMaxEdge = 4096;
constexpr size_t kMaxCardBytes = 31;  // QUERYCAP's card holds 32 bytes with the terminating NUL
// QUERYCAP's bus_info is a 32-byte field as well, so one byte is kept for the NUL.
constexpr size_t kMaxBusBytes = 31;

// Matches without regard to case and leaves `out` untouched on false. ParseDevice calls it on each
// key, and the result tells a format key from the other keys.
bool ParsePixel(std::string_view s, Pixel& out) {
    const std::string l = vcam::Lower(s);
    if (l == "yuyv" || l == "yuy2")
        out = Pixel::YUYV;
    else if (l == "nv12")
        out = Pixel::NV12;
    else if (l == "mjpg" || l == "mjpeg")
        out = Pixel::MJPG;
    else
        return false;
    return true;
}

// Splits at the first 'x' or 'X'. `w` and `h` are written only once both sides have parsed and lie
// in 2..kMaxEdge, so a failure leaves them as they were.
bool ParseSize(std::string_view s, uint32_t& w, uint32_t& h) {
    const size_t x = s.find_first_of("xX");
    if (x == std::string_view::npos) return false;
    long lw = 0, lh = 0;
    if (!vcam::ParseInt(s.substr(0, x), lw) || !vcam::ParseInt(s.substr(x + 1), lh)) return false;
    if (lw < 2 || lh < 2 || lw > kMaxEdge || lh > kMaxEdge) return false;
    w = static_cast<uint32_t>(lw);
    h = static_cast<uint32_t>(lh);
    return true;
}

// "30", "15", "30000/1001": frames a second, as an interval.
bool ParseRate(std::string_view s, Interval& out) {
    // The denominator starts at 1 so that a plain "30" goes through the same checks as "30/1".
    long n = 0, d = 1;
    const size_t slash = s.find('/');
    if (slash == std::string_view::npos) {
        if (!vcam::ParseInt(s, n)) return false;
    } else if (!vcam::ParseInt(s.substr(0, slash), n) || !vcam::ParseInt(s.substr(slash + 1), d)) {
        return false;
    }
    // `d` is bounded before it is multiplied, so 240 * d stays at or below 240240. "30000/1001"
    // passes, as 30000 is under that limit.
    if (d < 1 || d > 1001 || n < 1 || n > 240 * d) return false;
    // A rate is turned over to become an interval: "15" gives 1/15 s, and "30000/1001" gives
    // {1001, 30000}. The fraction is stored as written, not reduced.
    out = {static_cast<uint32_t>(d), static_cast<uint32_t>(n)};
    return true;
}

// "WxH@R:R", or a range "WxH-WxH+SWxSH@R:R"; 30 frames a second when "@..." is left out.
bool ParseFrameSize(std::string_view s, FrameSize& out, std::string& error) {
    // `rates` stays empty only when there is no '@', and that is what selects the default rate
    // further down. An '@' with nothing after it must therefore fail here.
    std::string_view sizes = s, rates;
    if (const size_t at = s.find('@'); at != std::string_view::npos) {
        sizes = s.substr(0, at);
        rates = s.substr(at + 1);
        // The comma operator stores the message and then returns false. The other refusals in this
        // parser use the same form.
        if (rates.empty()) return error = "no rate after '@' in '" + std::string(s) + "'", false;
    }
    const size_t dash = sizes.find('-');
    if (dash == std::string_view::npos) {
        if (!ParseSize(sizes, out.width, out.height)) return error = "bad size '" + std::string(s) + "'", false;
    } else {
        // The '+' is looked for after the dash. "640x480-1920x1080+16x8" splits into the start
        // 640x480, the end 1920x1080 and the step 16x8.
        const size_t plus = sizes.find('+', dash);
        if (plus == std::string_view::npos || !ParseSize(sizes.substr(0, dash), out.width, out.height) ||
            !ParseSize(sizes.substr(dash + 1, plus - dash - 1), out.maxWidth, out.maxHeight))
            return error = "bad size range '" + std::string(s) + "' (want WxH-WxH+SWxSH)", false;
        // The step is parsed here and not by ParseSize, whose minimum is 2. A step of 1 passes
        // this check and is then refused by the even-sides check, with that check's message.
        const std::string_view step = sizes.substr(plus + 1);
        const size_t x = step.find_first_of("xX");
        long sw = 0, sh = 0;
        if (x == std::string_view::npos || !vcam::ParseInt(step.substr(0, x), sw) ||
            !vcam::ParseInt(step.substr(x + 1), sh) || sw < 1 || sh < 1 || sw > kMaxEdge || sh > kMaxEdge)
            return error = "bad step in '" + std::string(s) + "'", false;
        out.stepWidth = static_cast<uint32_t>(sw);
        out.stepHeight = static_cast<uint32_t>(sh);
        // Each side is compared on its own, so a range that grows in width but shrinks in height
        // is refused too. An end equal to the start is accepted.
        if (out.maxWidth < out.width || out.maxHeight < out.height)
            return error = "size range '" + std::string(s) + "' ends below its start", false;
    }
    // 4:2:2 and 4:2:0 pair columns (and rows): the pictures are rendered at even sides.
    auto odd = [](uint32_t v) { return (v & 1u) != 0; };
    if (odd(out.width) || odd(out.height) ||
        (out.Stepwise() && (odd(out.stepWidth) || odd(out.stepHeight) || odd(out.maxWidth) || odd(out.maxHeight))))
        return error = "odd size in '" + std::string(s) + "' (sides and steps must be even)", false;
    if (rates.empty()) {
        out.intervals = {{1, 30}};
        return true;
    }
    size_t start = 0;
    // The `<=` gives a trailing ':' one more, empty piece to parse instead of passing over it. For
    // "30:15" the pieces start at 0 and 3, then `start` becomes 6, past the length of 5, and the
    // loop ends.
    while (start <= rates.size()) {
        size_t end = rates.find(':', start);
        if (end == std::string_view::npos) end = rates.size();
        Interval iv;
        if (!ParseRate(rates.substr(start, end - start), iv))
            return error = "bad rate in '" + std::string(s) + "' (want N or N/D frames a second, 1..240)", false;
        for (const Interval& have : out.intervals)
            if (have == iv) return error = "rate listed twice in '" + std::string(s) + "'", false;
        out.intervals.push_back(iv);
        start = end + 1;
    }
    return true;
}

// Takes exactly four hex digits of either case, so the value is at most 0xFFFF and the cast loses
// nothing. "00ff" gives 255.
bool ParseHex16(std::string_view s, uint16_t& out) {
    if (s.size() != 4) return false;
    unsigned v = 0;
    for (char c : s) {
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (d < 0) return false;
        v = v * 16 + static_cast<unsigned>(d);
    }
    out = static_cast<uint16_t>(v);
    return true;
}

// An errno value by its name, among the ones allowed; 0 for any other text.
int ParseErrno(std::string_view name, std::initializer_list<int> allowed) {
    // A name must be in this table and in the caller's `allowed` list: "ENOSPC" is accepted for
    // streamon-error but gives 0 for ctrl-error. A new errno has to be added in both places.
    static const std::pair<const char*, int> kNames[] = {{"ENOSPC", ENOSPC}, {"EIO", EIO}, {"EPROTO", EPROTO}};
    for (const auto& [text, value] : kNames)
        if (name == text)
            for (int a : allowed)
                if (a == value) return value;
    return 0;
}

// A typical USB webcam: raw frames slow at the large sizes, MJPEG at full rate at every size.
std::vector<Format> DefaultFormats() {
    // Raw YUYV takes 2 bytes a pixel, so these rates all come to about 18 to 21 MB a second:
    // 640x480 at 30 is 18.4, 1280x720 at 10 is 18.4, 1920x1080 at 5 is 20.7.
    return {
        {Pixel::YUYV,
         {{640, 480, 0, 0, 0, 0, {{1, 30}, {1, 15}}},
          {1280, 720, 0, 0, 0, 0, {{1, 10}}},
          {1920, 1080, 0, 0, 0, 0, {{1, 5}}}}},
        {Pixel::MJPG,
         {{640, 480, 0, 0, 0, 0, {{1, 30}, {1, 15}}},
          {1280, 720, 0, 0, 0, 0, {{1, 30}}},
          {1920, 1080, 0, 0, 0, 0, {{1, 30}}}}},
    };
}

// Fills `dev` from words in any order and stops at the first error, when `dev` may be half filled
// and the caller must drop it. `dev.index` has to be set beforehand, as the default colours come
// from it. An empty word list is valid and gives a camera made of defaults.
bool ParseDevice(const std::vector<vcam::Word>& words, Device& dev, std::string& error) {
    std::set<std::string> seen;
    bool hasTop = false, hasBottom = false;
    for (const vcam::Word& w : words) {
        if (!seen.insert(w.key).second) return error = "'" + w.key + "' given twice", false;
        Pixel pixel;
        // `pixel` is left unset when the key is not a format, so it may be read only under
        // `isFormat`.
        const bool isFormat = ParsePixel(w.key, pixel);
        const bool flag = w.key == "unplugged" || w.key == "busy" || w.key == "no-meta";
        if (flag) {
            // Flags are the only keys without a value. An unknown key with no value is thus
            // reported as needing one, not as unknown.
            if (w.value) return error = "'" + w.key + "' takes no value", false;
        } else if (!w.value) {
            return error = "'" + w.key + "' needs a value", false;
        }
        if (isFormat) {
            // The check on repeated keys does not catch two spellings of one format, such as
            // "yuyv" and "yuy2", so the pixel formats are compared as well.
            for (const Format& f : dev.formats)
                if (f.pixel == pixel) return error = "format '" + w.key + "' given twice", false;
            Format f{pixel, {}};
            for (std::string_view part : vcam::SplitList(*w.value)) {
                FrameSize size;
                if (!ParseFrameSize(part, size, error)) return false;
                // Sizes are compared without their rates, so all rates of a size belong in one
                // entry: "640x480@30:15", not 640x480 once for each rate.
                for (const FrameSize& have : f.sizes)
                    if (have.width == size.width && have.height == size.height)
                        return error = "size '" + std::string(part) + "' listed twice", false;
                f.sizes.push_back(std::move(size));
            }
            // Checked after the whole list is read, because the range may stand before or after
            // the entry it conflicts with.
            for (const FrameSize& s : f.sizes)
                if (s.Stepwise() && f.sizes.size() > 1)
                    return error = "a size range must be the format's only entry", false;
            dev.formats.push_back(std::move(f));
        } else if (w.key == "card") {
            // The limit counts bytes, not characters, so non-ASCII names reach it sooner. A NUL
            // inside would end the name early for anyone reading it as a C string.
            if (w.value->empty() || w.value->size() > kMaxCardBytes || w.value->find('\0') != std::string::npos)
                return error = "card needs 1 to 31 bytes", false;
            dev.card = *w.value;
        } else if (w.key == "bus") {
            if (w.value->empty() || w.value->size() > kMaxBusBytes || w.value->find('\0') != std::string::npos)
                return error = "bus needs 1 to 31 bytes", false;
            dev.busInfo = *w.value;
        } else if (w.key == "driver") {
            // QUERYCAP's driver field is 16 bytes with its NUL, hence the shorter limit.
            if (w.value->empty() || w.value->size() > 15 || w.value->find('\0') != std::string::npos)
                return error = "driver needs 1 to 15 bytes", false;
            dev.driver = *w.value;
        } else if (w.key == "node") {
            // "/dev/video" is 10 characters, so the number starts at v[10]. A leading zero is
            // refused unless it is the whole number: "/dev/video0" passes and "/dev/video07" does
            // not, which leaves one spelling for each node.
            long n = -1;
            const std::string_view v = *w.value;
            if (v.substr(0, 10) != "/dev/video" || !vcam::ParseInt(v.substr(10), n) || n < 0 || n > 255 ||
                (v.size() > 11 && v[10] == '0'))
                return error = "node must be /dev/videoN (N 0..255)", false;
            dev.minor = static_cast<int>(n);
            dev.node = std::string(v);
        } else if (w.key == "usb-id") {
            const std::string_view v = *w.value;
            // The length is tested first, which makes v[4] and both substr calls valid.
            if (v.size() != 9 || v[4] != ':' || !ParseHex16(v.substr(0, 4), dev.vendorId) ||
                !ParseHex16(v.substr(5), dev.productId))
                return error = "usb-id must be VVVV:PPPP (hex)", false;
        } else if (w.key == "picture") {
            const std::string v = vcam::Lower(*w.value);
            if (v == "scene")
                dev.picture = vcam::Picture::Scene;
            else if (v == "halves")
                dev.picture = vcam::Picture::Halves;
            else
                return error = "picture must be scene or halves", false;
        } else if (w.key == "top" || w.key == "bottom") {
            // `c` refers into `dev`, so the colour is stored directly. Which of the two was given
            // is noted as well, since the pair can only be checked after the last word.
            vcam::Rgb& c = w.key == "top" ? dev.colours.top : dev.colours.bottom;
            if (!vcam::ParseColour(*w.value, c)) return error = "bad colour '" + *w.value + "' (want RRGGBB)", false;
            (w.key == "top" ? hasTop : hasBottom) = true;
        } else if (w.key == "first-frame-delay") {
            // STREAMON uses the larger of this delay and one frame interval, so at 30 frames a
            // second a delay of 10 still puts the first frame about 33 ms after the start.
            if (!vcam::ParseInt(*w.value, dev.firstFrameDelayMs) || dev.firstFrameDelayMs < 0 ||
                dev.firstFrameDelayMs > 60000)
                return error = "first-frame-delay needs milliseconds 0..60000", false;
        } else if (w.key == "unplug-after") {
            // Advance treats a negative count as "do not unplug", so one cannot be given here. It
            // tests the count after delivering a frame, so there both 0 and 1 unplug at the first
            // frame.
            if (!vcam::ParseInt(*w.value, dev.unplugAfter) || dev.unplugAfter < 0)
                return error = "unplug-after needs a number of frames >= 0", false;
        } else if (w.key == "unplugged") {
            dev.unplugged = true;
        } else if (w.key == "busy") {
            dev.busy = true;
        } else if (w.key == "no-meta") {
            dev.metadata = false;
        } else if (w.key == "streamon-error") {
            // 0 means both "name not accepted" here and "no error" to STREAMON, so a rejected name
            // must fail the line.
            dev.streamonError = ParseErrno(*w.value, {ENOSPC, EIO, EPROTO});
            if (!dev.streamonError) return error = "streamon-error must be ENOSPC, EIO or EPROTO", false;
        } else if (w.key == "ctrl-error") {
            dev.controlError = ParseErrno(*w.value, {EIO});
            if (!dev.controlError) return error = "ctrl-error must be EIO", false;
        } else if (w.key == "error-every") {
            // Advance flags the frames whose delivered count divides evenly: 3 marks the 3rd, 6th
            // and 9th, and 1 marks every frame. It reads 0 as off, so the minimum here is 1.
            if (!vcam::ParseInt(*w.value, dev.errorEvery) || dev.errorEvery < 1)
                return error = "error-every needs a number of frames >= 1", false;
        } else if (w.key == "stall-after") {
            if (!vcam::ParseInt(*w.value, dev.stallAfter) || dev.stallAfter < 0)
                return error = "stall-after needs a number of frames >= 0", false;
        } else {
            return error = "unknown key '" + w.key + "'", false;
        }
    }
    if (hasTop != hasBottom) return error = "top and bottom go together", false;
    if (!hasTop) dev.colours = vcam::DefaultColours(dev.index);
    // Naming a single format replaces the whole default set; the two are not merged.
    if (dev.formats.empty()) dev.formats = DefaultFormats();
    return true;
}

}  // namespace

// The switch has no default, so compilers can warn when a new Pixel lacks a case. The final return
// covers values outside the enum.
uint32_t FourCc(Pixel p) {
    switch (p) {
        case Pixel::YUYV:
            return V4L2_PIX_FMT_YUYV;
        case Pixel::NV12:
            return V4L2_PIX_FMT_NV12;
        case Pixel::MJPG:
            return V4L2_PIX_FMT_MJPEG;
    }
    return 0;
}

// The views point at string literals and so stay valid for the life of the program.
std::string_view PixelName(Pixel p) {
    switch (p) {
        case Pixel::YUYV:
            return "YUYV";
        case Pixel::NV12:
            return "NV12";
        case Pixel::MJPG:
            return "MJPG";
    }
    return "?";
}

// Compares field by field, so a field added to Device must be added here too, or two descriptions
// that differ only in it will count as equal.
bool operator==(const Device& a, const Device& b) {
    auto colours = [](const vcam::Colours& c) { return std::tie(c.top, c.bottom); };
    return a.index == b.index && a.node == b.node && a.minor == b.minor && a.card == b.card && a.busInfo == b.busInfo &&
           a.driver == b.driver && a.vendorId == b.vendorId && a.productId == b.productId && a.formats == b.formats &&
           a.picture == b.picture && colours(a.colours) == colours(b.colours) &&
           a.firstFrameDelayMs == b.firstFrameDelayMs && a.unplugAfter == b.unplugAfter && a.unplugged == b.unplugged &&
           a.busy == b.busy && a.metadata == b.metadata && a.streamonError == b.streamonError &&
           a.controlError == b.controlError && a.errorEvery == b.errorEvery && a.stallAfter == b.stallAfter;
}

// Steps are counted from the range's start, not from zero. With a start width of 640 and a step of
// 16, 656 fits and 650 does not, as 10 is no multiple of 16. The bounds are tested first, so the
// unsigned subtractions cannot wrap.
bool FrameSize::Contains(uint32_t w, uint32_t h) const {
    if (!Stepwise()) return w == width && h == height;
    return w >= width && w <= maxWidth && h >= height && h <= maxHeight && (w - width) % stepWidth == 0 &&
           (h - height) % stepHeight == 0;
}

// For NV12 this is the line of the luma plane; the interleaved chroma lines have the same length.
// A width of 1280 gives 2560 for YUYV and 1280 for NV12.
uint32_t BytesPerLine(Pixel p, uint32_t width) {
    switch (p) {
        case Pixel::YUYV:
            return width * 2;
        case Pixel::NV12:
            return width;
        case Pixel::MJPG:
            return 0;  // compressed: no line layout
    }
    return 0;
}

// Gives the buffer length REQBUFS allocates and the least CREATE_BUFS accepts. NV12 at 640x480 is
// 307200 bytes of luma and 640 * 240 = 153600 of chroma, 460800 in all.
uint32_t SizeImage(Pixel p, uint32_t width, uint32_t height) {
    switch (p) {
        case Pixel::YUYV:
            return width * height * 2;
        case Pixel::NV12:
            return width * height + width * ((height + 1) / 2);
        case Pixel::MJPG:
            return width * height * 2;  // what UVC cameras give as their largest compressed frame
    }
    return 0;
}

// Works in three passes: parse each entry, settle clashes between explicit nodes, then number the
// survivors and name them. A bad entry adds a message to `errors` and is left out, while the
// others still become devices.
Description ParseDescription(std::string_view text) {
    Description out;
    std::vector<std::pair<int, Device>> parsed;  // line, device
    for (const vcam::Entry& e : vcam::SplitEntries(text)) {
        std::vector<vcam::Word> words;
        std::string error;
        if (!vcam::SplitWords(e.text, words, error)) {
            out.errors.push_back("line " + std::to_string(e.line) + ": " + error);
            continue;
        }
        if (words.empty()) continue;
        // A lone "none" adds neither a device nor an error, so a description that is not empty can
        // still stand for no cameras.
        if (words.size() == 1 && !words[0].value && words[0].key == "none") continue;
        Device dev;
        // A provisional index, needed by ParseDevice for the default colours. The last pass
        // assigns the final one.
        dev.index = static_cast<int>(parsed.size());
        // "default" counts only as the sole word of an entry; clearing the list lets ParseDevice
        // fill in everything. Next to other words it is an ordinary key, and is refused.
        if (words.size() == 1 && !words[0].value && words[0].key == "default") words.clear();
        if (!ParseDevice(words, dev, error)) {
            out.errors.push_back("line " + std::to_string(e.line) + ": " + error);
            continue;
        }
        parsed.emplace_back(e.line, std::move(dev));
    }
    // Nodes given explicitly are kept (and no other device takes them); the others get theirs at plug-in.
    std::set<int> used;
    for (auto& [line, dev] : parsed) {
        if (dev.node.empty()) continue;
        // The first entry to name a node keeps it. A later one is marked with index -1, which the
        // next pass skips.
        if (!used.insert(dev.minor).second) {
            out.errors.push_back("line " + std::to_string(line) + ": node " + dev.node + " given twice");
            dev.index = -1;
        }
    }
    for (auto& [line, dev] : parsed) {
        if (dev.index < 0) continue;
        // Numbers only the devices kept, so there are no gaps: if the second of three is dropped,
        // the third gets index 1, and its default card and bus end in 2.
        dev.index = static_cast<int>(out.devices.size());
        if (dev.card.empty()) dev.card = "Vemora V4L2 Camera " + std::to_string(dev.index + 1);
        if (dev.busInfo.empty()) dev.busInfo = "usb-0000:00:14.0-" + std::to_string(dev.index + 1);
        out.devices.push_back(std::move(dev));
    }
    return out;
}

// The variable holding the description wins over the one naming a file. False is returned only
// when the file cannot be opened; `text` is then empty and `fromFile` is still true, so the caller
// can tell where the text was meant to come from.
bool ReadDescriptionText(std::string& text, bool& fromFile) {
    fromFile = false;
    const char* env = std::getenv(kDevicesVariable);
    if (env && *env) {
        text = env;
        return true;
    }
    const char* path = std::getenv(kConfigVariable);
    if (path && *path) {
        fromFile = true;
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            text.clear();
            return false;
        }
        std::ostringstream ss;
        // An empty file gives empty text and true. That is not the same as having neither variable
        // set, which gives "default".
        ss << in.rdbuf();
        text = ss.str();
        return true;
    }
    // This goes through ParseDescription as a lone "default" entry and yields one camera.
    text = "default";
    return true;
}

}  // namespace fakev4l2
