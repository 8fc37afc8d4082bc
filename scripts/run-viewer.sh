#!/usr/bin/env bash
# Builds the viewer where needed and starts it; on a machine without a camera it adds the virtual camera.
# --configure-only: configures the build folder as for a start and ends (the build-folder check uses it).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/build.sh"

configure_only=false
[ "${1:-}" = --configure-only ] && configure_only=true

if ! $configure_only && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run-viewer: no display: neither DISPLAY nor WAYLAND_DISPLAY is set. Start it from a desktop session." >&2
  exit 1
fi

vemora_configure default
$configure_only && exit 0
vemora_build viewer
build=$(vemora_build_dir default)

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
