#!/usr/bin/env bash
# Installs the Debian packages the build, tests and tools need, if missing.
# Runs apt-get as root, or through sudo for other users.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config binutils
  libgtest-dev libgmock-dev libbenchmark-dev
  libtbb-dev libcli11-dev libopenimageio-dev openimageio-tools
  frei0r-plugins-dev ffmpeg
  gstreamer1.0-tools gstreamer1.0-plugins-bad gstreamer1.0-plugins-good
  clang libclang-rt-14-dev fonts-dejavu-core
  slurm-wlm munge iproute2 jq time
  melt qtdeclarative5-dev-tools
  libpng-dev libdeflate-dev libjpeg-dev libtiff-dev libopenexr-dev libwebp-dev
  # exrheader, whose verdict on completeness the OpenEXR tests check too.
  openexr
  # tiffcp, which joins single-page TIFFs into the multi-page fixtures.
  libtiff-tools
  # giflib, which writes GIF files with their transparency; pngcheck and
  # exiftool, the independent readers the real-file tests check outputs with.
  libgif-dev pngcheck libimage-exiftool-perl
  # strace, which counts the threads a render starts (--threads bounds them).
  strace
  # The Python package, its tests (one installs into a virtual environment)
  # and its OpenEXR example; its wheel's build tools (pip and python3 -m
  # build use the system's, offline), the type checker its tests run on its
  # stub, and Pillow, whose images the documents' examples render.
  python3-dev pybind11-dev python3-numpy python3-pytest python3-openimageio python3-venv
  python3-pip python3-setuptools python3-wheel python3-build mypy python3-pil
  # The editors the bridge's screenshot test opens under a virtual display.
  kdenlive shotcut xvfb xauth dbus xdotool imagemagick
  # GIMP's plug-in, GEGL's operation and OBS Studio's filter, the
  # applications their tests run (OBS under Xvfb on Mesa's software
  # OpenGL), and X11's headers for the OBS test host.
  gimp libgimp2.0-dev gegl libgegl-dev obs-studio libobs-dev libx11-dev
  libegl-mesa0 libgl1-mesa-dri
  # tintpick studio's HTTP server, and the browser its page is tested in.
  libcpp-httplib-dev chromium
)
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# playwright-core, which drives chromium through the studio's page in its
# tests (the browser is Debian's; npm downloads none). Without npm or the
# registry the page tests skip and say why; nothing else needs it.
studio_tests=$(dirname "$0")/../tests/studio
if [ ! -d "$studio_tests/node_modules/playwright-core" ]; then
  if command -v npm >/dev/null 2>&1; then
    npm ci --prefix "$studio_tests" --no-audit --no-fund --loglevel=error \
      || echo "setup: npm could not install playwright-core; the studio's page tests will be skipped" >&2
  else
    echo "setup: no npm; the studio's page tests will be skipped" >&2
  fi
fi
