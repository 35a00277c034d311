#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for SECONDS (default
# $ORVO_FUZZ_SECONDS, else 60), in $ORVO_FUZZ_BUILD_DIR (else build/fuzz)
# with $ORVO_JOBS build jobs (else 4).
# Needs clang++ and libFuzzer (Debian: clang libclang-rt-14-dev).
set -euo pipefail
seconds="${1:-${ORVO_FUZZ_SECONDS:-60}}"
jobs="${ORVO_JOBS:-4}"
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${ORVO_FUZZ_BUILD_DIR:-$root/build/fuzz}"
cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORVO_FUZZ=ON -DORVO_CPP_TESTS=ON >/dev/null
cmake --build "$build" -j"$jobs" --target orvo_pure_fuzz
status=0
for src in "$root"/tests/fuzz/fuzz_*.cpp; do
  name="$(basename "$src" .cpp)"
  cmake --build "$build" -j"$jobs" --target "$name"
  corpus="$build/corpus/$name"
  mkdir -p "$corpus" "$build/artifacts"
  # A target may have tokens (NAME.dict); the JSON targets start from the
  # JSON test files, which only seed: new inputs go to the build corpus.
  options=()
  [[ -f $root/tests/fuzz/$name.dict ]] && options+=(-dict="$root/tests/fuzz/$name.dict")
  seeds=()
  [[ $name == *json* ]] && seeds+=("$root/tests/data/JSONTestSuite/test_parsing")
  echo "== $name for ${seconds}s"
  if ! "$build/tests/fuzz/$name" -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$build/artifacts/$name-" "${options[@]}" "$corpus" "${seeds[@]}"; then
    echo "$name found a failure: see $build/artifacts" >&2
    status=1
  fi
done
exit $status
