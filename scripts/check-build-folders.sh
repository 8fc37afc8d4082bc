#!/usr/bin/env bash
# Checks that the scripts and the by-hand preset commands configure each build folder alike, so the README's
# commands work in any order in one clone: in a scratch copy of the sources it runs the viewer script's
# configure step, then the test script's and the packaging script's, then the by-hand `cmake --preset ...`,
# then the viewer's again, on the same folders, and fails on any error or on any folder whose generator,
# build type, compilers, flags or options changed between them. Configure only: no build, some seconds.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/build.sh"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vemora-build-folders.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
tar -C "$vemora_root" --exclude='./build*' --exclude=./.git --exclude=./.cache -cf - . | tar -C "$scratch" -xf -
cd "$scratch"

# What decides how a folder is built, as its cache records it.
settings() {
  grep -E '^(CMAKE_GENERATOR|CMAKE_BUILD_TYPE|CMAKE_(C|CXX)_COMPILER|CMAKE_(C|CXX)_FLAGS(_[A-Z]+)?|VEMORA_[A-Z_]+):' \
    "$1/CMakeCache.txt" | sort
}

mkdir "$scratch/.settings"
failed=0
# after <what was run>: records each folder's settings the first time it appears, compares them after that.
after() {
  local dir name
  for dir in "$scratch"/build*; do
    [ -f "$dir/CMakeCache.txt" ] || continue
    name=$(basename "$dir")
    if [ ! -f "$scratch/.settings/$name" ]; then
      settings "$dir" >"$scratch/.settings/$name"
      echo "$name: configured first by $1"
    elif ! settings "$dir" | diff -u "$scratch/.settings/$name" - >"$scratch/.settings/diff"; then
      echo "check-build-folders: $1 configures $name otherwise than before it:" >&2
      cat "$scratch/.settings/diff" >&2
      failed=1
    fi
  done
}

run() {  # run <command...>: runs it quietly in the scratch copy; its output is shown when it fails.
  if ! "$@" >"$scratch/.settings/log" 2>&1; then
    echo "check-build-folders: '$*' fails after the steps before it:" >&2
    cat "$scratch/.settings/log" >&2
    exit 1
  fi
  after "'$*'"
}

presets=$(cmake --list-presets=configure | sed -n 's/^ *"\([^"]*\)".*/\1/p')

run ./scripts/run-viewer.sh --configure-only
run ./scripts/test-all.sh --configure-only
run ./scripts/package.sh --configure-only
for preset in $presets; do run cmake --preset "$preset"; done
run ./scripts/run-viewer.sh --configure-only

# The folders the scripts use (scripts/lib/build.sh) are the ones the presets configure.
source "$scratch/scripts/lib/build.sh"
for preset in $presets; do
  if [ ! -f "$(vemora_build_dir "$preset")/CMakeCache.txt" ]; then
    echo "check-build-folders: preset $preset configures no folder where scripts/lib/build.sh looks for it" \
      "($(vemora_build_dir "$preset"))" >&2
    failed=1
  fi
done

[ "$failed" -eq 0 ] && echo "check-build-folders: every folder is configured alike by the scripts and the presets"
exit "$failed"
