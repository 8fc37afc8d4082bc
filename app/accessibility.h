// The main window for keyboard and screen-reader users: Enter on a row, the keyboard's context menu of the still,
// and the names, roles and descriptions a screen reader speaks, which follow the device list and the preview.
#pragma once

class TForm1;

// Wires the form once its controls exist (TForm1's construction).
void InstallWindowAccess(TForm1* form);

// The preview's camera changed (a build started or bound a device): the previewed row's mark and the preview's
// name follow it.
void ShowPreviewedRow(TForm1* form);
