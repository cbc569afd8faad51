#!/bin/sh
# Renders the windows into PNG files for a look by eye after changes to the widgets:
#   <build>/screenshots/       the data window and the log view (hidpi/: drawn at twice the scale)
#   <build>/screenshots/1x, 2x, dark/   the main window, the programmer's file browser with its
#                                       name dialog, the progress dialog, and every page of the
#                                       project settings dialog (projsettings-*.png)
#   <build>/screenshots/dialogs/1x, 2x, dark/   the Welcome, New Project, Global Settings and About dialogs
# Under an X server from xvfb-run when it is installed, otherwise on Qt's offscreen platform.
# The suite itself draws the main window, every dialog and settings page into
# <build>/tests/gui/shots (test_screenshots), checking that each keeps its size when shown again.
#   tests/gui/screenshots.sh [build folder]      (default: build)
set -e
BUILD=${1:-build}
cmake --build "$BUILD" --target gui_screenshots mainwin_screenshots projsettings_screenshots startdlg_screenshots
OUT="$BUILD/screenshots"
mkdir -p "$OUT/hidpi" "$OUT/1x" "$OUT/2x" "$OUT/dark" "$OUT/dialogs/1x" "$OUT/dialogs/2x" "$OUT/dialogs/dark"
if command -v xvfb-run >/dev/null 2>&1; then
  unset QT_QPA_PLATFORM
  run() { xvfb-run -a -s "-screen 0 2560x1600x24" "$@"; }
else
  echo "xvfb-run not found: drawing on the offscreen platform" >&2
  export QT_QPA_PLATFORM=offscreen
  run() { "$@"; }
fi
run "$BUILD/tests/gui/gui_screenshots" "$OUT"
QT_SCALE_FACTOR=2 run "$BUILD/tests/gui/gui_screenshots" "$OUT/hidpi"
TOOL="$BUILD/tests/gui/mainwin_screenshots"
run "$TOOL" "$OUT/1x"
QT_SCALE_FACTOR=2 run "$TOOL" "$OUT/2x"
run "$TOOL" "$OUT/dark" dark
TOOL="$BUILD/tests/gui/projsettings_screenshots"
run "$TOOL" "$OUT/1x"
QT_SCALE_FACTOR=2 run "$TOOL" "$OUT/2x"
run "$TOOL" "$OUT/dark" dark
DLG="$BUILD/tests/gui/startdlg_screenshots"
run "$DLG" "$OUT/dialogs/1x"
QT_SCALE_FACTOR=2 run "$DLG" "$OUT/dialogs/2x"
run "$DLG" "$OUT/dialogs/dark" dark
ls -l "$OUT"/*.png "$OUT"/*/*.png "$OUT"/dialogs/*/*.png
