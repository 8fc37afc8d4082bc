// The streaming framework's public interfaces, class ids and media types, as the program calls them.
#pragma once

#include <cstdint>
#include <string>

#include "platform/com/com.h"
#include "platform/com/variant.h"
#include "platform/gdi/dib.h"

using REFERENCE_TIME = int64_t;  // 100 ns units
using OAHWND = uintptr_t;        // a window handle (WindowHandle), never a native window id
using HWND = uintptr_t;
using OAFilterState = LONG;
using LPCWSTR = const char*;  // UTF-8 here

inline constexpr LONG OATRUE = -1;
inline constexpr LONG OAFALSE = 0;
inline constexpr LONG WS_CHILD = 0x40000000;
inline constexpr LONG WS_CLIPSIBLINGS = 0x04000000;

enum FILTER_STATE : LONG { State_Stopped = 0, State_Paused = 1, State_Running = 2 };

struct RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};

// ---- Class ids ----------------------------------------------------------------------------------
inline constexpr CLSID CLSID_SystemDeviceEnum = VemoraGuid(0x00010001);
inline constexpr CLSID CLSID_VideoInputDeviceCategory = VemoraGuid(0x00010002);
inline constexpr CLSID CLSID_FilterGraph = VemoraGuid(0x00010003);
inline constexpr CLSID CLSID_SampleGrabber = VemoraGuid(0x00010004);
inline constexpr CLSID CLSID_CaptureGraphBuilder2 = VemoraGuid(0x00010005);
inline constexpr CLSID CLSID_VideoRenderer = VemoraGuid(0x00010006);  // the default video renderer
// Property pages a capture output offers.
inline constexpr CLSID CLSID_StreamFormatPropertyPage = VemoraGuid(0x00010101);
inline constexpr CLSID CLSID_CameraControlPropertyPage = VemoraGuid(0x00010102);

// ---- Pin categories, media types, subtypes, format types ---------------------------------------
inline constexpr GUID PIN_CATEGORY_CAPTURE = VemoraGuid(0x00020001);
inline constexpr GUID PIN_CATEGORY_PREVIEW = VemoraGuid(0x00020002);

inline constexpr GUID MEDIATYPE_Video = VemoraGuid(0x00030001);

// Subtypes carry the FourCC in the first field, as on the platform this stands in for.
constexpr GUID FourCCSubtype(uint32_t fourcc) {
    return GUID{fourcc, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
}
constexpr uint32_t MakeFourCC(char a, char b, char c, char d) {
    return static_cast<uint32_t>(static_cast<uint8_t>(a)) | (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8) |
           (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24);
}
inline constexpr GUID MEDIASUBTYPE_YUY2 = FourCCSubtype(MakeFourCC('Y', 'U', 'Y', '2'));
inline constexpr GUID MEDIASUBTYPE_NV12 = FourCCSubtype(MakeFourCC('N', 'V', '1', '2'));
inline constexpr GUID MEDIASUBTYPE_I420 = FourCCSubtype(MakeFourCC('I', '4', '2', '0'));
inline constexpr GUID MEDIASUBTYPE_MJPG = FourCCSubtype(MakeFourCC('M', 'J', 'P', 'G'));
inline constexpr GUID MEDIASUBTYPE_RGB24 = VemoraGuid(0x00040018);  // bottom-up or top-down B,G,R
inline constexpr GUID MEDIASUBTYPE_RGB32 = VemoraGuid(0x00040020);
// A format this platform cannot name; GetStreamCaps lists it so the user sees it exists.
inline constexpr GUID MEDIASUBTYPE_Unknown = VemoraGuid(0x000400FF);

inline constexpr GUID FORMAT_VideoInfo = VemoraGuid(0x00050001);

struct AM_MEDIA_TYPE {
    GUID majortype;
    GUID subtype;
    BOOL bFixedSizeSamples;
    BOOL bTemporalCompression;
    ULONG lSampleSize;
    GUID formattype;
    IUnknown* pUnk;
    ULONG cbFormat;
    BYTE* pbFormat;  // CoTaskMem-allocated; freed with FreeMediaType
};

struct VIDEOINFOHEADER {
    RECT rcSource;
    RECT rcTarget;
    DWORD dwBitRate;
    DWORD dwBitErrorRate;
    REFERENCE_TIME AvgTimePerFrame;
    BITMAPINFOHEADER bmiHeader;
};

// The readable name of a video subtype, as the format page lists it ("YUYV 4:2:2", "RGB 24-bit");
// empty for a subtype this platform cannot name.
std::string VideoSubtypeName(const GUID& subtype);

// Frees the format block and releases pUnk, leaving the record zeroed.
void FreeMediaType(AM_MEDIA_TYPE& type);
// FreeMediaType, then CoTaskMemFree of the record itself (records from GetFormat/GetStreamCaps).
void DeleteMediaType(AM_MEDIA_TYPE* type);
// Deep copy (format block newly allocated).
HRESULT CopyMediaType(AM_MEDIA_TYPE* target, const AM_MEDIA_TYPE* source);

struct VIDEO_STREAM_CONFIG_CAPS {
    GUID guid;  // FORMAT_VideoInfo
    LONG width;
    LONG height;
    REFERENCE_TIME MinFrameInterval;
    REFERENCE_TIME MaxFrameInterval;
};

struct CAUUID {
    ULONG cElems;
    GUID* pElems;  // CoTaskMem-allocated
};

struct FILTER_INFO {
    char achName[128];
};

class IBindCtx;  // never implemented: callers pass nothing
class IErrorLog;

// ---- Interfaces --------------------------------------------------------------------------------
class IPropertyBag : public IUnknown {
public:
    static constexpr IID kIid = VemoraGuid(0x00060001);
    virtual HRESULT Read(LPCOLESTR name, VARIANT* value, IErrorLog* log) = 0;
};

class IMoniker : public IUnknown {
public:
    static constexpr IID kIid = VemoraGuid(0x00060002);
    virtual HRESULT BindToObject(IBindCtx* context, IMoniker* left, REFIID iid, void** object) = 0;
    virtual HRESULT BindToStorage(IBindCtx* context, IMoniker* left, REFIID iid, void** object) = 0;
    // S_OK when `other` names the same device (the same "DevicePath"), S_FALSE otherwise; nothing is bound or
    // read, so a moniker can be compared with one handed out later without being touched.
    virtual HRESULT IsEqual(IMoniker* other) = 0;
};

class IEnumMoniker : public IUnknown {
public:
    static constexpr IID kIid = VemoraGuid(0x00060003);
    virtual HRESULT Next(ULONG count, IMoniker** monikers, ULONG* fetched) = 0;
    virtual HRESULT Skip(ULONG count) = 0;
    virtual HRESULT Reset() = 0;
};

class ICreateDevEnum : public IUnknown {
public:
    static constexpr IID kIid = VemoraGuid(0x00060004);
    virtual HRESULT CreateClassEnumerator(REFCLSID category, IEnumMoniker** enumerator, DWORD flags) = 0;
};

class IBaseFilter : public IUnknown {
public:
    static constexpr IID kIid = VemoraGuid(0x00060005);
    // The name the filter was added to a graph under (empty outside a graph).
    virtual HRESULT QueryFilterInfo(FILTER_INFO* info) = 0;
};

class IGraphBuilder : public IUnknown {
public:
    static constexpr IID kIid = VemoraGuid(0x00060006);
    virtual HRESULT AddFilter(IBaseFilter* filter, LPCWSTR name) = 0;
    virtual HRESULT RemoveFilter(IBaseFilter* filter) = 0;
    virtual HRESULT FindFilterByName(LPCWSTR name, IBaseFilter** filter) = 0;
};

class IMediaControl : public IUnknown {
public:
    static constexpr IID kIid = VemoraGuid(0x00060007);
    virtual HRESULT Run() = 0;
    virtual HRESULT Pause() = 0;
    virtual HRESULT Stop() = 0;
    virtual HRESULT GetState(LONG timeoutMs, OAFilterState* state) = 0;
};

class IVideoWindow : public IUnknown {
public:
    static constexpr IID kIid = VemoraGuid(0x00060008);
    virtual HRESULT put_WindowStyle(LONG style) = 0;
    virtual HRESULT put_Owner(OAHWND owner) = 0;
    virtual HRESULT SetWindowPosition(LONG left, LONG top, LONG width, LONG height) = 0;
    virtual HRESULT GetWindowPosition(LONG* left, LONG* top, LONG* width, LONG* height) = 0;
    virtual HRESULT put_Visible(LONG visible) = 0;
    virtual HRESULT get_Visible(LONG* visible) = 0;
};

class ISampleGrabber : public IUnknown {
public:
    static constexpr IID kIid = VemoraGuid(0x00060009);
    virtual HRESULT SetOneShot(BOOL oneShot) = 0;
    virtual HRESULT SetMediaType(const AM_MEDIA_TYPE* type) = 0;
    virtual HRESULT GetConnectedMediaType(AM_MEDIA_TYPE* type) = 0;
    virtual HRESULT SetBufferSamples(BOOL buffer) = 0;
    // With buffer == nullptr: *bufferSize = bytes of the buffered sample. Otherwise fills `buffer`
    // (of *bufferSize bytes) with the sample; fails, writing nothing, when it is too small.
    virtual HRESULT GetCurrentBuffer(LONG* bufferSize, LONG* buffer) = 0;
};

class ICaptureGraphBuilder2 : public IUnknown {
public:
    static constexpr IID kIid = VemoraGuid(0x0006000A);
    virtual HRESULT SetFiltergraph(IGraphBuilder* graph) = 0;
    virtual HRESULT GetFiltergraph(IGraphBuilder** graph) = 0;
    virtual HRESULT RenderStream(const GUID* category, const GUID* type, IUnknown* source, IBaseFilter* intermediate,
                                 IBaseFilter* sink) = 0;
    virtual HRESULT FindInterface(const GUID* category, const GUID* type, IBaseFilter* filter, REFIID iid,
                                  void** object) = 0;
};

class IAMStreamConfig : public IUnknown {
public:
    static constexpr IID kIid = VemoraGuid(0x0006000B);
    virtual HRESULT SetFormat(AM_MEDIA_TYPE* type) = 0;
    virtual HRESULT GetFormat(AM_MEDIA_TYPE** type) = 0;
    virtual HRESULT GetNumberOfCapabilities(int* count, int* size) = 0;
    virtual HRESULT GetStreamCaps(int index, AM_MEDIA_TYPE** type, BYTE* caps) = 0;
};

class ISpecifyPropertyPages : public IUnknown {
public:
    static constexpr IID kIid = VemoraGuid(0x0006000C);
    virtual HRESULT GetPages(CAUUID* pages) = 0;
};

// Hears of the devices of a watched category that appear or go while the program runs (see IDeviceWatch).
// A device is known by its property bag's "DevicePath": the same path means the same device.
class IDeviceChangeSink : public IUnknown {
public:
    static constexpr IID kIid = VemoraGuid(0x00060020);
    // A device is there: one that appeared, or one that was there already when the watch started, or another
    // way to reach a device already announced (then with the same path). A fresh moniker each time.
    virtual void DeviceArrived(IMoniker* moniker) = 0;
    // The device with this "DevicePath" has gone; monikers of it no longer give a working capture filter.
    virtual void DeviceRemoved(LPCOLESTR devicePath) = 0;
};

// The system device enumerator's watch over a device category while the program runs.
class IDeviceWatch : public IUnknown {
public:
    static constexpr IID kIid = VemoraGuid(0x00060021);
    // Starts watching `category` and returns at once. The sink is called on the calling thread from its Qt
    // event loop, in the order the changes happened; first with every device present at the start. S_FALSE
    // for a category that holds no devices here (nothing is watched); E_UNEXPECTED while already watching.
    virtual HRESULT Advise(REFCLSID category, IDeviceChangeSink* sink) = 0;
    // Stops watching, on the thread that started it: no call reaches the sink after this returns, and the
    // sink is released. S_FALSE when nothing was watched.
    virtual HRESULT Unadvise() = 0;
};

// What a filter graph's stream has met, for the program to tell a stream that fails after it ran (ours: the graph
// manager's). Counts run from the graph's making; the error is that of the current run.
struct GRAPH_HEALTH {
    HRESULT error;           // the first stream error since the last Run; S_OK for none
    BOOL deviceLost;         // that error says the camera went away (pulled out), not that its stream failed
    uint64_t framesArrived;  // frames that reached the video renderer
    uint64_t framesShown;    // frames the video renderer showed
    uint64_t framesRefused;  // frames it could not show: unlike their format, or undecodable
    LONG fpsNum, fpsDen;     // the stream's frame rate; 0/1 while unknown
};

class IGraphHealth : public IUnknown {
public:
    static constexpr IID kIid = VemoraGuid(0x00060022);
    // Any thread; cheap (counters and a flag).
    virtual HRESULT GetHealth(GRAPH_HEALTH* health) = 0;
};

inline constexpr const IID& IID_IPropertyBag = IPropertyBag::kIid;
inline constexpr const IID& IID_IMoniker = IMoniker::kIid;
inline constexpr const IID& IID_IEnumMoniker = IEnumMoniker::kIid;
inline constexpr const IID& IID_ICreateDevEnum = ICreateDevEnum::kIid;
inline constexpr const IID& IID_IBaseFilter = IBaseFilter::kIid;
inline constexpr const IID& IID_IGraphBuilder = IGraphBuilder::kIid;
inline constexpr const IID& IID_IMediaControl = IMediaControl::kIid;
inline constexpr const IID& IID_IVideoWindow = IVideoWindow::kIid;
inline constexpr const IID& IID_ISampleGrabber = ISampleGrabber::kIid;
inline constexpr const IID& IID_ICaptureGraphBuilder2 = ICaptureGraphBuilder2::kIid;
inline constexpr const IID& IID_IAMStreamConfig = IAMStreamConfig::kIid;
inline constexpr const IID& IID_ISpecifyPropertyPages = ISpecifyPropertyPages::kIid;
inline constexpr const IID& IID_IDeviceChangeSink = IDeviceChangeSink::kIid;
inline constexpr const IID& IID_IDeviceWatch = IDeviceWatch::kIid;
inline constexpr const IID& IID_IGraphHealth = IGraphHealth::kIid;
