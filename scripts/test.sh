#!/usr/bin/env bash
# The whole test suite: the release build, the sanitizer builds and the
# fuzz build, each configured, built and tested from scratch as needed.
#
# release  optimised, as shipped
# asan     AddressSanitizer and UndefinedBehaviorSanitizer (gcc)
# fuzz     the libFuzzer target and everything else under clang's ASan and
#          UBSan; its tests replay the fuzz corpus and run a short fuzz
#          Both ASan runs set intercept_tls_get_addr=0. With it on, the leak
#          checker of gcc 12 and clang 14 crashes at exit while scanning the
#          dynamic TLS of the many libraries the OpenImageIO plug-in pulls in
#          ("Tracer caught signal 11"), seen on machines set up from today's
#          bookworm packages. Without it, that dynamic TLS is no longer a
#          root, which can only add leak reports, never hide one.
# tsan     ThreadSanitizer (gcc), for the concurrent renders. Its test
#          preset leaves out the suites that drive the reference host's,
#          the tool's and the video tools' worker threads (TBB, OpenImageIO,
#          OpenEXR's pool, ffmpeg, GStreamer): those are not built with
#          ThreadSanitizer, which then cannot see their synchronisation and
#          reports races in any code their threads run. The other runs
#          cover those suites.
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
exit $status
