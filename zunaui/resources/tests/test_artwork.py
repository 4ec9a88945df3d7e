#!/usr/bin/env python3
"""The built pictures: every picture with several sub-images has sub-images that differ; no two
pictures with different names are identical; every sub-image of a button, an indicator or a
poster carries a glyph; the SVG sources are the ones the drawing code writes.

Usage: test_artwork.py ZUNAUI_GENERATED_DIR APP_GENERATED_DIR
"""
import re
import struct
import sys
import tempfile
import unittest
import zlib
from pathlib import Path

RESOURCES = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(RESOURCES))
import draw_svg  # noqa: E402
from make_artwork import CAPTION, MAIN_WINDOW, read_table  # noqa: E402

ZUNAUI_DIR = APP_DIR = None

# Pieces of backgrounds, frames and tracks: no glyph of their own.
GLYPHLESS = re.compile(
    r"^(background|DiskImage-bkg|fecc-bkg|ib-background|shadow-.*|"
    r"dlg-(top|center|bottom|titlebar|scrollbar-background)|overlay-scrollbar-background|"
    r"overlay-bkg-.*|ind-pan-bkg-.*|ps-bkg-.*|tb-(blue|red)-.*|button-(green|red|white)|"
    r"slider-(blue|white)|vfp-.*|caption-2457[78]|main-24589|main-24591|main-2467[2-9])$")


def read_png(path):
    """(width, height, rows of RGBA tuples) of an 8-bit RGBA or RGB, non-interlaced PNG."""
    data = Path(path).read_bytes()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError(f"{path}: no PNG")
    pos, idat, head = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            head = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = head
    if depth != 8 or colour not in (2, 6) or interlace:
        raise ValueError(f"{path}: PNG kind {depth}/{colour}/{interlace} not read here")
    bpp = 4 if colour == 6 else 3
    raw, stride = zlib.decompress(idat), width * bpp
    rows, prev = [], bytearray(stride)
    for y in range(height):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[x * bpp:x * bpp + bpp]) + ((255,) if bpp == 3 else ())
                     for x in range(width)])
        prev = line
    return width, height, rows


def pictures():
    """name -> (sub-images as (w, h, rows), ...) of every built picture."""
    out = {}

    def split(name, path, n, stacked=False):
        w, h, rows = read_png(path)
        fw, fh = (w, h // n) if stacked else (w // n, h)
        subs = []
        for i in range(n):
            x0, y0 = (0, i * fh) if stacked else (i * fw, 0)
            subs.append((fw, fh, [r[x0:x0 + fw] for r in rows[y0:y0 + fh]]))
        out[name] = subs

    for name, count, has_picture in read_table(RESOURCES / "images.txt"):
        if has_picture:
            split(name, Path(ZUNAUI_DIR) / "images" / f"{name}.png", max(count, 1))
    for number in CAPTION:
        split(f"caption-{number}", Path(ZUNAUI_DIR) / "frame" / f"{number}.png",
              {24577: 2, 24578: 6}.get(number, 4))
    for number, (_, _, frames, stacked) in MAIN_WINDOW.items():
        split(f"main-{number}", Path(APP_DIR) / "png" / f"{number}.png", frames, stacked)
    return out


def glyph_share(sub):
    """The share of the opaque pixels inside the outer eighth that differ by more than 48
    levels from the median colour there; 0 when under a twentieth of that area is opaque."""
    w, h, rows = sub
    mx, my = w // 8, h // 8
    opaque = [px[:3] for r in rows[my:h - my] for px in r[mx:w - mx] if px[3] >= 128]
    if len(opaque) < (w - 2 * mx) * (h - 2 * my) / 20:
        return 0.0
    median = [sorted(c[i] for c in opaque)[len(opaque) // 2] for i in range(3)]
    differ = sum(1 for c in opaque if max(abs(c[i] - median[i]) for i in range(3)) > 48)
    return differ / len(opaque)


def flat(sub):
    return bytes(v for r in sub[2] for px in r for v in px)


class BuiltPictures(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.pictures = pictures()

    def test_every_picture_is_there(self):
        table = [n for n, _, has in read_table(RESOURCES / "images.txt") if has]
        self.assertEqual(len(self.pictures), len(table) + len(CAPTION) + len(MAIN_WINDOW))

    def test_the_sub_images_of_a_picture_differ(self):
        same = []
        for name, subs in self.pictures.items():
            seen = {}
            for i, sub in enumerate(subs):
                key = flat(sub)
                if key in seen:
                    same.append(f"{name}: sub-images {seen[key]} and {i}")
                seen[key] = i
        self.assertEqual(same, [])

    def test_no_two_pictures_are_alike(self):
        seen, same = {}, []
        for name, subs in self.pictures.items():
            key = (len(subs), subs[0][0], subs[0][1], b"".join(flat(s) for s in subs))
            if key in seen:
                same.append(f"{name} is {seen[key]}")
            seen[key] = name
        self.assertEqual(same, [])

    def test_every_button_indicator_and_poster_carries_a_glyph(self):
        checked, bare = 0, []
        for name, subs in self.pictures.items():
            if GLYPHLESS.match(name):
                continue
            for i, sub in enumerate(subs):
                share = glyph_share(sub)
                if share < 0.08:
                    bare.append(f"{name} sub-image {i}: {share:.1%} of its opaque pixels "
                                "stand out")
                checked += 1
        self.assertEqual(bare, [])
        self.assertGreater(checked, 300)

    def test_a_plain_tile_or_a_frame_alone_is_no_glyph(self):
        tile = (32, 32, [[(40, 90, 160, 255)] * 32 for _ in range(32)])
        framed = (32, 32, [[(255, 255, 255, 255) if x < 3 or y < 3 or x > 28 or y > 28
                            else (40, 90, 160, 255) for x in range(32)] for y in range(32)])
        empty = (32, 32, [[(0, 0, 0, 0)] * 32 for _ in range(32)])
        for sub in (tile, framed, empty):
            self.assertLess(glyph_share(sub), 0.08)


def luminance(rgb):
    """Relative luminance of an sRGB colour (0..255 per channel)."""
    def lin(c):
        c /= 255
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = (lin(c) for c in rgb)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


class Legibility(unittest.TestCase):
    # The text colour of the overlays' title and of their lists (the call information, the
    # calls on hold).
    TEXT = (51, 51, 51)

    @classmethod
    def setUpClass(cls):
        cls.pictures = pictures()

    def centre(self, name, index=0):
        w, h, rows = self.pictures[name][index]
        return rows[h // 2][w // 2]

    def test_overlay_texts_stand_out_from_the_overlay_over_the_stage(self):
        stage = self.centre("background")[:3]
        text = luminance(self.TEXT)
        for name in ("overlay-bkg-top", "overlay-bkg-center", "overlay-bkg-bottom"):
            px = self.centre(name, 1)
            alpha = px[3] / 255 if len(px) == 4 else 1
            seen = [px[i] * alpha + stage[i] * (1 - alpha) for i in range(3)]
            back = luminance(seen)
            ratio = (max(back, text) + 0.05) / (min(back, text) + 0.05)
            self.assertGreaterEqual(ratio, 4.5, f"{name}: {seen} under text {self.TEXT}")


class Sources(unittest.TestCase):
    def test_the_svg_sources_are_what_the_drawing_code_writes(self):
        with tempfile.TemporaryDirectory() as tmp:
            zunaui, app = Path(tmp) / "zunaui", Path(tmp) / "app"
            draw_svg.write_all(zunaui, app)
            for drawn, kept in ((zunaui, RESOURCES / "svg"),
                                (app, RESOURCES.parent.parent / "app" / "resources" / "svg")):
                names = sorted(p.name for p in drawn.glob("*.svg"))
                self.assertEqual(names, sorted(p.name for p in kept.glob("*.svg")), kept)
                for n in names:
                    self.assertEqual((drawn / n).read_text(), (kept / n).read_text(),
                                     f"{kept / n} differs from draw_svg.py's drawing: run it")


if __name__ == "__main__":
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    ZUNAUI_DIR, APP_DIR = sys.argv[1], sys.argv[2]
    for d in (ZUNAUI_DIR, APP_DIR):
        if not Path(d).is_dir():
            raise SystemExit(f"test_artwork: no built pictures in {d}")
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
