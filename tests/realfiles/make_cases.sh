#!/usr/bin/env bash
# make_cases.sh: the files of the real-file cases made by other programs
# (ImageMagick, oiiotool, ffmpeg, exiftool, libtiff's tiffset), or by hand
# where a published file cannot be kept, each named for what it tries:
# readers of OpenImageIO that crash, names that read as patterns, copies
# that used to change quietly (GIF transparency, JPEG chroma, CMYK JPEG
# metadata, a comment ending in NUL, orientation, a TIFF's IPTC), FITS,
# lying SGI headers, a 10-bit DPX cut short.
#
#   bash tests/realfiles/make_cases.sh DIR
#
# Each needs its maker; a case whose maker is missing is left out, named
# on standard error.
set -uo pipefail
dir=${1:?usage: make_cases.sh DIR}
mkdir -p "$dir"
cd "$dir"
have() { command -v "$1" >/dev/null || { echo "make_cases.sh: no $1: its cases are left out" >&2; return 1; }; }

# An icon whose PNG stops after its colour chunks: OpenImageIO 2.4's ico
# reader divides by zero on it (SIGFPE).
python3 - <<'PY'
import struct
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + b"\0\0\0\0"
png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 64, 64, 8, 3, 0, 0, 0))
       + chunk(b"gAMA", struct.pack(">I", 45455)) + chunk(b"cHRM", b"\x01" * 32))
icon = struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", 64, 64, 0, 0, 1, 32, len(png), 22)
open("crash-ico-reader.ico", "wb").write(icon + png)
# A 285-byte PSD of 4000 x 4000 RLE pixels: its reader said the file ends once a row.
psd = (b"8BPS" + struct.pack(">H", 1) + b"\0" * 6 + struct.pack(">HIIHH", 3, 4000, 4000, 8, 3)
       + b"\0" * 12 + struct.pack(">H", 1) + b"\0" * 300)
open("short-rle.psd", "wb").write(psd[:285])
PY

if have convert; then
    convert -size 64x48 plasma:fractal -depth 8 photo.png
    cp photo.png 'issue#403.png'
    cp photo.png '50%.png'
    convert photo.png -sampling-factor 1x1 -quality 95 chroma-444.jpg
    convert photo.png -colorspace CMYK cmyk-plain.jpg
    convert -size 100x60 xc:none -fill red -draw "rectangle 10,5 59,54" transparent-2500.gif
    convert -size 40x30 xc:blue -page 100x80+10+5 frame-smaller-than-screen.gif
    convert photo.png sgi-true.sgi
    python3 - <<'PY'
d = bytearray(open("sgi-true.sgi", "rb").read())
d[8:10] = (60000).to_bytes(2, "big")                # rows the file does not hold
open("sgi-lying-rows.sgi", "wb").write(d)
d = bytearray(open("sgi-true.sgi", "rb").read())
d[3] = 7                                            # bytes a sample
open("sgi-lying-depth.sgi", "wb").write(d)
j = open("chroma-444.jpg", "rb").read()             # a comment ending in NUL, after SOI
com = b"Made by an editor\0"
open("comment-nul.jpg", "wb").write(j[:2] + b"\xff\xfe" + (len(com) + 2).to_bytes(2, "big") + com + j[2:])
PY
    if have exiftool; then
        exiftool -q -overwrite_original -XMP-dc:Rights="(c) Studio" -IPTC:By-line="Studio" \
            -EXIF:ISO=400 -EXIF:XResolution=300 -EXIF:ResolutionUnit=inches cmyk-plain.jpg
        mv cmyk-plain.jpg cmyk-with-metadata.jpg
        # IPTC in a TIFF's IPTC-NAA tag, as exiftool stores it (LONGs).
        convert photo.png iptc-naa.tif
        exiftool -q -overwrite_original -IPTC:By-line="Studio" -XMP-dc:Rights="(c) Studio" iptc-naa.tif
        cp chroma-444.jpg orientation-6.jpg
        exiftool -q -overwrite_original -n -Orientation=6 orientation-6.jpg
    fi
fi
if have oiiotool; then
    oiiotool --pattern fill:top=0,0,0:bottom=1,1,1 16x8 1 -d uint8 -o rows.fits
    # A 10-bit DPX cut to half its length: its reader gave the rest as garbage.
    oiiotool --pattern fill:top=0,0,0:bottom=1,1,1 64x32 3 -d uint10 -o whole-10.dpx
    head -c $(( $(stat -c %s whole-10.dpx) / 2 )) whole-10.dpx >cut-10.dpx && rm whole-10.dpx
fi
if have ffmpeg; then
    ffmpeg -v error -y -f lavfi -i testsrc=size=64x48:rate=5 -frames:v 3 animated-3-frames.gif
fi
if have tiffset && [[ -f photo.png ]]; then
    convert photo.png orientation-6.tif && tiffset -s 274 6 orientation-6.tif
fi
echo "$dir: $(find . -type f | wc -l) cases"
