#!/usr/bin/env bash
# A private desktop for the tests that need a real one: a virtual display
# (Xvfb) with a window manager (openbox), and a session bus of its own on
# which the accessibility bus runs with a screen reader's switch on, as on
# the desktop of a user who has one.
# It never touches the user's own display or session.
#
#   desktop.sh start DIR   start it; DIR/env holds DISPLAY and the bus address
#   desktop.sh stop DIR    stop it
set -euo pipefail

cmd="${1:-}"
dir="${2:-}"
[[ -n "$cmd" && -n "$dir" ]] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }
mkdir -p "$dir"
dir="$(cd "$dir" && pwd)"

start() {
  stop
  export HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run" XDG_CONFIG_HOME="$dir/config"
  mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME"
  chmod 700 "$XDG_RUNTIME_DIR"
  # Xvfb takes a free display itself and says which: two desktops started
  # at once (two builds testing side by side) cannot take the same one.
  : >"$dir/display"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
  echo $! >"$dir/xvfb.pid"
  local display=""
  for _ in $(seq 1 100); do
    display="$(tr -d ' \n' <"$dir/display" 2>/dev/null)"
    [[ -n "$display" ]] && break
    sleep 0.1
  done
  [[ -n "$display" ]] || { echo "desktop: Xvfb did not start" >&2; cat "$dir/xvfb.log" >&2; return 1; }
  export DISPLAY=":$display"
  for _ in $(seq 1 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
  xdpyinfo >/dev/null 2>&1 || { echo "desktop: Xvfb did not start" >&2; cat "$dir/xvfb.log" >&2; return 1; }
  # The session bus, with the system's service files, so that the
  # accessibility bus is started on demand as on a desktop.
  dbus-daemon --session --fork --nopidfile --print-address=3 --print-pid=4 \
    3>"$dir/bus.address" 4>"$dir/bus.pid"
  export DBUS_SESSION_BUS_ADDRESS="$(head -1 "$dir/bus.address")"
  # The accessibility bus is up, and a screen reader has said it listens,
  # as on a desktop where one runs.
  dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress \
    >"$dir/a11y.address" || { echo "desktop: no accessibility bus" >&2; return 1; }
  dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus \
    org.freedesktop.DBus.Properties.Set string:org.a11y.Status string:IsEnabled variant:boolean:true \
    >/dev/null
  openbox >"$dir/openbox.log" 2>&1 &
  echo $! >"$dir/openbox.pid"
  # The window manager is there once it has claimed the screen.
  for _ in $(seq 1 100); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
    sleep 0.1
  done
  xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id' ||
    { echo "desktop: openbox did not start" >&2; cat "$dir/openbox.log" >&2; return 1; }
  {
    echo "DISPLAY=:$display"
    echo "DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS"
  } >"$dir/env"
}

stop() {
  for name in openbox bus xvfb; do
    [[ -f "$dir/$name.pid" ]] || continue
    pid="$(tr -d ' \n' <"$dir/$name.pid")"
    if [[ -n "$pid" ]] && kill "$pid" 2>/dev/null; then
      # Gone before the next desktop starts: an X server that is still
      # ending removes its display's socket after a new server may have
      # taken that display, and the new one's clients then find nothing.
      for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -KILL "$pid" 2>/dev/null || true
    fi
    rm -f "$dir/$name.pid"
  done
  # The accessibility bus that the session bus started ends with it.
  rm -f "$dir/env"
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  *) echo "unknown command $cmd" >&2; exit 2 ;;
esac
