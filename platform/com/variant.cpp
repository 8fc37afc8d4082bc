// Strings and variants of the COM-like core.
#include "platform/com/variant.h"

#include <cstdlib>
#include <cstring>

namespace {
// A BSTR points just past its length prefix, like the platform it stands in for.
struct BstrHeader {
    size_t length;
};
}  // namespace

// Prefix, bytes and terminator share one block: with an 8-byte size_t, length 5 allocates 8 + 5 +
// 1 = 14 bytes and returns block + 8.
BSTR SysAllocStringLen(const char* text, size_t length) {
    auto* block = static_cast<char*>(std::malloc(sizeof(BstrHeader) + length + 1));
    if (!block) return nullptr;
    reinterpret_cast<BstrHeader*>(block)->length = length;
    char* s = block + sizeof(BstrHeader);
    // With null text the length bytes stay uninitialized for the caller to fill.
    if (text && length) std::memcpy(s, text, length);
    s[length] = '\0';
    return s;
}

BSTR SysAllocString(std::string_view text) {
    return SysAllocStringLen(text.data(), text.size());
}

void SysFreeString(BSTR text) {
    // Steps back to the address malloc returned.
    if (text) std::free(text - sizeof(BstrHeader));
}

size_t SysStringLen(BSTR text) {
    return text ? reinterpret_cast<BstrHeader*>(text - sizeof(BstrHeader))->length : 0;
}

void VariantInit(VARIANT* v) {
    if (!v) return;
    v->vt = VT_EMPTY;
    v->bstrVal = nullptr;
}

HRESULT VariantClear(VARIANT* v) {
    if (!v) return E_INVALIDARG;
    // The tag must be checked first, since lVal shares storage with the pointer.
    if (v->vt == VT_BSTR) SysFreeString(v->bstrVal);
    // Resetting the tag keeps a repeated clear from freeing the string twice.
    VariantInit(v);
    return S_OK;
}

HRESULT OleVariant::toString(std::string& out) const {
    switch (v_.vt) {
        case VT_BSTR:
            // Taking the length from the prefix keeps embedded NULs.
            out.assign(v_.bstrVal ? v_.bstrVal : "", SysStringLen(v_.bstrVal));
            return S_OK;
        case VT_I4:
            out = std::to_string(v_.lVal);
            return S_OK;
        case VT_EMPTY:
            out.clear();
            return S_OK;
        default:
            // Leaves out unchanged.
            return DISP_E_TYPEMISMATCH;
    }
}
