#!/usr/bin/env python3
"""Renders every built picture in every state on one contact sheet, each with its name and the
meaning of its sub-images, over a checkerboard so that transparency shows.

Usage: contact_sheet.py ZUNAUI_GENERATED_DIR APP_GENERATED_DIR OUT.png
"""
import base64
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from make_artwork import CAPTION, MAIN_WINDOW, png_size, read_table  # noqa: E402

HERE = Path(__file__).resolve().parent

STATE_NAMES = {
    4: ["disabled", "normal", "hover", "pushed"],
    3: ["left/top", "middle", "right/bottom"],
    12: [f"{look} {piece}" for look in ("dis", "norm", "hover", "push") for piece in "LMR"],
}
SPECIAL = {"ib-padlock": ["off", "on"], "tb-layout": ["overview", "focus"],
           24578: ["in L", "in M", "in R", "act L", "act M", "act R"],
           24577: ["inactive", "active"], 24591: [f"colour {k}" for k in range(1, 8)],
           **{n: ["top", "top-left", "top-right", "left", "right", "bottom", "bottom-left",
                  "bottom-right"][n - 24672:n - 24671] for n in range(24672, 24680)},
           11776: ["tray unknown"], 11777: ["tray available"], 11778: ["tray away"],
           11779: ["tray busy"], 11780: ["tray do not disturb"], 11781: ["tray in a call"],
           11782: ["tray offline"], 24609: ["offline"], 24610: ["online"], 24611: ["busy"],
           24612: ["away"], 24624: ["outgoing"], 24625: ["incoming"], 24626: ["missed"],
           4096: ["program"]}


def entries(zunaui_dir, app_dir):
    """(label, png path, sub-images, stacked, state names) of every picture."""
    out = []
    for name, count, has_picture in read_table(HERE / "images.txt"):
        if not has_picture:
            continue
        n = max(count, 1)
        states = SPECIAL.get(name) or STATE_NAMES.get(n) or (
            ["collapsed", "expanded"] if n == 2 else [""] * n)
        out.append((name, zunaui_dir / "images" / f"{name}.png", n, False, states))
    for number in CAPTION:
        n = {24577: 2, 24578: 6}.get(number, 4)
        out.append((f"caption {number}", zunaui_dir / "frame" / f"{number}.png", n, False,
                    SPECIAL.get(number) or STATE_NAMES[4]))
    for number, (_, _, frames, stacked) in MAIN_WINDOW.items():
        states = SPECIAL.get(number) or STATE_NAMES.get(frames) or [f"frame {i}" for i in
                                                                    range(frames)]
        out.append((f"main {number}", app_dir / "png" / f"{number}.png", frames, stacked, states))
    return out


def sheet(zunaui_dir, app_dir, out_png):
    items = entries(Path(zunaui_dir), Path(app_dir))
    columns, col_width, label_w = 2, 1180, 250
    cells, y, col, heights = [], [20, 20], 0, []
    for label, path, n, stacked, states in items:
        w, h = png_size(path)
        fw, fh = (w, h // n) if stacked else (w // n, h)
        scale = max(1, min(4, 64 // max(fw, fh)))
        data = base64.b64encode(path.read_bytes()).decode()
        step = max(fw * scale + 8, 70)
        rows_needed = 1
        per_row = max(1, (col_width - label_w) // step)
        rows_needed = (n + per_row - 1) // per_row
        row_h = fh * scale + 22
        height = rows_needed * row_h + 10
        col = 0 if y[0] <= y[1] else 1
        x0, y0 = col * col_width + 10, y[col]
        cells.append(f'<text x="{x0}" y="{y0 + 16}" font-family="DejaVu Sans" font-size="13" '
                     f'fill="#222">{label}</text>')
        for i in range(n):
            r, c = divmod(i, per_row)
            x = x0 + label_w + c * step
            yy = y0 + r * row_h
            sx, sy = (0, i * fh) if stacked else (i * fw, 0)
            cells.append(f'<rect x="{x}" y="{yy}" width="{fw * scale}" height="{fh * scale}" '
                         'fill="url(#checker)"/>')
            cells.append(f'<svg x="{x}" y="{yy}" width="{fw * scale}" height="{fh * scale}" '
                         f'viewBox="{sx} {sy} {fw} {fh}"><image width="{w}" height="{h}" '
                         f'href="data:image/png;base64,{data}"/></svg>')
            cells.append(f'<text x="{x}" y="{yy + fh * scale + 13}" font-family="DejaVu Sans" '
                         f'font-size="10" fill="#555">{states[i] if i < len(states) else i}</text>')
        y[col] += height
        heights.append(height)
    total_h = max(y) + 10
    body = (f'<svg xmlns="http://www.w3.org/2000/svg" width="{columns * col_width}" '
            f'height="{total_h}"><defs><pattern id="checker" width="16" height="16" '
            'patternUnits="userSpaceOnUse"><rect width="16" height="16" fill="#c9ccd0"/>'
            '<rect width="8" height="8" fill="#8e949a"/><rect x="8" y="8" width="8" height="8" '
            'fill="#8e949a"/></pattern></defs>'
            f'<rect width="100%" height="100%" fill="#f7f7f7"/>' + "\n".join(cells) + "</svg>")
    with tempfile.NamedTemporaryFile("w", suffix=".svg", delete=False) as f:
        f.write(body)
    subprocess.run(["rsvg-convert", "--format", "png", "--output", str(out_png), f.name],
                   check=True)
    Path(f.name).unlink()


if __name__ == "__main__":
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    sheet(sys.argv[1], sys.argv[2], sys.argv[3])
