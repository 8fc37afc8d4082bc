// The OLE variant: clearing, out-argument use and conversion of driver bytes to text.
#include <gtest/gtest.h>

#include "platform/com/variant.h"

TEST(OleVariant, HoldsAndClearsStrings) {
    OleVariant v;
    EXPECT_TRUE(v.isEmpty());
    VARIANT* raw = v.put();
    raw->vt = VT_BSTR;
    raw->bstrVal = SysAllocString("Камера");
    std::string s;
    ASSERT_EQ(v.toString(s), S_OK);
    EXPECT_EQ(s, "Камера");
    v.put();  // an out-argument clears the old value
    EXPECT_TRUE(v.isEmpty());
}

TEST(OleVariant, KeepsEmbeddedAndInvalidBytes) {
    const std::string bytes(
        "A\0\xff\xfe"
        "B",
        5);
    OleVariant v;
    v.put()->vt = VT_BSTR;
    const_cast<VARIANT&>(v.get()).bstrVal = SysAllocStringLen(bytes.data(), bytes.size());
    std::string s;
    ASSERT_EQ(v.toString(s), S_OK);
    EXPECT_EQ(s, bytes);
}

TEST(OleVariant, RejectsValuesThatAreNoText) {
    OleVariant v;
    v.put()->vt = 0x4000;  // a by-reference type nothing here produces
    std::string s;
    EXPECT_EQ(v.toString(s), DISP_E_TYPEMISMATCH);
    const_cast<VARIANT&>(v.get()).vt = VT_EMPTY;
}
