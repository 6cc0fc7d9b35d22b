#!/usr/bin/env bash
# A private PipeWire for the tests: pipewire with eight mono null sinks
# ("Output 1" … "Output 8") and one 8-channel one ("Virtual card"),
# wireplumber to link streams to them, and pipewire-pulse speaking the
# PulseAudio protocol on top. Each daemon has a runtime folder of its own
# inside DIR; none of them talks to the user's own sound server.
#
#   pwrig.sh start DIR         start them; PipeWire's socket is DIR/run/pipewire-0,
#                              the PulseAudio one DIR/pulse/native
#   pwrig.sh stop DIR          stop them
#   pwrig.sh env DIR           print the lines that point a client at them
#   pwrig.sh record DIR OUT    record the eight outputs' monitors, one
#                              channel each, on the graph's one clock (s16le,
#                              48 kHz, 8 channels) into OUT; prints its pid
#   pwrig.sh link DIR NODE     link the monitors to recorder NODE's inputs
#                              (once its ports are there)
set -euo pipefail

cmd="${1:-}"
dir="${2:-}"
[[ -n "$cmd" && -n "$dir" ]] || { echo "usage: $0 start|stop|env|record DIR [OUT]" >&2; exit 2; }
mkdir -p "$dir"
dir="$(cd "$dir" && pwd)"
OUTPUTS=8

# $1: the daemon's own runtime folder. PipeWire's socket is always DIR/run.
daemon_env() {
  export HOME="$dir/home" XDG_CONFIG_HOME="$dir/config" XDG_STATE_HOME="$dir/state"
  export XDG_RUNTIME_DIR="$dir/$1" PIPEWIRE_RUNTIME_DIR="$dir/run"
  unset PIPEWIRE_REMOTE PULSE_SERVER DBUS_SESSION_BUS_ADDRESS
  mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_STATE_HOME" "$XDG_RUNTIME_DIR" "$dir/run"
  chmod 700 "$XDG_RUNTIME_DIR" "$dir/run"
}

alive() {
  PIPEWIRE_RUNTIME_DIR="$dir/run" XDG_RUNTIME_DIR="$dir/run" pw-cli info 0 >/dev/null 2>&1 &&
    PULSE_SERVER="unix:$dir/pulse/native" pactl info >/dev/null 2>&1
}

# Whether wireplumber has taken the outputs over (it links streams to them).
linked_up() {
  PIPEWIRE_RUNTIME_DIR="$dir/run" XDG_RUNTIME_DIR="$dir/run" pw-dump 2>/dev/null |
    grep -q '"wireplumber"'
}

null_sink() { # name description positions
  cat <<EOF
  { factory = adapter
    args = {
      factory.name = support.null-audio-sink
      node.name = "$1"
      node.description = "$2"
      media.class = Audio/Sink
      audio.rate = 48000
      audio.position = [ $3 ]
      monitor.channel-volumes = true
      node.pause-on-idle = false
    }
  }
EOF
}

write_config() {
  mkdir -p "$dir/conf"
  {
    cat <<'EOF'
context.properties = {
  core.daemon = true
  core.name = pipewire-0
  default.clock.rate = 48000
  default.clock.allowed-rates = [ 48000 ]
  default.clock.quantum = 1024
  default.clock.min-quantum = 16
  link.max-buffers = 16
  # A virtual machine would otherwise hold every quantum at 1024 or more.
  vm.overrides = { }
}
context.spa-libs = {
  audio.convert.* = audioconvert/libspa-audioconvert
  support.* = support/libspa-support
}
context.modules = [
  # The graph's thread in real time, as a desktop's is: a loaded machine
  # would otherwise make it miss cycles.
  { name = libpipewire-module-rt args = { nice.level = -11 } flags = [ ifexists nofail ] }
  { name = libpipewire-module-protocol-native }
  { name = libpipewire-module-profiler }
  { name = libpipewire-module-metadata }
  { name = libpipewire-module-spa-device-factory }
  { name = libpipewire-module-spa-node-factory }
  { name = libpipewire-module-client-node }
  { name = libpipewire-module-client-device }
  { name = libpipewire-module-access args = { } }
  { name = libpipewire-module-adapter }
  { name = libpipewire-module-link-factory }
  { name = libpipewire-module-session-manager }
]
context.objects = [
  { factory = spa-node-factory
    args = {
      factory.name = support.node.driver
      node.name = Dummy-Driver
      node.group = pipewire.dummy
      priority.driver = 20000
    }
  }
EOF
    # In the order of the PulseAudio rig's outputs: the card first.
    null_sink rig_card "Virtual card" "AUX0 AUX1 AUX2 AUX3 AUX4 AUX5 AUX6 AUX7"
    for k in $(seq 1 $OUTPUTS); do null_sink "rig_out$k" "Output $k" MONO; done
    echo "]"
  } >"$dir/conf/pipewire.conf"
  cat >"$dir/conf/pipewire-pulse.conf" <<EOF
context.properties = { }
context.spa-libs = {
  audio.convert.* = audioconvert/libspa-audioconvert
  support.* = support/libspa-support
}
context.modules = [
  { name = libpipewire-module-rt args = { nice.level = -11 } flags = [ ifexists nofail ] }
  { name = libpipewire-module-protocol-native }
  { name = libpipewire-module-client-node }
  { name = libpipewire-module-adapter }
  { name = libpipewire-module-metadata }
  { name = libpipewire-module-protocol-pulse args = { } }
]
pulse.properties = {
  server.address = [ "unix:$dir/pulse/native" ]
  vm.overrides = { }
}
EOF
  # wireplumber without the hardware monitors (there is no hardware here) and
  # without a session bus.
  # (after the defaults' settings, before they are acted on).
  mkdir -p "$dir/config/wireplumber/main.lua.d" "$dir/config/wireplumber/bluetooth.lua.d"
  cat >"$dir/config/wireplumber/main.lua.d/51-rig.lua" <<'EOF'
default_access.properties["enable-flatpak-portal"] = false
alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
EOF
  echo 'bluez_monitor.enabled = false' >"$dir/config/wireplumber/bluetooth.lua.d/51-rig.lua"
}

start_one() { # name runtime command...
  local name="$1" runtime="$2"
  shift 2
  (
    daemon_env "$runtime"
    exec "$@" >"$dir/$name.log" 2>&1
  ) &
  echo $! >"$dir/$name.pid"
}

start() {
  if [[ -f "$dir/pipewire.pid" ]] && kill -0 "$(cat "$dir/pipewire.pid")" 2>/dev/null && alive; then
    return 0
  fi
  stop
  write_config
  mkdir -p "$dir/pulse"
  start_one pipewire run pipewire -c "$dir/conf/pipewire.conf"
  for _ in $(seq 1 100); do
    [[ -S "$dir/run/pipewire-0" ]] && break
    sleep 0.05
  done
  start_one wireplumber wireplumber-run wireplumber
  start_one pipewire-pulse pulse-run pipewire -c "$dir/conf/pipewire-pulse.conf"
  # A loaded machine (the suite's own tests beside it) can take a while to
  # bring the session manager up and link the sinks: up to 30 s.
  for _ in $(seq 1 300); do
    alive && linked_up && return 0
    for d in pipewire wireplumber pipewire-pulse; do
      kill -0 "$(cat "$dir/$d.pid")" 2>/dev/null || { echo "soundrig: $d ended; see $dir/$d.log" >&2; tail -20 "$dir/$d.log" >&2; return 1; }
    done
    sleep 0.1
  done
  echo "soundrig: the private PipeWire did not come up; see $dir/*.log" >&2
  return 1
}

stop() {
  for d in pipewire-pulse wireplumber pipewire; do
    [[ -f "$dir/$d.pid" ]] || continue
    pid="$(cat "$dir/$d.pid")"
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    rm -f "$dir/$d.pid"
  done
  rm -f "$dir/run/pipewire-0" "$dir/run/pipewire-0.lock" "$dir/pulse/native"
}

link() {
  local name="$1"
  export PIPEWIRE_RUNTIME_DIR="$dir/run" XDG_RUNTIME_DIR="$dir/run"
  for _ in $(seq 1 100); do
    pw-link -i 2>/dev/null | grep -q "^$name:input_AUX$((OUTPUTS - 1))\$" && break
    sleep 0.05
  done
  for k in $(seq 1 $OUTPUTS); do
    pw-link "rig_out$k:monitor_MONO" "$name:input_AUX$((k - 1))" >/dev/null
  done
}

record() {
  local out="$1" name="tambrel-rig-recorder-$$"
  PIPEWIRE_RUNTIME_DIR="$dir/run" XDG_RUNTIME_DIR="$dir/run" \
    pw-record --target=0 --rate=48000 --channels=$OUTPUTS \
    --channel-map=AUX0,AUX1,AUX2,AUX3,AUX4,AUX5,AUX6,AUX7 --format=s16 --latency=1024 \
    -P "{ node.name = $name node.autoconnect = false }" - >"$out" 2>/dev/null &
  local pid=$!
  link "$name"
  echo $pid
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  env)
    echo "PIPEWIRE_RUNTIME_DIR=$dir/run"
    echo "PULSE_SERVER=unix:$dir/pulse/native"
    ;;
  record) record "${3:?output file}" ;;
  link) link "${3:?recorder node}" ;;
  *) echo "unknown command $cmd" >&2; exit 2 ;;
esac
