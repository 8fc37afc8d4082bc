// Fuzzes the V4L2 control listing against a driver whose every answer comes from the input (ranges, menus, names,
// types, flags, ids that repeat or go backwards), then builds and drives the camera-controls page over the result.
#include <linux/videodev2.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QWidget>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "platform/dshow/camera_controls.h"
#include "platform/dshow/dshow.h"
#include "platform/dshow/v4l2_controls.h"
#include "platform/olepro/property_frame.h"
#include "tests/streaming/fake_v4l2.h"
#include "tests/streaming/fake_v4l2_query.h"

namespace {

// Aborting makes the fuzzer report a broken promise as a crash and keep the input that caused it.
// Unlike assert, it still runs when NDEBUG is defined.
void Check(bool ok) {
    if (!ok) std::abort();
}

// ReadScript clamps the input's count byte to this, so a byte of 200 gives 24 controls.
constexpr size_t kMaxControls = 24;

// How the driver answers a NEXT_CTRL query.
enum class Walk : uint8_t {
    Correct,     // the first control with a larger id, as the kernel does
    TableOrder,  // the table's entries one after another, whatever their ids (backwards, repeated)
    Stuck,       // always the first entry
    Echo,        // the control with the asked id itself, else the first entry
};

// One table entry, filled straight from the input. Nothing is put in order first: minimum may
// exceed maximum, step may be zero and two entries may share an id.
struct Control {
    uint32_t id, type, flags;
    int64_t minimum, maximum;
    uint64_t step;
    int64_t defaultValue, value;
    uint64_t menuMask;  // bit (index % 64): QUERYMENU answers that index
    char name[32];      // copied as is: no terminator needed
};

// All the driver's decisions for one run. FuzzDriver keeps a reference to it, so the script must
// outlive the driver.
struct Script {
    Walk walk = Walk::Correct;
    bool noExtended = false, failOpen = false, failGet = false, failSet = false, buildPage = false;
    std::vector<Control> controls;
};

class FuzzDriver final : public dshow_internal::V4l2Io {
public:
    explicit FuzzDriver(const Script& script) : s_(script) {
        // byId_ holds positions in the table, not copies. The stable sort keeps entries with equal
        // ids in table order, so the first of them is met first, the same one that Exact finds.
        for (size_t i = 0; i < s_.controls.size(); ++i) byId_.push_back(i);
        std::stable_sort(byId_.begin(), byId_.end(),
                         [&](size_t a, size_t b) { return s_.controls[a].id < s_.controls[b].id; });
    }
    int opens = 0, closes = 0;
    long queries = 0, menuQueries = 0;

    int open(const char*, int) override {
        if (s_.failOpen) return Fail(ENOENT);
        ++opens;
        // Rewinding on each open lets a TableOrder walk begin at the first entry again.
        cursor_ = 0;
        // The one descriptor this driver hands out. It names no real file; close and ioctl check
        // that it comes back unchanged.
        return 7;
    }
    int close(int fd) override {
        Check(fd == 7);
        ++closes;
        return 0;
    }
    int ioctl(int fd, unsigned long request, void* arg) override {
        // Exactly one open must be outstanding, so a request after close, or while a second open
        // is pending, aborts.
        Check(fd == 7 && opens == closes + 1);
        switch (request) {
            case VIDIOC_QUERY_EXT_CTRL: {
                // Counted before the refusal below, so the failed extended attempt also uses up
                // part of the query limit in CheckListing.
                ++queries;
                if (s_.noExtended) return Fail(ENOTTY);
                auto* q = static_cast<v4l2_query_ext_ctrl*>(arg);
                const Control* c = Resolve(q->id);
                if (!c) return Fail(EINVAL);
                streamtest::FillQuery(*c, q);
                // Copies the whole field, so a name that fills all 32 bytes reaches the listing
                // code with no terminator.
                std::memcpy(q->name, c->name, sizeof q->name);
                return 0;
            }
            case VIDIOC_QUERYCTRL: {
                ++queries;
                auto* q = static_cast<v4l2_queryctrl*>(arg);
                const Control* c = Resolve(q->id);
                if (!c) return Fail(EINVAL);
                streamtest::FillQuery(*c, q);
                std::memcpy(q->name, c->name, sizeof q->name);
                return 0;
            }
            case VIDIOC_QUERYMENU: {
                ++menuQueries;
                auto* m = static_cast<v4l2_querymenu*>(arg);
                const Control* c = Exact(m->id);
                // The mask repeats every 64 indexes: index 65 tests bit 1, just as index 1 does.
                // Holes in the mask become menu entries that fail in the middle of the range.
                if (!c || !(c->menuMask >> (m->index % 64) & 1)) return Fail(EINVAL);
                // A label per index from the control's name bytes, rotated, with no terminator.
                for (size_t k = 0; k < sizeof m->name; ++k) m->name[k] = c->name[(k + m->index) % sizeof c->name];
                // In v4l2_querymenu, value shares a union with name, so it has to be written after
                // the label or the label would overwrite it. The sum is done unsigned because it
                // may wrap: the largest int64 plus index 1 becomes the smallest, without signed
                // overflow.
                if (c->type == V4L2_CTRL_TYPE_INTEGER_MENU)
                    m->value = static_cast<int64_t>(static_cast<uint64_t>(c->value) + m->index);
                return 0;
            }
            case VIDIOC_G_CTRL: {
                auto* v = static_cast<v4l2_control*>(arg);
                const Control* c = Exact(v->id);
                if (!c || s_.failGet) return Fail(EIO);
                // The plain request carries only 32 bits, so a stored 0x100000005 is read as 5,
                // while the extended request below returns all 64 bits.
                v->value = static_cast<int32_t>(c->value);
                return 0;
            }
            case VIDIOC_G_EXT_CTRLS: {
                auto* cs = static_cast<v4l2_ext_controls*>(arg);
                // The caller must ask for a single control at a time, and controls[0] is read only
                // after this check.
                Check(cs->count == 1 && cs->controls);
                const Control* c = Exact(cs->controls[0].id);
                if (!c || s_.failGet) return Fail(EIO);
                cs->controls[0].value64 = c->value;
                return 0;
            }
            // Writes are accepted or refused without being looked at or stored, so a later read
            // still returns the script's value.
            case VIDIOC_S_CTRL:
            case VIDIOC_S_EXT_CTRLS:
                return s_.failSet ? Fail(EBUSY) : 0;
            default:
                return Fail(ENOTTY);
        }
    }

private:
    // Follows the system call convention: the reason goes in errno and the result is -1.
    static int Fail(int e) {
        errno = e;
        return -1;
    }
    // Returns the first entry with the id, so later duplicates cannot be reached this way.
    const Control* Exact(uint32_t id) const {
        for (const Control& c : s_.controls)
            if (c.id == id) return &c;
        return nullptr;
    }
    // Without a NEXT flag this is a plain lookup; with one, the walk mode picks the answer and
    // null becomes EINVAL, the end of the list. With ids 5, 9, 9 in Correct mode, asking after 5
    // gives the first 9 and asking after 9 gives null. An entry id may itself carry a flag bit:
    // 0x80000001 is stripped to 1 when asked after, so even Correct returns that entry again.
    const Control* Resolve(uint32_t asked) {
        constexpr uint32_t kNext = V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND;
        const uint32_t id = asked & ~kNext;
        if (!(asked & kNext)) return Exact(id);
        const auto& all = s_.controls;
        if (all.empty()) return nullptr;
        switch (s_.walk) {
            case Walk::Correct:
                for (size_t i : byId_)
                    if (all[i].id > id) return &all[i];
                return nullptr;
            case Walk::TableOrder:
                // The asked id is ignored. Moving the cursor is the state change that keeps this
                // method from being const.
                return cursor_ < all.size() ? &all[cursor_++] : nullptr;
            case Walk::Stuck:
                return &all[0];
            case Walk::Echo:
                // Asking after an entry's own id gives that entry again, so a caller that trusts
                // the driver to advance would loop forever.
                if (const Control* c = Exact(id)) return c;
                return &all[0];
        }
        return nullptr;
    }

    const Script& s_;
    std::vector<size_t> byId_;
    size_t cursor_ = 0;
};

// The order of the reads is the input format: changing it gives saved inputs another meaning.
// Bytes left over after the controls feed the edits in DrivePage.
Script ReadScript(fuzz::Input& in) {
    Script s;
    const auto mode = in.Take<uint8_t>();
    // The low two bits cover all four walks, and the higher bits are independent switches. A mode
    // of 0x46 means Stuck, noExtended and buildPage.
    s.walk = static_cast<Walk>(mode & 3);
    s.noExtended = mode & 4;
    s.failOpen = mode & 8;
    s.failGet = mode & 16;
    s.failSet = mode & 32;
    s.buildPage = mode & 64;
    const size_t count = std::min<size_t>(in.Take<uint8_t>(), kMaxControls);
    // Stops early when the input runs out, so the table may be shorter than count. A full entry
    // uses 92 bytes.
    for (size_t i = 0; i < count && in.Left() > 0; ++i) {
        Control c;
        c.id = in.Take<uint32_t>();
        c.type = in.Take<uint32_t>();
        c.flags = in.Take<uint32_t>();
        c.minimum = in.Take<int64_t>();
        c.maximum = in.Take<int64_t>();
        c.step = in.Take<uint64_t>();
        c.defaultValue = in.Take<int64_t>();
        c.value = in.Take<int64_t>();
        c.menuMask = in.Take<uint64_t>();
        in.Bytes(c.name, sizeof c.name);
        s.controls.push_back(c);
    }
    return s;
}

// What the listing promises whatever the driver says: known kinds, bounded names and menus inside the
// range, and each control once.
void CheckListing(const std::vector<CameraControlInfo>& list, const FuzzDriver& driver, size_t tableSize) {
    for (size_t i = 0; i < list.size(); ++i) {
        const CameraControlInfo& c = list[i];
        Check(c.kind >= CameraControlKind::Integer && c.kind <= CameraControlKind::Button);
        Check(c.name.size() <= 32 && c.name.find('\0') == std::string::npos);
        // Ids must be unique even when the driver repeats an entry or the table holds duplicates.
        for (size_t j = 0; j < i; ++j) Check(list[j].id != c.id);
        if (c.kind == CameraControlKind::Menu || c.kind == CameraControlKind::IntegerMenu) {
            // Bounds the menu even when the driver claims a huge range and answers for every
            // index.
            Check(c.menu.size() <= 256);
            for (size_t k = 0; k < c.menu.size(); ++k) {
                Check(c.menu[k].label.size() <= 32);
                Check(c.menu[k].index >= 0 && c.menu[k].index >= c.minimum && c.menu[k].index <= c.maximum);
                // Strictly rising indexes also rule out duplicates.
                if (k) Check(c.menu[k].index > c.menu[k - 1].index);
            }
        } else {
            Check(c.menu.empty());
        }
    }
    // The walk ends once the driver stops advancing: one query per control, the failing one, and one
    // retry for a driver without extended queries.
    Check(driver.queries <= static_cast<long>(tableSize) + 2);
    Check(driver.opens == driver.closes);
}

// Finds an editor by its object name, then accepts either that widget itself or the first W inside
// it. Null means that the page has no editor for the id or has one of another kind, and callers
// then skip the edit.
template <class W>
W* Part(QWidget* page, uint32_t id) {
    auto* editor = page->findChild<QWidget*>(QStringLiteral("control-%1").arg(id));
    if (!editor) return nullptr;
    if (auto* exact = qobject_cast<W*>(editor)) return exact;
    return editor->findChild<W*>();
}

// Builds the page over the controls and plays the input's edits on it: slider and spin box values, menu
// rows, check boxes, button presses, reset to defaults and apply.
void DrivePage(ICameraControls* object, const std::vector<CameraControlInfo>& list, fuzz::Input& in) {
    ComPtr<IPropertyPage> page;
    Check(CoCreateInstance(CLSID_CameraControlPropertyPage, page) == S_OK);
    IUnknown* objects[] = {object};
    Check(page->SetObjects(1, objects) == S_OK);
    QWidget host;
    QWidget* widget = nullptr;
    Check(page->CreatePage(&host, &widget) == S_OK && widget);
    const size_t actions = std::min<size_t>(in.Take<uint8_t>(), 16);
    // The empty test also guards the modulo by list.size() below.
    for (size_t a = 0; a < actions && !list.empty(); ++a) {
        // All three values are read before the switch, even for actions that ignore them, so each
        // action takes the same six bytes and later ones stay aligned.
        const auto what = in.Take<uint8_t>();
        const uint32_t id = list[in.Take<uint8_t>() % list.size()].id;
        const auto arg = in.Take<int32_t>();
        switch (what % 7) {
            case 0:
                // Qt clamps the value to the slider's range, so any int32 can be passed.
                if (auto* s = Part<QSlider>(widget, id)) s->setValue(arg);
                break;
            case 1:
                if (auto* s = Part<QSpinBox>(widget, id)) s->setValue(arg);
                break;
            case 2:
                // The count test prevents a modulo by zero. Going through uint32_t keeps the row
                // non-negative: -1 with 3 rows is 4294967295 % 3, row 0.
                if (auto* c = Part<QComboBox>(widget, id); c && c->count() > 0)
                    c->setCurrentIndex(static_cast<int>(static_cast<uint32_t>(arg) % c->count()));
                break;
            case 3:
                if (auto* c = Part<QCheckBox>(widget, id)) c->toggle();
                break;
            case 4:
                if (auto* b = Part<QPushButton>(widget, id)) b->click();
                break;
            case 5:
                if (auto* b = widget->findChild<QPushButton*>(QStringLiteral("resetDefaults"))) b->click();
                break;
            case 6:
                page->Apply();
                break;
        }
    }
    // These results are not checked, because the script may make the driver refuse writes.
    page->IsPageDirty();
    page->Apply();
    page->Deactivate();
    page->SetObjects(0, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Must be set before the QApplication is constructed, since that is when Qt picks its platform
    // plugin.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // QApplication keeps a reference to argc and uses argv for its whole life, so these are
    // static.
    static int argc = 1;
    static char name[] = "fuzz_v4l2_controls";
    static char* argv[] = {name, nullptr};
    static QApplication app(argc, argv);
    // Without this, CoCreateInstance in DrivePage would answer CO_E_NOTINITIALIZED. It counts per
    // thread and stays open for all inputs.
    CoInitialize(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const Script script = ReadScript(in);
    // Taken before the block and compared after it, once the locals have dropped their references,
    // so an object leaked by this input shows up as a difference.
    const long objectsBefore = com_accounting::LiveObjects();
    {
        // Declared before the object that uses it, so it is destroyed after that object.
        FuzzDriver driver(script);
        auto object = MakeCom<streamtest::ControlsObject>(dshow_internal::MakeV4l2Controls(driver, "/dev/video9"));
        std::vector<CameraControlInfo> list;
        const HRESULT hr = object->GetControls(&list);
        // Only a failed open may fail the listing; a driver that refuses every query must still
        // give S_OK.
        Check(script.failOpen ? hr == E_FAIL && list.empty() : hr == S_OK);
        CheckListing(list, driver, script.controls.size());
        // Writing each listed control with its default (the page's reset and apply do the same).
        for (const CameraControlInfo& c : list) object->SetControl(c.id, c.defaultValue);
        Check(driver.opens == driver.closes);
        if (script.buildPage) {
            DrivePage(object.get(), list, in);
            // No event loop runs here, so anything passed to deleteLater would stay alive.
            // Delivering those deletions now lets them finish before the counts are compared.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            Check(driver.opens == driver.closes);
        }
    }
    Check(com_accounting::LiveObjects() == objectsBefore);
    return 0;
}
