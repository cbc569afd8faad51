#!/usr/bin/env bash
# Installs build-release/ (or the build folder named as the argument) into a staging folder as a
# distribution package would (DESTDIR, prefix /usr) and checks the layout, that the installed
# program runs, and that it writes nothing below its prefix.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-release}
stage=$PWD/$build/stage
rm -rf "$stage"
DESTDIR=$stage cmake --install "$build" --prefix /usr > "$build/install.log" 2>&1 || {
  cat "$build/install.log"; echo "install: cmake --install failed"; exit 1; }
status=0
expect() { # expect <test> <path>
  if ! test "$1" "$stage/usr/$2"; then echo "install: missing $2"; status=1; fi
}
expect -L bin/tforge
expect -x lib/tforge/tforge
expect -f lib/tforge/libxrelayarm.so
for f in flm_main_16k flm_main_32k flm_main_64k flm_main_64k_ext flm_bootmem flm_usersys; do expect -f "lib/tforge/$f.flm"; done
expect -f lib/tforge/ETC/TForge/Flash.csv
expect -f lib/tforge/xrelay-devices.ini
expect -f lib/tforge/cfi_ramcode.bin
expect -f share/applications/tforge.desktop
expect -f share/icons/hicolor/scalable/apps/tforge.svg
expect -f share/man/man1/tforge.1
expect -f share/bash-completion/completions/tforge
expect -f share/mime/packages/tforge.xml
expect -f lib/tforge/ETC/TForge/Installed
grep -q '^Exec=tforge %F$' "$stage/usr/share/applications/tforge.desktop" ||
  { echo "install: the desktop entry does not hand files over (Exec=tforge %F)"; status=1; }
grep -q '^MimeType=application/x-tforge-project;' "$stage/usr/share/applications/tforge.desktop" ||
  { echo "install: the desktop entry names no project type"; status=1; }
[ "$(readlink -f "$stage/usr/bin/tforge")" = "$stage/usr/lib/tforge/tforge" ] ||
  { echo "install: bin/tforge does not lead to lib/tforge/tforge"; status=1; }
# The installed program through its link, headless, with settings of its own: it finds its
# probe library and device list beside the resolved executable.
home=$(mktemp -d)
out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM TFORGE_SETTINGS_DIR="$home" \
      XDG_CONFIG_HOME="$home/config" XDG_STATE_HOME="$home/state" "$stage/usr/bin/tforge" -? 2>&1)
rc=$?
rm -rf "$home"
if [ $rc != 0 ] || ! grep -q "Valid command line options" <<<"$out"; then
  echo "install: the installed tforge -? failed (exit code $rc):"; echo "$out" | tail -20; status=1
fi
if grep -qi "error" <<<"$out"; then echo "install: the installed tforge logged an error:"; echo "$out"; status=1; fi
# The installed program run by whoever may write anywhere (root, on a build machine), without a
# forced settings folder and with its log switched on: settings, default project and log go to the
# XDG folders, and nothing below the prefix changes.
listing() { (cd "$stage" && find . -printf '%p %s %T@\n' | sort); }
before=$(listing)
home=$(mktemp -d)
mkdir -p "$home/config/KORVEN"
printf '[LOG]\r\nEnableTForgeLog = 1\r\n' > "$home/config/KORVEN/TForgeSettings.ini"
out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM -u TFORGE_SETTINGS_DIR HOME="$home" \
      XDG_CONFIG_HOME="$home/config" XDG_STATE_HOME="$home/state" XDG_RUNTIME_DIR="$home" \
      XRELAY_SIM_DIR="$home/sim" "$stage/usr/bin/tforge" -exit 2>&1)
rc=$?
if [ $rc != 0 ]; then echo "install: the installed tforge -exit failed (exit code $rc):"; echo "$out" | tail -20; status=1; fi
if [ "$(listing)" != "$before" ]; then
  echo "install: the installed program wrote below its prefix:"; diff <(echo "$before") <(listing); status=1
fi
for f in config/KORVEN/Default.tforge state/KORVEN/TForge.log; do
  [ -f "$home/$f" ] || { echo "install: the installed program did not keep $f in its XDG folders"; status=1; }
done
rm -rf "$home"
[ $status = 0 ] && echo "install: the build installs, runs and writes nothing below its prefix"
exit $status
