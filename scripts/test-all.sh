#!/usr/bin/env bash
# Builds Vemora and runs every test: the normal suite, then the whole suite under ASan+UBSan,
# then the streaming, app, user-space V4L2 camera, X11 window and virtual camera tests under TSan, then the fuzzers
# for a bounded time.
# Each stage's folder is configured by its preset in CMakePresets.json (see scripts/lib/build.sh).
# --configure-only: configures every stage's folder and ends (the build-folder check uses it).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/build.sh"
cd "$vemora_root"

FUZZ_SECONDS=${FUZZ_SECONDS:-10}
STAGES=(default asan tsan)
[ -d fuzz ] && STAGES+=(fuzz)

step() { echo; echo "=== $* ($(date +%T))"; }
configure_stages() { for preset in "${STAGES[@]}"; do vemora_configure "$preset"; done; }

if [ "${1:-}" = --configure-only ]; then
  configure_stages
  exit 0
fi

step "build folders: every script and the presets configure each folder alike"
./scripts/check-build-folders.sh

configure_stages

step "normal build and suite"
vemora_build default
vemora_test default

# The Debian packages are built and checked (lintian, an install into a clean Debian root) while the
# sanitizer stages run: that check mostly waits on fetching and unpacking packages.
step "Debian packages: built and checked in the background (log in the normal build folder: package-check.log)"
# In a session of its own, so that a failing stage ends it with everything it started.
package_log=$(vemora_build_dir default)/package-check.log
setsid ./scripts/check-package.sh >"$package_log" 2>&1 &
package_check=$!
trap 'kill -- -"$package_check" 2>/dev/null || true' EXIT

step "ASan + UBSan build and suite"
vemora_build asan
vemora_test asan

step "TSan build: streaming, app, user-space V4L2 camera, X11 window and virtual camera tests"
vemora_build tsan
vemora_test tsan

if [ -d fuzz ]; then
  step "fuzzers (${FUZZ_SECONDS}s each)"
  vemora_build fuzz
  ./fuzz/run-fuzzers.sh "$(vemora_build_dir fuzz)" "$FUZZ_SECONDS"
fi

step "Debian packages: build, lintian, install test"
package_status=0
wait "$package_check" || package_status=$?
trap - EXIT
cat "$package_log"
[ "$package_status" -eq 0 ] || { echo "the package checks failed"; exit 1; }

echo
echo "all test stages passed"
