#!/usr/bin/env bash
# Sets everything up, builds, and runs every test. The tests that need sound
# start their own private PulseAudio (see soundrig.sh) and stop it again.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
TAMBREL_TEST_TOOLS=1 "$here/scripts/setup.sh"
cd "${BUILD_DIR:-$here/build}"
ctest --output-on-failure -j"$(nproc)" "$@"
