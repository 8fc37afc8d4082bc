// Test doubles for the property pages: a capture output's stream configuration and camera controls, and a modal-frame
// driver.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QTimer>
#include <QWidget>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/com/com.h"
#include "platform/dshow/camera_controls.h"
#include "platform/dshow/dshow.h"
#include "platform/olepro/property_frame.h"

namespace olepro_test {

inline REFERENCE_TIME IntervalOf(double fps) {
    return static_cast<REFERENCE_TIME>(std::llround(1e7 / fps));
}

// A format as the fake device holds it.
struct Format {
    GUID subtype = MEDIASUBTYPE_YUY2;
    LONG width = 0;
    LONG height = 0;
    REFERENCE_TIME interval = 0;
    friend bool operator==(const Format&, const Format&) = default;
};

// One capability: a format, and optionally a range of intervals it allows.
struct Caps {
    Format format;
    REFERENCE_TIME minInterval = 0;  // 0: only format.interval
    REFERENCE_TIME maxInterval = 0;
};

inline AM_MEDIA_TYPE* NewType(const Format& f) {
    auto* type = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
    std::memset(type, 0, sizeof *type);
    type->majortype = MEDIATYPE_Video;
    type->subtype = f.subtype;
    type->formattype = FORMAT_VideoInfo;
    type->bFixedSizeSamples = TRUE;
    type->cbFormat = sizeof(VIDEOINFOHEADER);
    type->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(sizeof(VIDEOINFOHEADER)));
    VIDEOINFOHEADER header{};
    header.AvgTimePerFrame = f.interval;
    header.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    header.bmiHeader.biWidth = f.width;
    header.bmiHeader.biHeight = f.height;
    header.bmiHeader.biPlanes = 1;
    header.bmiHeader.biBitCount = 16;
    header.bmiHeader.biCompression = f.subtype.Data1;
    std::memcpy(type->pbFormat, &header, sizeof header);
    return type;
}

// What a media type handed to SetFormat says.
inline std::optional<Format> FormatOfType(const AM_MEDIA_TYPE* type) {
    if (!type || type->majortype != MEDIATYPE_Video || type->formattype != FORMAT_VideoInfo || !type->pbFormat ||
        type->cbFormat < sizeof(VIDEOINFOHEADER))
        return std::nullopt;
    VIDEOINFOHEADER header;
    std::memcpy(&header, type->pbFormat, sizeof header);
    return Format{type->subtype, header.bmiHeader.biWidth, std::abs(header.bmiHeader.biHeight), header.AvgTimePerFrame};
}

// Builds a control description: Control(id, "name", kind).Range(0, 10).Value(default, current)...
struct Control {
    CameraControlInfo info;
    Control(uint32_t id, std::string name, CameraControlKind kind) {
        info.id = id;
        info.name = std::move(name);
        info.kind = kind;
        if (kind == CameraControlKind::Boolean) info.maximum = 1;
    }
    Control& Range(int64_t minimum, int64_t maximum, int64_t step = 1) {
        info.minimum = minimum;
        info.maximum = maximum;
        info.step = step;
        return *this;
    }
    Control& Value(int64_t defaultValue, int64_t value) {
        info.defaultValue = defaultValue;
        info.value = value;
        return *this;
    }
    Control& Inactive() {
        info.inactive = true;
        return *this;
    }
    Control& ReadOnly() {
        info.readOnly = true;
        return *this;
    }
    Control& Menu(std::vector<CameraControlMenuItem> items) {
        info.menu = std::move(items);
        info.minimum = 0;
        info.maximum = static_cast<int64_t>(info.menu.size()) - 1;
        return *this;
    }
    operator CameraControlInfo() const { return info; }
};

// A capture output's stream configuration, with camera controls when `offerControls` is set.
// Records every SetFormat and SetControl call.
class FakeCapture final : public ComObject<IAMStreamConfig, ICameraControls> {
public:
    std::vector<Caps> caps;
    Format current;
    bool getFormatFails = false;
    HRESULT setFormatResult = S_OK;
    // What the device really takes for an asked format (default: the format itself).
    std::function<Format(const Format&)> coerce;
    std::vector<Format> setFormats;

    bool offerControls = true;
    std::vector<CameraControlInfo> controls;
    std::vector<std::pair<uint32_t, int64_t>> writes;  // accepted and refused alike, in order
    bool refuseInactive = false;                       // writes to an inactive control fail
    std::function<HRESULT(uint32_t, int64_t)> refuse;  // other refusals
    // Control ids switched inactive while the given boolean control is on (an auto mode).
    std::vector<std::pair<uint32_t, uint32_t>> autoModes;  // {auto control, manual control}

    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (iid == IID_ICameraControls && !offerControls) {
            if (object) *object = nullptr;
            return E_NOINTERFACE;
        }
        return QueryListed(iid, object);
    }

    HRESULT SetFormat(AM_MEDIA_TYPE* type) override {
        std::optional<Format> asked = FormatOfType(type);
        if (!asked) return E_POINTER;
        setFormats.push_back(*asked);
        if (FAILED(setFormatResult)) return setFormatResult;
        current = coerce ? coerce(*asked) : *asked;
        return S_OK;
    }
    HRESULT GetFormat(AM_MEDIA_TYPE** type) override {
        if (!type) return E_POINTER;
        *type = nullptr;
        if (getFormatFails) return E_FAIL;
        *type = NewType(current);
        return S_OK;
    }
    HRESULT GetNumberOfCapabilities(int* count, int* size) override {
        *count = static_cast<int>(caps.size());
        *size = sizeof(VIDEO_STREAM_CONFIG_CAPS);
        return S_OK;
    }
    HRESULT GetStreamCaps(int index, AM_MEDIA_TYPE** type, BYTE* capsOut) override {
        if (index < 0 || index >= static_cast<int>(caps.size())) return S_FALSE;
        const Caps& c = caps[index];
        *type = NewType(c.format);
        VIDEO_STREAM_CONFIG_CAPS scc{};
        scc.guid = FORMAT_VideoInfo;
        scc.width = c.format.width;
        scc.height = c.format.height;
        scc.MinFrameInterval = c.minInterval ? c.minInterval : c.format.interval;
        scc.MaxFrameInterval = c.maxInterval ? c.maxInterval : c.format.interval;
        std::memcpy(capsOut, &scc, sizeof scc);
        return S_OK;
    }

    HRESULT GetControls(std::vector<CameraControlInfo>* out) override {
        *out = controls;
        return S_OK;
    }
    HRESULT SetControl(uint32_t id, int64_t value) override {
        writes.emplace_back(id, value);
        CameraControlInfo* control = Find(id);
        if (!control) return E_INVALIDARG;
        if (control->readOnly) return VFW_E_WRONG_STATE;
        if (refuseInactive && control->inactive) return VFW_E_WRONG_STATE;
        if (refuse)
            if (HRESULT hr = refuse(id, value); FAILED(hr)) return hr;
        if (control->kind == CameraControlKind::Button) return S_OK;
        if (value < control->minimum || value > control->maximum) return E_INVALIDARG;
        control->value = value;
        for (const auto& [autoId, manualId] : autoModes)
            if (autoId == id)
                if (CameraControlInfo* manual = Find(manualId)) manual->inactive = value != 0;
        return S_OK;
    }

    CameraControlInfo* Find(uint32_t id) {
        for (CameraControlInfo& c : controls)
            if (c.id == id) return &c;
        return nullptr;
    }
    ULONG Refs() {
        AddRef();
        return Release();
    }
};

// Holds COM initialised on the test's thread for the length of a test.
class ComScope {
public:
    ComScope() { EXPECT_TRUE(SUCCEEDED(CoInitialize(nullptr))); }
    ~ComScope() { CoUninitialize(); }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;
};

// The page of `clsid` as the frame opens it: created, handed `object`, its widget built in a new host.
inline void OpenPageOver(REFCLSID clsid, IUnknown* object, ComPtr<IPropertyPage>& page, std::unique_ptr<QWidget>& host,
                         QWidget*& widget) {
    ASSERT_EQ(CoCreateInstance(clsid, page), S_OK);
    IUnknown* objects[] = {object};
    ASSERT_EQ(page->SetObjects(1, objects), S_OK);
    host = std::make_unique<QWidget>();
    ASSERT_EQ(page->CreatePage(host.get(), &widget), S_OK);
    ASSERT_NE(widget, nullptr);
}

// The page as the frame closes it: deactivated, its objects let go, released; then its host.
inline void ClosePage(ComPtr<IPropertyPage>& page, std::unique_ptr<QWidget>& host) {
    if (page) {
        page->Deactivate();
        page->SetObjects(0, nullptr);
        page.reset();
    }
    host.reset();
}

// Runs `action` on the property frame once it is the active modal widget. If the frame is still
// open after the deadline, the test fails and every open modal dialog is closed, so nothing hangs.
class ModalDriver {
public:
    explicit ModalDriver(std::function<void(QDialog*)> action, int deadlineMs = 5000) : action_(std::move(action)) {
        QObject::connect(&poll_, &QTimer::timeout, [this] { Poll(); });
        poll_.start(5);
        watchdog_.setSingleShot(true);
        QObject::connect(&watchdog_, &QTimer::timeout, [this] { GiveUp(); });
        watchdog_.start(deadlineMs);
    }
    ~ModalDriver() {
        poll_.stop();
        watchdog_.stop();
    }
    bool ran() const { return ran_; }
    bool timedOut() const { return timedOut_; }

private:
    void Poll() {
        if (ran_) return;
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!dialog || dialog->objectName() != QLatin1String("propertyFrame")) return;
        ran_ = true;
        action_(dialog);
    }
    void GiveUp() {
        poll_.stop();
        bool closed = false;
        while (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
            dialog->reject();
            closed = true;
        }
        if (closed || !ran_) {
            timedOut_ = true;
            ADD_FAILURE() << (ran_ ? "the property frame stayed open" : "the property frame never became modal");
        }
    }

    std::function<void(QDialog*)> action_;
    QTimer poll_;
    QTimer watchdog_;
    bool ran_ = false;
    bool timedOut_ = false;
};

// A property page the frame tests register for their own class id: records what the frame asks.
class RecordingPage final : public ComObject<IPropertyPage> {
public:
    struct Log {
        std::vector<std::string> calls;
        bool dirty = false;
        HRESULT applyResult = S_OK;
        HRESULT setObjectsResult = S_OK;
        ComPtr<IPropertyPageSite> site;  // the site the page was given, to report changes through
        int alive = 0;
    };
    RecordingPage(Log* log, std::string title) : log_(log), title_(std::move(title)) { ++log_->alive; }
    ~RecordingPage() override { --log_->alive; }

    HRESULT SetPageSite(IPropertyPageSite* site) override {
        log_->calls.push_back(site ? "SetPageSite" : "SetPageSite(null)");
        log_->site = ComPtr<IPropertyPageSite>(site);
        return S_OK;
    }
    HRESULT SetObjects(ULONG count, IUnknown** objects) override {
        log_->calls.push_back(count ? "SetObjects" : "SetObjects(0)");
        if (count == 0) {
            objects_.clear();
            return S_OK;
        }
        if (FAILED(log_->setObjectsResult)) return log_->setObjectsResult;
        for (ULONG i = 0; i < count; ++i) objects_.emplace_back(objects[i]);
        return S_OK;
    }
    HRESULT GetTitle(std::string* title) override {
        *title = title_;
        return S_OK;
    }
    HRESULT CreatePage(QWidget* parent, QWidget** page) override {
        log_->calls.push_back("CreatePage");
        *page = new QWidget(parent);
        return S_OK;
    }
    HRESULT IsPageDirty() override { return log_->dirty ? S_OK : S_FALSE; }
    HRESULT Apply() override {
        log_->calls.push_back("Apply");
        if (SUCCEEDED(log_->applyResult)) log_->dirty = false;
        return log_->applyResult;
    }
    HRESULT Deactivate() override {
        log_->calls.push_back("Deactivate");
        return S_OK;
    }

private:
    Log* log_;
    std::string title_;
    std::vector<ComPtr<IUnknown>> objects_;
};

}  // namespace olepro_test
