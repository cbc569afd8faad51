#!/usr/bin/env bash
# Lint of the program's own sources, exit 1 on any finding:
#   (a) formatting: clang-format --dry-run -Werror with the project's .clang-format over every C and
#       C++ source and header of the program's folders, the probe library and the flash algorithms;
#   (b) static analysis: clang-tidy with the checks of .clang-tidy over every source of those
#       folders that the build compiles, with the build's own flags (compile_commands.json), and
#       over their headers. The flash algorithms are cross-built for the target outside that
#       database: only their formatting is checked.
# Usage: scripts/lint.sh [--format-only | --tidy-only | --format-fix] [build folder, default build]
#   --format-fix  rewrites the same file set with clang-format -i instead of checking it.
#   LINT_JOBS=n   clang-tidy processes at once (default: the number of cores).
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
mode=all
case "${1:-}" in
--format-only | --tidy-only | --format-fix) mode=${1#--}; shift ;;
-*) echo "lint: unknown option $1"; exit 2 ;;
esac
build=${1:-build}
folders=(sys core probe data mcudb project flash store ops stamper gui app packaging xrelay)
format_folders=("${folders[@]}" algorithms)

# list_sources <folders...>: the C and C++ files of the folders, relative to the top folder.
list_sources() {
  if git rev-parse --is-inside-work-tree > /dev/null 2>&1; then
    git ls-files -- "$@"
  else
    find "$@" -type f
  fi | grep -E '\.(c|cc|cpp|h|hpp)$' | sort
}
need() { # need <tool>
  command -v "$1" > /dev/null || { echo "lint: $1 not found (scripts/setup.sh installs it)"; exit 1; }
}
status=0

check_format() {
  need clang-format
  local files bad=()
  mapfile -t files < <(list_sources "${format_folders[@]}")
  if [ "$mode" = format-fix ]; then
    clang-format -i "${files[@]}"
    echo "clang-format: ${#files[@]} files formatted"
    return
  fi
  for f in "${files[@]}"; do
    clang-format --dry-run -Werror "$f" > /dev/null 2>&1 || bad+=("$f")
  done
  if [ ${#bad[@]} -gt 0 ]; then
    printf 'clang-format: differs from .clang-format: %s\n' "${bad[@]}"
    echo "clang-format: ${#bad[@]} of ${#files[@]} files differ (scripts/lint.sh --format-fix rewrites them)"
    status=1
  else
    echo "clang-format: ${#files[@]} files clean"
  fi
}

check_tidy() {
  need clang-tidy
  local db=$build/compile_commands.json
  if [ ! -f "$db" ]; then
    echo "lint: $db not found (configure the build first: scripts/setup.sh)"
    status=1
    return
  fi
  local compiled files=() f
  compiled=$(grep -oE '"file": *"[^"]*"' "$db" | sed -E 's/"file": *"(.*)"/\1/' | sort -u)
  while read -r f; do
    case "$f" in *.h | *.hpp) continue ;; esac
    if grep -qxF "$root/$f" <<< "$compiled"; then files+=("$f"); fi
  done < <(list_sources "${folders[@]}")
  if [ ${#files[@]} = 0 ]; then
    echo "lint: no source of the program's folders in $db"
    status=1
    return
  fi
  local out filter start
  out=$(mktemp -d)
  # The build's precompiled headers are g++'s, which clang cannot read: the analysis reads each
  # source with its includes alone.
  sed -E 's# -Winvalid-pch -include [^ "]*/cmake_pch\.hxx##g' "$db" > "$out/compile_commands.json"
  filter="^$root/($(IFS='|'; echo "${folders[*]}"))/"
  start=$SECONDS
  # One log per source; a finding in a header shows in every source that includes it. The build's
  # flags are g++'s: clang ignores the options it does not know. The analyzer follows a loop
  # through two rounds instead of four, which takes a third off the run time.
  printf '%s\n' "${files[@]}" | xargs -P "${LINT_JOBS:-$(nproc)}" -I{} sh -c \
    'clang-tidy -p "$1" --quiet --warnings-as-errors="*" --header-filter="$2" \
       --extra-arg=-Wno-unknown-warning-option --extra-arg=-Xclang --extra-arg=-analyzer-max-loop \
       --extra-arg=-Xclang --extra-arg=2 "$3" > "$4/$(echo "$3" | tr / _).log" 2>&1 ||
       echo "$3" >> "$4/failed"' sh "$out" "$filter" {} "$out"
  if [ -s "$out/failed" ]; then
    local n
    for f in $(sort "$out/failed"); do
      grep -vE '^[0-9]+ (warning|error)s? (and [0-9]+ (warning|error)s? )?generated\.$' \
        "$out/$(tr / _ <<< "$f").log"
    done
    n=$(cat "$out"/*.log | grep -E ': (warning|error): ' | sort -u | wc -l)
    echo "clang-tidy: $n findings in $(wc -l < "$out/failed") of ${#files[@]} sources ($((SECONDS - start)) s)"
    status=1
  else
    echo "clang-tidy: ${#files[@]} sources clean ($((SECONDS - start)) s)"
  fi
  rm -rf "$out"
}

case $mode in
all) check_format; check_tidy ;;
format-only | format-fix) check_format ;;
tidy-only) check_tidy ;;
esac
exit $status
