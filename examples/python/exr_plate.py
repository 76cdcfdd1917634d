#!/usr/bin/env python3
"""Tint an OpenEXR plate read with OpenImageIO's Python bindings.

    exr_plate.py plate.exr tint.exr --point 470,120 --radius 40 [--mode all] [--blend 0.25]

The plate is read as float samples, rendered by tintpick.render with colour
premultiplied as OpenEXR holds it, and written back with the plate's own
header: its channels' types, compression and every attribute. Channels other
than R, G, B and A (depth, AOVs) pass through untouched.

The point is in the plate's display-window pixels, as a compositor shows it.
OpenImageIO hands over the data window; the point is moved into it here, and
pixels outside it are not part of the picture the effect sees. Where the data
window does not cover the display window, tintpick.render_file (or `tintpick
render`) renders the union of the two as the command does.
"""

import argparse
import os
import sys

# First: a Python without NumPy (or without tintpick built for it) is told
# by the package what to install.
import tintpick

import numpy as np

try:
    import OpenImageIO as oiio
except ImportError as error:
    sys.exit(f"exr_plate.py reads and writes OpenEXR through OpenImageIO's Python bindings, "
             f"which {sys.executable} cannot import ({error}): for Debian's /usr/bin/python3, "
             f"apt install python3-openimageio; or use tintpick.render_file, which needs none")


def write(path, layout, samples):
    """Write beside the output's name, then rename into place: an output
    that cannot be written whole leaves nothing, and never half a file."""
    folder, name = os.path.split(os.path.abspath(path))
    stem, extension = os.path.splitext(name)
    partial = os.path.join(folder, f".{stem}.{os.getpid()}.partial{extension}")
    out = oiio.ImageOutput.create(partial)
    if not out:
        sys.exit(f"exr_plate: cannot write {path}: {oiio.geterror() or 'no writer for its extension'}")
    try:
        if not out.open(partial, layout) or not out.write_image(samples):
            reason = out.geterror() or oiio.geterror()
            if not os.path.isdir(folder):
                reason = f"the folder {folder} does not exist"
            sys.exit(f"exr_plate: cannot write {path}: {reason or 'the writer gave no reason'}")
        if not out.close():
            sys.exit(f"exr_plate: cannot write {path}: {out.geterror() or 'closing it failed'}")
        os.replace(partial, path)
    finally:
        if os.path.exists(partial):
            os.unlink(partial)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("plate")
    parser.add_argument("output")
    parser.add_argument("--point", default="center",
                        help="X,Y in display-window pixels, or center (default: center)")
    parser.add_argument("--radius", type=float, default=None,
                        help="sample radius in pixels (default: the module's)")
    parser.add_argument("--mode", default=None,
                        help="skip-empty, all, all-premultiplied or including-alpha "
                             "(default: the module's)")
    parser.add_argument("--blend", type=float, default=None,
                        help="the plate's share, 0 to 1 (default: the module's)")
    args = parser.parse_args()

    if os.path.exists(args.output) and os.path.samefile(args.plate, args.output):
        sys.exit(f"exr_plate: the output {args.output} is the plate itself; "
                 f"refusing to overwrite it")
    plate = oiio.ImageInput.open(args.plate)
    if not plate:
        sys.exit(f"exr_plate: {oiio.geterror()}")
    layout = plate.spec()
    samples = plate.read_image(format="float")  # (height, width, channels)
    plate.close()

    names = list(layout.channelnames)
    colour = [names.index(c) for c in ("R", "G", "B") if c in names]
    if len(colour) != 3:
        sys.exit(f"exr_plate: {args.plate} has no R, G and B channels ({', '.join(names)})")
    alpha = [names.index("A")] if "A" in names else []
    pixels = np.ascontiguousarray(samples[..., colour + alpha])

    if args.point.strip().lower() in ("center", "centre"):
        point = ((layout.full_width / 2 + layout.full_x - layout.x),
                 (layout.full_height / 2 + layout.full_y - layout.y))
    else:
        x, y = (float(v) for v in args.point.split(","))
        point = (x + layout.full_x - layout.x, y + layout.full_y - layout.y)

    tinted = tintpick.render(pixels, point=point, radius=args.radius, mode=args.mode,
                             blend=args.blend, premultiplied=bool(alpha))

    samples[..., colour + alpha] = tinted
    write(args.output, layout, samples)
    print(f"exr_plate: wrote {args.output} ({layout.width} x {layout.height}, "
          f"{', '.join(names)})")


if __name__ == "__main__":
    main()
