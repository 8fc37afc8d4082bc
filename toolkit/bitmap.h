// The framework bitmap object: owns one holder of a DIB handle and frees it when it goes.
#pragma once

#include "platform/gdi/dib.h"

class TBitmap {
public:
    TBitmap() = default;
    ~TBitmap() { ReleaseHandle(); }
    TBitmap(const TBitmap&) = delete;
    TBitmap& operator=(const TBitmap&) = delete;

    HBITMAP Handle() const { return handle_; }
    // Takes over the caller's holder of `handle` (nullptr allowed) and frees the one held before.
    void SetHandle(HBITMAP handle);
    // Makes this object a second holder of the DIB that `other` holds (no pixels copied).
    void ShareFrom(const TBitmap& other);
    bool Empty() const { return handle_ == nullptr; }

private:
    void ReleaseHandle();
    HBITMAP handle_ = nullptr;
};
