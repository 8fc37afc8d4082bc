// The control slider and what a screen reader is told of it.
#include "platform/olepro/control_slider.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QAccessibleWidget>
#include <algorithm>
#include <cmath>
#include <utility>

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

QAccessibleInterface* ControlSliderFactory(const QString& className, QObject* object) {
    if (className == QLatin1String("olepro_internal::ControlSlider") && object && object->isWidgetType())
        return new ControlSliderAccessible(static_cast<ControlSlider*>(object));
    return nullptr;
}

}  // namespace

ControlSlider::ControlSlider(Scale scale, QWidget* parent) : QSlider(Qt::Horizontal, parent), scale_(std::move(scale)) {
    static const bool installed = [] {
        QAccessible::installFactory(&ControlSliderFactory);
        return true;
    }();
    (void)installed;
}

}  // namespace olepro_internal
