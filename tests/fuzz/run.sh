#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for SECONDS (default 60).
# Needs clang++ and libFuzzer (Debian: clang libclang-rt-14-dev).
set -euo pipefail
seconds="${1:-60}"
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$root/build/fuzz"
cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORVO_FUZZ=ON -DORVO_CPP_TESTS=ON >/dev/null
cmake --build "$build" -j4 --target orvo_pure_fuzz
status=0
for src in "$root"/tests/fuzz/fuzz_*.cpp; do
  name="$(basename "$src" .cpp)"
  cmake --build "$build" -j4 --target "$name"
  corpus="$build/corpus/$name"
  mkdir -p "$corpus" "$build/artifacts"
  echo "== $name for ${seconds}s"
  # New inputs go to the build corpus; the JSON test files only seed it.
  if ! "$build/tests/fuzz/$name" -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -dict="$root/tests/fuzz/json.dict" -artifact_prefix="$build/artifacts/$name-" \
      "$corpus" "$root/tests/data/JSONTestSuite/test_parsing"; then
    echo "$name found a failure: see $build/artifacts" >&2
    status=1
  fi
done
exit $status
