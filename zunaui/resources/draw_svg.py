#!/usr/bin/env python3
"""Writes the SVG sources of every picture of the program: the conference UI's pictures
(images.txt, one file per name, its sub-images side by side), the conference window caption's
numbered pictures and the main window's numbered pictures. The SVG files are kept in the
repository; the build rasterises them (make_artwork.py). Run this after changing a drawing:

    draw_svg.py [ZUNAUI_SVG_DIR APP_SVG_DIR]

One style everywhere: glyphs are drawn on a 24-unit grid with a 2-unit stroke, centred in their
cell, over a halo that keeps them readable on video; the four button states are derived the same
way for every symbol (see STATES).
"""
import math
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from make_artwork import MAIN_WINDOW, CAPTION, picture_size, read_table  # noqa: E402

# The palette.
BLUE, BLUE_LIGHT, BLUE_DARK, BLUE_DEEP = "#2f6fba", "#5a97dc", "#1f528f", "#133a68"
RED, RED_LIGHT, RED_DARK = "#c8352f", "#e0564f", "#8f221d"
GREEN, GREEN_LIGHT, GREEN_DARK = "#2e9b4e", "#48b868", "#1e6d36"
AMBER = "#e3a21a"
WHITE, GREY_1, GREY_2, GREY_3, GREY_4, GREY_5, INK = (
    "#ffffff", "#f2f4f6", "#d9dde2", "#aab1b9", "#7d858e", "#4b5158", "#2f3338")

STROKE = 2.0        # glyph stroke on the 24-unit grid
GRID = 24.0
SUB = 32            # one sub-image of the conference UI

# ---------------------------------------------------------------------------------------------
# Glyphs: functions of a pen on the 24-unit grid.


class Pen:
    """Emits a glyph's shapes: in the halo pass every shape is widened by `grow` units in the
    halo colour, in the ink pass shapes are drawn in the ink."""

    def __init__(self, colour, grow=0.0, opacity=1.0):
        self.colour, self.grow, self.opacity, self.out = colour, grow, opacity, []

    def _style(self, fill, dim):
        op = self.opacity * (0.35 if dim else 1.0)
        base = f'stroke-linecap="round" stroke-linejoin="round" opacity="{op:g}"'
        if fill:
            if self.grow:
                return f'fill="{self.colour}" stroke="{self.colour}" stroke-width="{2 * self.grow:g}" {base}'
            return f'fill="{self.colour}" {base}'
        return (f'fill="none" stroke="{self.colour}" stroke-width="{STROKE + 2 * self.grow:g}" '
                f'{base}')

    def line(self, d, dim=False):
        self.out.append(f'<path d="{d}" {self._style(False, dim)}/>')

    def fill(self, d, dim=False):
        self.out.append(f'<path d="{d}" {self._style(True, dim)}/>')

    def circle(self, cx, cy, r, fill=False, dim=False):
        self.out.append(f'<circle cx="{cx:g}" cy="{cy:g}" r="{r:g}" {self._style(fill, dim)}/>')

    def rect(self, x, y, w, h, rx=0, fill=False, dim=False):
        self.out.append(f'<rect x="{x:g}" y="{y:g}" width="{w:g}" height="{h:g}" rx="{rx:g}" '
                        f'{self._style(fill, dim)}/>')

    def group(self, transform, draw):
        self.out.append(f'<g transform="{transform}">')
        draw(self)
        self.out.append('</g>')


def g_microphone(p):
    p.rect(9, 2.5, 6, 11.5, 3, fill=True)
    p.line("M5.5 10.5C5.5 14.3 8.4 17 12 17C15.6 17 18.5 14.3 18.5 10.5")
    p.line("M12 17V21M8.5 21H15.5")


def g_camera(p):
    p.rect(2.5, 6.5, 13, 11, 2.5, fill=True)
    p.fill("M17 10.5L21.5 7.5V16.5L17 13.5Z")


def g_handset(p):
    # A receiver lying down; rotated for the calling pictures.
    p.fill("M2.2 14.2C2.2 11.2 6.5 8.4 12 8.4C17.5 8.4 21.8 11.2 21.8 14.2V15.6C21.8 16.4 21.1 "
           "17 20.3 16.8L17.1 16.1C16.4 15.9 16 15.4 16 14.7V12.9C14.8 12.4 13.4 12.2 12 12.2C10.6 "
           "12.2 9.2 12.4 8 12.9V14.7C8 15.4 7.6 15.9 6.9 16.1L3.7 16.8C2.9 17 2.2 16.4 2.2 15.6Z")


def g_hangup(p):
    p.group("translate(0 1)", g_handset)


def g_call(p):
    p.group("rotate(-135 12 12) translate(0 -1)", g_handset)


def g_ringing(p):
    p.group("translate(-2 2) rotate(-135 12 12) scale(0.85) translate(2 2)", g_handset)
    p.line("M14.5 3.5C17.6 4 20 6.4 20.5 9.5")
    p.line("M14 7.2C15.7 7.5 16.8 8.6 17.1 10.3")


def g_speaker(p):
    p.fill("M2.5 9.5H6L10.5 5.5V18.5L6 14.5H2.5Z")


def volume(level):
    def draw(p):
        g_speaker(p)
        for i in range(4):
            h = 4 + 3.5 * i
            p.rect(12.5 + 2.9 * i, 18.5 - h, 1.8, h, 0.6, fill=True, dim=i >= level)
    return draw


def g_hold(p):
    p.rect(6.5, 5, 4, 14, 1, fill=True)
    p.rect(13.5, 5, 4, 14, 1, fill=True)


def g_hold_ring(p):
    p.circle(12, 12, 9.5)
    p.rect(8.7, 7.5, 2.4, 9, 0.6, fill=True)
    p.rect(12.9, 7.5, 2.4, 9, 0.6, fill=True)


def g_keypad(p):
    for row in range(3):
        for col in range(3):
            p.rect(4.5 + 5.5 * col, 4.5 + 5.5 * row, 4, 4, 1, fill=True)


def g_fullscreen(p):
    p.line("M4 9.5V4H9.5M14.5 4H20V9.5M20 14.5V20H14.5M9.5 20H4V14.5")
    p.line("M4.5 4.5L9 9M19.5 4.5L15 9M19.5 19.5L15 15M4.5 19.5L9 15")


def g_fullscreen_off(p):
    p.line("M9 3.5V9H3.5M15 3.5V9H20.5M20.5 15H15V20.5M9 20.5V15H3.5")


def g_selfview(p):
    p.rect(2.5, 4, 19, 16, 2.5)
    p.circle(12, 10.2, 2.7, fill=True)
    p.fill("M7 17.5C7.5 14.8 9.5 13.7 12 13.7C14.5 13.7 16.5 14.8 17 17.5Z")


def g_screen(p):
    p.rect(2.5, 3.5, 19, 13.5, 2)
    p.line("M12 17V20.5M8 20.5H16")


def g_presentation(p):
    g_screen(p)
    p.line("M12 13.5V7.5M9.3 10.2L12 7.5L14.7 10.2")


def g_overview(p):
    for x in (3, 12.8):
        for y in (4.5, 12.8):
            p.rect(x, y, 8.2, 6.7, 1.2, fill=True)


def g_speakerfocus(p):
    p.rect(2.5, 3.5, 19, 11.5, 1.5, fill=True)
    for i in range(3):
        p.rect(2.5 + 6.7 * i, 16.5, 5.6, 4, 1, fill=True)


def triangle(angle):
    def draw(p):
        p.group(f"rotate({angle} 12 12)", lambda q: q.fill("M12 5.5L18.5 15.5H5.5Z"))
    return draw


def magnifier(plus):
    def draw(p):
        p.circle(10.5, 10.5, 6.5)
        p.line("M15.2 15.2L20.5 20.5")
        p.line("M7.5 10.5H13.5" + ("M10.5 7.5V13.5" if plus else ""))
    return draw


def padlock(closed):
    def draw(p):
        if closed:
            p.line("M8.3 11V7.8C8.3 5.4 9.9 3.7 12 3.7C14.1 3.7 15.7 5.4 15.7 7.8V11")
        else:
            p.line("M15.7 11V6.3C15.7 3.9 17.3 2.2 19.4 2.2C21.1 2.2 22 3.3 22 5")
        p.rect(5.5, 10.5, 13, 10, 2, fill=True)
    return draw


def g_quality_low(p):
    for i in range(4):
        h = 4 + 4 * i
        p.rect(4 + 4.4 * i, 20 - h, 3, h, 0.8, fill=True, dim=i > 0)


def g_transfer(p):
    p.group("translate(-1.5 5.5) scale(0.62) rotate(-135 12 12)", g_handset)
    p.line("M10.5 8H20.5M17 4.5L20.5 8L17 11.5")


def g_transfer_loop(p):
    p.line("M18.6 9A7.3 7.3 0 0 0 5.4 9.8")
    p.line("M14.8 9.2H18.8V5.2")
    p.line("M5.4 15A7.3 7.3 0 0 0 18.6 14.2")
    p.line("M9.2 14.8H5.2V18.8")


def g_join(p):
    p.line("M6 3.5V7.5C6 10.5 12 11.5 12 14.5V20.5M18 3.5V7.5C18 10.5 12 11.5 12 14.5")
    p.line("M8.8 17.5L12 20.7L15.2 17.5")


def g_join_all(p):
    p.line("M4.5 3.5V7C4.5 10.5 12 11.2 12 14.5V20.5M19.5 3.5V7C19.5 10.5 12 11.2 12 14.5M12 3.5V14")
    p.line("M8.8 17.5L12 20.7L15.2 17.5")


def g_swap(p):
    p.line("M4 8.5H18.5M15.3 5.3L18.5 8.5L15.3 11.7")
    p.line("M20 15.5H5.5M8.7 12.3L5.5 15.5L8.7 18.7")


def g_end_all(p):
    p.group("translate(0 -4) scale(1 0.9)", g_handset)
    p.group("translate(0 5)", g_handset)


def g_info(p):
    p.circle(12, 12, 9.5)
    p.circle(12, 7.6, 1.4, fill=True)
    p.line("M12 11V17")


def g_plus(p):
    p.line("M5.5 12H18.5M12 5.5V18.5")


def g_minus(p):
    p.line("M5.5 12H18.5")


def g_cross(p):
    p.line("M6.5 6.5L17.5 17.5M17.5 6.5L6.5 17.5")


def g_cross_ring(p):
    p.circle(12, 12, 9)
    p.line("M8.5 8.5L15.5 15.5M15.5 8.5L8.5 15.5")


def g_minimize(p):
    p.line("M6 17.5H18")


def g_pin(p):
    p.line("M8.5 3.5H15.5M10 3.5V9L7 13H17L14 9V3.5")
    p.line("M12 13V20.5")


def g_unpin(p):
    p.group("rotate(45 12 12)", g_pin)


def g_chevron_up(p):
    p.line("M6.5 14.5L12 9L17.5 14.5")


def g_chevron_down(p):
    p.line("M6.5 9.5L12 15L17.5 9.5")


def g_chevron_right(p):
    p.line("M9 5L16 12L9 19")


def g_grip(p):
    p.line("M8 8.5H16M8 12H16M8 15.5H16")


def g_knob(p):
    p.circle(12, 12, 3.2, fill=True)


def g_exclamation(p):
    p.rect(10.2, 4, 3.6, 11, 1.8, fill=True)
    p.circle(12, 18.6, 2, fill=True)


def g_attention(p):
    p.out.append(f'<path d="M12 2.8L22 20.5H2Z" fill="{AMBER}" stroke="{AMBER}" '
                 f'stroke-width="{2 + 2 * p.grow:g}" stroke-linejoin="round"/>' if p.grow == 0
                 else f'<path d="M12 2.8L22 20.5H2Z" fill="{p.colour}" stroke="{p.colour}" '
                 f'stroke-width="{2 + 2 * p.grow:g}" stroke-linejoin="round" '
                 f'opacity="{p.opacity:g}"/>')
    if p.grow == 0:
        p.out.append(f'<path d="M12 8.5V14" stroke="{INK}" stroke-width="{STROKE:g}" '
                     'stroke-linecap="round"/>')
        p.out.append(f'<circle cx="12" cy="17.5" r="1.4" fill="{INK}"/>')


# Digits and the keypad's two signs, drawn as strokes so no font is involved.
DIGITS = {
    "0": "M12 4C8.7 4 7.2 7.3 7.2 12C7.2 16.7 8.7 20 12 20C15.3 20 16.8 16.7 16.8 12C16.8 7.3 15.3 4 12 4Z",
    "1": "M8.8 7.2L13 4V20M9.3 20H16.5",
    "2": "M7.6 8C7.6 5.6 9.5 4 12 4C14.5 4 16.4 5.6 16.4 8C16.4 11.2 12.8 13.2 7.5 20H16.6",
    "3": "M7.5 6.2C8.5 4.8 10 4 12 4C14.7 4 16.3 5.7 16.3 7.9C16.3 10.1 14.5 11.6 11.4 11.6C14.8 "
         "11.6 16.8 13.4 16.8 15.8C16.8 18.4 14.8 20 12 20C9.8 20 8.3 19.2 7.2 17.8",
    "4": "M14.5 20V4L7 15.5H17.5",
    "5": "M16.2 4H8.6L7.9 11.4C9 10.6 10.4 10.2 12 10.2C14.8 10.2 16.8 12.2 16.8 15.1C16.8 18 "
         "14.8 20 12 20C9.8 20 8.2 19.1 7.2 17.6",
    "6": "M15.8 5.2C14.8 4.4 13.6 4 12.3 4C9 4 7.2 7.2 7.2 12.5C7.2 17.5 9.2 20 12.1 20C14.9 20 "
         "16.8 18 16.8 15.2C16.8 12.4 14.9 10.6 12.2 10.6C9.9 10.6 8 11.9 7.3 13.8",
    "7": "M7.2 4H16.8L10.5 20",
    "8": "M12 11.6C9.5 11.6 7.8 10.1 7.8 7.8C7.8 5.5 9.6 4 12 4C14.4 4 16.2 5.5 16.2 7.8C16.2 "
         "10.1 14.5 11.6 12 11.6C9.2 11.6 7.3 13.3 7.3 15.8C7.3 18.3 9.3 20 12 20C14.7 20 16.7 "
         "18.3 16.7 15.8C16.7 13.3 14.8 11.6 12 11.6Z",
    "asterisk": "M12 6.5V17.5M7.2 9.2L16.8 14.8M16.8 9.2L7.2 14.8",
    "hash": "M10.3 5L8.7 19M15.3 5L13.7 19M6.2 9.5H18.3M5.7 14.5H17.8",
}


def digit(key):
    if key == "9":
        return lambda p: p.group("rotate(180 12 12)", lambda q: q.line(DIGITS["6"]))
    return lambda p: p.line(DIGITS[key])


def struck(glyph):
    """The glyph with a strike-through from top left to bottom right, cut free of the glyph."""
    def draw(p):
        glyph(p)
    draw.strike = glyph
    return draw


# ---------------------------------------------------------------------------------------------
# Rendering a glyph in a state.

# The inks: light glyphs for blue, red, dark and video backgrounds; dark ones for light panels.
# Each look: (ink, halo, halo opacity, shift down in units).
INKS = {
    "light": [(GREY_3, "#1b2530", 0.6, 0), (WHITE, BLUE_DEEP, 0.6, 0),
              (WHITE, "#8cc4ff", 0.9, 0), ("#d3e2f3", BLUE_DEEP, 0.8, 1)],
    "dark": [(GREY_4, WHITE, 0.8, 0), (INK, WHITE, 0.8, 0),
             (BLUE, WHITE, 0.9, 0), (BLUE_DEEP, "#c3d8f0", 0.9, 1)],
    "red": [(GREY_4, WHITE, 0.8, 0), (RED, WHITE, 0.8, 0),
            (RED_LIGHT, WHITE, 0.9, 0), (RED_DARK, "#f2c7c4", 0.9, 1)],
}
HALO = 1.2  # units the halo adds on each side

_ids = [0]


def glyph_svg(glyph, look, x, y, size, grid=GRID):
    """One glyph in a look, centred in the square (x, y, size, size)."""
    ink, halo, halo_op, shift = look
    scale = size * 0.84 / grid
    off = (size - grid * scale) / 2
    parts = [f'<g transform="translate({x + off:g} {y + off + shift:g}) scale({scale:g})">']
    strike = getattr(glyph, "strike", None)
    base = strike or glyph
    for colour, grow, op in ((halo, HALO, halo_op), (ink, 0.0, 1.0)):
        pen = Pen(colour, grow, op)
        if strike:
            _ids[0] += 1
            mid = f"cut{_ids[0]}"
            pen.out.append(f'<mask id="{mid}" maskUnits="userSpaceOnUse" x="-4" y="-4" '
                           f'width="32" height="32"><rect x="-4" y="-4" width="32" height="32" '
                           f'fill="#fff"/><path d="M3 3L21 21" stroke="#000" '
                           f'stroke-width="{STROKE + 2 * HALO + 2:g}"/></mask><g mask="url(#{mid})">')
            base(pen)
            pen.out.append('</g>')
            pen.line("M3.5 3.5L20.5 20.5")
        else:
            base(pen)
        parts += pen.out
    parts.append('</g>')
    return "\n".join(parts)


def svg(width, height, body):
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
            f'viewBox="0 0 {width} {height}">\n{body}\n</svg>\n')


def symbol_strip(glyph, ink="light", states=4, size=SUB):
    looks = INKS[ink]
    order = [looks[i] for i in range(states)] if states == 4 else [looks[1]] * states
    return svg(size * states, size, "\n".join(
        glyph_svg(glyph, order[i], i * size, 0, size) for i in range(states)))


# ---------------------------------------------------------------------------------------------
# Backgrounds: gradients and framed pieces.


def gradient(gid, stops, vertical=True):
    coords = 'x1="0" y1="0" x2="0" y2="1"' if vertical else 'x1="0" y1="0" x2="1" y2="0"'
    s = "".join(f'<stop offset="{o:g}" stop-color="{c}" stop-opacity="{a:g}"/>'
                for o, c, a in stops)
    return f'<linearGradient id="{gid}" {coords}>{s}</linearGradient>'


def piece(x, w, h, fill, rounded_left, rounded_right, edge_left=None, edge_right=None,
          border=None, radius=7, y=0, rounded_top=True, rounded_bottom=True):
    """A piece of a horizontally stretched bar: fill, optional rounded ends, 1-pixel edges."""
    r = radius
    tl = r if rounded_left and rounded_top else 0
    bl = r if rounded_left and rounded_bottom else 0
    tr = r if rounded_right and rounded_top else 0
    br = r if rounded_right and rounded_bottom else 0
    x0, x1, y0, y1 = x + 0.5, x + w - 0.5, y + 0.5, y + h - 0.5
    # A straight end runs on past the piece, so that its border never draws a seam.
    if not rounded_left:
        x0 = x - 2
    if not rounded_right:
        x1 = x + w + 2
    if not rounded_top:
        y0 = y - 2
    if not rounded_bottom:
        y1 = y + h + 2
    d = (f"M{x0 + tl:g} {y0:g}H{x1 - tr:g}"
         + (f"A{tr} {tr} 0 0 1 {x1:g} {y0 + tr:g}" if tr else "")
         + f"V{y1 - br:g}" + (f"A{br} {br} 0 0 1 {x1 - br:g} {y1:g}" if br else "")
         + f"H{x0 + bl:g}" + (f"A{bl} {bl} 0 0 1 {x0:g} {y1 - bl:g}" if bl else "")
         + f"V{y0 + tl:g}" + (f"A{tl} {tl} 0 0 1 {x0 + tl:g} {y0:g}" if tl else "") + "Z")
    _ids[0] += 1
    clip = f"p{_ids[0]}"
    out = [f'<clipPath id="{clip}"><rect x="{x}" y="{y}" width="{w}" height="{h}"/></clipPath>'
           f'<path clip-path="url(#{clip})" d="{d}" fill="{fill}"'
           + (f' stroke="{border}" stroke-width="1"' if border else "") + '/>']
    if edge_left:
        out.append(f'<rect x="{x}" y="{y + 2}" width="1" height="{h - 4}" fill="{edge_left}"/>')
    if edge_right:
        out.append(f'<rect x="{x + w - 1}" y="{y + 2}" width="1" height="{h - 4}" '
                   f'fill="{edge_right}"/>')
    return "\n".join(out)


# The four looks of a bar button: (top colour, bottom colour) for disabled, normal, hover, pushed.
BAR_LOOKS = {
    "blue": [("#8a939c", "#6c747d"), (BLUE_LIGHT, BLUE_DARK), ("#77aee8", BLUE),
             (BLUE_DARK, "#2a64a8")],
    "red": [("#8a939c", "#6c747d"), (RED_LIGHT, RED_DARK), ("#ec7872", RED),
            (RED_DARK, "#b02e28")],
    "green": [("#8a939c", "#6c747d"), (GREEN_LIGHT, GREEN_DARK), ("#6ccd88", GREEN),
              (GREEN_DARK, "#2a8a46")],
    "white": [(GREY_1, GREY_2), (WHITE, "#e4e8ec"), (WHITE, "#cfe2f6"), ("#d2d8de", "#eef1f4")],
    "ps": [(GREY_1, GREY_1), (WHITE, WHITE), ("#e7f3fc", "#e7f3fc"), ("#cfe2f6", "#cfe2f6")],
}


def bar_strip(name, family, left_end, right_end, row=None):
    """Twelve pieces: left, middle, right of each of the four looks. `row` (top, center,
    bottom) makes the pieces of a stacked list: ends rounded only at the top or bottom."""
    looks = BAR_LOOKS[family]
    defs, body = [], []
    border = GREY_3 if family in ("white", "ps") else None
    for look, (top, bottom) in enumerate(looks):
        gid = f"{name}-{look}"
        defs.append(gradient(gid, [(0, top, 1), (1, bottom, 1)]))
        fill = f"url(#{gid})"
        light = "#ffffff" if family not in ("white", "ps") else None
        dark = "#00000040" if family not in ("white", "ps") else GREY_2
        for p, (rl, rr) in enumerate(((left_end, False), (False, False), (False, right_end))):
            x = (look * 3 + p) * SUB
            rt = row in (None, "top")
            rb = row in (None, "bottom")
            edge_l = (light + "59") if p == 0 and not left_end and light else None
            edge_r = dark if p == 2 and not right_end else None
            if row is not None:
                edge_l = edge_r = None
            body.append(piece(x, SUB, SUB, fill, rl or (row is not None and p == 0),
                              rr or (row is not None and p == 2), edge_l, edge_r,
                              border, radius=7, rounded_top=rt, rounded_bottom=rb))
    return svg(SUB * 12, SUB, "<defs>" + "".join(defs) + "</defs>\n" + "\n".join(body))


def nine_slice(name, row, fill_top, fill, fill_bottom, border, opacity=1.0, title=None):
    """Three pieces (left, middle, right) of one row of a framed panel whose middle row
    stretches: the top row fades from `fill_top`, the bottom row to `fill_bottom`."""
    r = 8
    defs, body = [], []
    gid = f"{name}-g"
    if row == "top":
        defs.append(gradient(gid, [(0, title or fill_top, 1), (1, fill if not title else
                                                                 title, 1)]))
    elif row == "bottom":
        defs.append(gradient(gid, [(0, fill, 1), (1, fill_bottom, 1)]))
    else:
        defs.append(gradient(gid, [(0, fill, 1), (1, fill, 1)]))
    for p in range(3):
        x = p * SUB
        body.append(piece(x, SUB, SUB, f"url(#{gid})", p == 0, p == 2, None, None, None,
                          radius=r, rounded_top=row == "top", rounded_bottom=row == "bottom"))
        # The panel's border: outer edges only.
        segs = []
        if p == 0:
            segs.append(f"M{x + 0.5} {0 if row != 'top' else r}V{SUB if row != 'bottom' else SUB - r}")
        if p == 2:
            segs.append(f"M{x + SUB - 0.5} {0 if row != 'top' else r}V{SUB if row != 'bottom' else SUB - r}")
        if row == "top":
            segs.append(f"M{x + (r if p == 0 else 0)} 0.5H{x + SUB - (r if p == 2 else 0)}")
            if p == 0:
                segs.append(f"M{x + 0.5} {r}A{r - 0.5} {r - 0.5} 0 0 1 {x + r} 0.5")
            if p == 2:
                segs.append(f"M{x + SUB - r} 0.5A{r - 0.5} {r - 0.5} 0 0 1 {x + SUB - 0.5} {r}")
        if row == "bottom":
            segs.append(f"M{x + (r if p == 0 else 0)} {SUB - 0.5}H{x + SUB - (r if p == 2 else 0)}")
            if p == 0:
                segs.append(f"M{x + 0.5} {SUB - r}A{r - 0.5} {r - 0.5} 0 0 0 {x + r} {SUB - 0.5}")
            if p == 2:
                segs.append(f"M{x + SUB - r} {SUB - 0.5}A{r - 0.5} {r - 0.5} 0 0 0 "
                            f"{x + SUB - 0.5} {SUB - r}")
        if title and row == "top":
            segs.append(f"M{x} {SUB - 0.5}H{x + SUB}")
        if segs:
            body.append(f'<path d="{"".join(segs)}" fill="none" stroke="{border}" '
                        'stroke-width="1"/>')
    inner = "\n".join(body)
    if opacity < 1:
        inner = f'<g opacity="{opacity:g}">{inner}</g>'
    return svg(SUB * 3, SUB, "<defs>" + "".join(defs) + "</defs>\n" + inner)


def plain(name, w, h, stops, extra=""):
    """A calm vertical gradient, the same colour at top and bottom so that it tiles."""
    return svg(w, h, "<defs>" + gradient(name, stops) + "</defs>"
               f'<rect width="{w}" height="{h}" fill="url(#{name})"/>' + extra)


def vertical_strip(name, states, kind, colour=GREY_2):
    """Scrollbar pieces, vertical: track (top end, middle, bottom end) or thumb (4 looks)."""
    body, defs = [], []
    if kind == "track":
        defs.append(gradient(f"{name}-t", [(0, colour, 1), (1, colour, 1)], vertical=False))
        for p in range(3):
            x = p * SUB
            y0 = 6 if p == 0 else 0
            y1 = SUB - 6 if p == 2 else SUB
            body.append(f'<rect x="{x + 11}" y="{y0}" width="10" height="{y1 - y0 + (5 if p == 0 else 0)}" '
                        f'rx="{5 if p != 1 else 0}" fill="url(#{name}-t)"/>' if p != 2 else
                        f'<rect x="{x + 11}" y="-5" width="10" height="{y1 + 5}" rx="5" '
                        f'fill="url(#{name}-t)"/>')
            # Only the ends are rounded: the middle is clipped straight.
        return svg(SUB * 3, SUB, "<defs>" + "".join(defs) + "</defs>"
                   + f'<clipPath id="{name}-c"><rect width="{SUB * 3}" height="{SUB}"/></clipPath>'
                   + f'<g clip-path="url(#{name}-c)">' + "\n".join(body)
                   + f'<rect x="{SUB + 11}" y="0" width="10" height="{SUB}" fill="{GREY_3}" opacity="0.25"/></g>')
    raise ValueError(kind)


def thumb_strip(colours, glyph, ink):
    """A pill under a glyph, per look."""
    body = []
    for s, (fill, border) in enumerate(colours):
        x = s * SUB
        body.append(f'<rect x="{x + 9.5}" y="2.5" width="13" height="27" rx="6.5" fill="{fill}" '
                    f'stroke="{border}" stroke-width="1"/>')
        body.append(glyph_svg(glyph, INKS[ink][s], x, 0, SUB))
    return svg(SUB * 4, SUB, "\n".join(body))


THUMB_LOOKS = [(GREY_1, GREY_3), (WHITE, GREY_4), ("#e7f3fc", BLUE), ("#cfe2f6", BLUE_DARK)]


def disc(colour, glyph, size, ink=WHITE, halo=None, ring=None):
    """A poster or indicator pictogram: a glyph on a coloured disc."""
    r = size / 2 - 1
    out = [f'<circle cx="{size / 2:g}" cy="{size / 2:g}" r="{r:g}" fill="{colour}"'
           + (f' stroke="{ring}" stroke-width="1"' if ring else "") + '/>']
    out.append(glyph_svg(glyph, (ink, halo or colour, 0.0 if not halo else 0.7, 0), 0, 0, size))
    return out


def poster(colour, glyph, size=SUB, ring=None):
    body = [f'<defs>{gradient("shade", [(0, "#ffffff", 0.25), (1, "#000000", 0.15)])}</defs>']
    body += disc(colour, glyph, size, ring=ring)
    body.insert(2, f'<circle cx="{size / 2:g}" cy="{size / 2:g}" r="{size / 2 - 1:g}" '
                f'fill="url(#shade)"/>')
    return svg(size, size, "\n".join(body))


def indicator_strip(glyph, strike=False):
    """Image 0 collapsed (a dark tab), image 1 expanded (a blue tab), the glyph in both."""
    g = struck(glyph) if strike else glyph
    body = []
    for s, fill in enumerate(("#1b2530cc", BLUE)):
        x = s * SUB
        body.append(f'<rect x="{x + 0.5}" y="0.5" width="31" height="31" rx="6" fill="{fill}" '
                    f'stroke="{"#ffffff40" if s == 0 else BLUE_LIGHT}" stroke-width="1"/>')
        body.append(glyph_svg(g, (WHITE, BLUE_DEEP, 0.0, 0), x, 0, SUB))
    return svg(SUB * 2, SUB, "\n".join(body))


def round_button(colours, glyph, size):
    """One look of a round call control: a disc per state."""
    fill, ring = colours
    out = [f'<defs>{gradient("rb", [(0, "#ffffff", 0.3), (0.55, "#ffffff", 0.0)])}</defs>',
           f'<circle cx="{size / 2}" cy="{size / 2}" r="{size / 2 - 1.5:g}" fill="{fill}" '
           f'stroke="{ring}" stroke-width="1"/>',
           f'<circle cx="{size / 2}" cy="{size / 2}" r="{size / 2 - 2:g}" fill="url(#rb)"/>']
    return out


def ctrl(name):
    kind, state = name.split("-")[1], name.split("-")[2]
    look = {"disabled": 0, "normal": 1, "mouseover": 2, "pushed": 3}[state]
    top, bottom = BAR_LOOKS["green" if kind == "call" else "blue"][look]
    ring = "#00000055"
    glyph = g_call if kind == "call" else g_selfview
    body = round_button((bottom if look != 2 else top, ring), glyph, SUB)
    ink = INKS["light"][look]
    body.append(glyph_svg(glyph, (ink[0], ink[1], ink[2], ink[3]), 1, 1, SUB - 2))
    return svg(SUB, SUB, "\n".join(body))


def shadow(corner):
    """The shadow under a panel; its last pixel is the colour inside the shadow."""
    if corner:
        body = ('<defs><radialGradient id="s" cx="32" cy="32" r="32" gradientUnits="userSpaceOnUse">'
                '<stop offset="0" stop-color="#000" stop-opacity="0.38"/>'
                '<stop offset="1" stop-color="#000" stop-opacity="0"/></radialGradient></defs>'
                '<rect width="32" height="32" fill="url(#s)"/>')
    else:
        body = ("<defs>" + gradient("s", [(0, "#000000", 0), (1, "#000000", 0.38)]) + "</defs>"
                '<rect width="32" height="32" fill="url(#s)"/>')
    return svg(SUB, SUB, body)


def slider_track(colour, edge):
    body = []
    for p in range(3):
        x = p * SUB
        x0 = x + (10 if p == 0 else 0)
        x1 = x + (SUB - 10 if p == 2 else SUB)
        body.append(f'<rect x="{x0 - (7 if p == 2 else 0)}" y="9" '
                    f'width="{x1 - x0 + (7 if p != 1 else 0)}" height="14" rx="{7 if p != 1 else 0}" '
                    f'fill="{colour}" stroke="{edge}" stroke-width="1"/>')
    return svg(SUB * 3, SUB, f'<clipPath id="c0"><rect width="{SUB - 0}" height="32"/></clipPath>'
               f'<clipPath id="c2"><rect x="{2 * SUB}" width="{SUB}" height="32"/></clipPath>'
               f'<g clip-path="url(#c0)">{body[0]}</g>{body[1]}'
               f'<g clip-path="url(#c2)">{body[2]}</g>')


def conference_picture(name, count):
    """The SVG of one picture of images.txt."""
    n = max(count, 1)
    s = picture_size(name, count)[1]
    light = lambda g: symbol_strip(g, "light")  # noqa: E731
    dark = lambda g: symbol_strip(g, "dark")  # noqa: E731
    symbols = {
        "tb-camera": light(g_camera), "tb-camera-off": light(struck(g_camera)),
        "tb-microphone": light(g_microphone), "tb-microphone-off": light(struck(g_microphone)),
        "tb-end-conference": light(g_hangup), "tb-fullscreen": light(g_fullscreen),
        "tb-fullscreen-off": light(g_fullscreen_off), "tb-hold": light(g_hold),
        "tb-keypad": light(g_keypad), "tb-presentation": light(g_presentation),
        "tb-selfview": light(g_selfview),
        "fecc-up": light(triangle(0)), "fecc-right": light(triangle(90)),
        "fecc-down": light(triangle(180)), "fecc-left": light(triangle(270)),
        "fecc-zoom-in": light(magnifier(True)), "fecc-zoom-out": light(magnifier(False)),
        "dlg-close": dark(g_cross), "dlg-titlebar-close": light(g_cross_ring),
        "overlay-close": dark(g_cross_ring), "overlay-minimize": dark(g_minimize),
        "overlay-pin": dark(g_pin), "overlay-unpin": dark(g_unpin),
        "overlay-keypad": dark(g_keypad), "overlay-fecc": dark(g_fecc_pad),
        "ib-info": dark(g_info), "ib-plus": dark(g_plus), "ib-minus": dark(g_minus),
        "ind-pan-inactive-end": symbol_strip(g_hangup, "red"),
        "ind-pan-inactive-endall-icon": symbol_strip(g_end_all, "red"),
        "ind-pan-inactive-join": dark(g_join), "ind-pan-inactive-joinall-icon": dark(g_join_all),
        "ind-pan-inactive-swap": dark(g_swap),
        "dlg-scrollbar-tl-arrow": dark(g_chevron_up), "dlg-scrollbar-br-arrow": dark(g_chevron_down),
        "overlay-scrollbar-tl-arrow": dark(triangle(0)),
        "overlay-scrollbar-br-arrow": dark(triangle(180)),
    }
    for i in range(5):
        symbols[f"tb-volume-0{i}"] = light(volume(i))
    for key in list("0123456789") + ["asterisk", "hash"]:
        symbols[f"keypad-{key}"] = dark(digit(key))
    if name in symbols:
        return symbols[name]
    if name in ("overlay-keypad-pushed", "overlay-fecc-pushed"):
        glyph = g_keypad if "keypad" in name else g_fecc_pad
        body = []
        for st in range(4):
            body.append(f'<rect x="{st * SUB + 2.5}" y="2.5" width="27" height="27" rx="5" '
                        f'fill="{"#dfe3e8" if st == 0 else "#cfe2f6"}" '
                        f'stroke="{GREY_3 if st == 0 else BLUE}" stroke-width="1"/>')
            body.append(glyph_svg(glyph, INKS["dark"][st], st * SUB, 0, SUB))
        return svg(SUB * 4, SUB, "\n".join(body))
    indicators = {"ind-camera": (g_camera, False), "ind-camera-off": (g_camera, True),
                  "ind-hold": (g_hold, False), "ind-microphone": (g_microphone, False),
                  "ind-microphone-off": (g_microphone, True),
                  "ind-microphone-farend": (g_far_microphone, False),
                  "ind-microphone-farend-off": (g_far_microphone, True),
                  "ind-presentation": (g_presentation, False),
                  "ind-quality-low": (g_quality_low, False),
                  "ind-volume": (volume(3), False), "ind-volume-off": (volume(0), True)}
    if name in indicators:
        return indicator_strip(*indicators[name])
    if name.startswith("ctrl-"):
        return ctrl(name)
    bars = {"tb-blue-left": ("blue", True, False), "tb-blue-center": ("blue", False, False),
            "tb-blue-right": ("blue", False, True), "tb-red-left": ("red", True, False),
            "tb-red-center": ("red", False, False), "tb-red-right": ("red", False, True),
            "button-green": ("green", True, True), "button-red": ("red", True, True),
            "button-white": ("white", True, True)}
    if name in bars:
        return bar_strip(name, *bars[name])
    if name.startswith("ps-bkg-"):
        return bar_strip(name, "ps", False, False, row=name.split("-")[2])
    rows = {"top": "top", "center": "center", "bottom": "bottom", "titlebar": "top"}
    if name.startswith("dlg-") and name.split("-")[1] in rows:
        part = name.split("-")[1]
        return nine_slice(name, rows[part], WHITE, GREY_1, "#e3e7eb", GREY_3,
                          title=BLUE if part == "titlebar" else None)
    # Light, as the overlays' texts are dark grey (title, the call information, held calls).
    if name.startswith("overlay-bkg-"):
        return nine_slice(name, name.split("-")[2], "#fdfdfe", "#f0f3f6", "#e2e6ea", GREY_3,
                          opacity=0.94)
    if name.startswith("ind-pan-bkg-"):
        return nine_slice(name, name.split("-")[3], WHITE, "#f7f9fb", GREY_1, GREY_2)
    if name == "dlg-scrollbar-background":
        return vertical_strip(name, 3, "track")
    if name == "overlay-scrollbar-background":
        return vertical_strip(name, 3, "track", "#e1e5ea")
    if name == "dlg-scrollbar-thumb":
        return thumb_strip(THUMB_LOOKS, g_grip, "dark")
    if name == "overlay-scrollbar-thumb":
        return thumb_strip([("#e9ecef", GREY_3), ("#f7f8fa", GREY_4), ("#dbeaf8", BLUE),
                            ("#c3d9f2", BLUE_DARK)], g_grip, "dark")
    if name == "slider-thumb":
        body = []
        for st, (fill, border) in enumerate(THUMB_LOOKS):
            body.append(f'<circle cx="{st * SUB + 16}" cy="16" r="10.5" fill="{fill}" '
                        f'stroke="{border}" stroke-width="1"/>')
            body.append(glyph_svg(g_knob, (INKS["dark"][st][0], WHITE, 0.0, 0), st * SUB, 0, SUB))
        return svg(SUB * 4, SUB, "\n".join(body))
    if name == "slider-white":
        return slider_track(WHITE, GREY_3)
    if name == "slider-blue":
        return slider_track(BLUE_LIGHT, BLUE)
    if name == "ib-padlock":
        return svg(SUB * 2, SUB, glyph_svg(padlock(False), INKS["dark"][1], 0, 0, SUB) + "\n"
                   + glyph_svg(padlock(True), (GREEN_DARK, WHITE, 0.8, 0), SUB, 0, SUB))
    if name == "tb-layout":
        return svg(SUB * 2, SUB, glyph_svg(g_overview, INKS["light"][1], 0, 0, SUB) + "\n"
                   + glyph_svg(g_speakerfocus, INKS["light"][1], SUB, 0, SUB))
    if name == "tb-overview":
        return svg(SUB, SUB, glyph_svg(g_overview, INKS["light"][2], 0, 0, SUB))
    if name == "tb-speakerfocus":
        return svg(SUB, SUB, glyph_svg(g_speakerfocus, INKS["light"][2], 0, 0, SUB))
    if name == "tb-hold-conference":
        return svg(SUB, SUB, glyph_svg(g_hold_ring, INKS["light"][1], 0, 0, SUB))
    posters = {"ringing": (GREEN, g_ringing), "ended": (RED, g_hangup), "hold": (BLUE, g_hold),
               "error": (RED, g_exclamation), "transfer": (BLUE, g_transfer),
               "transfer-loop": (BLUE, g_transfer_loop),
               "presentation-off": (GREY_4, struck(g_screen)),
               "no-video": (GREY_4, struck(g_camera))}
    if name in posters:
        colour, glyph = posters[name]
        return poster(colour, glyph, s)
    if name == "attention":
        return svg(SUB, SUB, glyph_svg(g_attention, (WHITE, "#5a3d00", 0.45, 0), 0, 0, SUB))
    if name == "arrow-green":
        return svg(SUB, SUB, glyph_svg(g_chevron_right, (GREEN, WHITE, 0.8, 0), 0, 0, SUB))
    if name == "shadow-top":
        return shadow(False)
    if name == "shadow-top-left":
        return shadow(True)
    if name == "background":
        return plain(name, s, s, [(0, "#1d2731", 1), (0.5, "#2a3642", 1), (1, "#1d2731", 1)])
    if name == "DiskImage-bkg":
        return plain(name, s, s, [(0, "#e9edf1", 1), (0.5, "#f6f8fa", 1), (1, "#e9edf1", 1)])
    if name == "fecc-bkg":
        return plain(name, s, s, [(0, "#1b2530", 0.8), (0.5, "#27323e", 0.8), (1, "#1b2530", 0.8)])
    if name == "ib-background":
        return plain(name, s, s, [(0, "#f4f6f8", 1), (0.5, WHITE, 1), (1, "#f4f6f8", 1)])
    if name == "vfp-top":
        return svg(SUB, SUB, "<defs>" + gradient("t", [(0, "#dfe4e9", 1), (1, GREY_1, 1)])
                   + '</defs><rect width="32" height="32" fill="url(#t)"/>'
                   '<rect width="32" height="1" fill="#b9c0c8"/>')
    if name == "vfp-fill":
        return svg(SUB, SUB, f'<rect width="32" height="32" fill="{GREY_1}"/>')
    if name == "vfp-bottom":
        return svg(SUB, SUB, "<defs>" + gradient("b", [(0, GREY_1, 1), (1, "#dfe4e9", 1)])
                   + '</defs><rect width="32" height="32" fill="url(#b)"/>'
                   '<rect y="31" width="32" height="1" fill="#b9c0c8"/>')
    if name == "vfp-marker":
        return svg(SUB * 3, SUB, piece(0, SUB, SUB, BLUE, True, False, radius=6) + "\n"
                   + piece(SUB, SUB, SUB, BLUE, False, False) + "\n"
                   + piece(2 * SUB, SUB, SUB, BLUE, False, True, radius=6) + "\n"
                   + f'<rect x="0" y="2" width="{SUB * 3}" height="1" fill="#ffffff" opacity="0.3"/>')
    raise KeyError(f"no drawing for {name} ({n} sub-images)")


def g_fecc_pad(p):
    # Camera control: a camera with arrows around it.
    p.group("translate(4.8 5.2) scale(0.6)", g_camera)
    p.fill("M12 1.5L14.5 4H9.5Z")
    p.fill("M12 22.5L14.5 20H9.5Z")
    p.fill("M1.5 12L4 9.5V14.5Z")
    p.fill("M22.5 12L20 9.5V14.5Z")


def g_far_microphone(p):
    # The far end's microphone: a microphone beside a speech balloon's tail.
    p.group("translate(-3 0)", g_microphone)
    p.line("M16 4.5H21.5V11H18.5L16.5 13V11")


# ---------------------------------------------------------------------------------------------
# The conference window's caption and the main window.


def caption_picture(number):
    w, h = CAPTION[number]
    if number == 24578:
        defs = (gradient("i", [(0, "#b9c0c8", 1), (1, "#9aa3ad", 1)])
                + gradient("a", [(0, BLUE, 1), (1, BLUE_DEEP, 1)]))
        body = []
        for look, fill in enumerate(("url(#i)", "url(#a)")):
            for p in range(3):
                x = (look * 3 + p) * 8
                body.append(piece(x, 8, 32, fill, p == 0, p == 2, radius=5, rounded_bottom=False))
            body.append(f'<rect x="{look * 24}" y="31" width="24" height="1" fill="#00000040"/>')
        return svg(w, h, "<defs>" + defs + "</defs>\n" + "\n".join(body))
    if number == 24577:
        body = []
        for look, (ink, halo) in enumerate(((GREY_2, "#00000000"), (WHITE, BLUE_DEEP))):
            x = look * 145
            body.append(glyph_svg(g_camera, (ink, halo, 0.5, 0), x + 62, -2, 22))
            body.append(f'<rect x="{x + 30}" y="8.5" width="28" height="1" fill="{ink}" opacity="0.6"/>')
            body.append(f'<rect x="{x + 87}" y="8.5" width="28" height="1" fill="{ink}" opacity="0.6"/>')
        return svg(w, h, "\n".join(body))
    glyphs = {24579: g_minimize, 24580: g_restore, 24581: g_maximize, 24582: g_cross,
              24583: g_pin, 24584: g_unpin}
    glyph = glyphs[number]
    body = []
    # Hover and pushed light up or darken the caption under the glyph; close turns red.
    backs = [None, None, "#ffffff40", "#00000055"]
    if number == 24582:
        backs = [None, None, RED, RED_DARK]
    for st in range(4):
        if backs[st]:
            body.append(f'<rect x="{st * 18 + 1}" y="1" width="16" height="16" rx="3" '
                        f'fill="{backs[st]}"/>')
        body.append(glyph_svg(glyph, INKS["light"][st], st * 18, 0, 18))
    return svg(w, h, "\n".join(body))


def g_maximize(p):
    p.rect(5, 5, 14, 14, 1.5)
    p.line("M5 8.5H19")


def g_restore(p):
    p.line("M9 5H19V15")
    p.rect(5, 9, 10, 10, 1.5)


def g_gear(p):
    teeth, ro, ri = 8, 9.5, 7.0
    pts = []
    for i in range(teeth * 4):
        a = 2 * math.pi * (i - 0.5) / (teeth * 4)
        r = ro if (i % 4) in (1, 2) else ri
        pts.append(f"{12 + r * math.cos(a):.2f} {12 + r * math.sin(a):.2f}")
    d = "M" + "L".join(pts) + "Z"
    p.fill(d)
    p.out.append(f'<circle cx="12" cy="12" r="3" fill="{WHITE if not p.grow else p.colour}"/>')


def g_check(p):
    p.line("M7 12.5L10.5 16L17 8.5")


def g_clock(p):
    p.line("M12 5V12.5L16.5 15")


def g_question(p):
    p.line("M9 9C9 7.2 10.4 6 12.1 6C13.9 6 15.2 7.1 15.2 8.8C15.2 11.2 12 11.5 12 14")
    p.circle(12, 17.8, 1.4, fill=True)


def g_bar(p):
    p.line("M7 12H17")


def g_dot(p):
    p.circle(12, 12, 3.5, fill=True)


# Presence: (disc colour, glyph on it, hollow). Shapes tell the states apart without colour.
PRESENCE = {
    "unknown": (GREY_4, g_question, False), "available": (GREEN, g_check, False),
    "away": (AMBER, g_clock, False), "busy": (RED, g_dot, False),
    "dnd": (RED, g_bar, False), "incall": (RED, g_call, False),
    "offline": (GREY_4, g_cross, True),
}


def presence_icon(kind, size, tray):
    colour, glyph, hollow = PRESENCE[kind]
    c = size / 2
    out = []
    if tray:
        out.append(f'<circle cx="{c}" cy="{c}" r="{c - 0.2:g}" fill="{WHITE}"/>')
    r = c - (1.5 if tray else 0.8)
    if hollow:
        out.append(f'<circle cx="{c}" cy="{c}" r="{r - 1:g}" fill="{WHITE}" stroke="{colour}" '
                   'stroke-width="2"/>')
        out.append(glyph_svg(glyph, (colour, WHITE, 0.0, 0), 1.5, 1.5, size - 3))
    else:
        out.append(f'<circle cx="{c}" cy="{c}" r="{r:g}" fill="{colour}"/>')
        out.append(glyph_svg(glyph, (WHITE, colour, 0.0, 0), -1, -1, size + 2))
    return out


def main_window_picture(number):
    fw, fh, frames, stacked = MAIN_WINDOW[number]
    width, height = (fw, fh * frames) if stacked else (fw * frames, fh)

    def states(glyph, ink="dark", backs=None):
        out = []
        for st in range(frames):
            look = INKS[ink][st if frames == 4 else (0 if st == 0 else 1)]
            if backs and backs[st]:
                out.append(f'<rect x="{st * fw + 0.5}" y="0.5" width="{fw - 1}" height="{fh - 1}" '
                           f'rx="3" fill="{backs[st]}" stroke="{BLUE_LIGHT}" stroke-width="1"/>')
            out.append(glyph_svg(glyph, look, st * fw, (fh - fw) / 2, fw))
        return svg(width, height, "\n".join(out))

    hover_backs = [None, None, "#5a97dc40", "#2f6fba60"]
    if number == 24585:
        return states(g_cross, backs=hover_backs)
    if number == 24621:
        return states(g_chevron_up)
    if number == 24622:
        return states(g_chevron_down)
    if number == 24593:
        return states(g_selfview, backs=hover_backs)
    if number == 24594:
        return states(g_gear, backs=hover_backs)
    if number == 24589:
        out = []
        for f in range(frames):
            for i in range(10):
                a = 2 * math.pi * i / 10 - math.pi / 2
                age = (f - i) % 10
                op = max(0.18, 1 - age * 0.12)
                out.append(f'<circle cx="{8 + 5.5 * math.cos(a):.2f}" '
                           f'cy="{f * fh + 8 + 5.5 * math.sin(a):.2f}" r="1.35" fill="{BLUE}" '
                           f'opacity="{op:.2f}"/>')
        return svg(width, height, "\n".join(out))
    if number == 24591:
        colours = ["#3aa6c9", BLUE, "#d9822b", AMBER, GREEN, "#7a5cb8", RED]
        out = []
        for k, col in enumerate(colours):
            x = k * fw
            out.append(f'<rect x="{x + 0.5}" y="0.5" width="{fw - 1}" height="{fh - 1}" rx="2" '
                       f'fill="{col}" stroke="#00000040" stroke-width="1"/>')
            out.append(f'<rect x="{x + 2}" y="2" width="{fw - 4}" height="3" rx="1" fill="#ffffff" '
                       'opacity="0.35"/>')
        return svg(width, height, "\n".join(out))
    if number in (24609, 24610, 24611, 24612):
        kind = {24609: "offline", 24610: "available", 24611: "busy", 24612: "away"}[number]
        return svg(width, height, "\n".join(presence_icon(kind, fw, tray=False)))
    if number in range(11776, 11783):
        kind = ["unknown", "available", "away", "busy", "dnd", "incall", "offline"][number - 11776]
        return svg(width, height, "\n".join(presence_icon(kind, fw, tray=True)))
    if number == 24613:
        return states(g_chevron_down, backs=hover_backs)
    if number in (24624, 24625, 24626):
        glyph, colour = {24624: (g_outgoing, GREEN_DARK), 24625: (g_incoming, BLUE),
                         24626: (g_missed, RED)}[number]
        return svg(width, height, glyph_svg(glyph, (colour, WHITE, 0.8, 0), 0, 0, fw))
    if number == 24658:
        out = []
        for st in range(4):
            top, bottom = BAR_LOOKS["green"][st]
            c = st * fw + fw / 2
            out.append(f'<circle cx="{c}" cy="{fh / 2}" r="{fw / 2 - 1:g}" '
                       f'fill="{bottom if st != 2 else top}" stroke="#00000040" stroke-width="1"/>')
            out.append(glyph_svg(g_call, (WHITE if st else GREY_2, WHITE, 0.0, st == 3), st * fw,
                                 0, fw))
        return svg(width, height, "\n".join(out))
    if number in range(24672, 24680):
        return svg(width, height, popup_frame(number - 24672))
    if number == 4096:
        return svg(width, height, f'<rect x="0.5" y="0.5" width="15" height="15" rx="3.5" '
                   f'fill="{BLUE}" stroke="{BLUE_DARK}" stroke-width="1"/>'
                   + glyph_svg(g_camera, (WHITE, BLUE, 0.0, 0), 0.5, 0.5, 15))
    raise KeyError(number)


def g_outgoing(p):
    p.line("M6 18L18 6M10 6H18V14")


def g_incoming(p):
    p.line("M18 6L6 18M6 10V18H14")


def g_missed(p):
    p.line("M4 8L11 15L20 6M15 6H20V11")


def popup_frame(index):
    """Pieces of the pop-up frame, 8 x 8: top, top-left, top-right, left, right, bottom,
    bottom-left, bottom-right. A soft shadow outside, a 1-pixel border on the inner side."""
    border = "#9aa3ad"
    s = [f'<defs><radialGradient id="r" gradientUnits="userSpaceOnUse" r="8" '
         f'cx="{{cx}}" cy="{{cy}}"><stop offset="0.1" stop-color="#000" stop-opacity="0.3"/>'
         f'<stop offset="1" stop-color="#000" stop-opacity="0"/></radialGradient></defs>']
    edges = {0: ("top", 0, -1), 3: ("left", -1, 0), 4: ("right", 1, 0), 5: ("bottom", 0, 1)}
    corners = {1: (8, 8), 2: (0, 8), 6: (8, 0), 7: (0, 0)}
    if index in edges:
        side, dx, dy = edges[index]
        if dy:
            grad = gradient("e", [(0, "#000000", 0 if dy < 0 else 0.3),
                                  (1, "#000000", 0.3 if dy < 0 else 0)])
            line = f'<rect x="0" y="{7 if dy < 0 else 0}" width="8" height="1" fill="{border}"/>'
        else:
            grad = gradient("e", [(0, "#000000", 0 if dx < 0 else 0.3),
                                  (1, "#000000", 0.3 if dx < 0 else 0)], vertical=False)
            line = f'<rect x="{7 if dx < 0 else 0}" y="0" width="1" height="8" fill="{border}"/>'
        return f'<defs>{grad}</defs><rect width="8" height="8" fill="url(#e)"/>{line}'
    cx, cy = corners[index]
    body = s[0].replace("{cx}", str(cx)).replace("{cy}", str(cy))
    body += '<rect width="8" height="8" fill="url(#r)"/>'
    # The border's corner: the inner edge lines meeting at the content's corner.
    lx = 7 if cx == 8 else 0
    ly = 7 if cy == 8 else 0
    body += f'<rect x="{lx}" y="{ly}" width="1" height="1" fill="{border}"/>'

    return body


def write_all(zunaui_dir, app_dir):
    zunaui_dir.mkdir(parents=True, exist_ok=True)
    app_dir.mkdir(parents=True, exist_ok=True)
    for name, count, has_picture in read_table(HERE / "images.txt"):
        if has_picture:
            _ids[0] = 0
            (zunaui_dir / f"{name}.svg").write_text(conference_picture(name, count))
    for number in CAPTION:
        _ids[0] = 0
        (zunaui_dir / f"caption-{number}.svg").write_text(caption_picture(number))
    for number in MAIN_WINDOW:
        _ids[0] = 0
        (app_dir / f"{number}.svg").write_text(main_window_picture(number))


if __name__ == "__main__":
    if len(sys.argv) == 3:
        write_all(Path(sys.argv[1]), Path(sys.argv[2]))
    else:
        write_all(HERE / "svg", HERE.parent.parent / "app" / "resources" / "svg")
