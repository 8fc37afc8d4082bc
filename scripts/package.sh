#!/usr/bin/env bash
# Builds the Debian packages vemora and vemora-virtual-camera in their own build folder (preset "package":
# Release, for /usr, with Debian's hardening flags) and prints the path of each .deb.
# Install the viewer with: sudo apt install ./build-package/vemora_*.deb
# --configure-only: configures the build folder and ends (the build-folder check uses it).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/build.sh"

vemora_configure package
[ "${1:-}" = --configure-only ] && exit 0
vemora_build package
build=$(vemora_build_dir package)
rm -f "$build"/*.deb
# CPack tells of each package's dependency scan on stderr; its errors still show.
(cd "$vemora_root" && cpack --preset package >/dev/null)
ls -1 "$build"/*.deb
