// The running preview watched on the UI thread: a stream that fails after it ran, shows nothing or stalls is told
// once with the graph message, and a stalled one is first built again by itself.
#pragma once

class TForm1;

// Starts watching the graph of the capture state, just built and running (CreateGraph's success). A graph built
// again by the watch itself for a stall keeps the watch's memory of that: a second stall is told.
void WatchPreview(TForm1* form);
// The graph is about to go (a new build starts): the watch lets it be until the next WatchPreview.
void ForgetPreview();
// Stops watching: no message comes from the watch after this. Runs before FormDestroy.
void StopWatchingPreview();
