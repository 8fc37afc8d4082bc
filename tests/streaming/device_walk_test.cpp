// The system device enumerator over the virtual camera: order, names, the nameless device, empty categories, binding.
#include <gtest/gtest.h>

#include "platform/com/variant.h"
#include "platform/dshow/dshow.h"
#include "streaming_test_util.h"

namespace streamtest {
namespace {

using DeviceWalk = StreamingTest;

TEST_F(DeviceWalk, ListsDevicesInOrderWithNamesAndTheNamelessFailsItsRead) {
    // The third name is not valid UTF-8: its bytes must come through as the device gave them.
    ScopedDevices devices("name=Alpha formats=yuy2; formats=bgr; name=\"Gamma \\xff\\xfe\" formats=mjpeg; name=Delta");
    for (int run = 0; run < 2; ++run) {  // the same order every time
        auto monikers = Walk();
        // The second entry has no name but still takes a place in the list, so the indexes below
        // match the positions in the description.
        ASSERT_EQ(monikers.size(), 4u);
        EXPECT_EQ(FriendlyName(monikers[0].get()), std::optional<std::string>("Alpha"));
        EXPECT_EQ(FriendlyName(monikers[1].get()), std::nullopt);
        // The description spells these bytes as backslash escapes, while the expected string holds
        // the raw bytes 0xff and 0xfe. The comparison therefore covers both decoding the escapes
        // and passing the bytes on unchanged.
        EXPECT_EQ(FriendlyName(monikers[2].get()), std::optional<std::string>("Gamma \xff\xfe"));
        EXPECT_EQ(FriendlyName(monikers[3].get()), std::optional<std::string>("Delta"));
    }
}

TEST_F(DeviceWalk, NamelessReadFailsAndOtherPropertiesFail) {
    ScopedDevices devices("formats=yuy2; name=Named");
    auto monikers = Walk();
    ASSERT_EQ(monikers.size(), 2u);
    // Runs over the nameless and the named device alike: having a name does not make other
    // properties readable.
    for (auto& m : monikers) {
        ComPtr<IPropertyBag> bag;
        ASSERT_EQ(m->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.put_void()), S_OK);
        OleVariant v;
        EXPECT_TRUE(FAILED(bag->Read("Description", v.put(), nullptr)));
        EXPECT_TRUE(v.isEmpty());
    }
    ComPtr<IPropertyBag> bag;
    ASSERT_EQ(monikers[0]->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.put_void()), S_OK);
    OleVariant v;
    EXPECT_TRUE(FAILED(bag->Read("FriendlyName", v.put(), nullptr)));
    // The failed read must leave the variant empty. The same variant then receives the name of the
    // second device.
    EXPECT_TRUE(v.isEmpty());
    ASSERT_EQ(monikers[1]->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.put_void()), S_OK);
    ASSERT_EQ(bag->Read("FriendlyName", v.put(), nullptr), S_OK);
    EXPECT_EQ(v.get().vt, VT_BSTR);
}

TEST_F(DeviceWalk, EmptyCategoryGivesSFalseAndNoEnumerator) {
    ScopedDevices devices("none");
    ComPtr<ICreateDevEnum> devEnum;
    ASSERT_EQ(CoCreateInstance(CLSID_SystemDeviceEnum, devEnum), S_OK);
    ComPtr<IEnumMoniker> monikers;
    // S_FALSE is a success code, so SUCCEEDED() alone does not tell a caller that it has an
    // enumerator. It has to compare with S_OK or check the pointer.
    EXPECT_EQ(devEnum->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, monikers.put(), 0), S_FALSE);
    EXPECT_FALSE(monikers);
}

TEST_F(DeviceWalk, OtherCategoriesHoldNothing) {
    ScopedDevices devices("name=Alpha");
    ComPtr<ICreateDevEnum> devEnum;
    ASSERT_EQ(CoCreateInstance(CLSID_SystemDeviceEnum, devEnum), S_OK);
    ComPtr<IEnumMoniker> monikers;
    // A valid class id that is not a device category. Either S_FALSE or an error code is accepted
    // here, as long as no enumerator comes back, although a camera exists.
    HRESULT hr = devEnum->CreateClassEnumerator(CLSID_FilterGraph, monikers.put(), 0);
    EXPECT_NE(hr, S_OK);
    EXPECT_FALSE(monikers);
    EXPECT_EQ(devEnum->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, nullptr, 0), E_POINTER);
}

TEST_F(DeviceWalk, NextSkipAndResetWalkTheSnapshot) {
    ScopedDevices devices("name=A; name=B; name=C");
    ComPtr<ICreateDevEnum> devEnum;
    ASSERT_EQ(CoCreateInstance(CLSID_SystemDeviceEnum, devEnum), S_OK);
    ComPtr<IEnumMoniker> e;
    ASSERT_EQ(devEnum->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, e.put(), 0), S_OK);
    ComPtr<IMoniker> m;
    // COM lets the fetched count be null when exactly one element is asked for.
    ASSERT_EQ(e->Next(1, m.put(), nullptr), S_OK);
    EXPECT_EQ(FriendlyName(m.get()), std::optional<std::string>("A"));
    // Passes over B, so the next read gives C.
    EXPECT_EQ(e->Skip(1), S_OK);
    ASSERT_EQ(e->Next(1, m.put(), nullptr), S_OK);
    EXPECT_EQ(FriendlyName(m.get()), std::optional<std::string>("C"));
    EXPECT_EQ(e->Next(1, m.put(), nullptr), S_FALSE);
    // The pointer held C before this call, so finding it empty shows that a failed step does not
    // leave the previous moniker behind.
    EXPECT_FALSE(m);
    EXPECT_EQ(e->Skip(1), S_FALSE);
    EXPECT_EQ(e->Reset(), S_OK);
    // Next fills a plain array and hands over one reference per fetched element, so these pointers
    // are released by hand.
    IMoniker* two[2] = {nullptr, nullptr};
    ULONG fetched = 0;
    ASSERT_EQ(e->Next(2, two, &fetched), S_OK);
    EXPECT_EQ(fetched, 2u);
    EXPECT_EQ(FriendlyName(two[1]), std::optional<std::string>("B"));
    for (IMoniker* p : two) p->Release();
    // A and B are already taken, so a request for two gives only C, with S_FALSE and a count of 1.
    // Only the first slot then holds a reference to release.
    ASSERT_EQ(e->Next(2, two, &fetched), S_FALSE);  // one left
    EXPECT_EQ(fetched, 1u);
    two[0]->Release();
}

TEST_F(DeviceWalk, BindGivesTheCaptureFilterOrAFailureAndNothing) {
    ScopedDevices devices("name=Good; name=Broken fail-bind");
    // A device that cannot be bound is still listed; the failure shows only at BindToObject.
    auto monikers = Walk();
    ASSERT_EQ(monikers.size(), 2u);
    ComPtr<IBaseFilter> filter;
    EXPECT_EQ(monikers[0]->BindToObject(nullptr, nullptr, IID_IBaseFilter, filter.put_void()), S_OK);
    EXPECT_TRUE(filter);
    EXPECT_TRUE(FAILED(monikers[1]->BindToObject(nullptr, nullptr, IID_IBaseFilter, filter.put_void())));
    // The pointer held the filter of the first device, so this also checks that a failed bind
    // leaves no earlier filter in it.
    EXPECT_FALSE(filter);
}

}  // namespace
}  // namespace streamtest
