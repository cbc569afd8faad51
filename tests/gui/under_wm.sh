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
  openbox >/dev/null 2>&1 &
  WM=$!
  sleep 1
  QT_QPA_PLATFORM=xcb "$@"
  Result=$?
  kill $WM
  exit $Result' under_wm "$@"
