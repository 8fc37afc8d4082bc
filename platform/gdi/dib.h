// Device-independent bitmaps behind counted handles: the header types and CreateDIBSection.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/com/com.h"

#pragma pack(push, 2)
struct BITMAPINFOHEADER {
    DWORD biSize;
    LONG biWidth;
    LONG biHeight;  // positive: bottom-up rows; negative: top-down
    WORD biPlanes;
    WORD biBitCount;
    DWORD biCompression;
    DWORD biSizeImage;
    LONG biXPelsPerMeter;
    LONG biYPelsPerMeter;
    DWORD biClrUsed;
    DWORD biClrImportant;
};
#pragma pack(pop)
static_assert(sizeof(BITMAPINFOHEADER) == 40);

struct RGBQUAD {
    BYTE rgbBlue;
    BYTE rgbGreen;
    BYTE rgbRed;
    BYTE rgbReserved;
};

struct BITMAPINFO {
    BITMAPINFOHEADER bmiHeader;
    RGBQUAD bmiColors[1];
};

inline constexpr DWORD BI_RGB = 0;
inline constexpr UINT DIB_RGB_COLORS = 0;

using HANDLE = void*;
using HDC = struct HDC__*;
using HBITMAP = struct HBITMAP__*;

// Pixel memory above this is refused: no camera frame comes near it.
inline constexpr size_t kMaxDibBytes = size_t{256} << 20;

// Bytes per row: rows padded to 4 bytes.
constexpr size_t DibStride(LONG width, WORD bitCount) {
    return ((static_cast<size_t>(width) * bitCount + 31) / 32) * 4;
}

// Creates a zeroed DIB laid out as the header says (24 and 32 bits, BI_RGB). On any bad header
// returns no handle and sets *bits to nullptr; never allocates more than kMaxDibBytes.
HBITMAP CreateDIBSection(HDC dc, const BITMAPINFO* info, UINT usage, void** bits, HANDLE section, DWORD offset);

// Drops one holder of the DIB; the memory goes with the last. FALSE for a stale or foreign handle.
BOOL DeleteObject(HBITMAP bitmap);

// Adds a holder, so that two bitmap objects can share one DIB. FALSE for a stale or foreign handle.
BOOL DibRetain(HBITMAP bitmap);

// What a DIB handle describes. Valid while the caller holds the handle.
struct DibDescription {
    LONG width = 0;
    LONG height = 0;  // as created: the sign gives the row order
    WORD bitCount = 0;
    size_t stride = 0;
    size_t sizeImage = 0;
    void* bits = nullptr;
};
BOOL GetDibDescription(HBITMAP bitmap, DibDescription* out);

namespace gdi_accounting {
long LiveDibs();
}

// For tests: DIBs created while a guard lives get that many bytes of a known pattern right after their
// pixel memory, so a write past a DIB shows without a sanitizer.
namespace gdi_testing {
class ScopedDibGuard {
public:
    explicit ScopedDibGuard(size_t bytes);
    ~ScopedDibGuard();
    ScopedDibGuard(const ScopedDibGuard&) = delete;
    ScopedDibGuard& operator=(const ScopedDibGuard&) = delete;
};
// Whether the DIB's guard bytes still hold their pattern (TRUE for a DIB without guard bytes).
BOOL DibGuardIntact(HBITMAP bitmap);
}  // namespace gdi_testing
