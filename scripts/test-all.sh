#!/usr/bin/env bash
# Builds Vemora and runs every test: the normal suite, then the whole suite under ASan+UBSan,
# then the streaming and app tests under TSan, then the fuzzers for a bounded time.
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

step "ASan + UBSan build and suite"
vemora_build asan
vemora_test asan

step "TSan build: streaming and app tests"
vemora_build tsan
vemora_test tsan

if [ -d fuzz ]; then
  step "fuzzers (${FUZZ_SECONDS}s each)"
  vemora_build fuzz
  ./fuzz/run-fuzzers.sh "$(vemora_build_dir fuzz)" "$FUZZ_SECONDS"
fi

echo
echo "all test stages passed"
