#!/usr/bin/env python3
"""Rasterises the program's SVG pictures (drawn by draw_svg.py, kept in svg/ beside the table)
into the sprite strips the code reads: one PNG per picture name, its sub-images (button states)
side by side, the window caption's pictures by number, plus the GResource description and the
sub-image count table for the C++ code.

Usage: make_artwork.py IMAGES_TXT OUTDIR
       make_artwork.py --main-window OUTDIR   (the main window's numbered pictures)
"""
import os
import shutil
import struct
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

PART = 32          # width and height of one sub-image
LARGE = 64         # full pictures that fill an area

HERE = Path(__file__).resolve().parent
ZUNAUI_SVG = HERE / "svg"
APP_SVG = HERE.parent.parent / "app" / "resources" / "svg"

# The conference window caption's pictures: number -> (width, height). The strip (inactive then
# active left, middle, right), the emblem (inactive, active) and 4-state button strips
# (disabled, normal, mouse-over, pushed): minimize, restore, maximize, close, pinned, unpinned.
CAPTION = {24577: (290, 18), 24578: (48, 32),
           **{n: (72, 18) for n in range(24579, 24585)}}

# The main window's pictures: number -> (frame width, frame height, frames, stacked).
MAIN_WINDOW = {24585: (13, 13, 4, False), 24621: (16, 16, 4, False), 24622: (16, 16, 4, False),
               24589: (16, 16, 10, True), 24591: (16, 16, 7, False),
               24593: (16, 16, 4, False), 24594: (16, 16, 4, False),
               **{n: (16, 16, 1, False) for n in (24609, 24610, 24611, 24612)},
               24613: (14, 20, 4, False), 24624: (16, 16, 1, False), 24625: (16, 16, 1, False),
               24626: (16, 16, 1, False), 24658: (24, 24, 4, False),
               **{n: (8, 8, 1, False) for n in range(24672, 24680)},
               **{n: (16, 16, 1, False) for n in (*range(11776, 11783), 4096)}}


def read_table(path):
    rows = []
    for line in Path(path).read_text().splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        fields = line.split()
        count = 0 if fields[1] == "-" else int(fields[1])
        rows.append((fields[0], count, "nopicture" not in fields[2:]))
    return rows


def picture_size(name, count):
    """(width, height) of a picture of images.txt: square sub-images side by side; the
    single pictures that fill an area are larger."""
    side = LARGE if count <= 1 and ("bkg" in name or name in ("background", "no-video")) else PART
    return side * max(count, 1), side


def png_size(path):
    head = Path(path).read_bytes()[:24]
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        raise SystemExit(f"make_artwork: {path} is no PNG")
    return struct.unpack(">II", head[16:24])


def rasterise(svg, png, size):
    """One SVG to a PNG of exactly `size`; a drawing of another size is an error, not a
    stretched picture."""
    if not svg.is_file():
        raise SystemExit(f"make_artwork: no drawing {svg} (run draw_svg.py)")
    tool = shutil.which("rsvg-convert")
    if not tool:
        raise SystemExit("make_artwork: rsvg-convert (librsvg2-bin) is missing")
    subprocess.run([tool, "--format", "png", "--output", str(png), str(svg)], check=True)
    got = png_size(png)
    if got != tuple(size):
        raise SystemExit(f"make_artwork: {svg} is {got[0]}x{got[1]}, the code reads "
                         f"{size[0]}x{size[1]}")


def rasterise_all(jobs):
    """(svg, png, size) jobs, a few at a time: each is a process of its own."""
    with ThreadPoolExecutor(max_workers=min(4, os.cpu_count() or 1)) as pool:
        for future in [pool.submit(rasterise, *job) for job in jobs]:
            future.result()


def gresource(path, prefix, files):
    path.write_text('<?xml version="1.0" encoding="UTF-8"?>\n<gresources>\n'
                    f'  <gresource prefix="{prefix}">\n' + "\n".join(files)
                    + "\n  </gresource>\n</gresources>\n")


def main_window(outdir):
    (outdir / "png").mkdir(parents=True, exist_ok=True)
    files, jobs = [], []
    for number, (fw, fh, frames, stacked) in MAIN_WINDOW.items():
        size = (fw, fh * frames) if stacked else (fw * frames, fh)
        jobs.append((APP_SVG / f"{number}.svg", outdir / "png" / f"{number}.png", size))
        files.append(f"    <file>png/{number}.png</file>")
    rasterise_all(jobs)
    gresource(outdir / "ruxartwork.gresource.xml", "/org/brasolin/zuna/app", files)


def main():
    if sys.argv[1] == "--main-window":
        main_window(Path(sys.argv[2]))
        return
    rows = read_table(sys.argv[1])
    outdir = Path(sys.argv[2])
    (outdir / "images").mkdir(parents=True, exist_ok=True)
    files, jobs = [], []
    for name, count, has_picture in rows:
        if not has_picture:
            continue
        jobs.append((ZUNAUI_SVG / f"{name}.svg", outdir / "images" / f"{name}.png",
                     picture_size(name, count)))
        files.append(f"    <file>images/{name}.png</file>")
    (outdir / "frame").mkdir(parents=True, exist_ok=True)
    for number, size in CAPTION.items():
        jobs.append((ZUNAUI_SVG / f"caption-{number}.svg", outdir / "frame" / f"{number}.png",
                     size))
        files.append(f"    <file>frame/{number}.png</file>")
    rasterise_all(jobs)
    gresource(outdir / "zunaui.gresource.xml", "/org/zuna/zunaui", files)
    entries = [f'  {{"{name}", {count}}},' for name, count, _ in rows if count > 0]
    (outdir / "zunaui-image-table.inc").write_text(
        "// Generated from images.txt by make_artwork.py.\n" + "\n".join(entries) + "\n")


if __name__ == "__main__":
    main()
