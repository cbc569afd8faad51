#!/usr/bin/env bash
# Sets up and builds T-Forge three times (plain, with address/undefined sanitizers, and the
# packager's Release build), runs the whole test suite in the first two, installs the third into
# a staging folder, checks the formatting and runs clang-tidy over the program's sources
# (scripts/lint.sh) and runs the fuzz targets for a bounded time. Warnings are errors here.
set -euo pipefail
cd "$(dirname "$0")/.."
TFORGE_WERROR=ON TFORGE_SANITIZE_BUILD=1 TFORGE_RELEASE_BUILD=1 bash scripts/setup.sh
# stage <title>: a stage's heading, with the seconds spent so far, so that a log shows where the
# time goes.
stage() { echo "== $1 == ($SECONDS s)"; }
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp:print_suppressions=0}
status=0
passed=0
failed=0
failures=()
run_suite() { # run_suite <build dir> <title>
  stage "Test suite ($2)"
  local log
  log=$(mktemp)
  ctest --test-dir "$1" --output-on-failure -j "$(nproc)" 2>&1 | tee "$log" || true
  local line total bad
  line=$(grep -E "tests passed, [0-9]+ tests? failed out of [0-9]+" "$log" | tail -1)
  rm -f "$log"
  if [ -z "$line" ]; then
    echo "No test results from $1"
    status=1
    return
  fi
  bad=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
  total=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
  passed=$((passed + total - bad))
  failed=$((failed + bad))
  if [ "$bad" != 0 ]; then
    status=1
    local name
    while IFS=: read -r _ name; do
      failures+=("$2: $name")
    done < "$1/Testing/Temporary/LastTestsFailed.log"
  fi
}
run_suite build "RelWithDebInfo"
run_suite build-asan "address and undefined sanitizers"
stage "Release build installed into a staging folder"
if bash scripts/check-install.sh; then passed=$((passed + 1)); else failed=$((failed + 1)); status=1; failures+=("installed Release build"); fi
stage "Formatting and static analysis of the program's sources"
if bash scripts/lint.sh build; then passed=$((passed + 1)); else failed=$((failed + 1)); status=1; failures+=("formatting and static analysis"); fi
if [ -f fuzz/run.sh ]; then
  stage "Fuzz targets (bounded time each)"
  if bash fuzz/run.sh; then passed=$((passed + 1)); else failed=$((failed + 1)); status=1; failures+=("fuzz targets"); fi
fi
# The failures are named again here, next to the summary, since a long log is often read from
# its end only.
for f in "${failures[@]}"; do echo "failed: $f"; done
stage "Done"
echo "tests: $passed passed, $failed failed"
exit $status
