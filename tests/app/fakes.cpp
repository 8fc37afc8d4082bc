// Fake platform classes for the program's tests.
#include "fakes.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <QMetaObject>
#include <QObject>
#include <QWidget>

#include "platform/gdi/dib.h"
#include "platform/window/window_handle.h"

namespace fakes {

// Replaces the platform's capture classes with objects whose results come from one shared
// configuration and whose calls and lifetimes go into one shared log. Install stores the
// configuration, clears the log and registers a factory for the device enumerator, the graph, the
// grabber filter and the graph builder. From there control follows the program: the enumerator
// leads to monikers, and those to property bags and capture filters, while the graph, grabber
// filter and builder hand out their helper objects on request. The fakes read Config() when
// called, so it must be set before the program creates anything. The watch's sink and receiver are
// shared state too, outside the enumerator that sets them.
std::vector<std::string>& Log() {
    static std::vector<std::string> log;
    return log;
}

std::vector<std::string> LogWith(const std::string& prefix) {
    std::vector<std::string> out;
    // Searching backwards from position 0 can match only at the very start, so "VideoWindow" finds
    // "VideoWindow.put_Visible 0" but neither "+VideoWindow" nor "~VideoWindow". Log order is
    // kept, and an empty prefix returns the whole log.
    for (const auto& e : Log())
        if (e.rfind(prefix, 0) == 0) out.push_back(e);
    return out;
}

// The reference is mutable, so a test can change a result midway and fakes that already exist
// follow it from their next call.
Platform& Config() {
    static Platform config;
    return config;
}

namespace {

void Note(std::string entry) {
    Log().push_back(std::move(entry));
}

}  // namespace

// Names a fake, so the log and TagOf can tell objects apart.
class TagHolder {
public:
    explicit TagHolder(std::string tag) : tag_(std::move(tag)) {}
    virtual ~TagHolder() = default;
    const std::string& Tag() const { return tag_; }

private:
    std::string tag_;
};

std::string TagOf(IUnknown* object) {
    // Casts sideways from the interface to the TagHolder base of the same object. An object
    // without that base, such as FakeGraphHealth, gives null here just as a null pointer does, so
    // the next line looks at the pointer itself to tell "?" from "none".
    auto* holder = dynamic_cast<TagHolder*>(object);
    return holder ? holder->Tag() : std::string(object ? "?" : "none");
}

namespace {

// Logs its start and its end, the end with "(uninit)" when COM was no longer initialised then.
template <class... Itf>
class Logged : public ComObject<Itf...>, public TagHolder {
protected:
    explicit Logged(std::string tag) : TagHolder(std::move(tag)) { Note("+" + Tag()); }
    // The destructor body runs before the TagHolder base is destroyed, so the tag can still be
    // read. An "(uninit)" entry means the last reference was dropped after COM had been shut down.
    ~Logged() override { Note("~" + Tag() + (CoIsInitialized() ? "" : " (uninit)")); }
};

// Has no behaviour of its own: it fills pUnk of the connected media type, and its "~ConnectedUnk"
// entry proves that the caller released that reference.
class FakeUnk final : public Logged<IUnknown> {
public:
    FakeUnk() : Logged("ConnectedUnk") {}
};

// Made by FakeMoniker::BindToObject with the device's index, so "CaptureFilter1" in the log
// belongs to devices[1]. FakeBuilder recognises this type by a cast and logs its name.
class FakeCaptureFilter final : public Logged<IBaseFilter> {
public:
    explicit FakeCaptureFilter(size_t index) : Logged("CaptureFilter" + std::to_string(index)) {}
    HRESULT QueryFilterInfo(FILTER_INFO* info) override {
        if (!info) return E_POINTER;
        std::memset(info, 0, sizeof *info);
        return S_OK;
    }
    std::string Name() const { return Tag(); }
};

class FakeBag final : public Logged<IPropertyBag> {
public:
    FakeBag(size_t index, std::string tag) : Logged(std::move(tag)), index_(index) {}
    // Sets vt without looking at what the variant held, so the caller should pass an empty one,
    // and it owns the returned string. On failure the variant is left untouched. The device is
    // looked up at each read, and at() throws if the configured list no longer reaches this index.
    HRESULT Read(LPCOLESTR name, VARIANT* value, IErrorLog*) override {
        if (!value) return E_POINTER;
        const Device& d = Config().devices.at(index_);
        if (std::strcmp(name, "DevicePath") == 0) {
            if (!d.path) return E_FAIL;
            value->vt = VT_BSTR;
            value->bstrVal = SysAllocString(*d.path);
            return S_OK;
        }
        if (std::strcmp(name, "FriendlyName") != 0 || !d.name) return E_FAIL;
        // The name must have a value even here: the check above has already failed the read for a
        // device without one, whatever nameIsNumber says.
        if (d.nameIsNumber) {
            value->vt = VT_I4;
            value->lVal = 42;
        } else {
            value->vt = VT_BSTR;
            value->bstrVal = SysAllocString(*d.name);
        }
        return S_OK;
    }

private:
    size_t index_;
};

class FakeMoniker final : public Logged<IMoniker> {
public:
    explicit FakeMoniker(size_t index, const char* kind = "Moniker")
        : Logged(kind + std::to_string(index)), index_(index) {}
    // The attempt is logged before the configured failure is checked, so a refused bind still
    // shows, but without a "+CaptureFilter<i>" entry after it. Two successful binds of one moniker
    // give two separate filters.
    HRESULT BindToObject(IBindCtx*, IMoniker*, REFIID iid, void** object) override {
        *object = nullptr;
        Note(Tag() + ".BindToObject");
        if (Config().devices.at(index_).bindFails) return VFW_E_NO_CAPTURE_HARDWARE;
        return QueryNew(MakeCom<FakeCaptureFilter>(index_), iid, object);
    }
    // The call itself is not logged; the bag's "+" entry shows it. The tag test matches at the
    // start only, so "Moniker1" yields "PropBag1", while "WatchMoniker1", which merely contains
    // the word, yields "WatchMoniker1.PropBag".
    HRESULT BindToStorage(IBindCtx*, IMoniker*, REFIID iid, void** object) override {
        *object = nullptr;
        if (Config().devices.at(index_).storageFails) return E_FAIL;
        // "PropBag<i>" of the class enumerator's and the tests' monikers, "WatchMoniker<i>.PropBag" of the watch's.
        std::string tag = Tag().rfind("Moniker", 0) == 0 ? "PropBag" + std::to_string(index_) : Tag() + ".PropBag";
        return QueryNew(MakeCom<FakeBag>(index_, std::move(tag)), iid, object);
    }
    // Equality rests on the configured device paths, not on the index or the object. "Moniker0"
    // and "WatchMoniker0" are equal if devices[0] has a path; without one, a moniker does not even
    // equal itself. Two devices given the same path count as equal. A null or foreign moniker
    // gives S_FALSE.
    HRESULT IsEqual(IMoniker* other) override {
        const auto* moniker = dynamic_cast<const FakeMoniker*>(other);
        if (!moniker) return S_FALSE;
        const std::optional<std::string>& mine = Config().devices.at(index_).path;
        const std::optional<std::string>& theirs = Config().devices.at(moniker->index_).path;
        return mine && theirs && *mine == *theirs ? S_OK : S_FALSE;
    }
    size_t Index() const { return index_; }

private:
    size_t index_;
};

class FakeClassEnum final : public Logged<IEnumMoniker> {
public:
    FakeClassEnum() : Logged("ClassEnum") {}
    // Hands out one moniker per call, and Detach passes its reference to the caller. With two
    // devices the calls give Moniker0, Moniker1 and then S_FALSE with a null moniker. S_FALSE is a
    // success code, so a caller's loop has to compare with S_OK to stop.
    HRESULT Next(ULONG count, IMoniker** monikers, ULONG* fetched) override {
        if (count != 1 || !monikers) return E_INVALIDARG;
        *monikers = nullptr;
        if (fetched) *fetched = 0;
        if (next_ >= Config().devices.size()) return S_FALSE;
        *monikers = MakeCom<FakeMoniker>(next_++).Detach();
        if (fetched) *fetched = 1;
        return S_OK;
    }
    HRESULT Skip(ULONG) override { return E_NOTIMPL; }
    HRESULT Reset() override {
        next_ = 0;
        return S_OK;
    }

private:
    size_t next_ = 0;
};

class FakeDevEnum final : public Logged<ICreateDevEnum, IDeviceWatch> {
public:
    FakeDevEnum() : Logged("DevEnum") {}
    HRESULT QueryInterface(REFIID iid, void** object) override {
        // The class implements IDeviceWatch in any case, so the interface has to be hidden here
        // for a test to see an enumerator that cannot watch.
        if (iid == IID_IDeviceWatch && !Config().watch) {
            if (object) *object = nullptr;
            return E_NOINTERFACE;
        }
        return QueryListed(iid, object);
    }
    // As the platform's watch does: every device present is announced once, with a moniker of its own, from the
    // calling thread's event loop after Advise has returned; what is still queued at Unadvise is dropped.
    HRESULT Advise(REFCLSID category, IDeviceChangeSink* sink) override {
        Note(std::string("DevEnum.Advise") + (category == CLSID_VideoInputDeviceCategory ? " video" : " ?"));
        if (!sink) return E_POINTER;
        WatchSink() = ComPtr<IDeviceChangeSink>(sink);
        // A new receiver replaces any earlier one, and destroying the old one discards the
        // announcements still queued to it. It belongs to the calling thread, whose event loop
        // therefore delivers the new ones.
        WatchReceiver() = std::make_unique<QObject>();
        for (size_t i = 0; i < Config().devices.size(); ++i) {
            // The number of announcements is fixed now, but the moniker is made and the sink
            // looked up on delivery. The queued connection is what keeps DeviceArrived from
            // running inside Advise.
            QMetaObject::invokeMethod(
                WatchReceiver().get(),
                [i] {
                    ComPtr<IMoniker> moniker = MakeCom<FakeMoniker>(i, "WatchMoniker");
                    Note("Watch.DeviceArrived " + TagOf(moniker.get()));
                    // The moniker's local reference ends with this call, so a sink that wants the
                    // moniker later must take its own.
                    if (WatchSink()) WatchSink()->DeviceArrived(moniker.get());
                },
                Qt::QueuedConnection);
        }
        return S_OK;
    }
    HRESULT Unadvise() override {
        Note("DevEnum.Unadvise");
        // A second Unadvise, or one without Advise, is logged as well but changes nothing and
        // returns S_FALSE.
        if (!WatchSink()) return S_FALSE;
        // The receiver goes first, so the queued announcements are gone before the sink's
        // reference is released, which may run the sink's destructor.
        WatchReceiver().reset();
        WatchSink().reset();
        return S_OK;
    }
    HRESULT CreateClassEnumerator(REFCLSID category, IEnumMoniker** enumerator, DWORD flags) override {
        *enumerator = nullptr;
        Note(std::string("DevEnum.CreateClassEnumerator") +
             (category == CLSID_VideoInputDeviceCategory ? " video" : " ?") + " flags=" + std::to_string(flags));
        // Compares with S_OK instead of using FAILED because S_FALSE, the answer for an empty
        // category, is a success code. It has to reach the caller with a null enumerator; FAILED
        // would let it through to the creation below.
        if (Config().classEnumerator != S_OK) return Config().classEnumerator;
        *enumerator = MakeCom<FakeClassEnum>().Detach();
        return S_OK;
    }
};

class FakeVideoWindow final : public Logged<IVideoWindow> {
public:
    FakeVideoWindow() : Logged("VideoWindow") {}
    HRESULT put_WindowStyle(LONG style) override {
        Note("VideoWindow.put_WindowStyle " + std::to_string(style));
        return S_OK;
    }
    HRESULT put_Owner(OAHWND owner) override {
        // The widget the handle names, by object name: the owner is named, never guessed from a number.
        const QWidget* widget = WidgetFromHandle(owner);
        // An owner of zero logs "none" and a handle that matches no widget logs "unknown". A
        // widget without an object name leaves nothing after the space, so a test must name the
        // widgets it wants to recognise.
        Note(std::string("VideoWindow.put_Owner ") + (widget  ? widget->objectName().toStdString()
                                                      : owner ? "unknown"
                                                              : "none"));
        owner_ = owner;
        return S_OK;
    }
    HRESULT SetWindowPosition(LONG l, LONG t, LONG w, LONG h) override {
        Note("VideoWindow.SetWindowPosition " + std::to_string(l) + "," + std::to_string(t) + "," + std::to_string(w) +
             "," + std::to_string(h));
        return S_OK;
    }
    HRESULT GetWindowPosition(LONG*, LONG*, LONG*, LONG*) override { return E_NOTIMPL; }
    HRESULT put_Visible(LONG visible) override {
        Note("VideoWindow.put_Visible " + std::to_string(visible));
        return S_OK;
    }
    HRESULT get_Visible(LONG*) override { return E_NOTIMPL; }

private:
    OAHWND owner_ = 0;
};

class FakeMediaControl final : public Logged<IMediaControl> {
public:
    FakeMediaControl() : Logged("MediaControl") {}
    HRESULT Run() override {
        Note("MediaControl.Run");
        // Any success code counts as running, so a configured S_FALSE is returned as it is and
        // GetState still reports State_Running.
        running_ = SUCCEEDED(Config().run);
        return Config().run;
    }
    HRESULT Pause() override { return E_NOTIMPL; }
    HRESULT Stop() override {
        Note("MediaControl.Stop");
        running_ = false;
        return S_OK;
    }
    // The state belongs to this object, not to the graph. FakeGraph makes a new control for each
    // IMediaControl query, so a control fetched after Run on another one reports State_Stopped.
    HRESULT GetState(LONG, OAFilterState* state) override {
        if (!state) return E_POINTER;
        *state = running_ ? State_Running : State_Stopped;
        return S_OK;
    }

private:
    bool running_ = false;  // the last Run succeeded and no Stop came since
};

// The graph's health, as configured at each call. Not logged: the program asks for it on a timer.
class FakeGraphHealth final : public ComObject<IGraphHealth> {
public:
    HRESULT GetHealth(GRAPH_HEALTH* health) override {
        if (!health) return E_POINTER;
        // Reached when a test clears the health after the program has already obtained the
        // interface.
        if (!Config().health) return E_UNEXPECTED;
        *health = *Config().health;
        return S_OK;
    }
};

// The graph's video window and media control are separate objects here, so each reference's end
// shows in the log on its own.
class FakeGraph final : public Logged<IGraphBuilder> {
public:
    FakeGraph() : Logged("Graph") {}
    // Each successful query for the window or the control builds a new object, so asking twice
    // gives two "+" entries and two independent states. A configured failure returns before
    // anything is built, which leaves no "+" entry.
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (iid == IID_IVideoWindow) {
            if (FAILED(Config().queryVideoWindow)) return Config().queryVideoWindow;
            return QueryNew(MakeCom<FakeVideoWindow>(), iid, object);
        }
        if (iid == IID_IMediaControl) {
            if (FAILED(Config().queryMediaControl)) return Config().queryMediaControl;
            return QueryNew(MakeCom<FakeMediaControl>(), iid, object);
        }
        if (iid == IID_IGraphHealth && Config().health) return QueryNew(MakeCom<FakeGraphHealth>(), iid, object);
        return QueryListed(iid, object);
    }
    // The name is logged before any check, so it must not be null. The filter is not stored and no
    // reference is taken, so the end of a filter in the log depends on the program's own
    // references. A null filter gives E_POINTER even for "GRABBER", before addGrabber is
    // consulted.
    HRESULT AddFilter(IBaseFilter* filter, LPCWSTR name) override {
        Note(std::string("Graph.AddFilter ") + name + (filter ? "" : " (none)"));
        if (!filter) return E_POINTER;
        if (std::strcmp(name, "GRABBER") == 0) return Config().addGrabber;
        return S_OK;
    }
    HRESULT RemoveFilter(IBaseFilter*) override { return E_NOTIMPL; }
    HRESULT FindFilterByName(LPCWSTR, IBaseFilter**) override { return E_NOTIMPL; }
};

class FakeSampleGrabber final : public Logged<ISampleGrabber> {
public:
    FakeSampleGrabber() : Logged("SampleGrabber") {}
    HRESULT SetOneShot(BOOL oneShot) override {
        Note("Grabber.SetOneShot " + std::to_string(oneShot));
        return S_OK;
    }
    HRESULT SetMediaType(const AM_MEDIA_TYPE* t) override {
        // Matches only when the three type GUIDs are set and the format block, object reference
        // and sample size are all empty. Any other request, or a null one, is still accepted with
        // S_OK, so a test has to check the log entry.
        const bool demanded = t && t->majortype == MEDIATYPE_Video && t->subtype == MEDIASUBTYPE_RGB24 &&
                              t->formattype == FORMAT_VideoInfo && !t->pbFormat && t->cbFormat == 0 && !t->pUnk &&
                              t->lSampleSize == 0;
        Note(std::string("Grabber.SetMediaType ") + (demanded ? "video/rgb24/videoinfo" : "other"));
        return S_OK;
    }
    HRESULT SetBufferSamples(BOOL buffer) override {
        Note("Grabber.SetBufferSamples " + std::to_string(buffer));
        return S_OK;
    }
    // Serves a two-step exchange: a call with a null buffer reports the sample's size in bytes,
    // and a second call with a buffer copies the sample. For the copy, *size goes in as the
    // buffer's capacity and comes back as the bytes written; if the fetch fails, it stays
    // unchanged.
    HRESULT GetCurrentBuffer(LONG* size, LONG* buffer) override {
        const Grabber& g = Config().grabber;
        if (!size) return E_POINTER;
        if (!buffer) {
            Note("Grabber.GetCurrentBuffer size");
            if (FAILED(g.sizeQuery)) return g.sizeQuery;
            *size = static_cast<LONG>(g.sample.size());
            return g.sizeQuery;
        }
        Note("Grabber.GetCurrentBuffer fetch");
        if (g.fetchThrows) throw std::runtime_error("fetch raised");
        if (FAILED(g.fetch)) return g.fetch;
        // Capacity is checked against the whole sample, even when fetchLimit would copy less: with
        // a sample of 100 bytes and a limit of 10, a capacity of 50 is refused.
        if (static_cast<size_t>(*size) < g.sample.size()) return E_OUTOFMEMORY;
        // Makes the fetch come up shorter than the size query promised. For a sample of 921600
        // bytes and a limit of 100, 100 bytes are copied and reported; a limit above the sample's
        // size has no effect.
        const size_t n = g.fetchLimit ? std::min(*g.fetchLimit, g.sample.size()) : g.sample.size();
        std::memcpy(buffer, g.sample.data(), n);
        *size = static_cast<LONG>(n);
        return S_OK;
    }
    HRESULT GetConnectedMediaType(AM_MEDIA_TYPE* t) override {
        const Grabber& g = Config().grabber;
        Note("Grabber.GetConnectedMediaType");
        if (!t) return E_POINTER;
        // A configured failure leaves the caller's record as it was; it is cleared only past this
        // point.
        if (FAILED(g.connectedType)) return g.connectedType;
        std::memset(t, 0, sizeof *t);
        if (g.connectedTypeThrows) {
            // Half-filled, then raising: what the caller holds must still be cleaned up.
            t->pUnk = MakeCom<FakeUnk>().Detach();
            t->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(16));
            t->cbFormat = 16;
            throw std::runtime_error("connected type raised");
        }
        t->majortype = MEDIATYPE_Video;
        t->subtype = MEDIASUBTYPE_RGB24;
        t->formattype = g.format == Format::NotVideoInfo ? GUID_NULL : FORMAT_VideoInfo;
        // The height's sign gives the row order, so its absolute value is used; a negative one
        // cast to size_t would become huge. The default 640 x 480 at 24 bits gives 1920 * 480 =
        // 921600 bytes.
        const size_t frameBytes =
            DibStride(g.width, g.bitCount) * static_cast<size_t>(g.height < 0 ? -g.height : g.height);
        // An override changes only this field. biSizeImage below keeps the computed size, so the
        // two can be made to disagree.
        t->lSampleSize = g.sampleSize ? *g.sampleSize : static_cast<ULONG>(frameBytes);
        if (g.withUnk) t->pUnk = MakeCom<FakeUnk>().Detach();
        // Leaves the format pointer null and its length 0 from the memset, although formattype
        // still says FORMAT_VideoInfo. With withUnk set, the caller has a reference to release
        // even in this case.
        if (g.format == Format::Missing) return g.connectedType;
        // The short block is really allocated 8 bytes smaller and cbFormat says so, so a caller
        // has to check the length before reading a whole header. The block comes from
        // CoTaskMemAlloc and is the caller's to free.
        const size_t bytes = g.format == Format::Short ? sizeof(VIDEOINFOHEADER) - 8 : sizeof(VIDEOINFOHEADER);
        VIDEOINFOHEADER vih{};
        vih.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        vih.bmiHeader.biWidth = g.width;
        vih.bmiHeader.biHeight = g.height;
        vih.bmiHeader.biPlanes = 1;
        vih.bmiHeader.biBitCount = g.bitCount;
        vih.bmiHeader.biCompression = BI_RGB;
        vih.bmiHeader.biSizeImage = static_cast<DWORD>(frameBytes);
        t->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(bytes));
        std::memcpy(t->pbFormat, &vih, bytes);
        t->cbFormat = static_cast<ULONG>(bytes);
        return g.connectedType;
    }
};

class FakeGrabberFilter final : public Logged<IBaseFilter> {
public:
    FakeGrabberFilter() : Logged("GrabberFilter") {}
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        // The grabber interface is a separate object here, so releasing it and releasing the
        // filter appear as two entries in the log.
        if (iid == IID_ISampleGrabber) {
            if (FAILED(Config().queryGrabber)) return Config().queryGrabber;
            return QueryNew(MakeCom<FakeSampleGrabber>(), iid, object);
        }
        return QueryListed(iid, object);
    }
    HRESULT QueryFilterInfo(FILTER_INFO*) override { return E_NOTIMPL; }
};

class FakePages final : public Logged<ISpecifyPropertyPages> {
public:
    FakePages() : Logged("Pages") {}
    HRESULT GetPages(CAUUID* pages) override {
        Note("Pages.GetPages");
        const auto& ids = Config().pages;
        pages->cElems = 0;
        pages->pElems = nullptr;
        // An empty list is a success with a count of 0 and a null array. Otherwise the caller
        // receives a CoTaskMemAlloc copy that it must free.
        if (ids.empty()) return S_OK;
        pages->pElems = static_cast<GUID*>(CoTaskMemAlloc(ids.size() * sizeof(GUID)));
        std::memcpy(pages->pElems, ids.data(), ids.size() * sizeof(GUID));
        pages->cElems = static_cast<ULONG>(ids.size());
        return S_OK;
    }
};

// Made by FakeBuilder::FindInterface; its working part is the query for property pages, which
// queryPages can refuse, while the format methods report E_NOTIMPL.
class FakeStreamConfig final : public Logged<IAMStreamConfig> {
public:
    FakeStreamConfig() : Logged("StreamConfig") {}
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (iid == IID_ISpecifyPropertyPages) {
            if (FAILED(Config().queryPages)) return Config().queryPages;
            return QueryNew(MakeCom<FakePages>(), iid, object);
        }
        return QueryListed(iid, object);
    }
    HRESULT SetFormat(AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    HRESULT GetFormat(AM_MEDIA_TYPE**) override { return E_NOTIMPL; }
    HRESULT GetNumberOfCapabilities(int*, int*) override { return E_NOTIMPL; }
    HRESULT GetStreamCaps(int, AM_MEDIA_TYPE**, BYTE*) override { return E_NOTIMPL; }
};

class FakeBuilder final : public Logged<ICaptureGraphBuilder2> {
public:
    FakeBuilder() : Logged("Builder") {}
    // The graph is neither kept nor checked: a null one shows as " (none)" in the log, and the
    // result is the configured one either way.
    HRESULT SetFiltergraph(IGraphBuilder* graph) override {
        Note(std::string("Builder.SetFiltergraph") + (graph ? "" : " (none)"));
        return Config().setFiltergraph;
    }
    HRESULT GetFiltergraph(IGraphBuilder**) override { return E_NOTIMPL; }
    HRESULT RenderStream(const GUID* category, const GUID* type, IUnknown* source, IBaseFilter* intermediate,
                         IBaseFilter* sink) override {
        auto* camera = dynamic_cast<FakeCaptureFilter*>(source);
        // Builds one entry from all the arguments, for example "Builder.RenderStream preview
        // source=CaptureFilter0 via grabber". A " ?" marks a category other than preview, and a
        // source that is not a FakeCaptureFilter also shows as "?".
        Note(std::string("Builder.RenderStream") + (category && *category == PIN_CATEGORY_PREVIEW ? " preview" : " ?") +
             (type ? " typed" : "") + " source=" +
             (camera   ? camera->Name()
              : source ? "?"
                       : "none") +
             (intermediate ? " via grabber" : "") + (sink ? " sink" : ""));
        if (!source) return E_INVALIDARG;
        return Config().renderStream;
    }
    HRESULT FindInterface(const GUID* category, const GUID* type, IBaseFilter* filter, REFIID iid,
                          void** object) override {
        *object = nullptr;
        auto* camera = dynamic_cast<FakeCaptureFilter*>(filter);
        Note(std::string("Builder.FindInterface") +
             (category && *category == PIN_CATEGORY_CAPTURE ? " capture" : " ?") +
             (type && *type == MEDIATYPE_Video ? " video" : " ?") + " " + (camera ? camera->Name() : "?"));
        // The call is already logged when this throws, and the exception wins over a failure
        // configured in findStreamConfig.
        if (Config().findStreamConfigThrows) throw std::runtime_error("stream configuration raised");
        if (FAILED(Config().findStreamConfig)) return Config().findStreamConfig;
        return QueryNew(MakeCom<FakeStreamConfig>(), iid, object);
    }
};

// Takes a pointer to a Platform member, not its value, so the result is read whenever an object is
// created and a change made after Install still counts. A failure code stops before the object
// exists, so no "+" entry is logged.
template <class T>
ClassFactory FactoryOf(HRESULT Platform::*result) {
    return [result](REFIID iid, void** object) -> HRESULT {
        *object = nullptr;
        if (FAILED(Config().*result)) return Config().*result;
        return QueryNew(MakeCom<T>(), iid, object);
    };
}

}  // namespace

Install::Install(Platform config) {
    Config() = std::move(config);
    Log().clear();
    overrides_.push_back(std::make_unique<ScopedClassOverride>(CLSID_SystemDeviceEnum,
                                                               FactoryOf<FakeDevEnum>(&Platform::createDevEnum)));
    overrides_.push_back(
        std::make_unique<ScopedClassOverride>(CLSID_FilterGraph, FactoryOf<FakeGraph>(&Platform::createGraph)));
    overrides_.push_back(std::make_unique<ScopedClassOverride>(CLSID_SampleGrabber,
                                                               FactoryOf<FakeGrabberFilter>(&Platform::createGrabber)));
    overrides_.push_back(std::make_unique<ScopedClassOverride>(CLSID_CaptureGraphBuilder2,
                                                               FactoryOf<FakeBuilder>(&Platform::createBuilder)));
}

// Removes the overrides in reverse order of registration, which the vector's own destruction does
// not promise. The configuration and the log stay in place, so the log can still be read
// afterwards.
Install::~Install() {
    while (!overrides_.empty()) overrides_.pop_back();
}

// Holds a counted reference, so the sink stays alive until Unadvise. Releasing the enumerator
// alone does not end the watch.
ComPtr<IDeviceChangeSink>& WatchSink() {
    static ComPtr<IDeviceChangeSink> sink;
    return sink;
}

std::unique_ptr<QObject>& WatchReceiver() {
    static std::unique_ptr<QObject> receiver;
    return receiver;
}

// The tag is "Moniker<i>", the same as the class enumerator's. The index is not checked here; one
// out of range throws from at() once the moniker is used.
ComPtr<IMoniker> NewMoniker(size_t index) {
    return MakeCom<FakeMoniker>(index);
}

// The height must not be negative, as it is cast to an unsigned size. For 2 x 4 pixels the stride
// is 8, 6 bytes of colour and 2 of zero padding, and memory rows 0 and 1 hold picture rows 3 and
// 2, the bottom colour.
std::vector<BYTE> TwoColourFrame(LONG width, LONG height, uint32_t topRgb, uint32_t bottomRgb) {
    const size_t stride = DibStride(width, 24);
    std::vector<BYTE> frame(stride * static_cast<size_t>(height), 0);
    for (LONG memoryRow = 0; memoryRow < height; ++memoryRow) {
        // Bottom-up: the first row in memory is the picture's last.
        const LONG pictureRow = height - 1 - memoryRow;
        // The division rounds down, so an odd height gives its middle row to the bottom colour: of
        // 3 rows, 1 is top and 2 are bottom.
        const uint32_t rgb = pictureRow < height / 2 ? topRgb : bottomRgb;
        BYTE* row = frame.data() + stride * static_cast<size_t>(memoryRow);
        for (LONG x = 0; x < width; ++x) {
            // The lowest byte goes first, the blue, green, red order of a 24-bit DIB: 0xFF0000 is
            // stored as 00 00 FF, which is red.
            row[3 * x + 0] = static_cast<BYTE>(rgb);
            row[3 * x + 1] = static_cast<BYTE>(rgb >> 8);
            row[3 * x + 2] = static_cast<BYTE>(rgb >> 16);
        }
    }
    return frame;
}

}  // namespace fakes
