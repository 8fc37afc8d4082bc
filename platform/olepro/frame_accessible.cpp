// What a screen reader is told of the property frame and its pages where Qt's own objects would tell it wrong.
#include "platform/olepro/frame_accessible.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QAccessibleWidget>
#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/olepro/control_slider.h"

namespace olepro_internal {
namespace {

// The control's numbers in place of the slider's positions: Qt's own slider object would report a brightness of 0
// in −64…64 as 64 in 0…128.
class ControlSliderAccessible final : public QAccessibleWidget, public QAccessibleValueInterface {
public:
    explicit ControlSliderAccessible(ControlSlider* slider) : QAccessibleWidget(slider, QAccessible::Slider) {}

    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Value) return QString::number(slider()->ControlValue());
        return QAccessibleWidget::text(t);
    }

    QVariant currentValue() const override { return QVariant::fromValue<qlonglong>(slider()->ControlValue()); }
    void setCurrentValue(const QVariant& value) override {
        bool ok = false;
        const double wanted = value.toDouble(&ok);
        if (!ok || !slider()->isEnabled()) return;
        const ControlSlider::Scale& s = slider()->ControlScale();
        const double clamped = std::clamp(wanted, static_cast<double>(s.minimum), static_cast<double>(s.maximum));
        slider()->SetControlValue(clamped >= static_cast<double>(s.maximum) ? s.maximum
                                  : clamped <= static_cast<double>(s.minimum)
                                      ? s.minimum
                                      : static_cast<int64_t>(std::llround(clamped)));
    }
    QVariant maximumValue() const override { return QVariant::fromValue<qlonglong>(slider()->ControlScale().maximum); }
    QVariant minimumValue() const override { return QVariant::fromValue<qlonglong>(slider()->ControlScale().minimum); }
    QVariant minimumStepSize() const override { return QVariant::fromValue<qlonglong>(slider()->ControlScale().step); }

private:
    ControlSlider* slider() const { return static_cast<ControlSlider*>(widget()); }
};

// The frame's page tabs: the tab widget hands the keyboard focus to its tab bar, and Qt's object for it reported the
// focus too, so a reader heard the tab widget, the tab bar and its tab all focused at once. The tab bar and its
// current tab say so; the tab widget no longer.
class PageTabsAccessible final : public QAccessibleWidget {
public:
    explicit PageTabsAccessible(QWidget* tabs) : QAccessibleWidget(tabs) {}
    QAccessible::State state() const override {
        QAccessible::State st = QAccessibleWidget::state();
        if (widget()->focusProxy()) st.focused = false;
        return st;
    }
};

QAccessibleInterface* FrameAccessible(const QString& className, QObject* object) {
    if (!object || !object->isWidgetType()) return nullptr;
    if (className == QLatin1String("olepro_internal::ControlSlider"))
        return new ControlSliderAccessible(static_cast<ControlSlider*>(object));
    if (className == QLatin1String("QTabWidget") && object->objectName() == QLatin1String(kPageTabsName))
        return new PageTabsAccessible(static_cast<QWidget*>(object));
    return nullptr;
}

}  // namespace

void InstallFrameAccessibility() {
    static const bool installed = [] {
        QAccessible::installFactory(&FrameAccessible);
        return true;
    }();
    (void)installed;
}

}  // namespace olepro_internal
