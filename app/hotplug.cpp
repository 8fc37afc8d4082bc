// Cameras plugged in or out: a camera that appears is appended as a row with its moniker, one that comes back
// takes its old row (and its preview again, when it was the one previewed), and rows never move; the first camera
// of an empty list is selected and previewed.
#include "app/hotplug.h"

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/Unit1.h"
#include "toolkit/application.h"
#include "toolkit/message_box.h"

namespace {

// A text property of the device behind a moniker, as the property bag gives it.
std::optional<std::string> ReadProperty(IMoniker* moniker, LPCOLESTR property) {
    ComPtr<IPropertyBag> bag;
    if (!moniker || FAILED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.put_void())) || !bag)
        return std::nullopt;
    OleVariant value;
    if (FAILED(bag->Read(property, value.put(), nullptr))) return std::nullopt;
    std::string text;
    if (FAILED(value.toString(text))) return std::nullopt;
    return text;
}

void DeviceArrived(TForm1* form, IMoniker* moniker);
void DeviceRemoved(const std::string& path);

// Hears the enumerator's watch on the UI thread.
class DeviceChangeSink final : public ComObject<IDeviceChangeSink> {
public:
    explicit DeviceChangeSink(TForm1* form) : form_(form) {}
    void DeviceArrived(IMoniker* moniker) override {
        DispatchEvent([this, moniker] { ::DeviceArrived(form_, moniker); });
    }
    // The row stays where it is, with the moniker it had: binding it fails from now on, so a double-click
    // gives the graph message, and a preview of it keeps its last frame.
    void DeviceRemoved(LPCOLESTR path) override {
        const std::string gone = path ? path : "";
        DispatchEvent([gone] { ::DeviceRemoved(gone); });
    }

private:
    TForm1* form_;
};

// What the watch knows of row i of the device list.
struct RowInfo {
    bool added = false;  // appended by the watch; false for the rows of the start-up listing
};

// The watch and what it knows of the rows. Owned by the UI thread, from StartDeviceWatch to StopDeviceWatch.
struct DeviceWatchState {
    ComPtr<IDeviceWatch> watch;
    ComPtr<DeviceChangeSink> sink;
    std::vector<RowInfo> rows;
    std::set<std::string> gone;  // the paths announced gone and not come back since
};
std::unique_ptr<DeviceWatchState> gWatch;

void DeviceRemoved(const std::string& path) {
    if (gWatch && !path.empty()) gWatch->gone.insert(path);
}

void DeviceArrived(TForm1* form, IMoniker* moniker) {
    if (!gWatch || !moniker) return;
    TCaptureState& s = CaptureState();
    // A device without a readable name is not listed, as at start-up.
    const std::optional<std::string> name = ReadProperty(moniker, "FriendlyName");
    if (!name) return;
    const std::string path = ReadProperty(moniker, "DevicePath").value_or(std::string());
    // Outside input: shown as plain text, bytes that are not UTF-8 as replacement characters.
    const QString text = QString::fromUtf8(name->data(), static_cast<qsizetype>(name->size()));
    std::vector<RowInfo>& rows = gWatch->rows;
    rows.resize(s.MonikerList.size());

    // A device without a path cannot be recognised: it is a new row each time. The rows' monikers are compared,
    // never bound or read: those of the start-up listing are left as Initializ made them.
    if (!path.empty()) {
        const bool cameBack = gWatch->gone.erase(path) > 0;
        for (size_t row = 0; row < rows.size(); ++row) {
            const RowInfo& info = rows[row];
            if (!s.MonikerList[row] || s.MonikerList[row]->IsEqual(moniker) != S_OK) continue;
            // A camera of the start-up listing that never went (the watch starts by announcing every camera
            // present) keeps the moniker it was listed with until program end. A row the watch added takes
            // the watch's newest way to reach its camera.
            if (!cameBack && !info.added) return;
            // Its own row again, with the fresh moniker and its name as it is now.
            s.MonikerList[row] = ComPtr<IMoniker>(moniker);
            if (QListWidgetItem* item = form->ListBox1->item(static_cast<int>(row)); item && item->text() != text)
                item->setText(text);
            // The camera the last build was for (its preview froze when it went, or a build failed while it was
            // away): previewed again, as a double-click on its row would, whichever row is selected now.
            if (cameBack && s.PreviewRow == static_cast<int>(row) && FAILED(form->CreateGraphFor(s.PreviewRow)))
                ShowMessage(QString::fromUtf8(MessageText(TMessage::GraphFailed)));
            return;
        }
    }

    const bool wasEmpty = form->ListBox1->count() == 0;
    form->ListBox1->addItem(text);
    s.MonikerList.push_back(ComPtr<IMoniker>(moniker));
    rows.push_back({true});
    if (!wasEmpty) return;
    // The first camera of a machine that had none: selected and previewed as at start-up.
    form->ListBox1->SetItemIndex(0);
    if (FAILED(form->CreateGraph())) ShowMessage(QString::fromUtf8(MessageText(TMessage::GraphFailed)));
}

}  // namespace

void StartDeviceWatch(TForm1* form) {
    if (gWatch) return;
    TCaptureState& s = CaptureState();
    ComPtr<IDeviceWatch> watch;
    if (!s.DevEnum || FAILED(s.DevEnum.As(watch)) || !watch) return;
    auto state = std::make_unique<DeviceWatchState>();
    state->sink = MakeCom<DeviceChangeSink>(form);
    if (watch->Advise(CLSID_VideoInputDeviceCategory, state->sink.get()) != S_OK) return;
    state->watch = std::move(watch);
    gWatch = std::move(state);
}

void StopDeviceWatch() {
    if (!gWatch) return;
    gWatch->watch->Unadvise();
    gWatch.reset();
}

bool CameraGone(int row) {
    TCaptureState& s = CaptureState();
    if (!gWatch || row < 0 || static_cast<size_t>(row) >= s.MonikerList.size()) return false;
    const std::optional<std::string> path = ReadProperty(s.MonikerList[row].get(), "DevicePath");
    return path && gWatch->gone.count(*path) > 0;
}
