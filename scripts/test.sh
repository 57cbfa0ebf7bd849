#!/usr/bin/env bash
# Sets the machine up, builds ostrel and runs every test: first in a normal
# build, then again under AddressSanitizer and UndefinedBehaviorSanitizer.
#   scripts/test.sh            both builds
#   scripts/test.sh --quick    the normal build only
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

bash scripts/setup.sh

JOBS="$(nproc)"
run_build() { # build-dir extra-cmake-args...
  local dir="$1"; shift
  cmake -S . -B "$dir" -G Ninja -DOSTREL_BENCH=OFF "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
  ctest --test-dir "$dir" --output-on-failure -j "$JOBS"
}

echo "== build and test"
run_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_WERROR=ON

if [ "${1:-}" != "--quick" ]; then
  echo "== build and test under AddressSanitizer + UndefinedBehaviorSanitizer"
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  run_build build-asan -DCMAKE_BUILD_TYPE=Debug -DOSTREL_SANITIZE=ON
fi
