#!/usr/bin/env python3
"""Where a colour shows in a window capture: find_colour.py PNG RRGGBB [TOP BOTTOM [CAPTION BORDER]]
prints the centre "X Y" of the pixels within a small distance of the colour between the rows TOP
and BOTTOM, and nothing when there are none. TOP and BOTTOM are fractions (default the whole
picture) of the client area of a window whose drawn frame takes CAPTION rows at the top and
BORDER rows at the bottom (default none).
The pixels are read with ImageMagick, which the captures are taken with."""
import subprocess
import sys


def main():
    png = sys.argv[1]
    want = tuple(int(sys.argv[2][i:i + 2], 16) for i in (0, 2, 4))
    top = float(sys.argv[3]) if len(sys.argv) > 3 else 0.0
    bottom = float(sys.argv[4]) if len(sys.argv) > 4 else 1.0
    caption = int(sys.argv[5]) if len(sys.argv) > 5 else 0
    border = int(sys.argv[6]) if len(sys.argv) > 6 else 0
    w, h = (int(v) for v in subprocess.run(["identify", "-format", "%w %h", png], check=True,
                                           capture_output=True, text=True).stdout.split())
    rgb = subprocess.run(["convert", png, "-alpha", "off", "-depth", "8", "rgb:-"], check=True,
                         capture_output=True).stdout
    if len(rgb) != w * h * 3:
        sys.exit("unexpected pixel data in " + png)
    found = []
    client = max(0, h - caption - border)
    for y in range(caption + int(top * client), caption + int(bottom * client)):
        row = y * w * 3
        for x in range(w):
            p = rgb[row + 3 * x:row + 3 * x + 3]
            if sum(abs(p[i] - want[i]) for i in range(3)) <= 24:
                found.append((x, y))
    if found:
        xs = [p[0] for p in found]
        ys = [p[1] for p in found]
        print((min(xs) + max(xs)) // 2, (min(ys) + max(ys)) // 2)


if __name__ == "__main__":
    main()
