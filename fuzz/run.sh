#!/usr/bin/env bash
# Builds the libFuzzer targets in build-fuzz/ and runs every fuzz_* target found there for a
# bounded time (FUZZ_SECONDS, default 60) on a copy of its seed corpus (fuzz/corpus/<name>).
# FUZZ_JOBS targets (default: the number of cores) run side by side, each for the full time.
# Exits non-zero on any crash, leak, hang (-timeout) or runaway allocation (-malloc_limit_mb).
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
build=build-fuzz
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTFORGE_BUILD_FUZZ=ON \
    -DTFORGE_BUILD_TESTS=OFF -DTFORGE_BUILD_BENCH=OFF \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ || exit 1
fi
jobs=${FUZZ_JOBS:-$(nproc)}
cmake --build "$build" --target tforge_fuzzers -j "$jobs" || exit 1
mkdir -p "$build/fuzz-work" "$build/fuzz-artifacts"

# fuzz_one <target>: runs one target and reports in one piece, so that reports of targets that
# run side by side do not interleave.
fuzz_one() {
  local target=$1 name work log
  name=$(basename "$target"); name=${name#fuzz_}
  work="$build/fuzz-work/$name"
  log="$build/fuzz-$name.log"
  mkdir -p "$work"
  [ -d "fuzz/corpus/$name" ] && cp -n fuzz/corpus/"$name"/* "$work"/ 2>/dev/null
  if ! ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1} \
      "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=1024 -timeout=10 \
      -print_final_stats=1 -artifact_prefix="$build/fuzz-artifacts/$name-" "$work" > "$log" 2>&1; then
    { echo "== fuzz_$name (${seconds}s) =="
      echo "fuzz_$name FAILED (log: $log)"
      tail -40 "$log"; } | flock "$build/fuzz-report.lock" cat
    return 1
  fi
  { echo "== fuzz_$name (${seconds}s) =="
    grep -E "^stat::number_of_executed_units|^Done" "$log" | tail -2; } | flock "$build/fuzz-report.lock" cat
}

status=0
running=0
for target in $(find "$build/fuzz" -maxdepth 1 -type f -perm -u+x -name 'fuzz_*' | sort); do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
  fuzz_one "$target" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
exit $status
