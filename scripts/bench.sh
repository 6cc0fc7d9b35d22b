#!/usr/bin/env bash
# Runs the benchmarks on the sound rig and prints their figures.
#   bench.sh [PRESSES] [LONG_RUN_SECONDS] [GO_STOP_CYCLES] [LOAD_CYCLES] [DROPOUT_SECONDS]
#            [STALL_REPEATS]
#   (defaults 20, 60, 500, 200, 600 and 3. The dropouts run nine times
#   DROPOUT_SECONDS: ours and two references, idle, with half the processors
#   busy and with all but one. PRESSES also counts the volume changes.
#   A quick run: bench.sh 5 10 20 10 10 1)
#   Then bench_pipewire on the PipeWire rig (scripts/pwrig.sh): PRESSES
#   presses, and DROPOUT_SECONDS of eight tracks with all processors but
#   one busy, beside eight pw-play; then its presses again with our cards
#   on libpulse through pipewire-pulse (TAMBREL_PIPEWIRE=0).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
TAMBREL_TEST_TOOLS=1 "$here/scripts/setup.sh"
command -v gst-play-1.0 >/dev/null || {
  sudo_cmd=(); [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends gstreamer1.0-plugins-base-apps
}
work="$(mktemp -d /tmp/tambrel-bench.XXXXXX)"
trap '"$here/scripts/soundrig.sh" stop "$work/rig" >/dev/null 2>&1 || true
      "$here/scripts/pwrig.sh" stop "$work/pwrig" >/dev/null 2>&1 || true' EXIT
"$here/scripts/soundrig.sh" start "$work/rig"
export PULSE_SERVER="unix:$work/rig/native" QT_QPA_PLATFORM=offscreen
export XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/runtime" TAMBREL_TEST_TMP="$work/tmp"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
echo "Machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs), $(uname -r)"
"$here/build/bench/bench_transport" "${1:-20}" 2>/dev/null
"$here/build/bench/bench_long_run" "${2:-60}" 2>/dev/null
"$here/build/bench/bench_soak" "${3:-500}" "${4:-200}" 2>/dev/null
"$here/build/bench/bench_settings" 2>/dev/null
"$here/build/bench/bench_latency" "${1:-20}" "${1:-20}" 2>/dev/null
"$here/build/bench/bench_control" "${1:-20}" 2>/dev/null
"$here/build/bench/bench_stall" "${6:-3}" 2>/dev/null
"$here/build/bench/bench_dropouts" "${5:-600}" 2>/dev/null
"$here/scripts/soundrig.sh" stop "$work/rig"
"$here/scripts/pwrig.sh" start "$work/pwrig"
PIPEWIRE_RUNTIME_DIR="$work/pwrig/run" TAMBREL_PWRIG="$work/pwrig" \
  TAMBREL_PWRIG_PULSE="unix:$work/pwrig/pulse/native" \
  "$here/build/bench/bench_pipewire" "${1:-20}" "${5:-600}" 2>/dev/null
# The reference through pipewire-pulse: our cards on libpulse there.
PIPEWIRE_RUNTIME_DIR="$work/pwrig/run" TAMBREL_PWRIG="$work/pwrig" \
  TAMBREL_PWRIG_PULSE="unix:$work/pwrig/pulse/native" TAMBREL_PIPEWIRE=0 \
  "$here/build/bench/bench_pipewire" "${1:-20}" 0 2>/dev/null
