// Cameras plugged in or out: a camera that appears is appended as a row with its moniker, one that comes back
// takes its old row, and rows never move; the first camera of an empty list is selected and previewed.
#include "app/hotplug.h"

#include <memory>
#include <optional>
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

// Hears the enumerator's watch on the UI thread.
class DeviceChangeSink final : public ComObject<IDeviceChangeSink> {
public:
    explicit DeviceChangeSink(TForm1* form) : form_(form) {}
    void DeviceArrived(IMoniker* moniker) override {
        DispatchEvent([this, moniker] { ::DeviceArrived(form_, moniker); });
    }
    // The row stays where it is, with the moniker it had: binding it fails from now on, so a double-click
    // gives the graph message, and a preview of it keeps its last frame.
    void DeviceRemoved(LPCOLESTR) override {}

private:
    TForm1* form_;
};

// The watch and what it knows of the rows. Owned by the UI thread, from StartDeviceWatch to StopDeviceWatch.
struct DeviceWatchState {
    ComPtr<IDeviceWatch> watch;
    ComPtr<DeviceChangeSink> sink;
    // The "DevicePath" of row i (empty where unknown), read when first needed: the start-up rows are not asked
    // before a camera arrives.
    std::vector<std::optional<std::string>> rowPaths;
};
std::unique_ptr<DeviceWatchState> gWatch;

void DeviceArrived(TForm1* form, IMoniker* moniker) {
    if (!gWatch || !moniker) return;
    TCaptureState& s = CaptureState();
    // A device without a readable name is not listed, as at start-up.
    const std::optional<std::string> name = ReadProperty(moniker, "FriendlyName");
    if (!name) return;
    const std::string path = ReadProperty(moniker, "DevicePath").value_or(std::string());
    // Outside input: shown as plain text, bytes that are not UTF-8 as replacement characters.
    const QString text = QString::fromUtf8(name->data(), static_cast<qsizetype>(name->size()));
    std::vector<std::optional<std::string>>& paths = gWatch->rowPaths;
    paths.resize(s.MonikerList.size());

    // A device seen before takes its own row again, with the fresh moniker (and its name as it is now).
    if (!path.empty()) {
        for (size_t row = 0; row < paths.size(); ++row) {
            if (!paths[row]) paths[row] = ReadProperty(s.MonikerList[row].get(), "DevicePath").value_or(std::string());
            if (*paths[row] != path) continue;
            s.MonikerList[row] = ComPtr<IMoniker>(moniker);
            if (QListWidgetItem* item = form->ListBox1->item(static_cast<int>(row)); item && item->text() != text)
                item->setText(text);
            return;
        }
    }

    const bool wasEmpty = form->ListBox1->count() == 0;
    form->ListBox1->addItem(text);
    s.MonikerList.push_back(ComPtr<IMoniker>(moniker));
    paths.push_back(path);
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
