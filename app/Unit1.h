// The main window TForm1: its controls, handlers and capture operations, and the module-level capture state.
#pragma once

#include <vector>

#include "app/hotplug.h"
#include "app/stream_watch.h"
#include "platform/com/com.h"
#include "platform/com/variant.h"
#include "platform/dshow/dshow.h"
#include "toolkit/application.h"
#include "ui_Unit1.h"

// The window holds only its controls (the Ui members); what the capture operations share lives in
// the module-level capture state below.
class TForm1 : public TForm, public Ui::TForm1 {
    Q_OBJECT
public:
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

    void FormCreate(QObject* Sender);
    void FormDestroy(QObject* Sender);
    void ListBox1DblClick(QObject* Sender);
    void Button1Click(QObject* Sender);
    void Button2Click(QObject* Sender);

    HRESULT Initializ();
    HRESULT CreateGraph();
    HRESULT CaptureBitmap();

    // CreateGraph's steps for the device of `row` instead of the selected row's: the device watch rebuilds the
    // preview of a camera that came back without moving the selection. CreateGraph builds for the selected row.
    HRESULT CreateGraphFor(int row);

protected:
    // The device watch is no part of the two handlers: it starts once FormCreate has listed the devices and
    // shown its messages, and stops before FormDestroy releases the enumerator.
    void DoCreate() override {
        FormCreate(this);
        StartDeviceWatch(this);
    }
    void DoDestroy() override {
        StopWatchingPreview();
        StopDeviceWatch();
        FormDestroy(this);
    }
};

extern TForm1* Form1;

// The capture state of this module. Enumeration side first, graph side second. Owned by the UI
// thread; the streaming threads never see it.
struct TCaptureState {
    ComPtr<ICreateDevEnum> DevEnum;             // device enumerator
    ComPtr<IEnumMoniker> ClassEnum;             // class enumerator
    ComPtr<IMoniker> Moniker;                   // current moniker
    ComPtr<IPropertyBag> PropBag;               // property bag
    OleVariant FriendlyName;                    // friendly-name value
    std::vector<ComPtr<IMoniker>> MonikerList;  // device moniker list: entry i is row i of ListBox1

    ComPtr<IGraphBuilder> Graph;            // graph builder
    ComPtr<ICaptureGraphBuilder2> Builder;  // capture graph builder
    ComPtr<IBaseFilter> GrabberFilter;      // grabber filter
    ComPtr<ISampleGrabber> Grabber;         // sample grabber
    ComPtr<IBaseFilter> CaptureFilter;      // capture filter
    ComPtr<IVideoWindow> VideoWindow;       // video window
    ComPtr<IMediaControl> MediaControl;     // media control
    AM_MEDIA_TYPE GrabberType{};            // grabber media type
    RECT PreviewRect{};                     // Panel1's client rectangle at the last placing
    int PreviewRow = -1;                    // the row whose device the last build bound, -1 for none
};

// Module initialisation and teardown of Unit1, run explicitly by the program's start and end
// sequence (never by a static destructor). Teardown releases everything left in the state.
void Unit1Initialization();
void Unit1Finalization();
// The state between the two (tests read it; nothing else outside this module touches it).
TCaptureState& CaptureState();

// The texts of every message the program shows.
enum class TMessage { InitFailed, GraphFailed, NoCamera, NoCameraListed, CameraNotFound, GrabFailed };
const char* MessageText(TMessage message);

// The property frame the settings handler opens (tests put their own in its place).
using TPropertyFrameFn = HRESULT (*)(HWND, UINT, UINT, LPCOLESTR, ULONG, IUnknown**, ULONG, const CLSID*, LCID, DWORD,
                                     void*);
TPropertyFrameFn SetPropertyFrameFunction(TPropertyFrameFn fn);
