#!/usr/bin/env python3
"""Renders the README's picture of a session: the real `make run` session
(tools/panel/run-session BUILD_DIR pd) on a 100x32 pseudo-terminal, driven as a
user would (the code 1234 set and locked, two digits typed, a status request
from the peer), its screen read through the terminal emulator of the screen
tests and drawn with a monospace font into a PNG.

    panel_screenshot.py SOURCE_DIR BUILD_DIR OUT.png

Needs python3-pyte and python3-pil and the DejaVu fonts (fonts-dejavu-core);
run it inside cmake/isolated, as it binds the fixed ports.
"""
import os
import sys

from PIL import Image, ImageDraw, ImageFont

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from panel_screen_test import Session  # noqa: E402

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"
BOLD = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf"
SIZE = 15
BACKGROUND = (30, 30, 30)
FOREGROUND = (215, 215, 215)
PALETTE = {
    "black": (30, 30, 30), "red": (230, 90, 80), "green": (120, 200, 110),
    "brown": (220, 190, 90), "yellow": (220, 190, 90), "blue": (110, 150, 230),
    "magenta": (200, 120, 210), "cyan": (90, 200, 210), "white": (235, 235, 235),
}


def colour(name, default):
    return PALETTE.get(name, default)


def render(screen, path):
    font = ImageFont.truetype(FONT, SIZE)
    bold = ImageFont.truetype(BOLD, SIZE)
    width = int(round(font.getlength("M")))
    height = SIZE + 4
    image = Image.new("RGB", (screen.columns * width + 16, screen.lines * height + 16), BACKGROUND)
    draw = ImageDraw.Draw(image)
    for y in range(screen.lines):
        row = screen.buffer[y]
        for x in range(screen.columns):
            cell = row[x]
            fg = colour(cell.fg, FOREGROUND)
            bg = colour(cell.bg, BACKGROUND)
            if cell.reverse:
                fg, bg = bg, fg
                if bg == BACKGROUND:
                    bg = FOREGROUND
            left, top = 8 + x * width, 8 + y * height
            if bg != BACKGROUND:
                draw.rectangle([left, top, left + width - 1, top + height - 1], fill=bg)
            if cell.data.strip():
                draw.text((left, top + 1), cell.data, font=bold if cell.bold else font, fill=fg)
    image.save(path)


def main():
    if len(sys.argv) != 4:
        print(__doc__)
        return 2
    source, build, out = sys.argv[1:]
    s = Session([source + "/tools/panel/run-session", build, "pd"], 100, 32)
    try:
        s.wait_for("PD 0 is now up")
        s.wait_for("-> answer: PD 1 is up")
        s.send("1234L")
        s.wait_for("door: LOCKED")
        s.settle(0.6)
        s.send(":request\r")
        s.wait_for("-> status request")
        s.settle(0.3)
        s.send("12")
        s.wait_for("display: --12")
        s.settle(1.5)  # the keypad's flash is over
        render(s.screen, out)
        s.quit()
    finally:
        s.kill()
    return 0


if __name__ == "__main__":
    sys.exit(main())
