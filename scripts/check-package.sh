#!/usr/bin/env bash
# Builds the Debian package, checks it with lintian, unpacks it into a
# scratch root and starts the unpacked program as a user would: it answers
# --version, shows its icon on a virtual display, and a file loaded through
# its window plays on the rig.
#   check-package.sh BUILD_DIR RIG_DIR
set -euo pipefail
build="$(cd "$1" && pwd)"
rig="$(cd "$2" && pwd)"
work="$(mktemp -d /tmp/tambrel-package.XXXXXX)"
xvfb_pid="" app_pid="" rec_pid=""
cleanup() {
  for p in $app_pid $rec_pid $xvfb_pid; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "package: $*" >&2; exit 1; }

cd "$build"
rm -f tambrel_*.deb
cpack -G DEB >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb="$(ls tambrel_*.deb)"
version="$(dpkg-deb -f "$deb" Version)"
echo "built $deb (version $version)"
lintian --fail-on error,warning "$deb" 2>&1 | grep -v "running with root privileges" || true
lintian --fail-on error,warning "$deb" >/dev/null 2>&1 || fail "lintian found errors or warnings"
# Built as Debian builds its own: no hardening note of lintian's, even an
# informational one.
hardening="$(lintian --display-info "$deb" 2>/dev/null | grep -o 'hardening-[a-z-]*' | sort -u || true)"
[[ -z "$hardening" ]] || fail "not hardened: $hardening"
for dep in gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-pulseaudio timgm6mb-soundfont; do
  dpkg-deb -f "$deb" Depends | grep -q "$dep" || fail "the package does not depend on $dep"
done

root="$work/root"
dpkg-deb -x "$deb" "$root"
for size in 32 48 64 128 256; do
  icon="usr/share/icons/hicolor/${size}x${size}/apps/tambrel.png"
  [[ "$(file -b "$root/$icon" 2>/dev/null)" == "PNG image data, $size x $size,"* ]] ||
    fail "missing /$icon, or not $size × $size"
done
for f in usr/bin/tambrel usr/share/applications/org.brevane.Tambrel.desktop \
  usr/share/icons/hicolor/scalable/apps/tambrel.svg \
  usr/share/metainfo/org.brevane.Tambrel.metainfo.xml usr/share/man/man1/tambrel.1.gz \
  usr/share/doc/tambrel/copyright usr/share/doc/tambrel/changelog.gz; do
  [[ -f "$root/$f" ]] || fail "missing /$f"
done
[[ -d "$root/usr/share/tambrel/translations" ]] || fail "missing /usr/share/tambrel/translations"
bin="$root/usr/bin/tambrel"
# The protections themselves, read from the program.
elf="$(readelf -hldW --dyn-syms "$bin")"
grep -q GNU_RELRO <<<"$elf" || fail "no read-only relocations (relro)"
grep -Eq 'BIND_NOW|FLAGS_1.*NOW' <<<"$elf" || fail "symbols are not bound at start (bindnow)"
grep -q 'DYN (Position-Independent Executable' <<<"$elf" || fail "not position-independent"
grep -q '__stack_chk_fail' <<<"$elf" || fail "no stack protector"
grep -Eq '__[a-z]+_chk@' <<<"$elf" || fail "no fortified functions"
[[ "$(env -u DISPLAY "$bin" --version)" == "Tambrel $version (product "*")" ]] || fail "--version did not answer"
zcat "$root/usr/share/man/man1/tambrel.1.gz" | grep -q '^\.SH KEYS' || fail "the manual page has no keys"

# On a virtual display, with the rig's outputs.
display=120
while [[ -e /tmp/.X11-unix/X$display || -e /tmp/.X$display-lock ]]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
export DISPLAY=":$display"
for _ in $(seq 1 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
mkdir -p "$work/config" "$work/run" && chmod 700 "$work/run"
export PULSE_SERVER="unix:$rig/native" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/run"
gst-launch-1.0 -q audiotestsrc num-buffers=300 freq=440 volume=0.5 ! audio/x-raw,rate=48000,channels=1 \
  ! wavenc ! filesink location="$work/tone.wav"

# Our translations are found where the package puts them: one made here for
# the test names the window in its own way.
mkdir -p "$root/usr/share/tambrel/translations"
cat >"$work/tambrel_de.ts" <<'TS'
<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de">
<context><name>TForm1</name>
<message><source>Tambrel</source><translation>Tambrel auf Deutsch</translation></message>
</context>
</TS>
TS
"${LRELEASE:-/usr/lib/qt6/bin/lrelease}" -silent "$work/tambrel_de.ts" \
  -qm "$root/usr/share/tambrel/translations/tambrel_de.qm" || fail "lrelease failed"
LANGUAGE=de LANG=de_DE.UTF-8 QT_QPA_PLATFORM=xcb "$bin" >"$work/app-de.log" 2>&1 &
app_pid=$!
win=""
for _ in $(seq 1 100); do
  win="$(xdotool search --name '^Tambrel auf Deutsch$' 2>/dev/null | head -1 || true)"
  [[ -n "$win" ]] && break
  sleep 0.1
done
[[ -n "$win" ]] || { cat "$work/app-de.log" >&2; fail "the installed translation was not loaded"; }
kill -TERM "$app_pid"
wait "$app_pid" || true
app_pid=""
rm -rf "$root/usr/share/tambrel" "$work/config/tambrel"

QT_QPA_PLATFORM=xcb "$bin" >"$work/app.log" 2>&1 &
app_pid=$!
win=""
for _ in $(seq 1 100); do
  # The main window by its class too: Qt names a hidden helper window of
  # its own after it as well, and that one has no icon.
  win="$(xdotool search --all --name --class '^Tambrel$' 2>/dev/null | head -1 || true)"
  [[ -n "$win" ]] && break
  sleep 0.1
done
[[ -n "$win" ]] || { cat "$work/app.log" >&2; fail "the window did not appear"; }
# The icon is set as the window is shown, which on a loaded machine can
# come a while after the window is found.
icon=""
for _ in $(seq 1 100); do
  xprop -id "$win" _NET_WM_ICON 2>/dev/null | grep -q ' = ' && { icon=yes; break; }
  sleep 0.1
done
[[ -n "$icon" ]] || fail "the window shows no icon"
xprop -id "$win" WM_CLASS | grep -q '"Tambrel"' || fail "WM_CLASS does not match StartupWMClass"

# Load the file into track 1 (the first output: the rig's card) and press GO !.
menu="$(xwininfo -id "$win" | awk '/Height:/ {print $2}')"
offset=$((menu - 468 + 21 + 2)) # the menu bar, from the window's height; roughly 20 px
(( offset > 8 && offset < 40 )) || offset=22
xdotool mousemove --window "$win" 205 $((140 + offset)) click 1
sleep 1.5
xdotool type --delay 10 "$work/tone.wav"
xdotool key Return
sleep 1
"$(dirname "${BASH_SOURCE[0]}")/soundrig.sh" record "$rig" "$work/rec.raw" >"$work/rec.pid"
rec_pid="$(cat "$work/rec.pid")"
sleep 2.5 # the rig's card runs in real time once a recorder asks for it
xdotool mousemove --window "$win" 228 $((68 + offset)) click 1
sleep 1.5
kill "$rec_pid" 2>/dev/null || true
rec_pid=""
loud="$(od -An -td2 -v "$work/rec.raw" | tr -s ' ' '\n' | awk '$1 > 3000 || $1 < -3000 {n++} END {print n + 0}')"
echo "loud samples recorded: $loud"
(( loud > 48000 )) || { cat "$work/app.log" >&2; fail "the file loaded in the installed program was not heard"; }

# A logout closes it as File, Exit does: the choices are saved, exit code 0.
kill -TERM "$app_pid"
status=0
wait "$app_pid" || status=$?
app_pid=""
[[ $status -eq 0 ]] || fail "the program exited with $status"
[[ -f "$work/config/tambrel/user.reg" ]] || fail "the choices were not saved"
echo "package: built, clean under lintian, unpacked, started, heard and closed"
