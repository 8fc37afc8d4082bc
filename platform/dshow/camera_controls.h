// The camera-controls interface a capture output offers its property pages (V4L2 controls or colour balance).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/com/com.h"

enum class CameraControlKind { Integer, Boolean, Menu, IntegerMenu, Button };

struct CameraControlMenuItem {
    int32_t index = 0;
    std::string label;  // from the driver: plain text
    int64_t value = 0;  // integer menus
};

struct CameraControlInfo {
    uint32_t id = 0;   // V4L2 control id, or our own id for colour-balance channels
    std::string name;  // from the driver: plain text, possibly invalid UTF-8
    CameraControlKind kind = CameraControlKind::Integer;
    int64_t minimum = 0;
    int64_t maximum = 0;
    int64_t step = 1;
    int64_t defaultValue = 0;
    int64_t value = 0;
    bool inactive = false;  // e.g. while its auto mode is on
    bool readOnly = false;
    std::vector<CameraControlMenuItem> menu;  // Menu and IntegerMenu only
};

class ICameraControls : public IUnknown {
public:
    static constexpr IID kIid = VemoraGuid(0x0006000D);
    // Reads every control the device offers, with current values and flags.
    virtual HRESULT GetControls(std::vector<CameraControlInfo>* controls) = 0;
    // Writes one control (a Button control ignores the value). E_INVALIDARG for an unknown id or a
    // value outside the range; VFW_E_WRONG_STATE where the device refuses it now.
    virtual HRESULT SetControl(uint32_t id, int64_t value) = 0;
};
inline constexpr const IID& IID_ICameraControls = ICameraControls::kIid;
