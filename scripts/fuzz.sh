#!/usr/bin/env bash
# Fuzzes the settings file parser, then the show controllers' parsers (OSC
# datagrams, MIDI bytes), with libFuzzer for a bounded time each.
#   fuzz.sh [SECONDS]    (default 60)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-60}"
need=(clang libclang-rt-14-dev)
missing=()
for p in "${need[@]}"; do dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p"); done
if ((${#missing[@]})); then
  sudo_cmd=(); [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
out="$here/build-fuzz"
mkdir -p "$out/corpus"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I"$here" \
  "$here/tests/fuzz/fuzz_hive.cpp" "$here/platform/registry/Hive.cpp" -o "$out/fuzz_hive"
# A few seeds in the file's own syntax.
printf 'REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Brevane\\Tambrel\\DefaultCfg]\n"Outputs"=hex:02,00,01,ff,00,00,00,00\n' >"$out/corpus/seed1"
printf 'REGEDIT4\r\n[K]\r\n"a"="b\\\\c\\"d"\r\n"n"=dword:0000000a\r\n"m"=hex(7):41,00,\\\r\n  00\r\n@="x"\r\n' >"$out/corpus/seed2"
"$out/fuzz_hive" -max_total_time="$seconds" -max_len=4096 "$out/corpus"
mkdir -p "$out/corpus-control"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I"$here" \
  "$here/tests/fuzz/fuzz_control.cpp" "$here"/platform/control/{Cue,OscPacket,OscCues,MidiStream,MidiCues}.cpp \
  -o "$out/fuzz_control"
# Seeds: an OSC message, a bundle of one, MIDI Show Control GO, a note.
printf '/tambrel/go\0,\0\0\0' >"$out/corpus-control/osc"
printf '#bundle\0\0\0\0\0\0\0\0\1\0\0\0\024/tambrel/stop\0\0\0,\0\0\0' >"$out/corpus-control/bundle"
printf '\360\177\001\002\020\001\367\220\074\100' >"$out/corpus-control/midi"
"$out/fuzz_control" -max_total_time="$seconds" -max_len=4200 "$out/corpus-control"
