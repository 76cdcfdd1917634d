#!/usr/bin/env bash
# Opens the Tintpick effect in each application under a virtual display and
# saves a screenshot of it:
#   kdenlive, shotcut  a project with the effect (the frei0r bridge), its
#                      panel shown with the point on the picture;
#   gimp               the sample picture and the filter's dialog, its
#                      preview showing the effect (the GIMP plug-in);
#   obs                a media source playing the sample with the filter,
#                      and the source's Filters dialog with the filter's
#                      properties and its preview (the OBS Studio filter).
# Fails when an application says the effect is missing or does not start,
# or when the screenshot does not show what it must: for Kdenlive and
# Shotcut, at the first frame (where the blend is 0) the monitor must show a
# 16:9 area of the colour `tintpick render` fills that frame with; for GIMP
# and OBS, the dialog's window must be there and the picture must hold the
# colour `tintpick render` fills with, over a large area.
#
#   scripts/editor-screenshots.sh BUILD_DIR OUT_DIR [kdenlive|shotcut|gimp|obs ...]
#
# BUILD_DIR is a build tree (its frei0r/, gimp/ and obs/ bridges and share/
# editor files); the screenshots go to OUT_DIR/<application>.png. Without
# names, all four. Exits 77 when an application, xvfb-run,
# dbus-run-session or xdotool is not installed (the editors are too big for
# every machine's setup).
set -euo pipefail

usage() {
  echo "usage: $0 BUILD_DIR OUT_DIR [kdenlive|shotcut|gimp|obs ...]"
  echo "  screenshots of the Tintpick effect in each named application (all four"
  echo "  without names) into OUT_DIR/<application>.png, from the build tree BUILD_DIR"
}
if [ $# -eq 1 ] && { [ "$1" = -h ] || [ "$1" = --help ]; }; then
  usage
  exit 0
fi
if [ $# -lt 2 ]; then
  usage >&2
  exit 2
fi
for name in "${@:3}"; do
  case $name in
    kdenlive|shotcut|gimp|obs) ;;
    *) echo "$0: unknown application '$name' (kdenlive, shotcut, gimp or obs)" >&2; exit 2 ;;
  esac
done
[ -d "$1" ] || { echo "$0: $1: no such build directory" >&2; exit 2; }

build=$(realpath "$1")
out=$(realpath -m "$2")
shift 2
editors=("$@")
[ ${#editors[@]} -eq 0 ] && editors=(kdenlive shotcut gimp obs)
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
clip_fill=$("$build/tintpick" render "$work/frame0.png" "$work/clip-fill.png" --point 160,270 --radius 12.5 \
         --mode all-premultiplied --quiet --json \
       | python3 -c 'import json, sys; c = json.load(sys.stdin)["frames"][0]["fillColour"]
print(c["red"], c["green"], c["blue"])')

# Whether the screenshot $1 shows the frame filled with $clip_fill: a rectangle
# of pixels within 8 of that colour, at least 320 x 180 and about 16:9 (the
# monitor's picture; thumbnails of the clip elsewhere hold that colour in
# smaller pieces); says what it found if not.
shows_fill() {
  ffmpeg -nostdin -v error -y -i "$1" -f rawvideo -pix_fmt rgb24 "$1.rgb"
  local width
  width=$(ffprobe -v error -select_streams v:0 -show_entries stream=width -of csv=p=0 "$1")
  # shellcheck disable=SC2086  # $clip_fill is three numbers
  python3 - "$1.rgb" "$width" $clip_fill <<'PY'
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

# Takes screenshots of the whole display into $1 until one shows the
# rendered frame or 30 seconds have passed: a busy machine draws late.
shoot_until_filled() {
  local deadline=$((SECONDS + 30))
  while :; do
    import -window root "$1"
    shows_fill "$1" > /dev/null 2>&1 && return 0
    [ $SECONDS -lt $deadline ] || return 0
    sleep 1
  done
}
# Waits up to 90 seconds for the line $2 in the log $1.
await_line() {
  local _
  for _ in $(seq 90); do
    grep -qF -e "$2" "$1" 2> /dev/null && return 0
    sleep 1
  done
}
# The commands under the virtual display (bash -c, through xvfb-run's sh,
# which passes no exported functions on) source these.
declare -f shows_fill shoot_until_filled await_line > "$work/helpers.sh"
export clip_fill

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
  xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- bash -c ". '$work/helpers.sh'; $1" \
    || xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- bash -c ". '$work/helpers.sh'; $1"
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
    # The project loaded: the effect's values are set.
    await_line '$work/kdenlive.log' \"\$kdenlive_found\"
    sleep 3
    window=\$(xdotool search --onlyvisible --class kdenlive | tail -1)
    xdotool windowsize \$window 1600 1000 windowmove \$window 0 0
    sleep 2
    # The clip on the timeline, then the effect stack's tab.
    xdotool mousemove 181 553 click 1
    sleep 2
    xdotool mousemove 1362 952 click 1
    sleep 3
    shoot_until_filled '$work/kdenlive-start.png'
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
    shoot_until_filled '$work/shotcut-start.png'
    kill \$pid
  "
}

# The sample picture, filled as the GIMP and OBS screenshots show it: the
# colour tintpick fills the disc's mean with, from the sky.
sample="$source_dir/samples/sunset.png"
point_x=320 point_y=120 radius=40
fill_colour() {
  "$build/tintpick" render "$1" "$work/fill.png" --point $point_x,$point_y --radius $radius \
    --mode all --json 2> /dev/null | grep -A5 '"fillColour"' | grep '"hex"' | sed 's/.*"\(#[0-9a-f]*\)".*/\1/'
}
# How many pixels of the screenshot $1 hold colour $2, to within $3 percent.
pixels_of() {
  convert "$1" -fuzz "$3%" -fill black +opaque "$2" -fill white -opaque "$2" \
    -format '%[fx:round(mean*w*h)]' info:
}

gimp_shot() {
  local profile="$work/gimp-profile"
  mkdir -p "$profile/gradients"
  echo "(plug-in-path \"\${gimp_dir}/plug-ins:$build/gimp/plug-ins:\${gimp_plug_in_dir}/plug-ins\")" \
    > "$profile/gimprc"
  # A non-interactive run on a copy leaves its values as the last ones,
  # which the dialog then opens with; the colour is kept under the
  # picture's own alpha, so the transparent band shows.
  local script="(let* ((image (car (gimp-file-load RUN-NONINTERACTIVE \"$sample\" \"$sample\")))
                       (layer (car (gimp-image-get-active-layer image)))
                       (copy (car (gimp-image-duplicate image))))
                  (plug-in-tintpick RUN-NONINTERACTIVE copy (car (gimp-image-get-active-layer copy))
                                    $point_x $point_y $radius 2 1 0)
                  (gimp-image-delete copy)
                  (gimp-display-new image)
                  (plug-in-tintpick RUN-INTERACTIVE image layer 0 0 1 1 0 0))"
  printf '%s' "$script" > "$work/gimp-script.scm"
  GIMP2_DIRECTORY="$profile" in_display "
    gimp -n -d -f --batch-interpreter plug-in-script-fu-eval -b \"\$(cat '$work/gimp-script.scm')\" \
      > '$work/gimp.log' 2>&1 &
    pid=\$!
    for i in \$(seq 90); do
      xdotool search --onlyvisible --name '^Tintpick\$' > /dev/null 2>&1 && break
      sleep 1
    done
    sleep 3
    xdotool search --onlyvisible --name '^Tintpick\$' > '$work/gimp-dialog' 2> /dev/null || true
    window=\$(xdotool search --onlyvisible --name ' – GIMP\$' | head -1)
    eval \$(xdotool getwindowgeometry --shell \$window)
    import -window root -crop \${WIDTH}x\${HEIGHT}+\${X}+\${Y} +repage '$work/gimp-start.png'
    kill \$pid
  "
}

obs_shot() {
  # OBS keeps its settings under HOME: a profile and a scene collection of
  # this run's own, the sample playing as a media source with the filter,
  # the build tree's plug-in in the per-user plug-in folder.
  local config="$HOME/.config/obs-studio"
  mkdir -p "$config/plugins" "$config/basic/profiles/Untitled" "$config/basic/scenes"
  ln -sfn "$build/obs/tintpick" "$config/plugins/tintpick"
  ffmpeg -nostdin -v error -y -loop 1 -i "$sample" -t 4 -r 30 \
    -vf "scale=out_color_matrix=bt709:out_range=tv,format=yuv420p" -colorspace bt709 \
    -color_primaries bt709 -color_trc bt709 -color_range tv -c:v libx264 -preset ultrafast -crf 4 \
    "$work/sample.mp4"
  ffmpeg -nostdin -v error -y -i "$work/sample.mp4" -frames:v 1 \
    -vf "scale=in_color_matrix=bt709:in_range=tv,format=rgba" "$work/obs-frame.png"
  printf '[General]\nFirstRun=false\nLastVersion=486539266\nEnableAutoUpdates=false\n[Basic]\nProfile=Untitled\nProfileDir=Untitled\nSceneCollection=Untitled\nSceneCollectionFile=Untitled\n' \
    > "$config/global.ini"
  printf '[General]\nName=Untitled\n[Video]\nBaseCX=640\nBaseCY=360\nOutputCX=640\nOutputCY=360\nFPSType=1\nFPSInt=30\n' \
    > "$config/basic/profiles/Untitled/basic.ini"
  cat > "$config/basic/scenes/Untitled.json" << SCENE
{"current_scene": "Scene", "current_program_scene": "Scene", "name": "Untitled",
 "scene_order": [{"name": "Scene"}],
 "sources": [
  {"id": "scene", "versioned_id": "scene", "name": "Scene",
   "settings": {"items": [{"name": "Sample", "id": 1, "visible": true, "pos": {"x": 0, "y": 0},
                           "scale": {"x": 1, "y": 1}, "bounds_type": 0, "align": 5}], "id_counter": 1}},
  {"id": "ffmpeg_source", "versioned_id": "ffmpeg_source", "name": "Sample",
   "settings": {"local_file": "$work/sample.mp4", "looping": true, "is_local_file": true},
   "filters": [{"id": "tintpick_filter", "versioned_id": "tintpick_filter", "name": "Tintpick",
                "settings": {"sample_point_x": $point_x, "sample_point_y": $point_y,
                             "sample_radius": $radius, "average_pixel_colors": 2}}]}]}
SCENE
  in_display "
    obs --disable-shutdown-check --multi > '$work/obs.log' 2>&1 &
    pid=\$!
    for i in \$(seq 60); do
      xdotool search --onlyvisible --name '^OBS ' > /dev/null 2>&1 && break
      sleep 1
    done
    sleep 5
    window=\$(xdotool search --onlyvisible --name '^OBS ' | head -1)
    # The source in the Sources list, then the Filters button above it.
    xdotool mousemove --window \$window 264 531 click 1
    sleep 1
    xdotool mousemove --window \$window 372 450 click 1
    for i in \$(seq 20); do
      xdotool search --onlyvisible --name \"^Filters for 'Sample'\\\$\" > /dev/null 2>&1 && break
      sleep 1
    done
    sleep 3
    xdotool search --onlyvisible --name \"^Filters for 'Sample'\\\$\" > '$work/obs-dialog' 2> /dev/null || true
    eval \$(xdotool getwindowgeometry --shell \$window)
    import -window root -crop \${WIDTH}x\${HEIGHT}+\${X}+\${Y} +repage '$work/obs-start.png'
    kill \$pid
  "
}

# What the GIMP and OBS screenshots must show: the dialog's window, and
# the fill colour over at least this many pixels (the GIMP preview is 360
# pixels across, OBS's about 560), to within the percent given (OBS
# decodes the clip and converts it twice, ffmpeg once for the reference).
gimp_dialog=gimp-dialog gimp_fill_frame="$sample" gimp_fuzz=1 gimp_least=60000
obs_dialog=obs-dialog obs_fill_frame="$work/obs-frame.png" obs_fuzz=3 obs_least=60000

# What each editor logs when it uses our description: Kdenlive sets the
# project's values under the effect's parameter names (with no description
# it makes one up from MLT's, with parameters by index, and empties the
# project's values); Shotcut lists the filter by the name in meta.qml.
kdenlive_found='"frei0r.tintpick" : Setting parameter  "Sample Point X"  to  "00:00:00.000=0.25;'
shotcut_found='added filter "Tintpick"'
export kdenlive_found
# GIMP says nothing of a plug-in it runs: its dialog is the sign.
gimp_found=''
obs_found="- filter: 'Tintpick' (tintpick_filter)"

failed=0
for editor in "${editors[@]}"; do
  "${editor}_shot"
  cp "$work/$editor.log" "$out/$editor.log"
  found="${editor}_found"
  if [ -n "${!found}" ] && ! grep -qF -e "${!found}" "$work/$editor.log"; then
    echo "$editor did not take up the Tintpick effect's description (no '${!found}' in $out/$editor.log)"
    failed=1
  elif [ ! -s "$work/$editor-start.png" ]; then
    echo "$editor: no screenshot"
    failed=1
  elif [ "$editor" = kdenlive ] || [ "$editor" = shotcut ]; then
    if why=$(shows_fill "$work/$editor-start.png" 2>&1); then
      cp "$work/$editor-start.png" "$out/$editor.png"
      echo "$editor: $out/$editor.png (the monitor: $why of the fill colour)"
    else
      cp "$work/$editor-start.png" "$out/$editor-failed.png"
      echo "$editor: the screenshot does not show the rendered frame: $why ($out/$editor-failed.png)"
      failed=1
    fi
  elif [ "$editor" = gimp ] || [ "$editor" = obs ]; then
    dialog="${editor}_dialog" frame="${editor}_fill_frame" fuzz="${editor}_fuzz" least="${editor}_least"
    colour=$(fill_colour "${!frame}")
    count=$(pixels_of "$work/$editor-start.png" "$colour" "${!fuzz}")
    if [ ! -s "$work/${!dialog}" ]; then
      echo "$editor: the effect's dialog did not open ($out/$editor.log, $out/$editor-failed.png)"
      cp "$work/$editor-start.png" "$out/$editor-failed.png"
      failed=1
    elif [ -z "$colour" ] || [ "$count" -lt "${!least}" ]; then
      echo "$editor: the screenshot shows the fill colour ${colour:-(none)} over $count pixels, not the ${!least} a rendered preview fills"
      cp "$work/$editor-start.png" "$out/$editor-failed.png"
      failed=1
    else
      cp "$work/$editor-start.png" "$out/$editor.png"
      echo "$editor: $out/$editor.png (the dialog; $count pixels of the fill colour $colour)"
    fi
  else
    cp "$work/$editor-start.png" "$out/$editor.png"
    echo "$editor: $out/$editor.png"
  fi
done
exit $failed
