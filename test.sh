#!/usr/bin/env bash
# Builds vendral with its tests and runs them with ctest.
# Usage: ./test.sh [--sanitize address|thread]
#   --sanitize address   AddressSanitizer with UndefinedBehaviorSanitizer (build-asan/)
#   --sanitize thread    ThreadSanitizer (build-tsan/)
set -euo pipefail
VENDRAL_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=tools/common.sh
. "$VENDRAL_ROOT/tools/common.sh"

sanitize=""
while [ "$#" -gt 0 ]; do
  case "$1" in
    --sanitize) sanitize="${2:?--sanitize needs address or thread}"; shift 2 ;;
    -h|--help) sed -n '2,6p' "$0"; exit 0 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done

# shellcheck disable=SC2086
vendral_install_packages $VENDRAL_BUILD_PACKAGES $VENDRAL_TEST_PACKAGES

dir="$VENDRAL_ROOT/build"
# The benchmarks build in the plain tree only: their figures mean nothing under a sanitizer.
extra=(-DVENDRAL_BUILD_BENCH=ON)
case "$sanitize" in
  "") ;;
  address) dir="$VENDRAL_ROOT/build-asan"; extra=(-DVENDRAL_SANITIZE=address -DVENDRAL_BUILD_BENCH=OFF) ;;
  # The Python tests are skipped under ThreadSanitizer, so the module is not built there.
  thread) dir="$VENDRAL_ROOT/build-tsan"
    extra=(-DVENDRAL_SANITIZE=thread -DVENDRAL_BUILD_BENCH=OFF -DVENDRAL_BUILD_PYTHON=OFF) ;;
  *) echo "--sanitize takes address or thread" >&2; exit 2 ;;
esac
if [ -n "$sanitize" ]; then
  # -O1 with line tables only: the sanitizers' own advice, their reports keep file and line,
  # and the instrumented test files compile in well under half the time of -O2 -g.
  extra+=("-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")
fi

# A sanitizer report fails the test that caused it.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:${TSAN_OPTIONS:-}"

vendral_build "$dir" -DVENDRAL_BUILD_TESTS=ON -DVENDRAL_WERROR=ON "${extra[@]}"
cd "$dir"
ctest --output-on-failure -j "$(nproc 2>/dev/null || echo 2)"
