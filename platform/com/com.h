// The COM-like core: status codes, identifiers, IUnknown, the counted smart pointer, apartments, the class registry.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <type_traits>
#include <utility>

using HRESULT = int32_t;
using ULONG = uint32_t;
using LONG = int32_t;
using DWORD = uint32_t;
using WORD = uint16_t;
using BYTE = uint8_t;
using UINT = uint32_t;
using BOOL = int32_t;
using LCID = uint32_t;
using LPCOLESTR = const char*;  // strings are UTF-8 on this platform

inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;

constexpr HRESULT MakeHr(uint32_t code) {
    return static_cast<HRESULT>(code);
}

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = MakeHr(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = MakeHr(0x80004002u);
inline constexpr HRESULT E_POINTER = MakeHr(0x80004003u);
inline constexpr HRESULT E_ABORT = MakeHr(0x80004004u);
inline constexpr HRESULT E_FAIL = MakeHr(0x80004005u);
inline constexpr HRESULT E_UNEXPECTED = MakeHr(0x8000FFFFu);
inline constexpr HRESULT E_OUTOFMEMORY = MakeHr(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = MakeHr(0x80070057u);
inline constexpr HRESULT CO_E_NOTINITIALIZED = MakeHr(0x800401F0u);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHr(0x80040154u);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = MakeHr(0x80040110u);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = MakeHr(0x80020005u);
// Streaming framework codes.
inline constexpr HRESULT VFW_E_INVALIDMEDIATYPE = MakeHr(0x80040200u);
inline constexpr HRESULT VFW_E_NO_ACCEPTABLE_TYPES = MakeHr(0x80040207u);
inline constexpr HRESULT VFW_E_NOT_CONNECTED = MakeHr(0x80040209u);
inline constexpr HRESULT VFW_E_CANNOT_CONNECT = MakeHr(0x80040217u);
inline constexpr HRESULT VFW_E_CANNOT_RENDER = MakeHr(0x80040218u);
inline constexpr HRESULT VFW_E_NOT_FOUND = MakeHr(0x80040216u);
inline constexpr HRESULT VFW_E_WRONG_STATE = MakeHr(0x80040227u);
inline constexpr HRESULT VFW_E_NOT_STOPPED = MakeHr(0x80040224u);
inline constexpr HRESULT VFW_E_NOT_IN_GRAPH = MakeHr(0x8004025Fu);
inline constexpr HRESULT VFW_E_DUPLICATE_NAME = MakeHr(0x8004023Du);
inline constexpr HRESULT VFW_E_NO_CAPTURE_HARDWARE = MakeHr(0x80040273u);
inline constexpr HRESULT VFW_E_RUNTIME_ERROR = MakeHr(0x8004020Bu);
inline constexpr HRESULT VFW_E_TYPE_NOT_ACCEPTED = MakeHr(0x8004022Au);
inline constexpr HRESULT VFW_S_NO_MORE_ITEMS = 0x00040103;
// HRESULT_FROM_WIN32(ERROR_BUSY): the device is in use (another program streams from it).
inline constexpr HRESULT E_DEVICE_BUSY = MakeHr(0x800700AAu);

constexpr bool SUCCEEDED(HRESULT hr) {
    return hr >= 0;
}
constexpr bool FAILED(HRESULT hr) {
    return hr < 0;
}

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];

    friend constexpr bool operator==(const GUID& a, const GUID& b) {
        if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
        for (int i = 0; i < 8; ++i)
            if (a.Data4[i] != b.Data4[i]) return false;
        return true;
    }
};
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using REFGUID = const GUID&;

inline constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

// Our identifiers: one family, told apart by the first field. Values are this platform's own.
constexpr GUID VemoraGuid(uint32_t n) {
    return GUID{n, 0x7e30, 0x4d2a, {0x9b, 0x51, 0x56, 0x45, 0x4d, 0x4f, 0x52, 0x41}};
}

struct GuidHash {
    size_t operator()(const GUID& g) const noexcept {
        uint64_t a = 0, b = 0;
        std::memcpy(&a, &g, 8);
        std::memcpy(&b, reinterpret_cast<const char*>(&g) + 8, 8);
        return std::hash<uint64_t>{}(a * 1000003u ^ b);
    }
};

// Every interface is an abstract class deriving from IUnknown and names its id as `kIid`.
class IUnknown {
public:
    static constexpr IID kIid = VemoraGuid(0x00000000);
    virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    virtual ~IUnknown() = default;
};
inline constexpr const IID& IID_IUnknown = IUnknown::kIid;

template <class T>
constexpr const IID& IidOf() {
    return T::kIid;
}

// Counted reference to a platform object. Releases on reset, on overwrite and at scope exit.
// put() hands out the raw slot for an out-argument after releasing what it held, so the call that
// fills it never overwrites a live reference.
template <class T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(std::nullptr_t) {}
    explicit ComPtr(T* p) : p_(p) { AddRefIf(); }  // shares: takes a new reference
    ComPtr(const ComPtr& o) : p_(o.p_) { AddRefIf(); }
    ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    // From a reference to a derived class or implementation (no QueryInterface needed).
    template <class U>
    requires std::is_convertible_v<U*, T*> ComPtr(ComPtr<U>&& o)
    noexcept : p_(o.Detach()) {}
    template <class U>
    requires std::is_convertible_v<U*, T*> ComPtr(const ComPtr<U>& o) : p_(o.get()) { AddRefIf(); }
    ~ComPtr() { reset(); }

    ComPtr& operator=(const ComPtr& o) {
        if (this != &o) {
            T* old = p_;
            p_ = o.p_;
            AddRefIf();
            if (old) old->Release();
        }
        return *this;
    }
    ComPtr& operator=(ComPtr&& o) noexcept {
        if (this != &o) {
            reset();
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    ComPtr& operator=(std::nullptr_t) {
        reset();
        return *this;
    }

    // Adopts a reference the caller already owns (no AddRef).
    static ComPtr Attach(T* p) {
        ComPtr c;
        c.p_ = p;
        return c;
    }
    T* Detach() { return std::exchange(p_, nullptr); }

    void reset() {
        if (T* old = std::exchange(p_, nullptr)) old->Release();
    }
    T** put() {
        reset();
        return &p_;
    }
    void** put_void() { return reinterpret_cast<void**>(put()); }

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    T& operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }

    template <class U>
    HRESULT As(ComPtr<U>& out) const {
        if (!p_) {
            out.reset();
            return E_POINTER;
        }
        return p_->QueryInterface(IidOf<U>(), out.put_void());
    }

private:
    void AddRefIf() {
        if (p_) p_->AddRef();
    }
    T* p_ = nullptr;
};

// ---- Apartments -------------------------------------------------------------------------------
// Nested per thread: the first CoInitialize of a thread returns S_OK, nested ones S_FALSE.
HRESULT CoInitialize(void* reserved);
void CoUninitialize();
// OLE's own initialisation, also nested and counted with the apartment.
HRESULT OleInitialize(void* reserved);
void OleUninitialize();
// True while the calling thread has COM initialised.
bool CoIsInitialized();

// ---- Creation and the class registry ------------------------------------------------------------
inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object);

template <class T>
HRESULT CoCreateInstance(REFCLSID clsid, ComPtr<T>& out) {
    return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IidOf<T>(), out.put_void());
}

// A class factory: makes a new object and returns the asked interface on it.
using ClassFactory = std::function<HRESULT(REFIID iid, void** object)>;

// Registers (or replaces) the factory for a class id; returns the one it replaced (empty if none).
ClassFactory CoRegisterClass(REFCLSID clsid, ClassFactory factory);
// Removes the class; CoCreateInstance then answers REGDB_E_CLASSNOTREG.
ClassFactory CoUnregisterClass(REFCLSID clsid);

// Replaces a class for the lifetime of the object and puts the original back afterwards (tests).
class ScopedClassOverride {
public:
    ScopedClassOverride(REFCLSID clsid, ClassFactory factory);
    ~ScopedClassOverride();
    ScopedClassOverride(const ScopedClassOverride&) = delete;
    ScopedClassOverride& operator=(const ScopedClassOverride&) = delete;

private:
    CLSID clsid_;
    ClassFactory previous_;
};

// A factory that always fails with `hr` (tests make a platform step fail with it).
ClassFactory FailingFactory(HRESULT hr);

// ---- Memory blocks handed to the caller -----------------------------------------------------
void* CoTaskMemAlloc(size_t size);
void CoTaskMemFree(void* block);

// ---- Accounting -------------------------------------------------------------------------------
namespace com_accounting {
// Platform objects alive right now (every ComObject counts itself).
long LiveObjects();
// Releases that happened on a thread after that thread's last CoUninitialize.
long ReleasesAfterUninitialize();
// CoTaskMem blocks not yet freed.
long LiveTaskMemBlocks();
// Zeroes the late-release counter (between tests).
void ResetViolations();
// Called by every counted object on Release; records a late release when it happens.
void NoteRelease();
void NoteCreated();
void NoteDestroyed();
}  // namespace com_accounting

// ---- The one reference-count implementation -------------------------------------------------
// A class writes QueryInterface and its methods and derives from ComObject<Itf...>; AddRef and
// Release are final here. Create with MakeCom<T>(args...), which returns the first reference.
template <class... Interfaces>
class ComObject : public Interfaces... {
public:
    ULONG AddRef() final { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG Release() final {
        com_accounting::NoteRelease();
        ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) delete this;
        return left;
    }

protected:
    ComObject() { com_accounting::NoteCreated(); }
    ~ComObject() override { com_accounting::NoteDestroyed(); }
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;

    // Answers IUnknown and each listed interface; a class with more to offer overrides
    // QueryInterface and falls back to this.
    HRESULT QueryListed(REFIID iid, void** object) {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (iid == IID_IUnknown) {
            *object = static_cast<IUnknown*>(static_cast<FirstOf<Interfaces...>*>(this));
            AddRef();
            return S_OK;
        }
        bool found = ((iid == IidOf<Interfaces>() ? (*object = static_cast<Interfaces*>(this), true) : false) || ...);
        if (!found) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }

public:
    HRESULT QueryInterface(REFIID iid, void** object) override { return QueryListed(iid, object); }

private:
    template <class F, class...>
    struct First {
        using type = F;
    };
    template <class... Ts>
    using FirstOf = typename First<Ts...>::type;

    std::atomic<ULONG> refs_{1};
};

template <class T, class... Args>
ComPtr<T> MakeCom(Args&&... args) {
    return ComPtr<T>::Attach(new T(std::forward<Args>(args)...));
}

// Returns a new reference to `iid` on `object` through `out` (the usual tail of a factory).
template <class T>
HRESULT QueryNew(const ComPtr<T>& object, REFIID iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!object) return E_OUTOFMEMORY;
    return object->QueryInterface(iid, out);
}
