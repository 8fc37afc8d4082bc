// Fuzzes the virtual camera's description parser: any text gives devices the element can serve, or errors.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "description.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The view borrows the fuzzer's bytes, which have no terminator and may contain NULs.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const vcam::Description d = vcam::ParseDescription(text);

    // rfind with position 0 can match only at the start, so this is a prefix test.
    for (const std::string& error : d.errors) Check(error.rfind("line ", 0) == 0);
    for (size_t i = 0; i < d.devices.size(); ++i) {
        const vcam::DeviceConfig& dev = d.devices[i];
        Check(dev.index == static_cast<int>(i));
        Check(dev.id == "vcam://" + std::to_string(i));
        if (dev.name) Check(dev.name->size() <= 4096 && dev.name->find('\0') == std::string::npos);
        Check(!dev.formats.empty() && !dev.modes.empty());
        // An unsupported device still offers one format, Opaque, so the non-empty rule above holds
        // for it too.
        if (dev.unsupported) Check(dev.formats.size() == 1 && dev.formats[0] == vcam::PixelFormat::Opaque);
        for (size_t a = 0; a < dev.formats.size(); ++a)
            for (size_t b = a + 1; b < dev.formats.size(); ++b) Check(dev.formats[a] != dev.formats[b]);
        for (size_t a = 0; a < dev.modes.size(); ++a) {
            const vcam::Mode& m = dev.modes[a];
            // What the element's caps template allows, and a frame no larger than the parser lets through.
            Check(m.width >= 1 && m.width <= 16384 && m.height >= 1 && m.height <= 16384);
            // The side limits alone would let through 16384 x 16384, or 268435456 pixels, so the
            // area has its own limit.
            Check(uint64_t(m.width) * uint64_t(m.height) <= vcam::kMaxFramePixels);
            // Cross-multiplying in 64 bits checks for at most 1000 frames per second without
            // rounding: 30000/1001 passes because 30000 <= 1001000.
            Check(m.fpsDen >= 1 && m.fpsDen <= 1001 && m.fpsNum >= 1 && int64_t(m.fpsNum) <= 1000 * int64_t(m.fpsDen));
            for (size_t b = a + 1; b < dev.modes.size(); ++b) Check(!(dev.modes[a] == dev.modes[b]));
        }
        Check(dev.unplugAfter >= -1);
        (void)dev.Faults();
    }
    return 0;
}
