// The default video renderer (CLSID_VideoRenderer): a filter whose video window is a child widget of its owner.
#pragma once

#include "platform/dshow/dshow.h"

// Makes a new renderer and returns `iid` on it (the class factory of CLSID_VideoRenderer).
//
// The object answers IBaseFilter, IVideoWindow and IGstFilter (one object: QueryInterface round-trips
// give the same one).
//
// IGstFilter::Element() is a GStreamer sink element (no bin, one always "sink" pad). Its pad takes
//   video/x-raw, format = YUY2, NV12, I420, BGR, RGB or BGRx (system memory), and image/jpeg,
//   width and height 1..16384, any frame rate,
// so a capture output links to it directly, through a tee, without a decoder or a converter. The
// colour matrix and range come from the caps' colorimetry (BT.709 where they say so, else BT.601;
// limited range unless they say full; JPEG is full range). It hands each frame on as it arrives (the
// camera paces them), by reference, through a latest-frame slot to the UI thread (stale ones are
// dropped unrendered), keeps no buffer beyond the newest one not yet shown (no last sample), and
// answers the allocation query with video meta support. The surface converts and scales the newest
// frame on the UI thread, only at the widget's pixel size, and only while it is visible.
//
// IVideoWindow (UI thread only):
//   put_WindowStyle   stored (child window styles are the only kind here).
//   put_Owner         the owner's WindowHandle(); the preview surface becomes a child widget of it (the
//                     owner stays a plain widget). 0 removes the surface; a handle that names no widget
//                     gives E_INVALIDARG.
//   SetWindowPosition the surface's geometry inside the owner; negative sizes give E_INVALIDARG.
//   GetWindowPosition the geometry last set.
//   put_Visible       OATRUE shows, OAFALSE hides the surface; other values give E_INVALIDARG.
//   get_Visible       OATRUE or OAFALSE as last set.
// The surface paints the newest frame scaled to fill it, at its device pixel ratio; it takes no
// focus and no mouse input. A stopped graph leaves the last frame shown. The owner may delete the
// surface (by being deleted) at any time, streaming or not: frames are dropped from then on. Releasing
// the renderer deletes the surface unless the owner already did.
//
// The renderer holds no reference to the graph; the graph names it through IGstFilter::JoinedGraph,
// and QueryFilterInfo gives that name.
HRESULT CreateVideoRenderer(REFIID iid, void** object);
