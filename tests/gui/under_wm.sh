#!/bin/sh
# Runs a widget test under an X server with a window manager, where window frames, placement
# and activation are the window manager's own (the offscreen platform has none of them):
#   tests/gui/under_wm.sh <WIDTHxHEIGHT> <test binary> [arguments]
# Exits with 77 (skipped) when xvfb-run or openbox is not installed.
SCREEN=$1
shift
if ! command -v xvfb-run >/dev/null 2>&1 || ! command -v openbox >/dev/null 2>&1; then
  echo "xvfb-run or openbox not installed: skipped"
  exit 77
fi
exec xvfb-run -a -s "-screen 0 ${SCREEN}x24" sh -c '
  # The test starts once the window manager has taken the screen, which a loaded machine may
  # take seconds for: a window shown before that is placed by nobody.
  Ready=$(mktemp -u)
  openbox --startup "touch $Ready" >/dev/null 2>&1 &
  WM=$!
  i=0
  while [ ! -e "$Ready" ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
  rm -f "$Ready"
  QT_QPA_PLATFORM=xcb "$@"
  Result=$?
  kill $WM
  exit $Result' under_wm "$@"
