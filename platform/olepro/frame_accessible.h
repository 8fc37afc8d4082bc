// What a screen reader is told of the property frame and its pages: the control sliders' own values and ranges,
// and one focused object among the page tabs.
#pragma once

namespace olepro_internal {

// The object name of the frame's tab widget.
inline constexpr const char* kPageTabsName = "pages";

// Installs the frame's accessible objects, once per process; before the frame or a page is first shown.
void InstallFrameAccessibility();

}  // namespace olepro_internal
