#!/usr/bin/env bash
# make_corpus.sh: a folder of image files that tintpick did not write, for
# try_files.py: pictures Debian's packages ship, the same pictures written
# again by other programs in the layouts they choose (oiiotool, ImageMagick,
# ffmpeg, libvips, libtiff's tools, OpenEXR's tools), and each of those cut
# short at half its length.
#
#   bash tests/realfiles/make_corpus.sh DIR [SHIPPED]
#
# SHIPPED (default 200) is how many of the images under /usr/share to copy.
# The picks are the same on the same machine (sorted, then every n-th).
set -uo pipefail
dir=${1:?usage: make_corpus.sh DIR [SHIPPED]}
shipped=${2:-200}
mkdir -p "$dir/shipped" "$dir/made" "$dir/cut"
# This round's cases (make_cases.sh).
bash "$(dirname "$0")/make_cases.sh" "$dir/cases"

# Pictures Debian ships: every n-th of the PNG, JPEG, GIF, TIFF, BMP and
# OpenEXR files under /usr/share.
mapfile -t all < <(find /usr/share -type f \( -iname '*.png' -o -iname '*.jpg' -o -iname '*.jpeg' \
    -o -iname '*.gif' -o -iname '*.tif' -o -iname '*.tiff' -o -iname '*.bmp' -o -iname '*.exr' \) \
    -size -4M 2>/dev/null | sort)
step=$(( ${#all[@]} / shipped )); ((step < 1)) && step=1
for ((i = 0; i < ${#all[@]}; i += step)); do
    f=${all[i]}
    cp "$f" "$dir/shipped/$i-$(basename "$f")"
done

# Sources for the writers: a photograph-like picture and one with alpha.
src=$dir/made/.src
mkdir -p "$src"
photo=$(printf '%s\n' "${all[@]}" | grep -i '\.jpe\?g$' | head -n 1)
[[ -n $photo ]] && convert "$photo" -resize '640x480>' "$src/photo.png" 2>/dev/null
[[ -f $src/photo.png ]] || convert -size 640x480 plasma:fractal "$src/photo.png"
convert -size 320x240 gradient:red-blue \( -size 320x240 radial-gradient: \) \
    -alpha off -compose copy_opacity -composite "$src/alpha.png"

m=$dir/made
# ImageMagick
for s in photo alpha; do
    convert "$src/$s.png" "$m/im-$s.gif"
    convert "$src/$s.png" "$m/im-$s.bmp"
    convert "$src/$s.png" "$m/im-$s.tga"
    convert "$src/$s.png" -compress lzw "$m/im-$s-lzw.tif"
    convert "$src/$s.png" -compress zip -depth 16 "$m/im-$s-16.tif"
    convert "$src/$s.png" -interlace PNG "$m/im-$s-interlaced.png"
    convert "$src/$s.png" -depth 16 "$m/im-$s-16.png"
    convert "$src/$s.png" "$m/im-$s.psd"
    convert "$src/$s.png" "$m/im-$s.webp"
    convert "$src/$s.png" -resize 64x64 "$m/im-$s.ico"
done
convert "$src/photo.png" -colorspace CMYK "$m/im-cmyk.tif"
convert "$src/photo.png" -colorspace CMYK "$m/im-cmyk.jpg"
convert "$src/photo.png" -interlace JPEG "$m/im-progressive.jpg"
convert "$src/photo.png" -colorspace Gray "$m/im-grey.jpg"
convert "$src/photo.png" -monochrome -compress Group4 "$m/im-g4.tif"
convert "$src/photo.png" -type palette "$m/im-palette.tif"
convert "$src/photo.png" -type palette "$m/im-palette.png"
convert "$src/photo.png" "$m/im-photo.ppm"
convert "$src/photo.png" -colorspace Gray "$m/im-photo.pgm"
convert "$src/photo.png" "$m/im-photo.dpx"
convert "$src/alpha.png" -depth 8 "$m/im-alpha.dpx"
# oiiotool
for t in uint8 uint16 half float; do
    oiiotool "$src/alpha.png" -d $t -o "$m/oiio-alpha-$t.tif" 2>/dev/null
done
for c in none zip piz dwaa b44 pxr24; do
    oiiotool "$src/alpha.png" -d half --compression $c -o "$m/oiio-alpha-$c.exr" 2>/dev/null
done
oiiotool "$src/photo.png" -d float --tile 64 64 -o "$m/oiio-photo-tiled.exr"
oiiotool "$src/photo.png" --fullsize 800x600 --origin +40+30 -d half -o "$m/oiio-photo-window.exr"
oiiotool "$src/photo.png" -d uint10 -o "$m/oiio-photo-10.dpx"
oiiotool "$src/photo.png" -d uint12 -o "$m/oiio-photo-12.tif" 2>/dev/null
oiiotool "$src/photo.png" -o "$m/oiio-photo.jp2" 2>/dev/null
oiiotool "$src/photo.png" -o "$m/oiio-photo.sgi"
oiiotool "$src/photo.png" -o "$m/oiio-photo.hdr"
oiiotool "$src/photo.png" -o "$m/oiio-photo.rla" 2>/dev/null
oiiotool "$src/photo.png" -o "$m/oiio-photo.iff" 2>/dev/null
exrmaketiled "$m/oiio-alpha-zip.exr" "$m/exrmaketiled-mip.exr" -m 2>/dev/null
exrmaketiled "$m/oiio-alpha-zip.exr" "$m/exrmaketiled-rip.exr" -r 2>/dev/null
# libtiff's tools
tiffcp -c lzw:2 "$m/oiio-alpha-uint8.tif" "$m/tiffcp-lzw-predictor.tif" 2>/dev/null
tiffcp -t -w 32 -l 32 "$m/oiio-alpha-uint8.tif" "$m/tiffcp-tiles.tif" 2>/dev/null
tiffcp -p separate "$m/oiio-alpha-uint8.tif" "$m/tiffcp-planes.tif" 2>/dev/null
tiffcp "$m/im-photo-lzw.tif" "$m/im-alpha-lzw.tif" "$m/tiffcp-two-pages.tif" 2>/dev/null
tiffcp -c jpeg "$m/im-photo-lzw.tif" "$m/tiffcp-jpeg.tif" 2>/dev/null
# libvips
vips copy "$src/photo.png" "$m/vips-photo.tif[compression=deflate,tile,pyramid]" 2>/dev/null
vips copy "$src/alpha.png" "$m/vips-alpha.webp" 2>/dev/null
vips copy "$src/photo.png" "$m/vips-photo.jpg[Q=90,strip]" 2>/dev/null
# ffmpeg
ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=5 -frames:v 3 "$m/ffmpeg-anim.gif"
ffmpeg -v error -y -f lavfi -i testsrc=size=320x240 -frames:v 1 "$m/ffmpeg.png"
ffmpeg -v error -y -f lavfi -i testsrc=size=320x240 -frames:v 1 -pix_fmt rgb48be "$m/ffmpeg-48.png"
ffmpeg -v error -y -f lavfi -i testsrc=size=320x240 -frames:v 1 "$m/ffmpeg.jpg"
ffmpeg -v error -y -f lavfi -i testsrc=size=320x240 -frames:v 1 "$m/ffmpeg.bmp"
ffmpeg -v error -y -f lavfi -i testsrc=size=320x240 -frames:v 1 "$m/ffmpeg.dpx"
ffmpeg -v error -y -f lavfi -i testsrc=size=320x240 -frames:v 1 -pix_fmt rgb48le "$m/ffmpeg-48.tif"
ffmpeg -v error -y -f lavfi -i testsrc=size=320x240 -frames:v 1 "$m/ffmpeg.exr" 2>/dev/null
rm -rf "$src"

# Each of those cut short at half its length.
for f in "$m"/*; do
    [[ -f $f ]] || continue
    size=$(stat -c %s "$f")
    head -c $((size / 2)) "$f" >"$dir/cut/half-$(basename "$f")"
done
echo "$dir: $(find "$dir/shipped" -type f | wc -l) shipped, $(find "$dir/made" -type f | wc -l) made, $(find "$dir/cut" -type f | wc -l) cut"
