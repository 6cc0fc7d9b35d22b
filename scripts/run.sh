#!/usr/bin/env bash
# Sets everything up, builds, and starts Tambrel. Without a display it shows
# the window on a virtual one instead and saves a picture of it.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/scripts/setup.sh"
if [[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]] && { [[ -n "${WAYLAND_DISPLAY:-}" ]] || xdpyinfo >/dev/null 2>&1; }; then
  exec "$here/build/tambrel"
fi
echo "There is no display here. Starting Tambrel on a virtual display (Xvfb) with the test rig's virtual outputs, to take a picture of its window."
png="$("$here/scripts/screenshot.sh" "$here/build/tambrel" "$here/build/tambrel-window.png")"
echo "Tambrel started, showed its window and closed normally. Picture of the window: $png"
