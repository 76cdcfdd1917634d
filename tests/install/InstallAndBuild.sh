#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds, against that prefix
# alone, the C example module and the example host program: once through
# find_package(Tintpick), once through pkg-config. Then runs what it built
# with the installed tool and host library, validates the module with the
# installed tool (directly, and through the example's own CTest test), and
# moves the prefix to check that nothing in it points back at where it was
# installed.
#
#   InstallAndBuild.sh BUILD_DIR SOURCE_DIR C_COMPILER CXX_COMPILER
set -euo pipefail

build=$1 source=$2 cc=$3 cxx=$4
work=$(mktemp -d "${TMPDIR:-/tmp}/tintpick-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

step() { echo "== $*"; }
fail() { echo "FAILED: $*" >&2; exit 1; }

step "install into $prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install"; }
for f in bin/tintpick lib/tintpick/Tintpick.so include/tintpick/HostInterface.h \
         include/tintpick/refhost/Session.h lib/libtintpick-host.so \
         lib/cmake/Tintpick/TintpickConfig.cmake lib/cmake/Tintpick/TintpickConfigVersion.cmake \
         lib/pkgconfig/tintpick-host.pc lib/tintpick/tintpick_png.so lib/tintpick/tintpick_exr.so \
         lib/tintpick/tintpick_jpeg.so lib/tintpick/tintpick_dpx.so lib/tintpick/tintpick_tiff.so lib/tintpick/tintpick_webp.so \
         lib/tintpick/tintpick_oiio.so; do
    [[ -e $prefix/$f ]] || fail "the install has no $f"
done
soname=$(objdump -p "$prefix/lib/libtintpick-host.so" | awk '/SONAME/ {print $2}')
[[ $soname == libtintpick-host.so.1 ]] || fail "the host library's soname is '$soname'"

# Nothing the builds below see may come from the source tree's src/ or the
# build tree: only the prefix and the example sources.
check_clean() {
    if grep -rqs -e "$source/src" -e "$build/" "$1" --include=build.ninja --include=CMakeCache.txt; then
        grep -rns -e "$source/src" -e "$build/" "$1" --include=build.ninja | head -5 >&2
        fail "the build in $1 reaches into the source or build tree"
    fi
}

step "find_package: the C module and the host program"
for project in c-module host-program; do
    cmake -S "$source/examples/$project" -B "$work/cmake-$project" -G Ninja \
          -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
          -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
          >"$work/$project.configure.log" || { cat "$work/$project.configure.log"; fail "configure $project"; }
    cmake --build "$work/cmake-$project" >"$work/$project.build.log" || { cat "$work/$project.build.log"; fail "build $project"; }
    check_clean "$work/cmake-$project"
done
probe=$work/cmake-host-program/tintpick-probe
"$probe" "$work/cmake-c-module/Dim.so" | tee "$work/probe.out"
grep -q "control 1: Amount (slider)" "$work/probe.out" || fail "the probe did not see Dim's control"
grep -q "centre pixel: alpha 255 red 100 green 50 blue 25" "$work/probe.out" || fail "Dim did not halve the frame"
"$probe" "$prefix/lib/tintpick/Tintpick.so" | grep -q "control 5: Blend With Original" \
    || fail "the probe did not see Tintpick's controls"

step "pkg-config: the same two"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
pc="pkg-config tintpick-host"
[[ $($pc --modversion) == 1.0 ]] || fail "pkg-config reports version $($pc --modversion)"
mkdir -p "$work/pc"
# shellcheck disable=SC2046
"$cc" -std=c11 -Wall -Wextra -pedantic -Werror -shared -fPIC -fvisibility=hidden \
      $($pc --cflags) "$source/examples/c-module/Dim.c" -o "$work/pc/Dim.so"
# Exactly the documented command: the flags alone must make a program that
# starts, with no library path set.
# shellcheck disable=SC2046
"$cxx" -std=c++20 "$source/examples/host-program/main.cpp" $($pc --cflags --libs) \
       -o "$work/pc/tintpick-probe"
env -u LD_LIBRARY_PATH "$work/pc/tintpick-probe" "$work/pc/Dim.so" \
    | grep -q "centre pixel: alpha 255 red 100 green 50 blue 25" \
    || fail "the pkg-config builds did not render"

step "the installed tool on the module built out of tree"
(cd "$work/pc" && "$prefix/bin/tintpick" info --module Dim.so | grep -q "Amount") \
    || fail "tintpick info --module Dim.so"
"$prefix/bin/tintpick" info --json | grep -q "\"module\": \"$prefix/lib/tintpick/Tintpick.so\"" \
    || fail "the installed tintpick did not find the installed module"

step "the installed validator on the modules built out of tree"
"$prefix/bin/tintpick" validate --quick "$work/pc/Dim.so" >"$work/validate.log" \
    || { cat "$work/validate.log"; fail "tintpick validate on Dim.so built with pkg-config"; }
ctest --test-dir "$work/cmake-c-module" --output-on-failure >"$work/ctest.log" \
    || { cat "$work/ctest.log"; fail "the Dim project's own validate test"; }
for test in Dim.validate Dim.validate-quick; do
    grep -q "$test .* Passed" "$work/ctest.log" || { cat "$work/ctest.log"; fail "$test did not run"; }
done

step "tintpick_add_validate_test with a name and options of its own"
mkdir -p "$work/named"
cat >"$work/named/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.20)
project(Named LANGUAGES C)
find_package(Tintpick 1.0 REQUIRED)
tintpick_add_module(Dim "$source/examples/c-module/Dim.c")
enable_testing()
tintpick_add_validate_test(Dim QUICK TEST_NAME dim-leaks ARGS --check leaks)
EOF
cmake -S "$work/named" -B "$work/named/build" -G Ninja -DCMAKE_C_COMPILER="$cc" \
      -DCMAKE_PREFIX_PATH="$prefix" >"$work/named.log" || { cat "$work/named.log"; fail "configure the named test"; }
cmake --build "$work/named/build" >>"$work/named.log" || { cat "$work/named.log"; fail "build the named test"; }
ctest --test-dir "$work/named/build" -V >"$work/named.ctest.log" \
    || { cat "$work/named.ctest.log"; fail "the test dim-leaks"; }
grep -q "1 checks: 1 passed, 0 failed" "$work/named.ctest.log" \
    || { cat "$work/named.ctest.log"; fail "dim-leaks did not run the one check it names"; }

step "tintpick_add_module fails the link of a module with a symbol nothing defines"
mkdir -p "$work/undefined"
cat >"$work/undefined/Undefined.c" <<'EOF2'
#include <HostInterface.h>
int NowhereDefined(void);
__attribute__((visibility("default"))) ErrorCode
FilterMain(EffectCommand c, HostInput* in, HostOutput* out, ParamRecord** p, ImageBuffer* o)
{
    (void)c; (void)in; (void)out; (void)p; (void)o;
    return NowhereDefined();
}
EOF2
cat >"$work/undefined/CMakeLists.txt" <<'EOF2'
cmake_minimum_required(VERSION 3.20)
project(Undefined LANGUAGES C)
find_package(Tintpick 1.0 REQUIRED)
tintpick_add_module(Undefined Undefined.c)
EOF2
cmake -S "$work/undefined" -B "$work/undefined/build" -G Ninja -DCMAKE_C_COMPILER="$cc" \
      -DCMAKE_PREFIX_PATH="$prefix" >"$work/undefined.log" || { cat "$work/undefined.log"; fail "configure the undefined module"; }
if cmake --build "$work/undefined/build" >>"$work/undefined.log" 2>&1; then
    fail "a module with an undefined symbol linked"
fi
grep -q "NowhereDefined" "$work/undefined.log" || { cat "$work/undefined.log"; fail "the link did not name the undefined symbol"; }

step "the prefix moved"
mv "$prefix" "$work/moved"
[[ $(PKG_CONFIG_PATH=$work/moved/lib/pkgconfig pkg-config --variable=moduledir tintpick-host) -ef $work/moved/lib/tintpick ]] \
    || fail "the pkg-config file does not follow the prefix"
"$work/moved/bin/tintpick" info --json | grep -q "\"module\": \"$work/moved/lib/tintpick/Tintpick.so\"" \
    || fail "the moved tintpick did not find its module"
# The moved tool reads and writes pictures through its own image libraries.
"$work/moved/bin/tintpick" render "$source/samples/sunset.png" "$work/sunset.png" --quiet \
    || fail "the moved tintpick did not render a PNG"
LD_DEBUG=files "$work/moved/bin/tintpick" render "$source/samples/sunset.png" "$work/sunset.exr" \
    --quiet 2>"$work/loader.log" || fail "the moved tintpick did not render an OpenEXR"
grep -q "file=$work/moved/lib/tintpick/tintpick_exr.so" "$work/loader.log" \
    || fail "the moved tintpick did not open its own OpenEXR library"
echo "install and out-of-tree builds: all passed"
