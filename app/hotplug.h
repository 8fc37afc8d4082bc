// Cameras plugged in or out while the program runs: the device enumerator's watch, and what a camera that appears,
// goes or comes back does to the device list, its monikers and the preview.
#pragma once

class TForm1;

// Starts watching the video input devices through the capture state's device enumerator, once Initializ has
// listed what was there. Nothing is watched when the enumerator is missing or cannot watch.
void StartDeviceWatch(TForm1* form);
// Stops watching: no change reaches the form after this. Runs before FormDestroy releases the enumerator.
void StopDeviceWatch();
// Whether the device watch saw the camera of row `row` go and not come back since.
bool CameraGone(int row);
