#!/usr/bin/env bash
# The whole test suite: the release build, the sanitizer builds and the
# fuzz build, each configured, built and tested from scratch as needed.
#
# release  optimised, as shipped
# asan     AddressSanitizer and UndefinedBehaviorSanitizer (gcc)
# fuzz     the libFuzzer target and everything else under clang's ASan and
#          UBSan; its tests replay the fuzz corpus and run a short fuzz
# tsan     ThreadSanitizer (gcc), for the concurrent renders. Its test
#          preset leaves out the suites that drive the reference host's,
#          the tool's and the video tools' worker threads (TBB, OpenImageIO,
#          ffmpeg, GStreamer): those are not built with ThreadSanitizer,
#          which then cannot see their synchronisation and reports races in
#          any code their threads run. The other runs cover those suites.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
for preset in release asan fuzz tsan; do
  echo "== $preset"
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done
