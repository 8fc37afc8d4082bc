// The control slider.
#include "platform/olepro/control_slider.h"

#include <utility>

#include "platform/olepro/frame_accessible.h"

namespace olepro_internal {

ControlSlider::ControlSlider(Scale scale, QWidget* parent) : QSlider(Qt::Horizontal, parent), scale_(std::move(scale)) {
    InstallFrameAccessibility();
}

}  // namespace olepro_internal
