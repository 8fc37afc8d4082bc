// DIB sections: validation of the bitmap info, zeroed pixel memory, and handles shared by count.
#include "platform/gdi/dib.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <unordered_map>

namespace {

// Keeps bitmaps in one process-wide table, from a handle number to a description, a holder count
// and pixel memory from calloc. CreateDIBSection checks the header, allocates and enters the DIB
// with one holder; DibRetain adds holders, and DeleteObject drops them until the last one frees
// the memory. Handles are table keys, not pointers, so a stale or null one is simply not found.
// Each look-up or change of the table is made under its mutex.
struct Dib {
    DibDescription description;
    int holders = 1;
    size_t guard = 0;  // guard bytes after the pixel memory (tests only)
};

constexpr unsigned char kGuardByte = 0xA5;
std::atomic<size_t> guardBytes{0};

// Handles are never reused, so a stale one can always be told from a live one.
struct DibTable {
    std::mutex mutex;
    std::unordered_map<uintptr_t, Dib> dibs;
    // Starts above zero, so no DIB gets the null handle; the first two are 0x1000 and 0x1010.
    uintptr_t nextHandle = 0x1000;
};

DibTable& Table() {
    static DibTable* table = new DibTable;  // outlives every holder; holds no platform object
    return *table;
}

uintptr_t Key(HBITMAP h) {
    return reinterpret_cast<uintptr_t>(h);
}

bool ValidHeader(const BITMAPINFO* info, size_t* stride, size_t* bytes) {
    if (!info) return false;
    const BITMAPINFOHEADER& h = info->bmiHeader;
    if (h.biSize < sizeof(BITMAPINFOHEADER)) return false;
    // The smallest LONG is refused because its row count, the negated height, does not fit in a
    // LONG.
    if (h.biWidth <= 0 || h.biHeight == 0 || h.biHeight == std::numeric_limits<LONG>::min()) return false;
    if (h.biPlanes != 1) return false;
    if (h.biCompression != BI_RGB) return false;
    if (h.biBitCount != 24 && h.biBitCount != 32) return false;
    const uint64_t rows = h.biHeight < 0 ? -static_cast<int64_t>(h.biHeight) : h.biHeight;
    // Rounds the row's bits up to whole 32-bit words: 5 pixels of 24 bits are 120 bits, so 4 words
    // or 16 bytes, of which 15 hold pixels.
    const uint64_t rowBytes = ((static_cast<uint64_t>(h.biWidth) * h.biBitCount + 31) / 32) * 4;
    if (rowBytes > kMaxDibBytes || rows > kMaxDibBytes) return false;
    const uint64_t total = rowBytes * rows;  // both ≤ 2^28: no overflow
    if (total > kMaxDibBytes) return false;
    *stride = static_cast<size_t>(rowBytes);
    *bytes = static_cast<size_t>(total);
    return true;
}

}  // namespace

HBITMAP CreateDIBSection(HDC, const BITMAPINFO* info, UINT usage, void** bits, HANDLE section, DWORD) {
    // Cleared before any check, so every failure return leaves the caller a null pointer.
    if (bits) *bits = nullptr;
    size_t stride = 0, bytes = 0;
    if (usage != DIB_RGB_COLORS || section != nullptr || !ValidHeader(info, &stride, &bytes)) return nullptr;
    const size_t guard = guardBytes.load();
    void* memory = std::calloc(bytes + guard, 1);
    if (!memory) return nullptr;
    std::fill_n(static_cast<unsigned char*>(memory) + bytes, guard, kGuardByte);

    Dib dib;
    dib.description.width = info->bmiHeader.biWidth;
    dib.description.height = info->bmiHeader.biHeight;
    dib.description.bitCount = info->bmiHeader.biBitCount;
    dib.description.stride = stride;
    dib.description.sizeImage = bytes;
    dib.description.bits = memory;
    // Stored per DIB, since guardBytes may have changed by the time DibGuardIntact checks this
    // one.
    dib.guard = guard;

    DibTable& t = Table();
    std::lock_guard lock(t.mutex);
    const uintptr_t key = t.nextHandle;
    t.nextHandle += 0x10;
    t.dibs.emplace(key, dib);
    if (bits) *bits = memory;
    return reinterpret_cast<HBITMAP>(key);
}

BOOL DeleteObject(HBITMAP bitmap) {
    void* memory = nullptr;
    {
        DibTable& t = Table();
        std::lock_guard lock(t.mutex);
        auto it = t.dibs.find(Key(bitmap));
        if (it == t.dibs.end()) return FALSE;
        // After one DibRetain the count is 2: the first call here leaves 1 and keeps the memory,
        // the second reaches 0 and goes on to free it.
        if (--it->second.holders > 0) return TRUE;
        memory = it->second.description.bits;
        t.dibs.erase(it);
    }
    // Freed outside the lock, which is safe for the table because the entry is already gone and no
    // look-up can reach this memory.
    std::free(memory);
    return TRUE;
}

BOOL DibRetain(HBITMAP bitmap) {
    DibTable& t = Table();
    std::lock_guard lock(t.mutex);
    auto it = t.dibs.find(Key(bitmap));
    if (it == t.dibs.end()) return FALSE;
    ++it->second.holders;
    return TRUE;
}

BOOL GetDibDescription(HBITMAP bitmap, DibDescription* out) {
    if (!out) return FALSE;
    DibTable& t = Table();
    std::lock_guard lock(t.mutex);
    auto it = t.dibs.find(Key(bitmap));
    if (it == t.dibs.end()) return FALSE;
    *out = it->second.description;
    return TRUE;
}

namespace gdi_accounting {
long LiveDibs() {
    DibTable& t = Table();
    std::lock_guard lock(t.mutex);
    return static_cast<long>(t.dibs.size());
}
}  // namespace gdi_accounting

namespace gdi_testing {
ScopedDibGuard::ScopedDibGuard(size_t bytes) {
    guardBytes = bytes;
}
ScopedDibGuard::~ScopedDibGuard() {
    guardBytes = 0;
}
BOOL DibGuardIntact(HBITMAP bitmap) {
    DibTable& t = Table();
    std::lock_guard lock(t.mutex);
    auto it = t.dibs.find(Key(bitmap));
    if (it == t.dibs.end()) return FALSE;
    const auto* guard =
        static_cast<const unsigned char*>(it->second.description.bits) + it->second.description.sizeImage;
    // Read with the lock still held, so a DeleteObject on another thread cannot free the bytes
    // during the scan.
    return std::all_of(guard, guard + it->second.guard, [](unsigned char b) { return b == kGuardByte; });
}
}  // namespace gdi_testing
