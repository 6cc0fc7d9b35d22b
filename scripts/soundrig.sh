#!/usr/bin/env bash
# A private PulseAudio daemon with one virtual 8-channel card split into eight
# mono outputs. It never talks to the user's own sound server.
#
#   soundrig.sh start DIR      start it; its socket is DIR/native
#   soundrig.sh stop DIR       stop it
#   soundrig.sh env DIR        print the PULSE_SERVER line for it
#   soundrig.sh record DIR OUT start recording the card's monitor (8 ch, s16le,
#                              48 kHz) into OUT; prints the recorder's pid
set -euo pipefail

cmd="${1:-}"
dir="${2:-}"
[[ -n "$cmd" && -n "$dir" ]] || { echo "usage: $0 start|stop|env|record DIR [OUT]" >&2; exit 2; }
mkdir -p "$dir"
dir="$(cd "$dir" && pwd)"
socket="$dir/native"
server="unix:$socket"
CARD=rig_card
CHANNEL_MAP=aux0,aux1,aux2,aux3,aux4,aux5,aux6,aux7

rig_env() {
  # Keep the daemon's runtime state, cookie and config inside DIR.
  export HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run" XDG_CONFIG_HOME="$dir/config"
  export PULSE_RUNTIME_PATH="$dir/run/pulse" PULSE_STATE_PATH="$dir/state"
  mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME" "$PULSE_RUNTIME_PATH" "$PULSE_STATE_PATH"
  chmod 700 "$XDG_RUNTIME_DIR"
}

alive() { PULSE_SERVER="$server" pactl info >/dev/null 2>&1; }

start() {
  if [[ -f "$dir/pid" ]] && kill -0 "$(cat "$dir/pid")" 2>/dev/null && alive; then
    return 0
  fi
  rig_env
  {
    echo "load-module module-native-protocol-unix socket=$socket auth-anonymous=1"
    echo "load-module module-null-sink sink_name=$CARD channels=8 channel_map=$CHANNEL_MAP rate=48000 format=s16le norewinds=1 sink_properties=\"device.description='Virtual card'\""
    for k in 0 1 2 3 4 5 6 7; do
      echo "load-module module-remap-sink sink_name=rig_out$((k + 1)) master=$CARD master_channel_map=aux$k channel_map=mono remix=no sink_properties=\"device.description='Output $((k + 1))'\""
    done
    echo "set-default-sink $CARD"
  } >"$dir/rig.pa"
  pulseaudio -n -F "$dir/rig.pa" --exit-idle-time=-1 --daemonize=no --use-pid-file=no \
    --disallow-exit=no --log-target=file:"$dir/pulse.log" >/dev/null 2>&1 &
  echo $! >"$dir/pid"
  for _ in $(seq 1 100); do
    alive && return 0
    kill -0 "$(cat "$dir/pid")" 2>/dev/null || break
    sleep 0.1
  done
  echo "soundrig: the private PulseAudio did not start; see $dir/pulse.log" >&2
  tail -20 "$dir/pulse.log" >&2 || true
  return 1
}

stop() {
  [[ -f "$dir/pid" ]] || return 0
  pid="$(cat "$dir/pid")"
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
  rm -f "$dir/pid" "$socket"
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  env) echo "PULSE_SERVER=$server" ;;
  record)
    out="${3:?output file}"
    PULSE_SERVER="$server" parec --device="$CARD.monitor" --channels=8 --channel-map="$CHANNEL_MAP" \
      --format=s16le --rate=48000 --latency-msec=5 --raw >"$out" 2>/dev/null &
    echo $!
    ;;
  *) echo "unknown command $cmd" >&2; exit 2 ;;
esac
