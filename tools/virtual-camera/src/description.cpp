// Parser of the virtual camera description: one device per line (or per ';'), key=value words.
#include "description.h"
#include "description_words.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vcam {

namespace {

// Compared with the name after its escapes are decoded. The error text in ParseDevice spells out
// 4096, so change both together.
constexpr size_t kMaxNameBytes = 4096;
// Bounds one edge at a time, for parsed modes and for the doubled size in RealSize. ParseMode also
// checks the area, because two edges at this limit would give 16 times kMaxFramePixels.
constexpr int kMaxEdge = 16384;
constexpr int kMaxJpegPadding = 4096;

}  // namespace

// Goes through unsigned char because std::tolower is undefined for negative values, which a plain
// char can hold for bytes above 0x7F, such as those of UTF-8 text.
std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Returns -1 for a non-digit, so callers test for a negative result before they combine digits.
static int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Cuts the text at newlines and at ';' outside quotes, and gives each piece its line number for
// error messages. "a;b", a newline, then "c" yields (1, a), (1, b), (2, c). Quotes and escapes
// stay in the piece undecoded, since SplitWords interprets them later. Blank pieces are kept too,
// and ParseDescription skips them once they turn out to hold no words.
std::vector<Entry> SplitEntries(std::string_view text) {
    std::vector<Entry> out;
    std::string cur;
    int line = 1, curLine = 1;
    bool quoted = false, comment = false;
    auto flush = [&] {
        out.push_back({curLine, cur});
        cur.clear();
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n') {
            flush();
            // A newline ends quotes as well as comments, so a forgotten closing quote spoils one
            // line and not the rest of the text. SplitWords then reports that line as
            // unterminated.
            quoted = comment = false;
            curLine = ++line;
            continue;
        }
        // Skips up to the newline, so a ';' inside a comment does not start a new entry.
        if (comment) continue;
        if (quoted) {
            cur += c;
            // Copies the escaped character along with its backslash, so that \" does not end the
            // quoted part. A newline is left for the next round, where it must still end the
            // entry.
            if (c == '\\' && i + 1 < text.size() && text[i + 1] != '\n')
                cur += text[++i];
            else if (c == '"')
                quoted = false;
            continue;
        }
        if (c == '"') quoted = true;
        // '#' opens a comment at the start of an entry or after white space. In top=#ff0000 it
        // follows '=', so it stays part of the colour.
        if (c == '#' && (cur.empty() || std::isspace(static_cast<unsigned char>(cur.back())))) {
            comment = true;
            continue;
        }
        if (c == ';') {
            flush();
            curLine = line;
            continue;
        }
        cur += c;
    }
    // The last entry has no separator after it, so it is stored here. Empty text therefore gives
    // one empty entry.
    flush();
    return out;
}

// Breaks one entry into words; a value may be "quoted" with \" \\ \n \t \xHH escapes.
bool SplitWords(const std::string& s, std::vector<Word>& words, std::string& error) {
    // A single index moves through the entry: skip space, read the key up to '=' or space, then
    // read the value if '=' follows directly. On failure, words keeps what was read so far, so the
    // caller must check the result first.
    size_t i = 0;
    auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (true) {
        while (i < s.size() && isSpace(s[i])) ++i;
        // The one successful exit. An entry of nothing but white space also ends here, with no
        // words added.
        if (i >= s.size()) return true;
        Word w;
        while (i < s.size() && !isSpace(s[i]) && s[i] != '=') w.key += s[i++];
        // Reached when a word starts with '='. "name = x" fails this way: "name" is read as a word
        // without a value, and the '=' then stands alone.
        if (w.key.empty()) {
            error = "a value without a key";
            return false;
        }
        // Keys are matched without regard to case, while the value keeps its case, which matters
        // for names.
        w.key = Lower(w.key);
        if (i < s.size() && s[i] == '=') {
            ++i;
            std::string v;
            if (i < s.size() && s[i] == '"') {
                ++i;
                bool closed = false;
                while (i < s.size()) {
                    char c = s[i++];
                    if (c == '"') {
                        closed = true;
                        break;
                    }
                    if (c != '\\') {
                        v += c;
                        continue;
                    }
                    // A backslash as the last character leaves closed false, so the entry is
                    // refused below as an unterminated quote.
                    if (i >= s.size()) break;
                    char e = s[i++];
                    switch (e) {
                        case '"':
                            v += '"';
                            break;
                        case '\\':
                            v += '\\';
                            break;
                        case 'n':
                            v += '\n';
                            break;
                        case 't':
                            v += '\t';
                            break;
                        case 'x': {
                            // i already points past the 'x', so the digits are at i and i + 1,
                            // each tested against the end of the text. For \x41 they are 4 and 1,
                            // giving 4 * 16 + 1 = 65, the letter A.
                            int hi = i < s.size() ? HexDigit(s[i]) : -1;
                            int lo = i + 1 < s.size() ? HexDigit(s[i + 1]) : -1;
                            if (hi < 0 || lo < 0) {
                                error = "\\x needs two hex digits";
                                return false;
                            }
                            v += static_cast<char>(hi * 16 + lo);
                            i += 2;
                            break;
                        }
                        default:
                            error = std::string("unknown escape \\") + e;
                            return false;
                    }
                }
                if (!closed) {
                    error = "unterminated quote";
                    return false;
                }
                // Without this check, name="a"top=ff0000 would quietly be read as two words.
                if (i < s.size() && !isSpace(s[i])) {
                    error = "text right after a closing quote";
                    return false;
                }
            } else {
                while (i < s.size() && !isSpace(s[i])) v += s[i++];
            }
            // Set whenever '=' was present, even with nothing after it. "name=" thus has an empty
            // value, while "name" has none, and ParseDevice treats the two differently.
            w.value = std::move(v);
        }
        words.push_back(std::move(w));
    }
}

// Accepts a decimal number that fills the whole text: "12x", "+5", " 5" and values too large for
// long all fail. out may already be overwritten when trailing text causes the failure, so use it
// only after a true result.
bool ParseInt(std::string_view s, long& out) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

// Takes six hex digits, optionally after '#' or 0x: "ff8000" becomes 255, 128, 0. out is written
// after all the digits have been checked, so a failure leaves it as it was.
bool ParseColour(std::string_view s, Rgb& out) {
    if (!s.empty() && s.front() == '#')
        s.remove_prefix(1);
    else if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
        s.remove_prefix(2);
    if (s.size() != 6) return false;
    int v[6];
    for (int k = 0; k < 6; ++k)
        if ((v[k] = HexDigit(s[k])) < 0) return false;
    out = {static_cast<uint8_t>(v[0] * 16 + v[1]), static_cast<uint8_t>(v[2] * 16 + v[3]),
           static_cast<uint8_t>(v[4] * 16 + v[5])};
    return true;
}

// Keeps empty items so that the item parsers can reject them: "a,,b" gives three items and an
// empty text gives one. The views point into the caller's text, which must outlive them.
std::vector<std::string_view> SplitList(std::string_view s) {
    std::vector<std::string_view> out;
    size_t start = 0;
    // The test is <= so that a trailing comma yields a last empty item. At the end of the text
    // start becomes size + 1, which stops the loop.
    while (start <= s.size()) {
        size_t end = s.find(',', start);
        if (end == std::string_view::npos) end = s.size();
        out.push_back(s.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

namespace {

// Several spellings lead to one format, so duplicates have to be looked for among the parsed
// values. Opaque has no spelling here; a device gets it through the "unsupported" key.
bool ParseFormat(std::string_view s, PixelFormat& out) {
    const std::string l = Lower(s);
    if (l == "yuy2" || l == "yuyv")
        out = PixelFormat::YUY2;
    else if (l == "nv12")
        out = PixelFormat::NV12;
    else if (l == "bgr")
        out = PixelFormat::BGR;
    else if (l == "mjpeg" || l == "mjpg" || l == "jpeg")
        out = PixelFormat::MJPEG;
    else
        return false;
    return true;
}

// "WxH" or "WxH@F" or "WxH@N/D"; 30 fps when the rate is left out.
bool ParseMode(std::string_view s, Mode& out) {
    // The search for '@' starts at the 'x', so a rate placed before the size ends up in the width
    // text and fails as a number. "1920x1080@30000/1001" splits into 1920, 1080, 30000 and 1001.
    size_t x = s.find_first_of("xX");
    if (x == std::string_view::npos) return false;
    size_t at = s.find('@', x);
    std::string_view ws = s.substr(0, x), hs = s.substr(x + 1, at == std::string_view::npos ? s.npos : at - x - 1);
    long w, h, n = 30, d = 1;
    if (!ParseInt(ws, w) || !ParseInt(hs, h)) return false;
    if (at != std::string_view::npos) {
        std::string_view r = s.substr(at + 1);
        size_t slash = r.find('/');
        if (slash == std::string_view::npos) {
            if (!ParseInt(r, n)) return false;
        } else if (!ParseInt(r.substr(0, slash), n) || !ParseInt(r.substr(slash + 1), d)) {
            return false;
        }
    }
    // The denominator is bounded before it scales the numerator's limit (a huge one would overflow it).
    if (w < 1 || h < 1 || w > kMaxEdge || h > kMaxEdge || d < 1 || d > 1001 || n < 1 || n > 1000 * d) return false;
    // Widened to 64 bits before multiplying. 16384x1024 is exactly the limit of 16777216 pixels
    // and passes; 16384x1025 is refused.
    if (static_cast<uint64_t>(w) * static_cast<uint64_t>(h) > kMaxFramePixels) return false;
    // The rate is stored as written, not reduced, so 640x480@30 and 640x480@60/2 count as
    // different modes in the duplicate check.
    out = {static_cast<int>(w), static_cast<int>(h), static_cast<int>(n), static_cast<int>(d)};
    return true;
}

// The range test also turns away "nan", which std::from_chars accepts, because any comparison with
// it is false.
bool ParseProbability(std::string_view s, double& out) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size() && out >= 0 && out <= 1;
}

// The keys of frames unlike their caps: frame-size, jpeg-padding, damage, garbage, seed. Returns false with `error`
// set on a bad value; `known` tells whether the key was one of these.
bool ParseFrameLie(const std::string& key, const std::optional<std::string>& value, FrameLies& lies, bool& known,
                   std::string& error) {
    known = key == "frame-size" || key == "jpeg-padding" || key == "damage" || key == "garbage" || key == "seed";
    if (!known) return true;
    // The comma operator sets the error text and then yields false as the return value. The same
    // form is used for errors throughout the parser.
    if (!value) return error = "'" + key + "' needs a value", false;
    const std::string v = Lower(*value);
    if (key == "frame-size") {
        // No separate flag is needed to notice a repeat, since each accepted value moves size away
        // from Caps. The jpeg-padding check works alike, as its accepted values start at 1. For
        // seed, damage and garbage the last one given wins.
        if (lies.size != FrameLies::Size::Caps) return error = "'frame-size' given twice", false;
        Mode m;
        if (v == "smaller") {
            lies.size = FrameLies::Size::Smaller;
        } else if (v == "larger") {
            // ParseMode supplies the size limits, but it also accepts a rate, which has no meaning
            // here, so text with '@' is refused.
            lies.size = FrameLies::Size::Larger;
        } else if (ParseMode(v, m) && v.find('@') == std::string::npos) {
            lies.size = FrameLies::Size::Fixed;
            lies.width = m.width;
            lies.height = m.height;
        } else {
            return error = "bad frame-size '" + *value + "' (want smaller, larger or WxH)", false;
        }
    } else if (key == "jpeg-padding") {
        long n = 0;
        if (!ParseInt(v, n) || n < 1 || n > kMaxJpegPadding)
            return error = "jpeg-padding needs a number of bytes from 1 to " + std::to_string(kMaxJpegPadding), false;
        if (lies.jpegPadding) return error = "'jpeg-padding' given twice", false;
        lies.jpegPadding = static_cast<int>(n);
    } else if (key == "seed") {
        long seed = 0;
        if (!ParseInt(v, seed) || seed < 0) return error = "seed needs a number >= 0", false;
        lies.seed = static_cast<uint64_t>(seed);
    } else {
        // Both keys share one parser and differ only in the field written. A rejected value may
        // already be stored in it, which does no harm because the caller drops the whole entry.
        double& p = key == "damage" ? lies.damage : lies.garbage;
        if (!ParseProbability(v, p)) return error = "'" + key + "' needs a probability from 0 to 1", false;
    }
    return true;
}

// Returned by reference to one shared list, built at the first call. Callers copy it into the
// device, so changes to a device leave the defaults alone.
const std::vector<PixelFormat>& DefaultFormats() {
    static const std::vector<PixelFormat> f = {PixelFormat::YUY2, PixelFormat::MJPEG, PixelFormat::NV12,
                                               PixelFormat::BGR};
    return f;
}

const std::vector<Mode>& DefaultModes() {
    static const std::vector<Mode> m = {{640, 480, 30, 1}, {1280, 720, 30, 1}, {1920, 1080, 30, 1}, {160, 120, 15, 1}};
    return m;
}

// Parses one device entry; returns false with `error` set when the entry is malformed.
bool ParseDevice(const std::vector<Word>& words, DeviceConfig& dev, bool& hasColours, std::string& error) {
    bool seenTop = false, seenBottom = false, seenFormats = false, seenModes = false, seenName = false;
    bool seenPicture = false;
    for (const Word& w : words) {
        bool lie = false;
        // Frame lies get the first look at each word. A false result is a bad value; true with lie
        // unset means the key belongs to the chain below.
        if (!ParseFrameLie(w.key, w.value, dev.lies, lie, error)) return false;
        if (lie) continue;
        auto needValue = [&]() {
            if (!w.value) error = "'" + w.key + "' needs a value";
            return w.value.has_value();
        };
        auto needFlag = [&]() {
            if (w.value) error = "'" + w.key + "' takes no value";
            return !w.value.has_value();
        };
        // Used after needValue with ||, so a missing value is reported before a repeat. Keys that
        // do not call it may be repeated: a flag stays set, and a later count or delay replaces
        // the earlier one.
        auto once = [&](bool& seen) {
            if (seen) error = "'" + w.key + "' given twice";
            bool first = !seen;
            seen = true;
            return first;
        };
        if (w.key == "name") {
            if (!needValue() || !once(seenName)) return false;
            if (w.value->size() > kMaxNameBytes) return error = "name longer than 4096 bytes", false;
            // An \x00 escape can put such a byte into the name, where anything reading it as a C
            // string would stop early.
            if (w.value->find('\0') != std::string::npos) return error = "name holds a NUL byte", false;
            dev.name = *w.value;
        } else if (w.key == "top" || w.key == "bottom") {
            bool& seen = w.key == "top" ? seenTop : seenBottom;
            if (!needValue() || !once(seen)) return false;
            Rgb& c = w.key == "top" ? dev.colours.top : dev.colours.bottom;
            if (!ParseColour(*w.value, c)) return error = "bad colour '" + *w.value + "' (want RRGGBB)", false;
        } else if (w.key == "formats") {
            if (!needValue() || !once(seenFormats)) return false;
            dev.formats.clear();
            for (std::string_view f : SplitList(*w.value)) {
                PixelFormat pf;
                if (!ParseFormat(f, pf)) return error = "unknown format '" + std::string(f) + "'", false;
                // Compares formats and not spellings, so "yuy2,yuyv" is refused as a duplicate.
                for (PixelFormat have : dev.formats)
                    if (have == pf) return error = "format '" + std::string(f) + "' listed twice", false;
                dev.formats.push_back(pf);
            }
        } else if (w.key == "modes") {
            if (!needValue() || !once(seenModes)) return false;
            dev.modes.clear();
            for (std::string_view m : SplitList(*w.value)) {
                Mode mode;
                // "FORMAT:WxH@FPS": a mode of that format alone, as a camera offers a size at a rate in some
                // of its formats only.
                std::string_view geometry = m;
                std::optional<PixelFormat> only;
                // The part before the colon limits the mode to one format; without a colon, only
                // stays empty and the mode applies to all the device's formats.
                if (size_t colon = m.find(':'); colon != std::string_view::npos) {
                    PixelFormat f;
                    if (!ParseFormat(m.substr(0, colon), f))
                        return error = "unknown format in mode '" + std::string(m) + "'", false;
                    only = f;
                    geometry = m.substr(colon + 1);
                }
                if (!ParseMode(geometry, mode))
                    return error = "bad mode '" + std::string(m) + "' (want WxH@FPS or FORMAT:WxH@FPS)", false;
                mode.only = only;
                // The comparison includes the format restriction, so yuy2:640x480 and nv12:640x480
                // can stand side by side. That is why only must be set before this loop.
                for (const Mode& have : dev.modes)
                    if (have == mode) return error = "mode '" + std::string(m) + "' listed twice", false;
                dev.modes.push_back(mode);
            }
        } else if (w.key == "picture") {
            if (!needValue() || !once(seenPicture)) return false;
            const std::string v = Lower(*w.value);
            if (v == "halves")
                dev.picture = Picture::Halves;
            else if (v == "scene")
                dev.picture = Picture::Scene;
            else
                return error = "unknown picture '" + *w.value + "' (want halves or scene)", false;
        } else if (w.key == "unplug-after") {
            if (!needValue()) return false;
            // Zero is accepted and differs from the default of -1, which means the device stays.
            if (!ParseInt(*w.value, dev.unplugAfter) || dev.unplugAfter < 0)
                return error = "unplug-after needs a frame count >= 0", false;
        } else if (w.key == "first-frame-delay") {
            if (!needValue()) return false;
            if (!ParseInt(*w.value, dev.firstFrameDelayMs) || dev.firstFrameDelayMs < 0 ||
                dev.firstFrameDelayMs > 60000)
                return error = "first-frame-delay needs milliseconds 0..60000", false;
        } else if (w.key == "fail-bind") {
            if (!needFlag()) return false;
            dev.failBind = true;
        } else if (w.key == "fail-open") {
            if (!needFlag()) return false;
            dev.failOpen = true;
        } else if (w.key == "fail-start") {
            if (!needFlag()) return false;
            dev.failStart = true;
        } else if (w.key == "unsupported") {
            if (!needFlag()) return false;
            dev.unsupported = true;
        } else if (w.key == "shared") {
            if (!needFlag()) return false;
            dev.shared = true;
        } else if (w.key == "unplugged") {
            if (!needFlag()) return false;
            dev.unplugged = true;
        } else if (w.key == "none" || w.key == "default") {
            // Reached when either word shares its entry with others or carries a value, as in
            // "default=1"; ParseDescription handles the lone form before calling here.
            return error = "'" + w.key + "' must stand alone on its line", false;
        } else {
            return error = "unknown key '" + w.key + "'", false;
        }
    }
    if (seenTop != seenBottom) {
        error = "give both top and bottom, or neither";
        return false;
    }
    hasColours = seenTop;  // otherwise the caller fills in the default pair of the device's position
    if (!seenFormats) dev.formats = DefaultFormats();
    if (!seenModes) dev.modes = DefaultModes();
    // Has to follow the defaults above, because a mode may name a format that comes from the
    // default list.
    for (const Mode& m : dev.modes) {
        if (m.only && std::find(dev.formats.begin(), dev.formats.end(), *m.only) == dev.formats.end())
            return error = "mode of format '" + std::string(FormatName(*m.only)) + "', which the device does not offer",
                   false;
    }
    // The reverse check: each format needs at least one mode. With modes=nv12:640x480 and no
    // formats key, the default list applies and YUY2 fails here; adding formats=nv12 makes the
    // entry valid.
    for (PixelFormat f : dev.formats) {
        if (std::none_of(dev.modes.begin(), dev.modes.end(), [f](const Mode& m) { return m.OfferedIn(f); }))
            return error = "format '" + std::string(FormatName(f)) + "' has no mode", false;
    }
    // Replaced last, so the formats as written are still checked. Mode::OfferedIn accepts Opaque
    // for any mode, so restricted modes remain usable after the swap.
    if (dev.unsupported) dev.formats = {PixelFormat::Opaque};
    return true;
}

}  // namespace

std::string_view FormatName(PixelFormat f) {
    switch (f) {
        case PixelFormat::YUY2:
            return "YUY2";
        case PixelFormat::NV12:
            return "NV12";
        case PixelFormat::BGR:
            return "BGR";
        case PixelFormat::MJPEG:
            return "MJPEG";
        case PixelFormat::Opaque:
            return "opaque";
    }
    // Reached for a value outside the enumerators. With no default label in the switch, compilers
    // can warn when a new format is not handled.
    return "?";
}

std::string DeviceConfig::Faults() const {
    std::string out;
    auto add = [&](const std::string& s) { out += (out.empty() ? "" : ",") + s; };
    if (failBind) add("fail-bind");
    if (failOpen) add("fail-open");
    if (failStart) add("fail-start");
    if (unsupported) add("unsupported");
    // Tests >= 0 because 0 is a real setting here, while a delay of 0 means no delay and is left
    // out. A device with fail-open and unplug-after=0 gives "fail-open,unplug-after=0".
    if (unplugAfter >= 0) add("unplug-after=" + std::to_string(unplugAfter));
    if (firstFrameDelayMs > 0) add("first-frame-delay=" + std::to_string(firstFrameDelayMs));
    if (shared) add("shared");
    if (lies.Any()) add(lies.Describe());
    return out;
}

void FrameLies::RealSize(int capsW, int capsH, int* w, int* h) const {
    // Even sides, so that subsampled chroma stays whole; the frame limit holds for the real size too.
    auto even = [](long v) { return static_cast<int>(std::max(2L, v & ~1L)); };
    switch (size) {
        case Size::Caps:
            *w = capsW;
            *h = capsH;
            return;
        // For caps of 30x6 the halves are 15 and 3, which become 14x2.
        case Size::Smaller:
            *w = even(capsW / 2);
            *h = even(capsH / 2);
            return;
        // Each edge is doubled and capped separately, so the proportions can change: 10000x100
        // becomes 16384x200.
        case Size::Larger:
            *w = even(std::min<long>(kMaxEdge, 2L * capsW));
            *h = even(std::min<long>(kMaxEdge, 2L * capsH));
            if (static_cast<uint64_t>(*w) * static_cast<uint64_t>(*h) > kMaxFramePixels) {
                *w = capsW + 16;
                *h = capsH + 16;
            }
            return;
        case Size::Fixed:
            *w = width;
            *h = height;
            return;
    }
}

std::string FrameLies::Describe() const {
    std::string out;
    auto add = [&](const std::string& s) { out += (out.empty() ? "" : ",") + s; };
    // %g drops trailing zeros, giving "0.25" where std::to_string would give "0.250000".
    auto number = [](double v) {
        char b[32];
        std::snprintf(b, sizeof b, "%g", v);
        return std::string(b);
    };
    if (size == Size::Smaller) add("frame-size=smaller");
    if (size == Size::Larger) add("frame-size=larger");
    if (size == Size::Fixed) add("frame-size=" + std::to_string(width) + "x" + std::to_string(height));
    if (jpegPadding > 0) add("jpeg-padding=" + std::to_string(jpegPadding));
    if (damage > 0) add("damage=" + number(damage));
    if (garbage > 0) add("garbage=" + number(garbage));
    // The seed is shown only beside a damage or garbage probability above zero. A seed alone does
    // not count as a lie in Any() either.
    if (damage > 0 || garbage > 0) add("seed=" + std::to_string(seed));
    return out;
}

Description ParseDescription(std::string_view text) {
    Description out;
    bool sawNone = false;
    int noneLine = 0;
    // The index is the number of devices accepted so far, so a rejected entry leaves no gap in the
    // numbering. It must be set before the id and the default colours, which both derive from it.
    auto addDevice = [&](DeviceConfig dev, bool hasColours) {
        dev.index = static_cast<int>(out.devices.size());
        dev.id = "vcam://" + std::to_string(dev.index);
        if (!hasColours) dev.colours = DefaultColours(dev.index);
        out.devices.push_back(std::move(dev));
    };
    for (const Entry& e : SplitEntries(text)) {
        std::vector<Word> words;
        std::string error;
        // Records the reason under the entry's line number; the loop then goes on, so one bad
        // entry does not cost the others.
        auto fail = [&](const std::string& why) {
            out.errors.push_back("line " + std::to_string(e.line) + ": " + why);
        };
        if (!SplitWords(e.text, words, error)) {
            fail(error);
            continue;
        }
        if (words.empty()) continue;
        // Keys are already in lower case, so "NONE" works too. A word with a value, such as
        // "none=1", goes on to ParseDevice and is refused there.
        if (words.size() == 1 && !words[0].value && (words[0].key == "none" || words[0].key == "default")) {
            if (words[0].key == "none") {
                sawNone = true;
                noneLine = e.line;
            } else {
                // Names follow the count of devices so far: alone this gives "Vemora Cam 1" and
                // "Vemora Cam 2", after one described device it gives 2 and 3.
                for (int k = 0; k < 2; ++k) {
                    DeviceConfig dev;
                    dev.name =
                        "Vemora Cam " + std::to_string(out.devices.size() + 1);  // short: the whole name fits the list
                    dev.formats = DefaultFormats();
                    dev.modes = DefaultModes();
                    addDevice(std::move(dev), false);
                }
            }
            continue;
        }
        DeviceConfig dev;
        bool hasColours = false;
        if (!ParseDevice(words, dev, hasColours, error)) {
            fail(error);
            continue;
        }
        addDevice(std::move(dev), hasColours);
    }
    // Checked after the loop because devices may come before or after 'none'. On its own, 'none'
    // leaves both lists empty, which is a valid description without cameras.
    if (sawNone && !out.devices.empty())
        out.errors.push_back("line " + std::to_string(noneLine) + ": 'none' alongside devices; ignored");
    return out;
}

Description LoadDescription() {
    const char* text = std::getenv("VEMORA_VCAM_DEVICES");
    // Text in the variable takes precedence, and the file is then not opened at all.
    if (text && *text) return ParseDescription(text);
    const char* path = std::getenv("VEMORA_VCAM_CONFIG");
    if (path && *path) {
        std::ifstream in(path, std::ios::binary);
        // An unreadable file gives an error and no devices, rather than falling back to the
        // default cameras, so a wrong path shows up.
        if (!in) {
            Description d;
            d.errors.push_back(std::string("cannot read VEMORA_VCAM_CONFIG file '") + path + "'");
            return d;
        }
        std::ostringstream ss;
        // Carriage returns kept by the binary read count as white space in SplitWords, so files
        // with CRLF line ends parse alike. An empty file gives empty text and thus no devices, not
        // the default pair.
        ss << in.rdbuf();
        return ParseDescription(ss.str());
    }
    return ParseDescription(kDefaultDescription);
}

}  // namespace vcam
