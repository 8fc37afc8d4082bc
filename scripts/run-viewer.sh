#!/usr/bin/env bash
# Builds the viewer where needed and starts it; on a machine without a camera it adds the virtual camera.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VEMORA_BUILD_DIR:-$root/build}

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run-viewer: no display: neither DISPLAY nor WAYLAND_DISPLAY is set. Start it from a desktop session." >&2
  exit 1
fi

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build"
fi
cmake --build "$build" --target vemora gstvemoravcam

# A camera is there when the kernel has a video node or GStreamer's device monitor lists a video source
# (PipeWire and libcamera cameras have no node of their own). The probe is bounded.
has_camera() {
  compgen -G "/dev/video*" >/dev/null && return 0
  if command -v gst-device-monitor-1.0 >/dev/null; then
    timeout 10 gst-device-monitor-1.0 Video/Source 2>/dev/null | grep -q "Device found" && return 0
  fi
  return 1
}

if ! has_camera; then
  export GST_PLUGIN_PATH="$build/tools/virtual-camera${GST_PLUGIN_PATH:+:$GST_PLUGIN_PATH}"
  echo "run-viewer: no camera found on this machine; adding the virtual camera ($build/tools/virtual-camera)."
fi

exec "$build/app/vemora"
