# prepare.sh: what the whole-process benchmarks of tintpick share, sourced
# by them after `set -euo pipefail` from the project's root:
#
#   . bench/prepare.sh "$@"
#
# Installs what they time against (hyperfine, ImageMagick), builds the
# release preset, and sets `runs` (the first argument, 10 by default),
# `work` (a scratch folder, removed on exit), `tintpick` and `cores`.
bash scripts/setup.sh hyperfine imagemagick python3
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" >/dev/null

runs=${1:-10}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tintpick=$PWD/build/release/tintpick
cores=$(nproc)
