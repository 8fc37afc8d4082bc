// The control slider.
#include "platform/olepro/control_slider.h"

#include <QAccessible>
#include <utility>

#include "platform/olepro/frame_accessible.h"

namespace olepro_internal {

ControlSlider::ControlSlider(Scale scale, QWidget* parent) : QSlider(Qt::Horizontal, parent), scale_(std::move(scale)) {
    InstallFrameAccessibility();
}

void ControlSlider::ShowControlValue(int64_t value) {
    if (value == value_) return;
    value_ = value;
    // Qt's own report of the change carries the slider's position; this one the control's value.
    if (QAccessible::isActive()) {
        QAccessibleValueChangeEvent event(this, QVariant::fromValue<qlonglong>(value));
        QAccessible::updateAccessibility(&event);
    }
}

}  // namespace olepro_internal
