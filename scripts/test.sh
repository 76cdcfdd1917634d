#!/usr/bin/env bash
# The whole test suite: the release build, the sanitizer builds and the
# fuzz build, each configured, built and tested from scratch as needed.
#
# Each preset builds and runs the kinds of test its build can check
# (tests/README.md): the sanitizer builds what a sanitizer can find in our
# own code, the real outside programs once, in release.
#
# release  optimised, as shipped: every test, the real tools' (ffmpeg,
#          GStreamer, melt, the editors, Slurm, the browser), the installs
#          and the documents' examples among them
# asan     AddressSanitizer and UndefinedBehaviorSanitizer (gcc): the unit,
#          command and Python suites
# fuzz     clang's ASan and UBSan with libFuzzer: the fuzz targets (each
#          seed replayed, a short mutation run) and the unit suites again
#          under the other compiler's checks
#          Both ASan runs set intercept_tls_get_addr=0. With it on, the leak
#          checker of gcc 12 and clang 14 crashes at exit while scanning the
#          dynamic TLS of the many libraries the OpenImageIO plug-in pulls in
#          ("Tracer caught signal 11"), seen on machines set up from today's
#          bookworm packages. Without it, that dynamic TLS is no longer a
#          root, which can only add leak reports, never hide one.
# tsan     ThreadSanitizer (gcc), for the concurrent renders: the unit and
#          command suites, less those that drive the reference host's and
#          the tool's worker threads (TBB, OpenImageIO, OpenEXR's pool):
#          those are not built with ThreadSanitizer, which then cannot see
#          their synchronisation and reports races in any code their
#          threads run. The other runs cover those suites.
#
# The sanitizer builds are at -O1 with line tables (-g1; fuzz at -O2 -g1,
# for the fuzzers' speed): about half the compile time of -O2 -g for gcc's
# ASan and UBSan, the tests a few per cent slower, and every report still
# names its function, file and line, inlined frames included.
#
# Each preset's configure and build output goes to build/<preset>/build.log
# and its full test output to build/<preset>/test.log; the terminal gets
# ctest's closing lines (with the names of any failed tests) per preset, and one
# summary line per preset at the end. Failed tests are run once more,
# alone, and their output is shown (build/<preset>/failed.log keeps it).
# Exits non-zero when any preset fails to build or any test fails.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh || exit 1
jobs=$(nproc)
began=$(date +%s)
presets=(release asan fuzz tsan)
summary=()
status=0

for preset in "${presets[@]}"; do
  mkdir -p "build/$preset"
  buildLog=build/$preset/build.log
  testLog=build/$preset/test.log
  echo "== $preset (build log: $buildLog, test log: $testLog)"
  start=$(date +%s)
  if ! { cmake --preset "$preset" && cmake --build --preset "$preset" -j "$jobs"; } >"$buildLog" 2>&1; then
    tail -n 40 "$buildLog"
    summary+=("$(printf '%-8s build FAILED after %ds (see %s)' "$preset" $(( $(date +%s) - start )) "$buildLog")")
    status=1
    continue
  fi
  built=$(date +%s)
  ctest --preset "$preset" -j "$jobs" >"$testLog" 2>&1
  rc=$?
  seconds=$(( $(date +%s) - built ))
  # ctest's closing lines: the percentage, the failed and skipped tests,
  # the total time.
  sed -n '/tests passed, /,$p' "$testLog"
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$testLog" | tail -n 1)
  if [[ $line =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
    failed=${BASH_REMATCH[1]} run=${BASH_REMATCH[2]}
  else
    failed="?" run="?"
    tail -n 40 "$testLog"
  fi
  skipped=$(grep -c '(Skipped)' "$testLog" || true)
  if [[ $failed =~ ^[0-9]+$ ]]; then passed=$(( run - failed - skipped )); else passed="?"; fi
  verdict=ok
  if (( rc != 0 )); then
    verdict=FAILED
    status=1
    # The failed tests once more, alone, with everything they printed: the
    # terminal is often all a CI run keeps.
    echo "-- $preset: the failed tests again, with their output"
    ctest --preset "$preset" --rerun-failed --output-on-failure >"build/$preset/failed.log" 2>&1
    tail -n 80 "build/$preset/failed.log"
  fi
  summary+=("$(printf '%-8s %-6s tests run %s, passed %s, failed %s, skipped %s, %ds (build %ds); log %s' \
    "$preset" "$verdict" "$run" "$passed" "$failed" "$skipped" "$seconds" $(( built - start )) "$testLog")")
done

echo "== summary"
printf '%s\n' "${summary[@]}"
echo "all presets: $(( $(date +%s) - began ))s on $jobs cores"
exit $status
