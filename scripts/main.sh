#!/usr/bin/env bash
# The main job: builds the module, the reference host and the tintpick
# command, then shows what the module tells a host and renders the sample
# picture that ships in samples/ into out/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"

tintpick=build/release/tintpick
mkdir -p out
"$tintpick" info
echo
"$tintpick" render samples/sunset.png out/sunset-sun.png --point 470,120 --radius 40
"$tintpick" render samples/sunset.png out/sunset-band.png --point 70,305 --radius 40 \
  --mode including-alpha --maintain-alpha
"$tintpick" preview samples/sunset.png out/sunset-preview.png --point 70,305 --radius 40
echo
echo "Look in $(pwd)/out/: sunset-sun.png, sunset-band.png and sunset-preview.png"
