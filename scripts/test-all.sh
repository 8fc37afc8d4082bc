#!/usr/bin/env bash
# Builds Vemora and runs every test: the normal suite, then the whole suite under ASan+UBSan,
# then the streaming and app tests under TSan, then the fuzzers for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."

JOBS=${JOBS:-$(nproc)}
FUZZ_SECONDS=${FUZZ_SECONDS:-10}
export CTEST_OUTPUT_ON_FAILURE=1
export LSAN_OPTIONS="suppressions=$PWD/tests/sanitizers/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$PWD/tests/sanitizers/ubsan.supp"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_init_order=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/sanitizers/tsan.supp"

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)

build() {  # build <dir> [--target "<t>..."] <cmake options...>
  local dir=$1; shift
  local target=()
  if [ "${1:-}" = "--target" ]; then read -r -a target <<<"$2"; target=(--target "${target[@]}"); shift 2; fi
  cmake -S . -B "$dir" "${generator[@]}" "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS" "${target[@]}"
}

step() { echo; echo "=== $* ($(date +%T))"; }

# The normal build is optimised as shipped; the sanitizer builds keep line tables for their reports
# but skip full debug info, which costs most of their build time.
RELEASE=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG")
SANITIZED=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1")

step "normal build and suite"
build build "${RELEASE[@]}"
ctest --test-dir build -j "$JOBS" --timeout 300

# The Debian packages are built and checked (lintian, an install into a clean Debian root) while the
# sanitizer stages run: that check mostly waits on fetching and unpacking packages.
step "Debian packages: built and checked in the background (log: build/package-check.log)"
# In a session of its own, so that a failing stage ends it with everything it started.
setsid ./scripts/check-package.sh >build/package-check.log 2>&1 &
package_check=$!
trap 'kill -- -"$package_check" 2>/dev/null || true' EXIT

step "ASan + UBSan build and suite"
build build-asan "${SANITIZED[@]}" -DVEMORA_SANITIZE=ON -DVEMORA_BUILD_BENCH=OFF
ctest --test-dir build-asan -j "$JOBS" --timeout 600 -LE no-sanitizer

step "TSan build: streaming and app tests"
build build-tsan --target "vemora-tests-streaming vemora-tests-media vemora-tests-app" "${SANITIZED[@]}" -DVEMORA_TSAN=ON -DVEMORA_BUILD_BENCH=OFF
ctest --test-dir build-tsan -j "$JOBS" --timeout 600 -L '^(streaming|media|app)$'

if [ -d fuzz ]; then
  step "fuzzers (${FUZZ_SECONDS}s each)"
  CC=clang CXX=clang++ build build-fuzz --target fuzzers "${SANITIZED[@]}" -DVEMORA_FUZZ=ON -DVEMORA_BUILD_TESTS=OFF -DVEMORA_BUILD_BENCH=OFF
  ./fuzz/run-fuzzers.sh build-fuzz "$FUZZ_SECONDS"
fi

step "Debian packages: build, lintian, install test"
package_status=0
wait "$package_check" || package_status=$?
trap - EXIT
cat build/package-check.log
[ "$package_status" -eq 0 ] || { echo "the package checks failed"; exit 1; }

echo
echo "all test stages passed"
