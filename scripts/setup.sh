#!/usr/bin/env bash
# Installs what Tambrel needs (Debian 12 packages) and builds it into build/.
# With TAMBREL_TEST_TOOLS=1 it also installs what only the tests use;
# with TAMBREL_INSTALL_ONLY=1 it installs and stops there.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$here/build}"

# Building and running, a virtual display and the rig's private sound
# server included (for a machine with no display or sound of its own).
packages=(
  cmake g++ ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-tools-dev qt6-l10n-tools libgl-dev qt6-translations-l10n
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libpulse-dev
  libpipewire-0.3-dev pipewire-bin # PipeWire's own API, and its client configuration
  libasound2-dev # the MIDI sequencer port for show controllers
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  gstreamer1.0-pulseaudio gstreamer1.0-tools timgm6mb-soundfont
  pulseaudio pulseaudio-utils
  xvfb xauth x11-utils fonts-dejavu-core adwaita-icon-theme
  dpkg-dev # dpkg-buildflags (the hardening) and dpkg-shlibdeps (the package)
)
if [[ "${TAMBREL_TEST_TOOLS:-0}" == 1 ]]; then
  # The tests: GoogleTest, the window driven from outside, a window manager
  # and a session bus for the private desktop, the package's own checks,
  # the formatter CI checks the sources with, and FUSE for a test file
  # system whose reads stall or fail on demand.
  packages+=(libgtest-dev googletest xdotool openbox dbus-daemon at-spi2-core lintian
             desktop-file-utils appstream file clang-format libfuse3-dev fuse3
             pipewire wireplumber pipewire-pulse) # the PipeWire rig
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
[[ "${TAMBREL_INSTALL_ONLY:-0}" == 1 ]] && exit 0

testing=ON
[[ "${TAMBREL_TEST_TOOLS:-0}" == 1 ]] || dpkg-query -W -f='${Status}' libgtest-dev 2>/dev/null | grep -q "install ok installed" || testing=OFF
cmake -S "$here" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
  -DBUILD_TESTING="$testing" ${CMAKE_EXTRA_ARGS:-} >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)"
