// The camera-controls property page: every control of the device, each edited by the widget of its kind.
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "platform/dshow/camera_controls.h"
#include "platform/olepro/control_slider.h"
#include "platform/olepro/page_text.h"
#include "platform/olepro/pages.h"
#include "platform/olepro/property_frame.h"
#include "platform/olepro/property_page_base.h"

namespace {

using olepro_internal::ControlSlider;
using olepro_internal::DriverText;

// A slider never has more positions than this; wider ranges map onto it (the spin box stays exact).
constexpr uint64_t kMaxSliderPositions = 10000;
// Names wider than this many average characters are elided (the full name is in the tool tip).
constexpr int kNameChars = 36;  // drivers name controls in up to 31 bytes

// The widget that edits one control. The widgets belong to the page's widget; the editor only
// points at them and never outlives them in use (the page drops its editors when the widget goes).
class ControlEditor {
public:
    virtual ~ControlEditor() = default;
    virtual QWidget* widget() const = 0;
    // Shows a value without reporting it as an edit.
    virtual void Show(int64_t value) = 0;
    // Names the widgets a screen reader stops at by the control, with `description` (plain text) as what it says
    // of them besides.
    virtual void Name(const QString& name, const QString& description) {
        widget()->setAccessibleName(name);
        widget()->setAccessibleDescription(description);
    }
    // The widget the control's label stands for.
    virtual QWidget* labelled() const { return widget(); }
};

// Reports a value the user chose (for a button: that it was pressed).
using EditedFn = std::function<void(int64_t)>;

// Integers: a slider over the range in steps, with a spin box for the exact value.
class IntegerEditor final : public ControlEditor {
public:
    IntegerEditor(const CameraControlInfo& info, QWidget* parent, EditedFn edited)
        : minimum_(info.minimum), maximum_(std::max(info.maximum, info.minimum)), step_(info.step > 0 ? info.step : 1) {
        steps_ = (static_cast<uint64_t>(maximum_) - static_cast<uint64_t>(minimum_)) / static_cast<uint64_t>(step_);
        positions_ = std::min(steps_, kMaxSliderPositions);

        box_ = new QWidget(parent);
        auto* layout = new QHBoxLayout(box_);
        layout->setContentsMargins(0, 0, 0, 0);
        ControlSlider::Scale scale{minimum_, maximum_, step_, [this](int position) { return ValueAt(position); },
                                   [this](int64_t value) { return PositionOf(Snap(value)); }};
        slider_ = new ControlSlider(std::move(scale), box_);
        slider_->setRange(0, static_cast<int>(positions_));
        slider_->setSingleStep(1);
        slider_->setPageStep(std::max(1, static_cast<int>(positions_ / 10)));
        layout->addWidget(slider_, 1);
        constexpr int64_t kIntMin = std::numeric_limits<int>::min(), kIntMax = std::numeric_limits<int>::max();
        if (minimum_ >= kIntMin && maximum_ <= kIntMax) {
            spin_ = new QSpinBox(box_);
            spin_->setRange(static_cast<int>(minimum_), static_cast<int>(maximum_));
            spin_->setSingleStep(static_cast<int>(std::min<int64_t>(step_, kIntMax)));
            spin_->setKeyboardTracking(false);  // a typed number counts when it is complete
            // Qt 6.4's accessible spin box reads its step from a property of this name (later releases read
            // singleStep): without it a screen reader is told a step of 0.
            spin_->setProperty("stepSize", spin_->singleStep());
            layout->addWidget(spin_);
        } else {
            valueLabel_ = new QLabel(box_);
            valueLabel_->setTextFormat(Qt::PlainText);
            layout->addWidget(valueLabel_);
        }
        slider_->setObjectName(QStringLiteral("slider"));

        QObject::connect(slider_, &QSlider::valueChanged, box_, [this, edited](int position) {
            const int64_t value = ValueAt(position);
            ShowNumber(value);
            edited(value);
        });
        if (spin_)
            QObject::connect(spin_, &QSpinBox::valueChanged, box_, [this, edited](int typed) {
                const int64_t value = Snap(typed);
                Show(value);
                edited(value);
            });
    }

    QWidget* widget() const override { return box_; }
    void Name(const QString& name, const QString& description) override {
        // The box around them is a mere layout: the slider and the number are what a reader stops at. The box's
        // description stands in for its markup tool tip.
        box_->setAccessibleDescription(description);
        for (QWidget* w :
             {static_cast<QWidget*>(slider_), static_cast<QWidget*>(spin_), static_cast<QWidget*>(valueLabel_)})
            if (w) {
                w->setAccessibleName(name);
                w->setAccessibleDescription(description);
            }
    }
    QWidget* labelled() const override { return slider_; }

    static QString Hint(const CameraControlInfo& info) {
        return QString::fromUtf8("Диапазон: %1 … %2, шаг %3, по умолчанию %4")
            .arg(info.minimum)
            .arg(std::max(info.maximum, info.minimum))
            .arg(info.step > 0 ? info.step : 1)
            .arg(info.defaultValue);
    }

    void Show(int64_t value) override {
        value = Snap(value);
        QSignalBlocker blockSlider(slider_);
        slider_->setValue(PositionOf(value));
        ShowNumber(value);
    }

private:
    void ShowNumber(int64_t value) {
        slider_->ShowControlValue(value);
        if (spin_) {
            QSignalBlocker blockSpin(spin_);
            spin_->setValue(static_cast<int>(value));
        } else {
            valueLabel_->setText(QString::number(value));
        }
    }

    // The value on the step grid nearest to `value`, inside the range.
    int64_t Snap(int64_t value) const {
        value = std::clamp(value, minimum_, maximum_);
        const uint64_t offset = static_cast<uint64_t>(value) - static_cast<uint64_t>(minimum_);
        uint64_t k = (offset + static_cast<uint64_t>(step_) / 2) / static_cast<uint64_t>(step_);
        k = std::min(k, steps_);
        return static_cast<int64_t>(static_cast<uint64_t>(minimum_) + k * static_cast<uint64_t>(step_));
    }
    int64_t ValueAt(int position) const {
        uint64_t k = static_cast<uint64_t>(std::max(position, 0));
        if (positions_ != steps_) k = Scale(k, steps_, positions_);
        return static_cast<int64_t>(static_cast<uint64_t>(minimum_) +
                                    std::min(k, steps_) * static_cast<uint64_t>(step_));
    }
    int PositionOf(int64_t snapped) const {
        uint64_t k = (static_cast<uint64_t>(snapped) - static_cast<uint64_t>(minimum_)) / static_cast<uint64_t>(step_);
        if (positions_ != steps_) k = Scale(k, positions_, steps_);
        return static_cast<int>(std::min(k, positions_));
    }

    // k * to / from, rounded; ranges up to the whole 64-bit span.
    static uint64_t Scale(uint64_t k, uint64_t to, uint64_t from) {
        if (k >= from) return to;  // the ends map exactly
        const long double scaled = std::roundl(static_cast<long double>(k) * to / from);
        return scaled >= 18446744073709551615.0L ? UINT64_MAX : static_cast<uint64_t>(scaled);
    }

    int64_t minimum_, maximum_, step_;
    uint64_t steps_ = 0, positions_ = 0;
    QWidget* box_ = nullptr;
    ControlSlider* slider_ = nullptr;
    QSpinBox* spin_ = nullptr;
    QLabel* valueLabel_ = nullptr;
};

class BooleanEditor final : public ControlEditor {
public:
    BooleanEditor(const CameraControlInfo&, QWidget* parent, EditedFn edited) : box_(new QCheckBox(parent)) {
        QObject::connect(box_, &QCheckBox::toggled, box_, [edited](bool on) { edited(on ? 1 : 0); });
    }
    QWidget* widget() const override { return box_; }
    static QString Hint(const CameraControlInfo& info) {
        return QString::fromUtf8(info.defaultValue ? "По умолчанию: включено" : "По умолчанию: выключено");
    }
    void Show(int64_t value) override {
        QSignalBlocker block(box_);
        box_->setChecked(value != 0);
    }

private:
    QCheckBox* box_;
};

// Menus and integer menus: a list of the items; the control's value is the item's index.
class MenuEditor final : public ControlEditor {
public:
    MenuEditor(const CameraControlInfo& info, QWidget* parent, EditedFn edited) : combo_(new QComboBox(parent)) {
        combo_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        combo_->setMinimumContentsLength(12);
        for (const CameraControlMenuItem& item : info.menu) {
            const QString text =
                info.kind == CameraControlKind::IntegerMenu ? QString::number(item.value) : DriverText(item.label);
            combo_->addItem(text, static_cast<qlonglong>(item.index));
        }
        QObject::connect(combo_, &QComboBox::currentIndexChanged, combo_, [this, edited](int row) {
            if (row >= 0) edited(combo_->itemData(row).toLongLong());
        });
    }
    QWidget* widget() const override { return combo_; }
    static QString Hint(const CameraControlInfo& info) {
        for (const CameraControlMenuItem& item : info.menu)
            if (item.index == info.defaultValue) return QString::fromUtf8("По умолчанию: ") + ItemText(info, item);
        return QString();
    }
    void Show(int64_t value) override {
        QSignalBlocker block(combo_);
        combo_->setCurrentIndex(combo_->findData(static_cast<qlonglong>(value)));
    }

private:
    static QString ItemText(const CameraControlInfo& info, const CameraControlMenuItem& item) {
        return info.kind == CameraControlKind::IntegerMenu ? QString::number(item.value) : DriverText(item.label);
    }

    QComboBox* combo_;
};

// Buttons are actions, not values: pressing one triggers it on the device at once.
class ButtonEditor final : public ControlEditor {
public:
    ButtonEditor(const CameraControlInfo&, QWidget* parent, EditedFn edited)
        : button_(new QPushButton(QString::fromUtf8("Выполнить"), parent)) {
        QObject::connect(button_, &QPushButton::clicked, button_, [edited] { edited(0); });
    }
    QWidget* widget() const override { return button_; }
    static QString Hint(const CameraControlInfo&) { return QString::fromUtf8("Действие выполняется сразу"); }
    void Show(int64_t) override {}

private:
    QPushButton* button_;
};

template <class Editor>
std::unique_ptr<ControlEditor> Build(const CameraControlInfo& info, QWidget* parent, EditedFn edited) {
    return std::make_unique<Editor>(info, parent, std::move(edited));
}

// The one place that maps a control's kind to its widget.
struct EditorKind {
    CameraControlKind kind;
    std::unique_ptr<ControlEditor> (*build)(const CameraControlInfo&, QWidget*, EditedFn);
    QString (*hint)(const CameraControlInfo&);  // range, step and default, for the tool tip
    bool holdsValue;                            // false for actions: nothing to apply, reset or compare
};
const EditorKind kEditorKinds[] = {
    {CameraControlKind::Integer, Build<IntegerEditor>, IntegerEditor::Hint, true},
    {CameraControlKind::Boolean, Build<BooleanEditor>, BooleanEditor::Hint, true},
    {CameraControlKind::Menu, Build<MenuEditor>, MenuEditor::Hint, true},
    {CameraControlKind::IntegerMenu, Build<MenuEditor>, MenuEditor::Hint, true},
    {CameraControlKind::Button, Build<ButtonEditor>, ButtonEditor::Hint, false},
};

// A tool tip that shows `text` literally: Qt would take text that looks like markup as rich text.
QString PlainToolTip(const QString& text) {
    return text.isEmpty() ? QString()
                          : QStringLiteral("<p style='white-space:pre-wrap'>%1</p>").arg(text.toHtmlEscaped());
}

const EditorKind* KindOf(CameraControlKind kind) {
    for (const EditorKind& entry : kEditorKinds)
        if (entry.kind == kind) return &entry;
    return nullptr;
}

struct ControlRow {
    CameraControlInfo info;
    const EditorKind* kind = nullptr;
    int64_t applied = 0;  // what the device last reported
    int64_t pending = 0;  // what the page shows
    QLabel* label = nullptr;
    std::unique_ptr<ControlEditor> editor;

    bool Changed() const { return kind->holdsValue && !info.readOnly && pending != applied; }
};

class CameraControlPage final : public olepro_internal::PropertyPageBase {
public:
    ~CameraControlPage() override { delete widget_.data(); }

    HRESULT SetObjects(ULONG count, IUnknown** objects) override {
        controls_.reset();
        if (count == 0) return S_OK;
        if (!objects || !objects[0]) return E_POINTER;
        // An object without controls still gets the page, which then says there is nothing to adjust.
        objects[0]->QueryInterface(IID_ICameraControls, controls_.put_void());
        return S_OK;
    }

    HRESULT GetTitle(std::string* title) override {
        if (!title) return E_POINTER;
        *title = "Параметры камеры";
        return S_OK;
    }

    HRESULT CreatePage(QWidget* parent, QWidget** page) override {
        if (!page) return E_POINTER;
        *page = nullptr;
        if (widget_) return E_UNEXPECTED;
        std::vector<CameraControlInfo> controls;
        if (controls_ && FAILED(controls_->GetControls(&controls))) controls.clear();
        BuildWidget(parent, std::move(controls));
        *page = widget_;
        return S_OK;
    }

    HRESULT Apply() override {
        if (!widget_) return E_UNEXPECTED;
        if (!controls_ || !Dirty()) return S_OK;
        HRESULT first = S_OK;
        auto write = [&](ControlRow& row) {
            HRESULT hr = controls_->SetControl(row.info.id, row.pending);
            if (FAILED(hr) && SUCCEEDED(first)) first = hr;
        };
        // Active controls first: switching an auto mode off can make its manual control active,
        // so the controls that were inactive are written after the flags are read again.
        std::vector<uint32_t> later;
        for (ControlRow& row : rows_) {
            if (!row.Changed()) continue;
            if (row.info.inactive)
                later.push_back(row.info.id);
            else
                write(row);
        }
        if (!later.empty()) {
            Reread(/*keepEdits=*/true);
            for (ControlRow& row : rows_)
                if (std::find(later.begin(), later.end(), row.info.id) != later.end() && row.Changed()) write(row);
        }
        // The page now shows what the device kept, with the flags as they are now.
        Reread(/*keepEdits=*/false);
        status_->setText(FAILED(first) ? QString::fromUtf8("Устройство приняло не все значения; показаны действующие.")
                                       : QString());
        NotifyIfDirtyChanged();
        return first;
    }

    HRESULT Deactivate() override {
        // The widgets go first; the editors only point at them.
        delete widget_.data();
        rows_.clear();
        return S_OK;
    }

private:
    void BuildWidget(QWidget* parent, std::vector<CameraControlInfo> controls) {
        widget_ = new QWidget(parent);
        widget_->setObjectName(QStringLiteral("cameraControlPage"));
        auto* layout = new QVBoxLayout(widget_);
        status_ = new QLabel(widget_);
        status_->setObjectName(QStringLiteral("status"));
        status_->setTextFormat(Qt::PlainText);
        status_->setWordWrap(true);

        auto* grid = new QGridLayout;
        grid->setColumnStretch(1, 1);
        auto* inner = new QWidget;
        inner->setObjectName(QStringLiteral("controls"));
        inner->setLayout(grid);
        const int nameWidth = widget_->fontMetrics().averageCharWidth() * kNameChars;
        for (CameraControlInfo& info : controls) {
            const EditorKind* kind = KindOf(info.kind);
            if (!kind) continue;  // a kind this page cannot edit
            AddRow(inner, grid, std::move(info), kind, nameWidth);
        }

        if (rows_.empty()) {
            delete inner;
            auto* none = new QLabel(QString::fromUtf8("Нет настраиваемых параметров"), widget_);
            none->setObjectName(QStringLiteral("noControls"));
            none->setTextFormat(Qt::PlainText);
            none->setAlignment(Qt::AlignCenter);
            layout->addWidget(none, 1);
            layout->addWidget(status_);
            return;
        }
        grid->setRowStretch(grid->rowCount(), 1);
        auto* scroll = new QScrollArea(widget_);
        scroll->setObjectName(QStringLiteral("controlsScroll"));
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidget(inner);
        // Tall enough for a usual camera's list without the dialog outgrowing the screen.
        scroll->setMinimumHeight(std::min(inner->sizeHint().height(), 360));
        scroll->setMinimumWidth(inner->sizeHint().width() + 24);
        layout->addWidget(scroll, 1);
        layout->addWidget(status_);

        auto* buttons = new QHBoxLayout;
        auto* reset = new QPushButton(QString::fromUtf8("По умолчанию"), widget_);
        reset->setObjectName(QStringLiteral("resetDefaults"));
        QObject::connect(reset, &QPushButton::clicked, widget_, [this] { ResetToDefaults(); });
        buttons->addStretch(1);
        buttons->addWidget(reset);
        layout->addLayout(buttons);
    }

    void AddRow(QWidget* inner, QGridLayout* grid, CameraControlInfo info, const EditorKind* kind, int nameWidth) {
        const QString name = DriverText(info.name);
        const uint32_t id = info.id;
        ControlRow row;
        row.kind = kind;
        row.applied = row.pending = info.value;
        row.label = new QLabel(inner);
        row.label->setObjectName(QStringLiteral("label-%1").arg(id));
        row.label->setTextFormat(Qt::PlainText);
        const QString shown = row.label->fontMetrics().elidedText(name, Qt::ElideRight, nameWidth);
        row.label->setText(shown);
        if (shown != name) {
            row.label->setToolTip(PlainToolTip(name));
            row.label->setAccessibleName(name);         // the whole name, not the elided one
            row.label->setAccessibleDescription(name);  // in place of the markup tool tip
        }
        row.editor = kind->build(info, inner, [this, id](int64_t value) { Edited(id, value); });
        QWidget* editor = row.editor->widget();
        editor->setObjectName(QStringLiteral("control-%1").arg(id));
        row.label->setBuddy(row.editor->labelled());
        QString hint = kind->hint(info);
        if (info.readOnly)
            hint += (hint.isEmpty() ? QString() : QStringLiteral("\n")) + QString::fromUtf8("Только для чтения");
        // The tool tip is markup (the only way to show it literally); a screen reader gets the same words as text.
        editor->setToolTip(PlainToolTip(hint));
        row.editor->Name(name, QString(hint).replace(QLatin1Char('\n'), QStringLiteral("; ")));
        row.editor->Show(info.value);
        row.info = std::move(info);
        const int at = grid->rowCount();
        grid->addWidget(row.label, at, 0);
        grid->addWidget(editor, at, 1);
        rows_.push_back(std::move(row));
        ShowFlags(rows_.back());
    }

    static void ShowFlags(ControlRow& row) {
        row.label->setEnabled(!row.info.inactive);
        row.editor->widget()->setEnabled(!row.info.inactive && !row.info.readOnly);
    }

    ControlRow* Find(uint32_t id) {
        for (ControlRow& row : rows_)
            if (row.info.id == id) return &row;
        return nullptr;
    }

    void Edited(uint32_t id, int64_t value) {
        ControlRow* row = Find(id);
        if (!row) return;
        if (!row->kind->holdsValue) {
            Trigger(*row);
            return;
        }
        row->pending = value;
        status_->clear();
        NotifyIfDirtyChanged();
    }

    void Trigger(ControlRow& row) {
        if (!controls_) return;
        HRESULT hr = controls_->SetControl(row.info.id, 0);
        // The action may change other controls (one-shot focus, white balance): read them again.
        Reread(/*keepEdits=*/true);
        status_->setText(FAILED(hr) ? QString::fromUtf8("Устройство не выполнило действие.") : QString());
        NotifyIfDirtyChanged();
    }

    void ResetToDefaults() {
        for (ControlRow& row : rows_) {
            if (!row.kind->holdsValue || row.info.readOnly) continue;
            row.pending = row.info.defaultValue;
            row.editor->Show(row.pending);
        }
        status_->clear();
        NotifyIfDirtyChanged();
    }

    // Reads values and flags again. With keepEdits, a control the user changed keeps the change.
    void Reread(bool keepEdits) {
        std::vector<CameraControlInfo> controls;
        if (!controls_ || FAILED(controls_->GetControls(&controls))) return;
        for (CameraControlInfo& info : controls) {
            ControlRow* row = Find(info.id);
            if (!row || info.kind != row->info.kind) continue;
            const bool edited = keepEdits && row->Changed();
            row->applied = info.value;
            row->info.value = info.value;
            row->info.defaultValue = info.defaultValue;
            row->info.inactive = info.inactive;
            row->info.readOnly = info.readOnly;
            if (!edited) {
                row->pending = row->applied;
                row->editor->Show(row->pending);
            }
            ShowFlags(*row);
        }
    }

    bool Dirty() const override {
        return std::any_of(rows_.begin(), rows_.end(), [](const ControlRow& row) { return row.Changed(); });
    }

    ComPtr<ICameraControls> controls_;  // empty when the object offers none
    std::vector<ControlRow> rows_;
    QLabel* status_ = nullptr;
};

}  // namespace

namespace olepro_internal {
HRESULT CreateCameraControlPage(REFIID iid, void** object) {
    return QueryNew(MakeCom<CameraControlPage>(), iid, object);
}
}  // namespace olepro_internal
