// Fuzzes the still-frame grab: the window's CaptureBitmap over a sample grabber whose size query, connected type
// (format block bytes and sizes, sample size, object reference) and fetch come from the input.
#include <QApplication>
#include <QImage>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "app/Unit1.h"
#include "fuzz/fuzz_input.h"
#include "platform/gdi/dib.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

// A buffered sample larger than this is not asked for: the grab copies it once, and no camera frame the DIB can
// hold needs more.
constexpr LONG kMaxSampleBytes = LONG{32} << 20;
constexpr size_t kMaxBlockBytes = 512;

const HRESULT kResults[] = {S_OK, S_FALSE, E_FAIL, VFW_E_WRONG_STATE, VFW_E_NOT_CONNECTED, E_OUTOFMEMORY, E_POINTER};
HRESULT ResultOf(uint8_t pick) {
    return kResults[pick % (sizeof kResults / sizeof kResults[0])];
}

class Counted final : public ComObject<IUnknown> {};

// One grab as the input describes it.
struct Grab {
    HRESULT sizeQuery = S_OK;
    LONG size = 0;  // what the size query reports
    HRESULT connected = S_OK;
    bool connectedThrows = false;
    GUID formatType = FORMAT_VideoInfo;
    bool noBlock = false, withUnk = false;
    ULONG sampleSize = 0;  // lSampleSize
    std::vector<BYTE> block;
    HRESULT fetch = S_OK;
    bool fetchThrows = false;
    enum class Report { Written, NotPositive, MoreThanAsked } report = Report::Written;
    LONG notPositive = 0;
    uint32_t write = 0;  // bytes the fetch writes (up to the buffer it is given)
    std::vector<BYTE> sample;
};

Grab ReadGrab(fuzz::Input& in) {
    Grab g;
    const auto flags = in.Take<uint8_t>();
    g.sizeQuery = ResultOf(in.Take<uint8_t>());
    g.size = in.Take<LONG>();
    if (g.size > kMaxSampleBytes) g.size %= 1 << 18;  // a random large number: mostly a small sample
    g.connected = ResultOf(in.Take<uint8_t>());
    g.connectedThrows = flags & 1;
    g.noBlock = flags & 2;
    g.withUnk = flags & 4;
    g.fetchThrows = flags & 8;
    const auto type = in.Take<uint8_t>();
    g.formatType = type % 4 == 1 ? GUID_NULL : type % 4 == 2 ? MEDIATYPE_Video : FORMAT_VideoInfo;
    g.sampleSize = in.Take<ULONG>();
    g.block.resize(std::min<size_t>(in.Take<uint16_t>(), kMaxBlockBytes));
    in.Bytes(g.block.data(), g.block.size());
    g.fetch = ResultOf(in.Take<uint8_t>());
    const auto report = in.Take<uint8_t>();
    g.report = static_cast<Grab::Report>(report % 3);
    g.notPositive = -static_cast<LONG>(in.Take<uint16_t>());
    g.write = in.Take<uint32_t>();
    g.sample.resize(std::min<size_t>(in.Take<uint16_t>(), in.Left()));
    in.Bytes(g.sample.data(), g.sample.size());
    return g;
}

// The bytes the fetch writes: the input's sample, then a pattern when it asks for more.
void SampleBytes(const Grab& g, BYTE* out, size_t n) {
    static const std::vector<BYTE> pattern = [] {
        std::vector<BYTE> p(1 << 16);
        for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<BYTE>(i * 131 + 7);
        return p;
    }();
    const size_t head = std::min(n, g.sample.size());
    if (head) std::memcpy(out, g.sample.data(), head);
    for (size_t at = head; at < n;) {
        const size_t chunk = std::min(n - at, pattern.size() - at % pattern.size());
        std::memcpy(out + at, pattern.data() + at % pattern.size(), chunk);
        at += chunk;
    }
}

bool AllZero(const BYTE* p, size_t n) {
    static const BYTE zeros[4096] = {};
    for (size_t at = 0; at < n; at += sizeof zeros)
        if (std::memcmp(p + at, zeros, std::min(n - at, sizeof zeros)) != 0) return false;
    return true;
}

class FuzzGrabber final : public ComObject<ISampleGrabber> {
public:
    const Grab* grab = nullptr;
    LONG written = -1;  // bytes the last fetch wrote; -1: no fetch
    LONG reported = 0;

    HRESULT SetOneShot(BOOL) override { return S_OK; }
    HRESULT SetMediaType(const AM_MEDIA_TYPE*) override { return S_OK; }
    HRESULT SetBufferSamples(BOOL) override { return S_OK; }
    HRESULT GetCurrentBuffer(LONG* size, LONG* buffer) override {
        const Grab& g = *grab;
        if (!size) return E_POINTER;
        if (!buffer) {
            if (SUCCEEDED(g.sizeQuery)) *size = g.size;
            return g.sizeQuery;
        }
        if (g.fetchThrows) throw std::runtime_error("fetch raised");
        if (FAILED(g.fetch)) return g.fetch;
        Check(*size > 0);
        // Never past the buffer the caller gave: that is the caller's promise to check, not ours to break.
        written =
            g.report == Grab::Report::MoreThanAsked ? *size : static_cast<LONG>(std::min<uint32_t>(g.write, *size));
        SampleBytes(g, reinterpret_cast<BYTE*>(buffer), static_cast<size_t>(written));
        reported = g.report == Grab::Report::Written       ? written
                   : g.report == Grab::Report::NotPositive ? g.notPositive
                                                           : *size + 1 + static_cast<LONG>(g.write % 4096);
        *size = reported;
        return g.fetch;
    }
    HRESULT GetConnectedMediaType(AM_MEDIA_TYPE* t) override {
        const Grab& g = *grab;
        if (!t) return E_POINTER;
        if (FAILED(g.connected)) return g.connected;
        std::memset(t, 0, sizeof *t);
        t->majortype = MEDIATYPE_Video;
        t->subtype = MEDIASUBTYPE_RGB24;
        t->formattype = g.formatType;
        t->lSampleSize = g.sampleSize;
        if (g.withUnk) t->pUnk = MakeCom<Counted>().Detach();
        if (!g.noBlock) {
            t->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(g.block.size()));
            if (!g.block.empty()) std::memcpy(t->pbFormat, g.block.data(), g.block.size());
            t->cbFormat = static_cast<ULONG>(g.block.size());
        }
        if (g.connectedThrows) throw std::runtime_error("connected type raised");
        return g.connected;
    }
};

TForm1* gForm = nullptr;
FuzzGrabber* gGrabber = nullptr;

// The picture Image1 shows: the fetched bytes as far as the sample size, the fetch and the DIB allow, zeros after.
void CheckPicture(const Grab& g, const FuzzGrabber& grabber) {
    DibDescription d;
    Check(GetDibDescription(gForm->Image1->Picture().Handle(), &d));
    Check(!g.noBlock && g.block.size() >= sizeof(VIDEOINFOHEADER));
    VIDEOINFOHEADER video;
    std::memcpy(&video, g.block.data(), sizeof video);
    Check(d.width == video.bmiHeader.biWidth && d.height == video.bmiHeader.biHeight &&
          d.bitCount == video.bmiHeader.biBitCount);
    Check(grabber.written >= 0 && grabber.written <= g.size);
    const size_t got = grabber.reported > 0 ? std::min<size_t>(grabber.reported, g.size) : 0;
    const size_t length = std::min({size_t{g.sampleSize}, got, d.sizeImage});
    Check(length <= static_cast<size_t>(grabber.written));
    const auto* bits = static_cast<const BYTE*>(d.bits);
    std::vector<BYTE> expected(length);
    SampleBytes(g, expected.data(), length);
    Check(length == 0 || std::memcmp(bits, expected.data(), length) == 0);
    // The rest stays as the DIB was made (zero): checked next to the copy and at the end.
    const size_t window = 1 << 16;
    Check(AllZero(bits + length, std::min(d.sizeImage - length, window)));
    const size_t tail = std::max(length, d.sizeImage > window ? d.sizeImage - window : 0);
    Check(AllZero(bits + tail, d.sizeImage - tail));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "fuzz_grab";
    static char* argv[] = {name, nullptr};
    static QApplication app(argc, argv);
    CoInitialize(nullptr);
    Unit1Initialization();
    // The window as the program has it; nothing but CaptureBitmap runs on it, and it lives for the process.
    gForm = new TForm1;
    auto grabber = MakeCom<FuzzGrabber>();
    gGrabber = grabber.get();
    CaptureState().Grabber = ComPtr<ISampleGrabber>(grabber.get());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    // Picture left from the previous input: dropped, so every input starts from an empty Image1.
    gForm->Image1->SetPicture(TBitmap());
    const long objects = com_accounting::LiveObjects();
    const long blocks = com_accounting::LiveTaskMemBlocks();
    const long dibs = gdi_accounting::LiveDibs();
    Check(dibs == 0);
    // Up to three grabs in a row: a failing one must leave the picture of the one before.
    for (int round = 0; round < 3 && (round == 0 || in.Left() > 0); ++round) {
        const Grab g = ReadGrab(in);
        gGrabber->grab = &g;
        gGrabber->written = -1;
        const HBITMAP before = gForm->Image1->Picture().Handle();
        HRESULT hr = E_UNEXPECTED;
        bool raised = false;
        try {
            hr = gForm->CaptureBitmap();
        } catch (const std::runtime_error&) {
            raised = true;  // the application's default handling takes it; the grab cleaned up first
        }
        Check(!raised || g.connectedThrows);
        const HBITMAP after = gForm->Image1->Picture().Handle();
        const bool shown = after != before;
        if (shown) {
            Check(!raised && SUCCEEDED(hr) && after);
            CheckPicture(g, *gGrabber);
            // Painting it at the window's size, as the first paint after the grab would.
            QImage image(gForm->Image1->size(), QImage::Format_RGB32);
            gForm->Image1->render(&image);
        } else if (SUCCEEDED(g.sizeQuery) && g.size > 0 && SUCCEEDED(g.connected) && !g.connectedThrows &&
                   g.formatType == FORMAT_VideoInfo && !g.noBlock && g.block.size() >= sizeof(VIDEOINFOHEADER) &&
                   SUCCEEDED(g.fetch) && !g.fetchThrows) {
            // Nothing refused this grab but the header: CreateDIBSection must refuse it too.
            Check(FAILED(hr));
            BITMAPINFO info{};
            std::memcpy(&info.bmiHeader, g.block.data() + offsetof(VIDEOINFOHEADER, bmiHeader), sizeof info.bmiHeader);
            void* bits = nullptr;
            Check(CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0) == nullptr);
        } else {
            Check(raised || FAILED(hr) || g.size <= 0);
        }
        // Everything the grab made is gone again but the picture Image1 keeps.
        Check(com_accounting::LiveObjects() == objects);
        Check(com_accounting::LiveTaskMemBlocks() == blocks);
        Check(gdi_accounting::LiveDibs() == dibs + (after ? 1 : 0));
    }
    gGrabber->grab = nullptr;
    return 0;
}
