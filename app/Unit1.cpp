// The main window's handlers and its capture operations: device enumeration, preview graph, frame grab and
// the capture-format settings, all through the platform's COM-like interfaces.
#include "app/Unit1.h"

#include <QFont>
#include <QIcon>
#include <QPalette>
#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "app/accessibility.h"
#include "app/still.h"
#include "platform/olepro/property_frame.h"
#include "platform/window/window_handle.h"
#include "toolkit/bitmap.h"
#include "toolkit/form_border.h"
#include "toolkit/message_box.h"

TForm1* Form1 = nullptr;

// The icon resource sits in a static library, whose resource initialiser nothing else references.
static void InitMainIconResource() {
    Q_INIT_RESOURCE(vemora);
}

namespace {

// Every message of the program, exactly as the user sees it.
constexpr std::array<const char*, 6> kMessages = {
    "Внимание! Произошла ошибка при инициализации",              // InitFailed
    "Внимание! Произошла ошибка при построении графа фильтров",  // GraphFailed
    "Внимание! Камера не обнаружена.",                           // NoCamera
    "Камера не обнаружена",                                      // NoCameraListed
    "Камера не найдена",                                         // CameraNotFound
    "Внимание! Произошла ошибка при получении изображения",      // GrabFailed
};

void Show(TMessage message) {
    ShowMessage(QString::fromUtf8(MessageText(message)));
}

// Built by Unit1Initialization, destroyed by Unit1Finalization: never a static with a destructor,
// so no platform object can be left to static destruction.
TCaptureState* gState = nullptr;

TPropertyFrameFn gPropertyFrame = &OleCreatePropertyFrame;

QIcon MainIcon() {
    InitMainIconResource();
    QIcon icon;
    for (const char* size : {"16", "32", "48", "64", "128", "256"})
        icon.addFile(QStringLiteral(":/MAINICON/%1.png").arg(QLatin1String(size)));
    return icon;
}

// Frees what a connected media type holds: its object reference first, then its format block.
void ReleaseConnectedType(AM_MEDIA_TYPE& type) {
    if (type.pUnk) {
        type.pUnk->Release();
        type.pUnk = nullptr;
    }
    if (type.pbFormat) {
        CoTaskMemFree(type.pbFormat);
        type.pbFormat = nullptr;
    }
    type.cbFormat = 0;
}

}  // namespace

const char* MessageText(TMessage message) {
    return kMessages[static_cast<size_t>(message)];
}

TPropertyFrameFn SetPropertyFrameFunction(TPropertyFrameFn fn) {
    return std::exchange(gPropertyFrame, fn ? fn : &OleCreatePropertyFrame);
}

void Unit1Initialization() {
    if (!gState) gState = new TCaptureState;
}

void Unit1Finalization() {
    if (!gState) return;
    TCaptureState& s = *gState;
    // Enumeration side.
    s.FriendlyName.clear();
    s.PropBag.reset();
    s.DevEnum.reset();
    s.ClassEnum.reset();
    s.Moniker.reset();
    s.MonikerList.clear();
    // Graph side; releasing the graph's references ends the running graph.
    s.Graph.reset();
    s.Builder.reset();
    s.MediaControl.reset();
    s.VideoWindow.reset();
    s.CaptureFilter.reset();
    s.GrabberFilter.reset();
    s.Grabber.reset();
    FreeMediaType(s.GrabberType);
    delete std::exchange(gState, nullptr);
}

TCaptureState& CaptureState() {
    Unit1Initialization();
    return *gState;
}

TForm1::TForm1(QWidget* parent) : TForm(parent) {
    setupUi(this);
    SetSingleBorder(this, QSize(482, 289));  // system menu and minimise only, not resizable
    setWindowIcon(MainIcon());

    // Button-face colour behind the window and both panels.
    QPalette face = palette();
    face.setColor(QPalette::Window, face.color(QPalette::Button));
    setPalette(face);

    // Every control takes the window's font (children inherit it).
    QFont font(QStringLiteral("Tahoma"));
    font.setPixelSize(11);
    setFont(font);

    ListBox1->SetItemHeight(13);
    ListBox1->setFocus();  // the first tab stop gets the focus when the window is first activated

    connect(ListBox1, &TListBox::DblClick, this, [this] { DispatchEvent([this] { ListBox1DblClick(ListBox1); }); });
    connect(Button1, &QPushButton::clicked, this, [this] { DispatchEvent([this] { Button1Click(Button1); }); });
    connect(Button2, &QPushButton::clicked, this, [this] { DispatchEvent([this] { Button2Click(Button2); }); });

    InstallStillActions(this);
    InstallWindowAccess(this);
}

TForm1::~TForm1() {
    if (Form1 == this) Form1 = nullptr;
}

void TForm1::FormCreate(QObject*) {
    CoInitialize(nullptr);  // nested; balanced by FormDestroy
    if (FAILED(Initializ())) {
        Show(TMessage::InitFailed);
        return;
    }
    if (ListBox1->count() > 0) {
        if (FAILED(CreateGraph())) Show(TMessage::GraphFailed);
    } else {
        Show(TMessage::NoCamera);
    }
}

void TForm1::FormDestroy(QObject*) {
    TCaptureState& s = CaptureState();
    s.ClassEnum.reset();
    s.DevEnum.reset();
    s.Moniker.reset();
    s.PropBag.reset();
    s.FriendlyName.clear();
    CoUninitialize();
}

void TForm1::ListBox1DblClick(QObject*) {
    if (ListBox1->count() == 0) {
        Show(TMessage::CameraNotFound);
        return;
    }
    if (FAILED(CreateGraph())) Show(TMessage::GraphFailed);
}

HRESULT TForm1::Initializ() {
    TCaptureState& s = CaptureState();
    HRESULT hr = CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                                  s.DevEnum.put_void());
    if (hr != S_OK) return hr;
    hr = s.DevEnum->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, s.ClassEnum.put(), 0);
    if (hr != S_OK) return hr;
    if (!s.ClassEnum) return E_POINTER;

    s.MonikerList.clear();
    while (s.ClassEnum->Next(1, s.Moniker.put(), nullptr) == S_OK) {
        if (!s.Moniker) continue;
        if (FAILED(s.Moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, s.PropBag.put_void())) || !s.PropBag)
            continue;
        if (FAILED(s.PropBag->Read("FriendlyName", s.FriendlyName.put(), nullptr))) continue;
        std::string name;
        // A value that is no text cannot name a row: the device is skipped like a nameless one.
        if (FAILED(s.FriendlyName.toString(name))) continue;
        // Outside input: shown as plain text; bytes that are not UTF-8 become replacement characters.
        ListBox1->addItem(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())));
        s.MonikerList.push_back(s.Moniker);
    }

    if (ListBox1->count() == 0) {
        Show(TMessage::NoCameraListed);
        return E_FAIL;
    }
    ListBox1->SetItemIndex(0);
    return S_OK;
}

HRESULT TForm1::CreateGraph() {
    return CreateGraphFor(ListBox1->ItemIndex());
}

HRESULT TForm1::CreateGraphFor(int row) {
    TCaptureState& s = CaptureState();
    ForgetPreview();
    // The previous graph is neither stopped nor detached: dropping its references ends it.
    s.CaptureFilter.reset();
    s.VideoWindow.reset();
    s.MediaControl.reset();
    s.Grabber.reset();
    s.GrabberFilter.reset();
    s.Builder.reset();
    s.Graph.reset();
    s.PreviewRow = -1;
    ShowPreviewedRow(this);

    HRESULT hr =
        CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, s.Graph.put_void());
    if (FAILED(hr)) return hr;
    hr = CoCreateInstance(CLSID_SampleGrabber, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                          s.GrabberFilter.put_void());
    if (FAILED(hr)) return hr;
    hr = CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER, IID_ICaptureGraphBuilder2,
                          s.Builder.put_void());
    if (FAILED(hr)) return hr;
    hr = s.Graph->AddFilter(s.GrabberFilter.get(), "GRABBER");
    if (FAILED(hr)) return hr;
    hr = s.GrabberFilter->QueryInterface(IID_ISampleGrabber, s.Grabber.put_void());
    if (FAILED(hr)) return hr;

    FreeMediaType(s.GrabberType);  // holds no block; this zeroes the whole record
    s.GrabberType.majortype = MEDIATYPE_Video;
    s.GrabberType.subtype = MEDIASUBTYPE_RGB24;
    s.GrabberType.formattype = FORMAT_VideoInfo;
    s.Grabber->SetMediaType(&s.GrabberType);
    s.Grabber->SetBufferSamples(TRUE);
    s.Grabber->SetOneShot(FALSE);

    hr = s.Builder->SetFiltergraph(s.Graph.get());
    if (FAILED(hr)) return hr;

    if (row >= 0 && static_cast<size_t>(row) < s.MonikerList.size()) {
        // Neither result is examined: an unbound device leaves the capture filter empty, and
        // RenderStream below fails for want of a source.
        s.PreviewRow = row;
        ShowPreviewedRow(this);
        s.MonikerList[row]->BindToObject(nullptr, nullptr, IID_IBaseFilter, s.CaptureFilter.put_void());
        s.Graph->AddFilter(s.CaptureFilter.get(), "VideoCaptureFilter");
    }

    hr = s.Builder->RenderStream(&PIN_CATEGORY_PREVIEW, nullptr, s.CaptureFilter.get(), s.GrabberFilter.get(), nullptr);
    if (FAILED(hr)) return hr;
    hr = s.Graph->QueryInterface(IID_IVideoWindow, s.VideoWindow.put_void());
    if (FAILED(hr)) return hr;

    // Panel1's window handle, made now (its parents' first) if it has none yet: the start-up build runs
    // before the window is first shown. A handle of the platform's, not winId(): a native Panel1 would
    // become a Wayland subsurface that Qt repaints at the wrong offset.
    s.VideoWindow->put_WindowStyle(WS_CHILD | WS_CLIPSIBLINGS);
    s.VideoWindow->put_Owner(WindowHandle(Panel1));
    const QRect client = Panel1->rect();
    s.PreviewRect = RECT{0, 0, client.width(), client.height()};
    s.VideoWindow->SetWindowPosition(s.PreviewRect.left, s.PreviewRect.top, s.PreviewRect.right - s.PreviewRect.left,
                                     s.PreviewRect.bottom - s.PreviewRect.top);
    s.VideoWindow->put_Visible(OATRUE);

    hr = s.Graph->QueryInterface(IID_IMediaControl, s.MediaControl.put_void());
    if (FAILED(hr) || !s.MediaControl) return hr;
    // A camera that refuses to open or start fails the build like any other step: the user gets the
    // graph message instead of an empty preview that reports success.
    const HRESULT run = s.MediaControl->Run();
    if (FAILED(run)) return run;
    WatchPreview(this);  // a stream that fails from now on is told by the watch
    return hr;
}

void TForm1::Button2Click(QObject*) {
    if (ListBox1->count() == 0) {
        Show(TMessage::NoCamera);
        return;
    }
    if (FAILED(CaptureBitmap())) Show(TMessage::GrabFailed);
}

HRESULT TForm1::CaptureBitmap() {
    TCaptureState& s = CaptureState();
    HRESULT result = E_FAIL;
    if (!s.Grabber) return result;

    LONG bufferSize = 0;
    result = s.Grabber->GetCurrentBuffer(&bufferSize, nullptr);
    if (FAILED(result) || bufferSize <= 0) return result;

    // The grab's temporaries, released on every way out in this order: the sample bytes, the bitmap
    // object, then the connected type's object reference and format block.
    struct Temporaries {
        AM_MEDIA_TYPE connected{};
        std::unique_ptr<TBitmap> bitmap;
        std::unique_ptr<BYTE[]> bytes;  // the sample bytes, buffer-size long
        ~Temporaries() {
            bytes.reset();
            bitmap.reset();
            ReleaseConnectedType(connected);
        }
    } t;

    t.bitmap = std::make_unique<TBitmap>();

    result = s.Grabber->GetConnectedMediaType(&t.connected);
    if (FAILED(result)) return result;

    // The bitmap is described by the connection's VIDEOINFOHEADER; without a whole one there is nothing
    // to describe it with.
    if (t.connected.formattype != FORMAT_VideoInfo || !t.connected.pbFormat ||
        t.connected.cbFormat < sizeof(VIDEOINFOHEADER))
        return E_FAIL;
    VIDEOINFOHEADER video;
    std::memcpy(&video, t.connected.pbFormat, sizeof video);
    BITMAPINFO info;
    std::memset(&info, 0, sizeof info);
    info.bmiHeader = video.bmiHeader;

    void* bits = nullptr;
    HBITMAP dib = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    t.bitmap->SetHandle(dib);

    // Not zeroed first: a failed fetch fails the grab, and the copy below takes only what was fetched
    // (the DIB is zero beyond it), so zeros here would never be seen and would cost a third pass over
    // the frame.
    const size_t byteCount = static_cast<size_t>(bufferSize);
    t.bytes = std::make_unique_for_overwrite<BYTE[]>(byteCount);

    try {
        if (!bits) return E_FAIL;
        LONG fetched = bufferSize;
        const HRESULT fetch = s.Grabber->GetCurrentBuffer(&fetched, reinterpret_cast<LONG*>(t.bytes.get()));
        // A fetch that failed leaves nothing worth showing: the grab fails and Image1 keeps its picture.
        if (FAILED(fetch)) return fetch;
        DibDescription d;
        if (!GetDibDescription(dib, &d)) return E_FAIL;
        // Never past either buffer: the sample size, the bytes fetched and the DIB's pixel memory bound it.
        const size_t got = fetched > 0 ? std::min(static_cast<size_t>(fetched), byteCount) : 0;
        const size_t length = std::min({static_cast<size_t>(t.connected.lSampleSize), got, d.sizeImage});
        std::memcpy(bits, t.bytes.get(), length);
        Image1->SetPicture(*t.bitmap);
    } catch (...) {
        return E_FAIL;
    }
    return result;
}

void TForm1::Button1Click(QObject*) {
    TCaptureState& s = CaptureState();
    if (!s.CaptureFilter) return;

    // Runs the graph again however the dialog part ends, an exception included. A capture filter
    // without a media control (a build that failed after binding the device) has nothing to stop or run.
    const ComPtr<IMediaControl> control = s.MediaControl;  // the handler's own reference for the call
    // A graph the device watch rebuilt while the dialog was open (its camera pulled out and back) runs already;
    // the one stopped here is no longer the preview and stays stopped.
    // A preview that ran when the dialog opened and whose camera another program took meanwhile is built anew, as a
    // double-click would: the build reaches a camera another program streams through PipeWire's node of it, where
    // the daemon offers one. One that still cannot run gives the graph message, as at the build, once the dialog
    // has closed; never while an exception unwinds through here. A graph that never ran gave its message when it
    // was built.
    OAFilterState before = State_Stopped;
    if (control && FAILED(control->GetState(0, &before))) before = State_Stopped;
    struct RunAgain {
        TForm1* form;
        IMediaControl* control;
        bool wasRunning;
        int unwinding = std::uncaught_exceptions();
        ~RunAgain() {
            if (!control || CaptureState().MediaControl.get() != control) return;
            const bool mayTell = wasRunning && std::uncaught_exceptions() == unwinding;
            HRESULT run = control->Run();
            if (run == E_DEVICE_BUSY && mayTell)
                run = form->CreateGraphFor(CaptureState().PreviewRow);  // watches the preview itself
            else if (SUCCEEDED(run))
                WatchPreview(form);
            if (FAILED(run) && mayTell) Show(TMessage::GraphFailed);
        }
    } runAgain{this, control.get(), before == State_Running};

    if (control) control->Stop();

    ComPtr<IAMStreamConfig> config;
    ComPtr<ISpecifyPropertyPages> pages;
    struct PageList {
        CAUUID list{0, nullptr};
        ~PageList() { CoTaskMemFree(list.pElems); }
    } pageList;

    if (!s.Builder) return;
    if (FAILED(s.Builder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, s.CaptureFilter.get(),
                                        IID_IAMStreamConfig, config.put_void())) ||
        !config)
        return;
    if (FAILED(config.As(pages)) || !pages) return;
    pages->GetPages(&pageList.list);
    pages.reset();

    // Captioned with the camera whose pages these are, the previewed one, even when the selection has moved on.
    const int row = s.PreviewRow;
    const std::string caption =
        row >= 0 && row < ListBox1->count() ? ListBox1->item(row)->text().toStdString() : std::string();
    IUnknown* objects[1] = {config.get()};
    gPropertyFrame(WindowHandle(this), 0, 0, caption.c_str(), 1, objects, pageList.list.cElems, pageList.list.pElems, 0,
                   0, nullptr);
    config.reset();
    CoTaskMemFree(std::exchange(pageList.list.pElems, nullptr));
}
