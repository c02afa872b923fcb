#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build-fuzz/) and runs each of them in turn.
# Usage: tools/fuzz.sh SECONDS_PER_TARGET   each target for that many seconds
#        tools/fuzz.sh --total SECONDS      the time shared out evenly among the targets (CI)
#        tools/fuzz.sh --soak               each target for 10 million runs or 20 minutes,
#                                           whichever comes first
#        add --merge to copy the inputs that reached new code into fuzz/corpus/TARGET, and
#        --only TARGET to run one target.
# Each target starts from its corpus in fuzz/corpus/TARGET; what it finds on the way is kept
# in build-fuzz/corpus/TARGET for the next run. A crash, a failed check, a leak or a
# sanitizer report stops that target, leaves its input in build-fuzz/artifacts/ and makes
# the script exit 1 once the other targets have run. A single input taking 30 s is a finding.
set -euo pipefail
VENDRAL_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=tools/common.sh
. "$VENDRAL_ROOT/tools/common.sh"

seconds=""
total=""
runs=-1
merge=0
only=""
while [ "$#" -gt 0 ]; do
  case "$1" in
    --soak) seconds=1200; runs=10000000; shift ;;
    --total) total="${2:?--total needs a number of seconds}"; shift 2 ;;
    --merge) merge=1; shift ;;
    --only) only="${2:?--only needs a target name}"; shift 2 ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    [0-9]*) seconds="$1"; shift ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done
if [ -z "$seconds" ] && [ -z "$total" ]; then
  sed -n '2,12p' "$0" >&2
  exit 2
fi

# libFuzzer and its sanitizers come with clang's run-time library.
# shellcheck disable=SC2086
vendral_install_packages $VENDRAL_BUILD_PACKAGES clang libclang-rt-14-dev
dir="$VENDRAL_ROOT/build-fuzz"
# Only the fuzzers and what they link: the programs, plug-ins and the Python module of a
# fuzzing build are never run. Line tables are all a report needs.
fuzzers=""
for source in "$VENDRAL_ROOT"/fuzz/*Fuzz.cpp; do
  fuzzers="$fuzzers $(basename "$source" .cpp)er"
done
CC=clang CXX=clang++ VENDRAL_TARGETS="$fuzzers" vendral_build "$dir" -DVENDRAL_BUILD_FUZZ=ON \
  -DVENDRAL_BUILD_TESTS=OFF "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"

targets=()
for source in "$VENDRAL_ROOT"/fuzz/*Fuzz.cpp; do
  name="$(basename "$source" Fuzz.cpp)"
  if [ -z "$only" ] || [ "$only" = "$name" ]; then
    targets+=("$name")
  fi
done
if [ "${#targets[@]}" -eq 0 ]; then
  echo "no fuzz target named $only" >&2
  exit 2
fi
if [ -n "$total" ]; then
  seconds=$((total / ${#targets[@]}))
  [ "$seconds" -ge 1 ] || seconds=1
fi

# Leaks are findings too.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
mkdir -p "$dir/artifacts"
failed=()
for name in "${targets[@]}"; do
  work="$dir/corpus/$name"
  mkdir -p "$work"
  if [ "$runs" -gt 0 ]; then
    echo "fuzz: $name for ${seconds} s or $runs runs"
  else
    echo "fuzz: $name for ${seconds} s"
  fi
  extra=()
  case "$name" in
    # The server logs a line for each refused peer: keep them out of the report.
    serverConnection) extra=(-close_fd_mask=2) ;;
  esac
  if ! "$dir/bin/${name}Fuzzer" -max_total_time="$seconds" -runs="$runs" -timeout=30 \
      -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 "${extra[@]}" \
      -artifact_prefix="$dir/artifacts/$name-" "$work" "$VENDRAL_ROOT/fuzz/corpus/$name" \
      >"$dir/$name.log" 2>&1; then
    failed+=("$name")
    echo "fuzz: $name FAILED; the report ends with:" >&2
    tail -n 40 "$dir/$name.log" >&2
    continue
  fi
  grep -E '^(Done|stat::number_of_executed_units|cov:)|#[0-9]+.*DONE' "$dir/$name.log" | tail -n 2
  if [ "$merge" -eq 1 ]; then
    "$dir/bin/${name}Fuzzer" -merge=1 -max_len=65536 "$VENDRAL_ROOT/fuzz/corpus/$name" "$work" \
      >>"$dir/$name.log" 2>&1
  fi
done
if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]} (inputs in $dir/artifacts/)" >&2
  exit 1
fi
echo "fuzz: ${#targets[@]} targets, nothing found"
