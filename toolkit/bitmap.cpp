// The framework bitmap object.
#include "toolkit/bitmap.h"

#include <utility>

void TBitmap::SetHandle(HBITMAP handle) {
    if (handle == handle_) return;
    ReleaseHandle();
    handle_ = handle;
}

void TBitmap::ShareFrom(const TBitmap& other) {
    if (&other == this) return;
    HBITMAP h = other.Handle();
    if (h && !DibRetain(h)) h = nullptr;  // a stale handle: hold nothing rather than a dangling one
    ReleaseHandle();
    handle_ = h;
}

void TBitmap::ReleaseHandle() {
    if (HBITMAP old = std::exchange(handle_, nullptr)) DeleteObject(old);
}
