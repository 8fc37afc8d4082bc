// The OLE variant a device's friendly name is read into, with its string type (UTF-8 here).
#pragma once

#include <string>
#include <string_view>

#include "platform/com/com.h"

// A counted-length UTF-8 string allocated by the platform (the caller frees it with SysFreeString).
using BSTR = char*;
BSTR SysAllocStringLen(const char* text, size_t length);
BSTR SysAllocString(std::string_view text);
void SysFreeString(BSTR text);
size_t SysStringLen(BSTR text);

using VARTYPE = uint16_t;
inline constexpr VARTYPE VT_EMPTY = 0;
inline constexpr VARTYPE VT_I4 = 3;
inline constexpr VARTYPE VT_BSTR = 8;

struct VARIANT {
    VARTYPE vt;
    union {
        LONG lVal;
        BSTR bstrVal;
    };
};

void VariantInit(VARIANT* v);
HRESULT VariantClear(VARIANT* v);

// RAII owner of a VARIANT: cleared on clear(), on put() (an out-argument) and at scope exit.
class OleVariant {
public:
    OleVariant() { VariantInit(&v_); }
    ~OleVariant() { VariantClear(&v_); }
    OleVariant(const OleVariant&) = delete;
    OleVariant& operator=(const OleVariant&) = delete;

    void clear() { VariantClear(&v_); }
    VARIANT* put() {
        clear();
        return &v_;
    }
    const VARIANT& get() const { return v_; }
    bool isEmpty() const { return v_.vt == VT_EMPTY; }

    // The value as UTF-8 text; the bytes are passed on as the driver gave them. Fails with
    // DISP_E_TYPEMISMATCH for a value that is no string or number.
    HRESULT toString(std::string& out) const;

private:
    VARIANT v_;
};
