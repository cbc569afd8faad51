#!/usr/bin/env bash
# T-Forge beside gdb-multiarch against the same GDB servers, in one run:
#  1. QEMU's mps2-an386 (its GDB stub on the loopback): T-Forge's -auto of 256 KB into the
#     board's flash bank (erase, program, verify) against gdb's `restore` of the same file and
#     `dump` of it back (the dump is compared with the file).
#  2. OpenOCD on the simulated AT32F425 (xrelay-bitbang behind OpenOCD's remote bit-bang
#     adapter): T-Forge's -auto of the 64 KB main flash through OpenOCD's GDB port against gdb's
#     `restore`/`dump` of the same 64 KB through the chip's work RAM (20 KB, so in 16 KB parts).
#     Beside them, OpenOCD alone writing the same 64 KB through the chip's flash controller with
#     bus writes from its Tcl port and reading them back (openocd_flash.py: the link's own
#     speed), and T-Forge's -auto with the shipped CMSIS algorithm and with the extended,
#     double-buffered one (background calls) against it.
#  3. Through the same OpenOCD setup, calls that halt at once (bench_gdb's HaltToKnown, REPS runs
#     of 50 calls): the median time from the start of a call to T-Forge's probe library knowing
#     of the halt, against the target of 10 ms.
# The projects are new ones for their chip, with the automatic CPU clock they are made with.
# Each side runs REPS times (default 3), alternating; the best time of each is reported, and
# beside them T-Forge's start-up and end alone, which its times include.
# Usage: bash bench/gdb/qemu_vs_gdb.sh [--build-dir DIR] [--reps N]   (DIR default: build)
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD=build
REPS=3
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) BUILD=$2; shift 2 ;;
    --reps) REPS=$2; shift 2 ;;
    *) echo "usage: $0 [--build-dir DIR] [--reps N]" >&2; exit 2 ;;
  esac
done
BIN=$(cd "$BUILD/bin" && pwd)
for tool in qemu-system-arm gdb-multiarch openocd; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed: the GDB benchmark is skipped"; exit 0; }
done
[ -x "$BIN/tforge" ] || { echo "no $BIN/tforge: build T-Forge first" >&2; exit 1; }

WORK=$(mktemp -d)
PIDS=()
cleanup() {
  local p
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A private home for T-Forge and the simulator, as the end-to-end tests give it.
mkdir -p "$WORK/config/KORVEN" "$WORK/settings" "$WORK/sim"
tforge() {
  env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM XDG_CONFIG_HOME="$WORK/config" \
    XDG_STATE_HOME="$WORK/state" XDG_DATA_HOME="$WORK/data" XDG_RUNTIME_DIR="$WORK" \
    TFORGE_SETTINGS_DIR="$WORK/settings" XRELAY_SIM_DIR="$WORK/sim" "$BIN/tforge" "$@" </dev/null
}
# The line of project file $1 that starts with key $2 becomes "$2$3".
set_key() { perl -0pi -e "s/^\Q$2\E[^\r\n]*/$2$3/m" "$1"; }
# A new project for chip $1 with its work RAM, saved as $2 after the program updated it.
make_project() {
  tforge -hide -saveprjas"$WORK/new.tforge" -exit >>"$WORK/project.log" 2>&1
  set_key "$WORK/new.tforge" '  ChipName = ' "\"$1\""
  set_key "$WORK/new.tforge" '  RAMAddr = ' '0x20000000'
  # Behind a GDB server the probe supplies no power: no power source, so no wait for it.
  set_key "$WORK/new.tforge" '  EnableTargetPower = ' 0
  tforge -hide -updateprj -openprj"$WORK/new.tforge" -saveprjas"$2" -exit >>"$WORK/project.log" 2>&1
}
# Size bytes of counting data with a vector table for the board (stack at the top of the work
# RAM, reset to a branch-to-self at 0x40), so QEMU runs it when a debugger leaves.
make_data() {
  perl -e 'my $n = $ARGV[0]; my $b = join "", map { chr(($_ * 7 + 1 + ($_ >> 8)) & 255) } 0 .. $n - 1;
           substr($b, 0, 8) = pack("VV", 0x20010000, 0x41); substr($b, 0x40, 2) = "\xFE\xE7";
           print $b' "$1" >"$2"
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
now() { date +%s.%N; }
# T: the seconds that the command takes; its output goes to $WORK/last.out, and it must succeed.
timed() {
  local t0 t1
  t0=$(now)
  if ! "$@" >"$WORK/last.out" 2>&1; then
    echo "failed: $*" >&2; cat "$WORK/last.out" >&2; exit 1
  fi
  t1=$(now)
  T=$(echo "$t1 - $t0" | bc -l)
}
best() { printf '%s\n' "$@" | sort -g | head -1; }
report() { # label, T-Forge seconds, gdb seconds
  printf '%-46s T-Forge %6.3f s   gdb-multiarch %6.3f s   ratio %.2f\n' "$1" "$2" "$3" "$(echo "$2 / $3" | bc -l)"
}
wait_for() { # seconds, command: polls until the command succeeds
  local i
  for ((i = 0; i < $1 * 20; i++)); do "${@:2}" && return 0; sleep 0.05; done
  return 1
}
listening() { grep -qi ":$(printf '%04X' "$1") 00000000:0000 0A" /proc/net/tcp; }
gdb_batch() { # port, commands...
  local port=$1 args=() c
  shift
  for c in "$@"; do args+=(-ex "$c"); done
  timeout 300 gdb-multiarch -batch -nx -ex 'set pagination off' -ex "target extended-remote 127.0.0.1:$port" "${args[@]}"
}

# ---- 1. QEMU's mps2-an386 ----------------------------------------------------------------
SIZE=$((256 * 1024))
ADDR=0x00400000
QPRJ="$WORK/mps2.tforge"
make_project "ARM MPS2-AN386" "$QPRJ"
perl -0pi -e 's/(\[FLASH1\][^\n]*\n)/$1  Disabled = 1\n/' "$QPRJ" # the external bank off
set_key "$QPRJ" '  AutoPerformsStartApp = ' 1
make_data 256 "$WORK/factory.bin"
make_data $SIZE "$WORK/data256.bin"

QPORT=$(free_port)
qemu-system-arm -M mps2-an386 -S -gdb "tcp:127.0.0.1:$QPORT" -nographic -monitor none -serial none \
  -device "loader,file=$WORK/factory.bin,addr=0" >"$WORK/qemu.log" 2>&1 &
PIDS+=($!)
wait_for 10 listening "$QPORT" || { echo "QEMU did not open its GDB port" >&2; cat "$WORK/qemu.log" >&2; exit 1; }

gdb_qemu() {
  gdb_batch "$QPORT" "restore $WORK/data256.bin binary $ADDR" \
    "dump binary memory $WORK/back256.bin $ADDR $(printf '0x%X' $((ADDR + SIZE)))"
}
TF=() GD=()
for ((r = 0; r < REPS; r++)); do
  timed tforge -hide -openprj"$QPRJ" -ip127.0.0.1:$QPORT -open"$WORK/data256.bin",$ADDR -auto -exit
  TF+=("$T")
  grep -q "Target erased, programmed and verified successfully" "$WORK/last.out" ||
    { echo "T-Forge's -auto did not succeed:" >&2; cat "$WORK/last.out" >&2; exit 1; }
  rm -f "$WORK/back256.bin"
  timed gdb_qemu
  GD+=("$T")
  cmp -s "$WORK/data256.bin" "$WORK/back256.bin" || { echo "gdb's dump differs from the data" >&2; exit 1; }
done
Q_TF=$(best "${TF[@]}") Q_GD=$(best "${GD[@]}")
# T-Forge's own start-up and end (the project opened, no connection), a part of each of its times
UP=()
for ((r = 0; r < REPS; r++)); do
  timed tforge -hide -openprj"$QPRJ" -exit
  UP+=("$T")
done
UP=$(best "${UP[@]}")

# ---- 2. OpenOCD on the simulated AT32F425 ------------------------------------------------
SIZE=$((64 * 1024))
PART=$((16 * 1024))
OPRJ="$WORK/at32.tforge"
make_project "ArteryTek AT32F425C8T7" "$OPRJ"
make_data $SIZE "$WORK/data64.bin"

mkdir -p "$WORK/server"
XRELAY_SIM_DIR="$WORK/server" "$BIN/xrelay-bitbang" --port 0 >"$WORK/bitbang.log" 2>&1 &
PIDS+=($!)
wait_for 10 grep -qs 'listening on 127.0.0.1:' "$WORK/bitbang.log" ||
  { echo "xrelay-bitbang did not start" >&2; cat "$WORK/bitbang.log" >&2; exit 1; }
BPORT=$(sed -n 's/.*listening on 127.0.0.1:\([0-9]*\).*/\1/p' "$WORK/bitbang.log" | head -1)
OPORT=$(free_port)
TPORT=$(free_port)
cat >"$WORK/openocd.cfg" <<EOF
adapter driver remote_bitbang
remote_bitbang host 127.0.0.1
remote_bitbang port $BPORT
transport select jtag
jtag newtap at32 cpu -irlen 4 -expected-id 0x4ba00477
dap create at32.dap -chain-position at32.cpu
target create at32.cpu cortex_m -dap at32.dap
gdb_port $OPORT
tcl_port $TPORT
telnet_port disabled
gdb_report_data_abort enable
EOF
openocd -f "$WORK/openocd.cfg" >"$WORK/openocd.log" 2>&1 &
PIDS+=($!)
wait_for 30 grep -qs "Listening on port $OPORT for gdb connections" "$WORK/openocd.log" ||
  { echo "OpenOCD did not open its GDB port" >&2; cat "$WORK/openocd.log" >&2; exit 1; }
set_key "$OPRJ" '  ConnectMode = ' 2
set_key "$OPRJ" '  HostName = ' "\"127.0.0.1:$OPORT\""

gdb_openocd() { # the 64 KB through the work RAM, a 16 KB part at a time, each part read back
  local cmds=("monitor halt") i
  for ((i = 0; i < SIZE / PART; i++)); do
    cmds+=("restore $WORK/data64.bin binary $(printf '0x%X' $((0x20000000 - i * PART))) $((i * PART)) $(((i + 1) * PART))"
      "dump binary memory $WORK/back64.$i.bin 0x20000000 $(printf '0x%X' $((0x20000000 + PART)))")
  done
  gdb_batch "$OPORT" "${cmds[@]}"
}
TF=() GD=()
for ((r = 0; r < REPS; r++)); do
  timed tforge -hide -openprj"$OPRJ" -open"$WORK/data64.bin",0x08000000 -auto -exit
  TF+=("$T")
  grep -q "Target erased, programmed and verified successfully" "$WORK/last.out" ||
    { echo "T-Forge's -auto did not succeed:" >&2; cat "$WORK/last.out" >&2; exit 1; }
  rm -f "$WORK"/back64.*.bin
  timed gdb_openocd
  GD+=("$T")
  for ((i = 0; i < SIZE / PART; i++)); do cat "$WORK/back64.$i.bin"; done | cmp -s "$WORK/data64.bin" - ||
    { echo "gdb's dump through OpenOCD differs from the data" >&2; cat "$WORK/last.out" >&2; exit 1; }
done
O_TF=$(best "${TF[@]}") O_GD=$(best "${GD[@]}")

# OpenOCD alone through the flash controller, beside T-Forge with each algorithm (the shipped
# one's runs above count as well: the same command)
ALONE=() SHIP=("${TF[@]}") EXT=()
EPRJ="$WORK/at32ext.tforge"
cp "$OPRJ" "$EPRJ"
set_key "$EPRJ" '  LoaderName = ' '"AT32F425 64 KB (extended)"'
for ((r = 0; r < REPS; r++)); do
  timed python3 bench/gdb/openocd_flash.py "$TPORT" "$WORK/data64.bin"
  ALONE+=("$T")
  for prj in "$OPRJ" "$EPRJ"; do
    timed tforge -hide -openprj"$prj" -open"$WORK/data64.bin",0x08000000 -auto -exit
    grep -q "Target erased, programmed and verified successfully" "$WORK/last.out" ||
      { echo "T-Forge's -auto did not succeed:" >&2; cat "$WORK/last.out" >&2; exit 1; }
    if [ "$prj" = "$OPRJ" ]; then SHIP+=("$T"); else EXT+=("$T"); fi
  done
done
O_ALONE=$(best "${ALONE[@]}") O_SHIP=$(best "${SHIP[@]}") O_EXT=$(best "${EXT[@]}")

# ---- 3. From a halt to knowing it, through OpenOCD ------------------------------------------
HALT=""
if [ -x "$BUILD/bench/gdb/bench_gdb" ]; then
  "$BUILD/bench/gdb/bench_gdb" --benchmark_filter='^HaltToKnown' --benchmark_repetitions="$REPS" \
    --benchmark_format=json >"$WORK/halt.json" 2>"$WORK/halt.err" ||
    { echo "bench_gdb failed:" >&2; cat "$WORK/halt.err" >&2; exit 1; }
  HALT=$(python3 -c 'import json, sys
runs = [b["median_go_to_known_ms"] for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b.get("run_type") == "iteration" and "median_go_to_known_ms" in b]
runs.sort()
print("%.1f %.1f %.1f" % (runs[len(runs) // 2], runs[0], runs[-1]) if runs else "")' "$WORK/halt.json")
fi

echo "best of $REPS runs each (T-Forge: erase, program and verify; gdb: write and read back)"
report "QEMU mps2-an386, 256 KB" "$Q_TF" "$Q_GD"
report "OpenOCD, simulated AT32F425, 64 KB" "$O_TF" "$O_GD"
printf 'OpenOCD alone through the flash controller, 64 KB (erase, write, read back): %.3f s\n' "$O_ALONE"
printf '  T-Forge, shipped CMSIS algorithm:       %6.3f s   ratio %.2f (at most 2.50: %s)\n' "$O_SHIP" \
  "$(echo "$O_SHIP / $O_ALONE" | bc -l)" "$(echo "$O_SHIP <= 2.5 * $O_ALONE" | bc -l | sed 's/1/met/;s/0/NOT met/')"
printf '  T-Forge, extended algorithm (background): %6.3f s   ratio %.2f (at most 1.50: %s)\n' "$O_EXT" \
  "$(echo "$O_EXT / $O_ALONE" | bc -l)" "$(echo "$O_EXT <= 1.5 * $O_ALONE" | bc -l | sed 's/1/met/;s/0/NOT met/')"
printf 'T-Forge start-up and end alone (no connection): %.3f s\n' "$UP"
awk -v r="$(echo "$Q_TF / $Q_GD" | bc -l)" 'BEGIN { printf "target on QEMU: ratio at most 1.20: %s\n", r <= 1.2 ? "met" : "NOT met" }'
if [ -n "$HALT" ]; then
  read -r H_MID H_MIN H_MAX <<<"$HALT"
  awk -v m="$H_MID" -v lo="$H_MIN" -v hi="$H_MAX" -v n="$REPS" 'BEGIN {
    printf "from a halt to knowing it through OpenOCD (median of 50 calls, %d runs): %.1f ms (runs %.1f to %.1f); at most 10 ms: %s\n", n, m, lo, hi, m <= 10 ? "met" : "NOT met" }'
else
  echo "from a halt to knowing it through OpenOCD: not measured (no $BUILD/bench/gdb/bench_gdb: build with TFORGE_BUILD_BENCH)"
fi
