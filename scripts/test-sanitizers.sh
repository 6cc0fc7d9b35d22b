#!/usr/bin/env bash
# Builds with AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer
# into build-asan/ and runs every test there.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="$here/build-asan" BUILD_TYPE=Debug CMAKE_EXTRA_ARGS="-DTAMBREL_SANITIZE=ON" \
  exec "$here/scripts/test.sh" "$@"
