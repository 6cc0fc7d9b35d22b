#!/usr/bin/env bash
# Sets everything up, builds, and runs every test. The tests that need sound
# start their own private PulseAudio (see soundrig.sh) and stop it again.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
TAMBREL_TEST_TOOLS=1 "$here/scripts/setup.sh"
cd "${BUILD_DIR:-$here/build}"
# Half the processors: a virtual machine's host may stop a processor for
# 100 ms at a time once every one of them is busy. Each test runs once, and
# a test that fails fails the run: a hole the rig hears is one an audience
# would hear, so it is not run again until it passes.
jobs="${TAMBREL_TEST_JOBS:-$(( $(nproc) > 3 ? $(nproc) / 2 : 2 ))}"
ctest --output-on-failure -j"$jobs" "$@"
