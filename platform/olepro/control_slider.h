// The slider of an integer camera control: its positions step over the control's range, while a screen reader is
// given the control's own value, minimum, maximum and step.
#pragma once

#include <QSlider>
#include <cstdint>
#include <functional>

namespace olepro_internal {

class ControlSlider : public QSlider {
    Q_OBJECT
public:
    // The control's range and step, and the editor's mapping between its values and the slider's positions.
    struct Scale {
        int64_t minimum = 0, maximum = 0, step = 1;
        std::function<int64_t(int)> valueAt;     // the value at a position
        std::function<int(int64_t)> positionOf;  // the position of the grid value nearest to a value
    };

    ControlSlider(Scale scale, QWidget* parent);

    const Scale& ControlScale() const { return scale_; }
    // The control's value the editor shows: exact, where a position of a wide range stands for several values.
    int64_t ControlValue() const { return value_; }
    // The editor shows `value` (the slider is at its position already); a screen reader is told.
    void ShowControlValue(int64_t value);
    // Moves to the grid value nearest `value`, as the user's own move does.
    void SetControlValue(int64_t value) { setValue(scale_.positionOf(value)); }

private:
    Scale scale_;
    int64_t value_ = 0;
};

}  // namespace olepro_internal
