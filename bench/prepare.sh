# prepare.sh: what the whole-process benchmarks of tintpick share, sourced
# by them after `set -euo pipefail` from the project's root:
#
#   . bench/prepare.sh "$@"
#
# Installs what they time against (hyperfine, ImageMagick), builds the
# release preset, puts /usr/bin first on PATH and prints ImageMagick's and
# libvips' versions, and sets `runs` (the first argument, 10 by default),
# `work` (a scratch folder, removed on exit), `tintpick` and `cores`.
bash scripts/setup.sh hyperfine imagemagick python3
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" >/dev/null

# ImageMagick is Debian's, in /usr/bin: a `convert` earlier on PATH may be
# something else (a wrapper, a stand-in), so /usr/bin goes first, and the
# version every figure is against is printed.
export PATH=/usr/bin:$PATH
echo "ImageMagick: $(command -v convert): $(convert -version | head -n 1)"
if command -v vips >/dev/null; then echo "libvips: $(vips --version)"; fi
echo

runs=${1:-10}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tintpick=$PWD/build/release/tintpick
cores=$(nproc)
