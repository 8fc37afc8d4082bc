#!/usr/bin/env bash
# Installs every Debian package Vemora needs to build, run and test (Debian 12), non-interactively.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins libgl-dev
  # Qt's own texts in Russian (the file dialog, standard buttons), which the viewer loads
  qt6-translations-l10n
  # the end-to-end accessibility test: a private AT-SPI bus and registry, and the tree read through pyatspi
  at-spi2-core python3-pyatspi gir1.2-atspi-2.0
  # images put straight into a native X11 window, on Qt's own xcb connection
  libxcb1-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev
  # V4L2 clients list cameras through libudev (GStreamer's provider by way of gudev, PipeWire): the user-space
  # V4L2 camera answers its calls (its header)
  libudev-dev
  # the kernel's V4L2 compliance suite (v4l2-compliance), run against the user-space V4L2 camera
  v4l-utils
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-tools gstreamer1.0-plugins-base-apps
  libyuv-dev libturbojpeg0-dev libjpeg62-turbo-dev libjpeg-turbo-progs
  libgtest-dev libgmock-dev googletest
  clang libclang-rt-14-dev
  # a hung test prints its threads' stacks through gdb before its timeout
  gdb
  xvfb xdotool xclip x11-utils x11-apps imagemagick libx11-dev
  weston qt6-wayland
  # the compositors of Debian's desktops for the Wayland and XWayland end-to-end tests
  mutter kwin-wayland kwin-x11 kwin-style-breeze sway xwayland x11-xserver-utils
  # asking a Wayland compositor to activate a window (xdg-activation), through Qt's native interface
  qt6-base-private-dev libxkbcommon-dev wayland-protocols libwayland-bin libwayland-dev
  fonts-dejavu-core fonts-liberation
  # a real PipeWire daemon for the PipeWire camera tests, on a private session bus
  pipewire wireplumber gstreamer1.0-pipewire dbus
  # a V4L2 client written elsewhere, run on the user-space V4L2 camera by its tests (v4l2-ctl and libv4l2's
  # client come with v4l-utils above)
  ffmpeg
  # Debian packages: building (CPack, dpkg-shlibdeps), checking and an install test in a clean root
  dpkg-dev file lintian appstream desktop-file-utils man-db debootstrap
)

# apt needs root: an ordinary user's run goes through sudo.
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
if [ -n "$SUDO" ] && ! command -v sudo >/dev/null; then
  echo "install-deps: installing packages needs root: run this as root, or install sudo" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
