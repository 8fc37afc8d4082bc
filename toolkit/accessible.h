// What screen readers see of the toolkit's widgets (Qt's accessibility, AT-SPI on Linux): forms as windows, the
// list box with its rows and one focus, pictures as images.
#pragma once

// Installs the toolkit's accessible objects; once per process, before a screen reader first asks for a widget.
// The application object does it.
void InstallToolkitAccessibility();
