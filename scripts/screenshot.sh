#!/usr/bin/env bash
# Starts Tambrel on a virtual display with the rig's virtual outputs, saves a
# PNG of the main window, closes it as a logout does (SIGTERM closes the window
# as File, Exit does, saving the choices), and prints the PNG's path. Needs
# only what running needs: Xvfb, x11-utils and GStreamer's own tools.
#   screenshot.sh [BINARY] [OUT.png]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="${1:-$here/build/tambrel}"
out="${2:-$here/build/tambrel-window.png}"
work="$(mktemp -d /tmp/tambrel-shot.XXXXXX)"
rig="$work/rig"
xvfb_pid=""
app_pid=""

cleanup() {
  [[ -n "$app_pid" ]] && kill "$app_pid" 2>/dev/null || true
  [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null || true
  "$here/scripts/soundrig.sh" stop "$rig" >/dev/null 2>&1 || true
}
trap cleanup EXIT

"$here/scripts/soundrig.sh" start "$rig"

# A free display number.
display=99
while [[ -e /tmp/.X11-unix/X$display || -e /tmp/.X$display-lock ]]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 50); do xdpyinfo -display ":$display" >/dev/null 2>&1 && break; sleep 0.1; done

mkdir -p "$work/config" "$work/runtime" && chmod 700 "$work/runtime"
DISPLAY=":$display" QT_QPA_PLATFORM=xcb PULSE_SERVER="unix:$rig/native" \
  XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/runtime" "$bin" >"$work/app.log" 2>&1 &
app_pid=$!

win=""
for _ in $(seq 1 100); do
  win="$(DISPLAY=":$display" xwininfo -root -tree 2>/dev/null |
    awk '/"Tambrel": \("tambrel"/ {print $1; exit}' || true)"
  [[ -n "$win" ]] && break
  sleep 0.1
done
[[ -n "$win" ]] || { echo "The Tambrel window did not appear; see $work/app.log" >&2; exit 1; }
sleep 1 # let it paint
mkdir -p "$(dirname "$out")"
# The window's place on the screen, cut out of a picture of the whole screen.
read -r x y w h < <(DISPLAY=":$display" xwininfo -id "$win" |
  awk '/Absolute upper-left X/ {x=$4} /Absolute upper-left Y/ {y=$4}
       /Width:/ {w=$2} /Height:/ {h=$2} END {print x, y, w, h}')
DISPLAY=":$display" gst-launch-1.0 -q ximagesrc num-buffers=1 use-damage=false \
  startx="$x" starty="$y" endx=$((x + w - 1)) endy=$((y + h - 1)) \
  ! videoconvert ! pngenc ! filesink location="$out" >"$work/shot.log" 2>&1 ||
  { echo "Could not take the picture; see $work/shot.log" >&2; exit 1; }

kill -TERM "$app_pid"
for _ in $(seq 1 100); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$app_pid" 2>/dev/null; then
  echo "Tambrel did not close" >&2
  exit 1
fi
wait "$app_pid" || { echo "Tambrel exited with an error; see $work/app.log" >&2; exit 1; }
app_pid=""
echo "$out"
