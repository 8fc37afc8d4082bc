# Shared by every script: configures and builds Vemora's build folders through CMakePresets.json, which alone
# fixes each folder's generator, build type, flags and options, so the scripts and the by-hand commands
# (`cmake --preset default`, `cmake --build build`, `ctest --preset asan`, ...) always agree on a folder.
# Source it; it defines vemora_root, vemora_jobs and the functions below, and changes no shell options.
# shellcheck shell=bash

vemora_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# Parallel jobs for builds and test runs; JOBS overrides.
vemora_jobs=${JOBS:-$(nproc)}

# vemora_build_dir <preset>: the folder a configure preset builds in (the presets' binaryDir:
# build for "default", build-<preset> for the others), absolute.
vemora_build_dir() {
  if [ "$1" = default ]; then echo "$vemora_root/build"; else echo "$vemora_root/build-$1"; fi
}

# vemora_configure <preset> [cmake options...]: configures (or re-checks) the preset's folder. Quiet but for
# warnings and errors; a folder configured the same way before is only re-checked.
vemora_configure() {
  local preset=$1
  shift
  echo "configure: $(vemora_build_dir "$preset") (preset $preset)"
  (cd "$vemora_root" && cmake --preset "$preset" "$@" >/dev/null)
}

# vemora_build <build preset> [cmake --build options...]: builds what the build preset names, in parallel.
vemora_build() {
  local preset=$1
  shift
  (cd "$vemora_root" && cmake --build --preset "$preset" -j "$vemora_jobs" "$@")
}

# vemora_test <test preset> [ctest options...]: runs the preset's tests, in parallel.
vemora_test() {
  local preset=$1
  shift
  (cd "$vemora_root" && ctest --preset "$preset" -j "$vemora_jobs" "$@")
}
