#!/usr/bin/env bash
# Opens a project with the Tintpick effect in Kdenlive and in Shotcut under a
# virtual display, shows the effect's panel with the point on the picture,
# and saves a screenshot of each editor's window. Fails when an editor says
# the effect is missing, or does not start, or when its screenshot does not
# show the rendered frame: at the first frame the blend is 0, so the
# editor's monitor must show a 16:9 area of one colour, the colour
# `tintpick render` fills that frame with for the same controls.
#
#   scripts/editor-screenshots.sh BUILD_DIR OUT_DIR [kdenlive|shotcut ...]
#
# BUILD_DIR is a build tree (its frei0r/ bridge and share/ editor files);
# the screenshots go to OUT_DIR/kdenlive.png and OUT_DIR/shotcut.png.
# Exits 77 when an editor, xvfb-run, dbus-run-session or xdotool is not
# installed (the editors are too big for every machine's setup).
set -euo pipefail

build=$(realpath "$1")
out=$(realpath -m "$2")
shift 2
editors=("$@")
[ ${#editors[@]} -eq 0 ] && editors=(kdenlive shotcut)
source_dir=$(cd "$(dirname "$0")/.." && pwd)

for tool in xvfb-run dbus-run-session xdotool import ffmpeg python3 "${editors[@]}"; do
  if ! command -v "$tool" > /dev/null; then
    echo "skipped: $tool is not installed"
    exit 77
  fi
done
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A clip to put the effect on: moving colours, 640 x 360, two seconds.
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=s=640x360:d=2:r=25" -pix_fmt yuv420p \
  -c:v libx264 -preset ultrafast "$work/clip.mp4"

# The colour the effect fills the first frame with, with the project's
# controls there: the point at (0.25, 0.75) of 640 x 360, radius 0.0625 of
# 200 pixels, all-premultiplied, blend 0.
ffmpeg -nostdin -v error -y -i "$work/clip.mp4" -frames:v 1 "$work/frame0.png"
fill=$("$build/tintpick" render "$work/frame0.png" "$work/fill.png" --point 160,270 --radius 12.5 \
         --mode all-premultiplied --quiet --json \
       | python3 -c 'import json, sys; c = json.load(sys.stdin)["frames"][0]["fillColour"]
print(c["red"], c["green"], c["blue"])')

# Whether the screenshot $1 shows the frame filled with $fill: a rectangle
# of pixels within 8 of that colour, at least 320 x 180 and about 16:9 (the
# monitor's picture; thumbnails of the clip elsewhere hold that colour in
# smaller pieces); says what it found if not.
shows_fill() {
  ffmpeg -nostdin -v error -y -i "$1" -f rawvideo -pix_fmt rgb24 "$1.rgb"
  local width
  width=$(ffprobe -v error -select_streams v:0 -show_entries stream=width -of csv=p=0 "$1")
  # shellcheck disable=SC2086  # $fill is three numbers
  python3 - "$1.rgb" "$width" $fill <<'PY'
import sys
path, (width, r, g, b) = sys.argv[1], map(int, sys.argv[2:])
data = open(path, "rb").read()
# Each row's longest run of the colour, then the tallest stack of rows
# whose runs start and end together.
runs = []
for top in range(0, len(data), 3 * width):
    best, start = (0, 0), None
    for x in range(width + 1):
        i = top + 3 * x
        near = x < width and abs(data[i] - r) <= 8 and abs(data[i + 1] - g) <= 8 \
            and abs(data[i + 2] - b) <= 8
        if near and start is None:
            start = x
        elif not near and start is not None:
            best = max(best, (x - start, start), key=lambda run: run[0])
            start = None
    runs.append(best)
found = (0, 0, 0, 0)  # width, height, left, top
y = 0
while y < len(runs):
    w, left = runs[y]
    h = 1
    while y + h < len(runs) and abs(runs[y + h][1] - left) <= 2 \
            and abs(runs[y + h][0] - w) <= 4:
        h += 1
    if w >= 320 and w * h > found[0] * found[1]:
        found = (w, h, left, y)
    y += h
w, h, left, top = found
if w < 320 or h < 180 or abs(w / h - 16 / 9) > 0.1:
    sys.exit(f"no 16:9 picture of at least 320 x 180 in the fill colour ({r}, {g}, {b}): "
             f"the largest is {w} x {h} at ({left}, {top})")
print(f"{w} x {h} at ({left}, {top})")
PY
}

# The editors keep their settings under HOME; these runs use their own.
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export XDG_RUNTIME_DIR="$work/runtime" XDG_CACHE_HOME="$work/home/.cache"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME"
mkdir -m 700 "$XDG_RUNTIME_DIR"
export FREI0R_PATH="$build/frei0r"
export MLT_DATA="$build/share/mlt-7"

# Runs the commands in $1 under a virtual display (xvfb-run's own start-up
# now and then fails, so once more if it does).
in_display() {
  xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- bash -c "$1" \
    || xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- bash -c "$1"
}

kdenlive_shot() {
  sed "s#@INPUT@#$work/clip.mp4#; s#out=\"4\"#out=\"49\"#g; s#<property name=\"length\">5<#<property name=\"length\">50<#; s#00:00:00.160#00:00:01.960#g; s#width=\"64\" height=\"64\"#width=\"640\" height=\"360\"#; s#display_aspect_num=\"1\" display_aspect_den=\"1\"#display_aspect_num=\"16\" display_aspect_den=\"9\"#" \
    "$source_dir/tests/bridge/projects/keyframed-point.kdenlive" > "$work/project.kdenlive"
  export XDG_DATA_DIRS="$build/share:${XDG_DATA_DIRS:-/usr/local/share:/usr/share}"
  in_display "
    kdenlive --platform xcb '$work/project.kdenlive' > '$work/kdenlive.log' 2>&1 &
    pid=\$!
    for i in \$(seq 60); do
      xdotool search --onlyvisible --class kdenlive > /dev/null 2>&1 && break
      sleep 1
    done
    sleep 8
    window=\$(xdotool search --onlyvisible --class kdenlive | tail -1)
    xdotool windowsize \$window 1600 1000 windowmove \$window 0 0
    sleep 2
    # The clip on the timeline, then the effect stack's tab.
    xdotool mousemove 181 553 click 1
    sleep 2
    xdotool mousemove 1362 952 click 1
    sleep 3
    import -window root '$work/kdenlive-start.png'
    kill \$pid
  "
}

shotcut_shot() {
  # Shotcut reads filters only from share/shotcut/qml beside its program, so
  # it runs from a tree of its own: its files linked, the filter added.
  local root="$work/shotcut"
  mkdir -p "$root/bin" "$root/share/shotcut/qml/filters"
  cp "$(command -v shotcut)" "$root/bin/shotcut"
  for entry in /usr/share/shotcut/*; do
    [ "$(basename "$entry")" = qml ] || ln -s "$entry" "$root/share/shotcut/"
  done
  for entry in /usr/share/shotcut/qml/*; do
    [ "$(basename "$entry")" = filters ] || ln -s "$entry" "$root/share/shotcut/qml/"
  done
  for entry in /usr/share/shotcut/qml/filters/*; do
    ln -s "$entry" "$root/share/shotcut/qml/filters/"
  done
  ln -s "$build/share/shotcut/qml/filters/tintpick" "$root/share/shotcut/qml/filters/tintpick"
  sed "s#@INPUT@#$work/clip.mp4#; s#width=\"64\" height=\"64\"#width=\"640\" height=\"360\"#; s#display_aspect_num=\"1\" display_aspect_den=\"1\"#display_aspect_num=\"16\" display_aspect_den=\"9\"#; s#00:00:00.160#00:00:01.960#g; s#00:00:00.200#00:00:02.000#g" \
    "$source_dir/tests/bridge/projects/keyframed-point.mlt" > "$work/project.mlt"
  in_display "
    '$root/bin/shotcut' --noupgrade '$work/project.mlt' > '$work/shotcut.log' 2>&1 &
    pid=\$!
    for i in \$(seq 60); do
      xdotool search --onlyvisible --name 'project.mlt' > /dev/null 2>&1 && break
      sleep 1
    done
    sleep 8
    window=\$(xdotool search --onlyvisible --name 'project.mlt' | head -1)
    xdotool windowsize \$window 1600 1000 windowmove \$window 0 0
    sleep 2
    # The clip on the timeline, the Filters tab, the filter in its list.
    xdotool mousemove 164 858 click 1
    sleep 2
    xdotool mousemove 103 709 click 1
    sleep 2
    xdotool mousemove 92 165 click 1
    sleep 4
    import -window root '$work/shotcut-start.png'
    kill \$pid
  "
}

# What each editor logs when it uses our description: Kdenlive sets the
# project's values under the effect's parameter names (with no description
# it makes one up from MLT's, with parameters by index, and empties the
# project's values); Shotcut lists the filter by the name in meta.qml.
kdenlive_found='"frei0r.tintpick" : Setting parameter  "Sample Point X"  to  "00:00:00.000=0.25;'
shotcut_found='added filter "Tintpick"'

failed=0
for editor in "${editors[@]}"; do
  "${editor}_shot"
  cp "$work/$editor.log" "$out/$editor.log"
  found="${editor}_found"
  if ! grep -qF "${!found}" "$work/$editor.log"; then
    echo "$editor did not take up the Tintpick effect's description (no '${!found}' in $out/$editor.log)"
    failed=1
  elif [ ! -s "$work/$editor-start.png" ]; then
    echo "$editor: no screenshot"
    failed=1
  elif ! why=$(shows_fill "$work/$editor-start.png" 2>&1); then
    cp "$work/$editor-start.png" "$out/$editor-unexpected.png"
    echo "$editor: the screenshot does not show the rendered frame: $why (see $out/$editor-unexpected.png)"
    failed=1
  else
    cp "$work/$editor-start.png" "$out/$editor.png"
    echo "$editor: $out/$editor.png"
  fi
done
exit $failed
