#!/usr/bin/env bash
# run_cases.sh TINTPICK: make_cases.sh's files, each copied to its own format
# and to PNG by the tintpick given, must give what cases.expect says, and
# every PNG written must be valid (pngcheck). Exits 77 (skipped) when the
# programs that make the cases are missing.
set -uo pipefail
tintpick=${1:?usage: run_cases.sh TINTPICK}
here=$(cd "$(dirname "$0")" && pwd)
for tool in python3 convert; do
    command -v $tool >/dev/null || { echo "skipped: $tool is not installed (scripts/setup.sh installs it)"; exit 77; }
done
# A reader process that crashes dies of its signal in the sanitizer builds
# too, rather than in the sanitizer's report of it.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}handle_segv=0:handle_sigfpe=0:allocator_may_return_null=1
export TSAN_OPTIONS=${TSAN_OPTIONS:+$TSAN_OPTIONS:}handle_segv=0:handle_sigfpe=0:handle_abort=0:allocator_may_return_null=1
work=$(mktemp -d "${TMPDIR:-/tmp}/tintpick-cases-XXXXXX")
trap 'rm -rf "$work"' EXIT
bash "$here/make_cases.sh" "$work/cases" || exit 1
python3 "$here/try_files.py" --tintpick "$tintpick" --expect "$here/cases.expect" "$work/cases" || exit 1
python3 "$here/try_files.py" --tintpick "$tintpick" --out-ext png --expect "$here/cases-png.expect" "$work/cases" || exit 1
command -v pngcheck >/dev/null || { echo "skipped: pngcheck is not installed: PNGs written were not checked"; exit 77; }
