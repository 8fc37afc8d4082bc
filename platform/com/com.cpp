// The COM-like core: per-thread apartments, the class registry, task memory and the object accounting.
#include "platform/com/com.h"

#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "platform/builtin_classes.h"

namespace {

struct Apartment {
    int depth = 0;  // nested CoInitialize/OleInitialize calls still open
    bool everInitialised = false;
};
thread_local Apartment tApartment;

std::atomic<long> gLiveObjects{0};
std::atomic<long> gLateReleases{0};
std::atomic<long> gLiveTaskMem{0};

struct Registry {
    std::mutex mutex;
    std::unordered_map<CLSID, ClassFactory, GuidHash> classes;
};

// Built on first use and never destroyed: it holds only factories, and a static destructor must
// not race objects that are released late at program end.
Registry& TheRegistry() {
    static Registry* registry = [] {
        auto* r = new Registry;
        platform_internal::RegisterBuiltinClasses(
            [r](REFCLSID clsid, ClassFactory f) { r->classes[clsid] = std::move(f); });
        return r;
    }();
    return *registry;
}

HRESULT Enter() {
    Apartment& a = tApartment;
    a.everInitialised = true;
    return a.depth++ == 0 ? S_OK : S_FALSE;
}

void Leave() {
    Apartment& a = tApartment;
    if (a.depth > 0) --a.depth;
}

}  // namespace

HRESULT CoInitialize(void*) {
    return Enter();
}
void CoUninitialize() {
    Leave();
}
HRESULT OleInitialize(void*) {
    return Enter();
}
void OleUninitialize() {
    Leave();
}
bool CoIsInitialized() {
    return tApartment.depth > 0;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD, REFIID iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!CoIsInitialized()) return CO_E_NOTINITIALIZED;
    if (outer) return CLASS_E_NOAGGREGATION;
    ClassFactory factory;
    {
        Registry& r = TheRegistry();
        std::lock_guard lock(r.mutex);
        auto it = r.classes.find(clsid);
        if (it == r.classes.end() || !it->second) return REGDB_E_CLASSNOTREG;
        factory = it->second;  // called outside the lock: a factory may create other classes
    }
    HRESULT hr = factory(iid, object);
    if (FAILED(hr)) *object = nullptr;
    return hr;
}

ClassFactory CoRegisterClass(REFCLSID clsid, ClassFactory factory) {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    ClassFactory& slot = r.classes[clsid];
    return std::exchange(slot, std::move(factory));
}

ClassFactory CoUnregisterClass(REFCLSID clsid) {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    auto it = r.classes.find(clsid);
    if (it == r.classes.end()) return {};
    ClassFactory previous = std::move(it->second);
    r.classes.erase(it);
    return previous;
}

ScopedClassOverride::ScopedClassOverride(REFCLSID clsid, ClassFactory factory)
    : clsid_(clsid), previous_(CoRegisterClass(clsid, std::move(factory))) {}

ScopedClassOverride::~ScopedClassOverride() {
    if (previous_)
        CoRegisterClass(clsid_, std::move(previous_));
    else
        CoUnregisterClass(clsid_);
}

ClassFactory FailingFactory(HRESULT hr) {
    return [hr](REFIID, void** object) {
        if (object) *object = nullptr;
        return hr;
    };
}

// Task memory is plain malloc, counted so tests can see a block the caller forgot to free.
void* CoTaskMemAlloc(size_t size) {
    void* p = std::malloc(size ? size : 1);
    if (p) gLiveTaskMem.fetch_add(1, std::memory_order_relaxed);
    return p;
}

void CoTaskMemFree(void* block) {
    if (!block) return;
    gLiveTaskMem.fetch_sub(1, std::memory_order_relaxed);
    std::free(block);
}

namespace com_accounting {
long LiveObjects() {
    return gLiveObjects.load();
}
long ReleasesAfterUninitialize() {
    return gLateReleases.load();
}
long LiveTaskMemBlocks() {
    return gLiveTaskMem.load();
}
void ResetViolations() {
    gLateReleases.store(0);
}
void NoteRelease() {
    const Apartment& a = tApartment;
    if (a.depth == 0 && a.everInitialised) gLateReleases.fetch_add(1, std::memory_order_relaxed);
}
void NoteCreated() {
    gLiveObjects.fetch_add(1, std::memory_order_relaxed);
}
void NoteDestroyed() {
    gLiveObjects.fetch_sub(1, std::memory_order_relaxed);
}
}  // namespace com_accounting
