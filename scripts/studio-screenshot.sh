#!/usr/bin/env bash
# Takes the screenshot of tintpick studio in docs/studio.md: the sample
# sequence with its sample point keyframed, the input and the module's
# result side by side at frame 12, the pointer's readout, the command.
#
#   scripts/studio-screenshot.sh [BUILD_DIR [OUT.png]]
#
# BUILD_DIR defaults to build/release, OUT.png to docs/studio.png. Uses
# Debian's chromium through playwright-core (tests/studio/node_modules, as
# scripts/setup.sh installs it); exits 77 when either is missing.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$source_dir/build/release}")
out=$(realpath -m "${2:-$source_dir/docs/studio.png}")
[ -x "$build/tintpick" ] || { echo "no $build/tintpick: build first (cmake --build --preset release)" >&2; exit 2; }
cd "$source_dir"
TINTPICK=$build/tintpick exec node scripts/studio-screenshot.mjs "$out"
