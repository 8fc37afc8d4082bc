// Fuzzes the bitmap-info validation of CreateDIBSection: any header either gives a usable DIB or nothing.
#include <cstdint>
#include <cstring>

#include "platform/gdi/dib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    BITMAPINFO info{};
    std::memcpy(&info, data, size < sizeof info ? size : sizeof info);
    void* bits = nullptr;
    HBITMAP h = CreateDIBSection(nullptr, size ? &info : nullptr, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!h) {
        if (bits) __builtin_trap();  // a refused header must not hand out memory
        return 0;
    }
    DibDescription d;
    if (!GetDibDescription(h, &d) || d.bits != bits || d.sizeImage > kMaxDibBytes) __builtin_trap();
    // Touch both ends of the memory the header promised (ASan catches a short allocation).
    auto* p = static_cast<volatile uint8_t*>(bits);
    p[0] = 1;
    p[d.sizeImage - 1] = 1;
    DeleteObject(h);
    return 0;
}
