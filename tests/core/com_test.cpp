// Apartments, creation, the registry, the smart pointer's out-argument and the object accounting.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/com/com.h"

namespace {

// Takes a small counted object, reachable through two interfaces, through creation, interface
// queries, sharing and release. Tests either make it directly or register a factory for its class
// id with ScopedClassOverride and let CoCreateInstance run it. Its destruction shows in two
// places: the log behind gEvents, which gives the order, and the live-object count, which ComTest
// compares before and after each of its tests. The cases about the apartment itself open and close
// it by hand instead of using that fixture.
class ITestThing : public IUnknown {
public:
    static constexpr IID kIid = VemoraGuid(0x7e570001);
    virtual int Value() = 0;
};
class IOtherThing : public IUnknown {
public:
    static constexpr IID kIid = VemoraGuid(0x7e570002);
};
constexpr CLSID CLSID_TestThing = VemoraGuid(0x7e571001);

// Null switches logging off. It points at a vector local to a test and must be null again before
// that vector dies, as ~Thing writes through it.
std::vector<int>* gEvents = nullptr;  // destruction log of the current test

class Thing final : public ComObject<ITestThing, IOtherThing> {
public:
    explicit Thing(int v) : v_(v) {}
    int Value() override { return v_; }

private:
    ~Thing() override {
        // Negated to tell destruction from creation: Thing(2) logs -2 here, while a factory can
        // log +2.
        if (gEvents) gEvents->push_back(-v_);
    }
    int v_;
};

ClassFactory ThingFactory(int v) {
    return [v](REFIID iid, void** object) { return QueryNew(MakeCom<Thing>(v), iid, object); };
}

class ComTest : public testing::Test {
protected:
    void SetUp() override {
        baseline_ = com_accounting::LiveObjects();
        com_accounting::ResetViolations();
        // S_OK and not S_FALSE: an apartment left open on this thread by an earlier test fails
        // here.
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
    }
    // The test body's local pointers are gone by now, so they released inside the apartment; an
    // object still counted here is a leak.
    void TearDown() override {
        CoUninitialize();
        EXPECT_EQ(com_accounting::LiveObjects(), baseline_);
        com_accounting::ResetViolations();
    }
    long baseline_ = 0;
};

TEST(ComApartment, NestsPerThreadAndStartsFreshOnOtherThreads) {
    EXPECT_FALSE(CoIsInitialized());
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    // S_FALSE still nests and needs its own uninitialise. Both pairs of calls share one count: 1,
    // 2, 3 here, then 2, 1, 0 below.
    EXPECT_EQ(OleInitialize(nullptr), S_FALSE);
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
    HRESULT other = E_FAIL;
    std::thread([&] {
        other = CoInitialize(nullptr);
        CoUninitialize();
    }).join();
    EXPECT_EQ(other, S_OK);
    CoUninitialize();
    OleUninitialize();
    EXPECT_TRUE(CoIsInitialized());
    CoUninitialize();
    EXPECT_FALSE(CoIsInitialized());
}

TEST(ComCreate, FailsWithoutApartmentAndForUnknownClasses) {
    ComPtr<ITestThing> thing;
    ScopedClassOverride reg(CLSID_TestThing, ThingFactory(1));
    EXPECT_EQ(CoCreateInstance(CLSID_TestThing, thing), CO_E_NOTINITIALIZED);
    EXPECT_FALSE(thing);

    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    EXPECT_EQ(CoCreateInstance(VemoraGuid(0x7e57dead), thing), REGDB_E_CLASSNOTREG);
    // Starts non-null, so the null found afterwards must have been written by the failing call.
    void* raw = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(CoCreateInstance(VemoraGuid(0x7e57dead), nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &raw),
              REGDB_E_CLASSNOTREG);
    EXPECT_EQ(raw, nullptr);
    EXPECT_EQ(CoCreateInstance(CLSID_TestThing, thing), S_OK);
    ASSERT_TRUE(thing);
    EXPECT_EQ(thing->Value(), 1);
    thing.reset();
    CoUninitialize();
}

TEST_F(ComTest, QueryInterfaceRoundTripsToTheSameObject) {
    ComPtr<ITestThing> thing = MakeCom<Thing>(7);
    ComPtr<IOtherThing> other;
    ASSERT_EQ(thing.As(other), S_OK);
    ComPtr<ITestThing> back;
    ASSERT_EQ(other.As(back), S_OK);
    EXPECT_EQ(back.get(), thing.get());
    // COM compares objects by their IUnknown: the two interface pointers may differ in address,
    // but both must lead to the same one here.
    ComPtr<IUnknown> u1, u2;
    ASSERT_EQ(thing.As(u1), S_OK);
    ASSERT_EQ(other.As(u2), S_OK);
    EXPECT_EQ(u1.get(), u2.get());  // identity
    ComPtr<IUnknown> none;
    EXPECT_EQ(thing->QueryInterface(VemoraGuid(0x7e57beef), none.put_void()), E_NOINTERFACE);
    EXPECT_FALSE(none);
}

TEST_F(ComTest, OutArgumentReleasesTheOldObjectBeforeTheCallFillsIt) {
    std::vector<int> events;
    gEvents = &events;
    ScopedClassOverride reg(CLSID_TestThing, [&events](REFIID iid, void** object) {
        events.push_back(+2);  // the factory runs: the old object must be gone already
        return QueryNew(MakeCom<Thing>(2), iid, object);
    });
    ComPtr<ITestThing> slot = MakeCom<Thing>(1);
    // The slot still holds Thing(1). Releasing it only when the new pointer is stored would log
    // +2, -1 instead of -1, +2.
    ASSERT_EQ(CoCreateInstance(CLSID_TestThing, slot), S_OK);
    EXPECT_EQ((std::vector<int>{-1, +2}), events);
    EXPECT_EQ(slot->Value(), 2);
    slot = nullptr;
    EXPECT_EQ((std::vector<int>{-1, +2, -2}), events);
    gEvents = nullptr;
}

TEST_F(ComTest, SmartPointerReleasesOnOverwriteResetAndScopeExit) {
    std::vector<int> events;
    gEvents = &events;
    {
        ComPtr<ITestThing> a = MakeCom<Thing>(1);
        ComPtr<ITestThing> b = MakeCom<Thing>(2);
        ComPtr<ITestThing> c = a;  // shared
        a = b;                     // 1 still held by c
        EXPECT_TRUE(events.empty());
        c.reset();
        EXPECT_EQ((std::vector<int>{-1}), events);
        ComPtr<ITestThing> d = MakeCom<Thing>(3);
        a = std::move(d);  // a gives up its share of 2; b still holds it
        EXPECT_EQ((std::vector<int>{-1}), events);
    }
    // Leaving the block drops the last shares of 2 (b) and 3 (a), which takes the log from one
    // entry to three.
    EXPECT_EQ(events.size(), 3u);
    gEvents = nullptr;
}

TEST_F(ComTest, RegistryOverrideIsRestored) {
    ComPtr<ITestThing> thing;
    {
        ScopedClassOverride outer(CLSID_TestThing, ThingFactory(1));
        {
            // Hides outer for the same class id; leaving the block must bring outer back, not an
            // empty entry.
            ScopedClassOverride inner(CLSID_TestThing, FailingFactory(E_OUTOFMEMORY));
            EXPECT_EQ(CoCreateInstance(CLSID_TestThing, thing), E_OUTOFMEMORY);
            EXPECT_FALSE(thing);
        }
        ASSERT_EQ(CoCreateInstance(CLSID_TestThing, thing), S_OK);
        EXPECT_EQ(thing->Value(), 1);
    }
    EXPECT_EQ(CoCreateInstance(CLSID_TestThing, thing), REGDB_E_CLASSNOTREG);
}

TEST(ComAccounting, CountsLeakedObjectsAndLateReleases) {
    com_accounting::ResetViolations();
    const long base = com_accounting::LiveObjects();
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    ComPtr<ITestThing> kept = MakeCom<Thing>(5);
    EXPECT_EQ(com_accounting::LiveObjects(), base + 1);
    { ComPtr<ITestThing> scoped = MakeCom<Thing>(6); }
    EXPECT_EQ(com_accounting::ReleasesAfterUninitialize(), 0);
    CoUninitialize();
    kept.reset();  // after the last uninitialise: must be reported
    EXPECT_EQ(com_accounting::ReleasesAfterUninitialize(), 1);
    // The late release still destroys the object, so the count is back at base although a
    // violation was recorded.
    EXPECT_EQ(com_accounting::LiveObjects(), base);
    com_accounting::ResetViolations();
}

TEST(ComTaskMem, BlocksAreCounted) {
    const long base = com_accounting::LiveTaskMemBlocks();
    void* p = CoTaskMemAlloc(16);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(com_accounting::LiveTaskMemBlocks(), base + 1);
    CoTaskMemFree(p);
    // Freeing null must not touch the count, or it would end at base - 1.
    CoTaskMemFree(nullptr);
    EXPECT_EQ(com_accounting::LiveTaskMemBlocks(), base);
}

}  // namespace
