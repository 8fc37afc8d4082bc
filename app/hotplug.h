// Cameras plugged in or out while the program runs: the device enumerator's watch, and the rows and monikers a
// camera that appears adds to the device list.
#pragma once

class TForm1;

// Starts watching the video input devices through the capture state's device enumerator, once Initializ has
// listed what was there. Nothing is watched when the enumerator is missing or cannot watch.
void StartDeviceWatch(TForm1* form);
// Stops watching: no change reaches the form after this. Runs before FormDestroy releases the enumerator.
void StopDeviceWatch();
