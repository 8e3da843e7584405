#!/usr/bin/env python3
"""Draws the figures of the sample question bank (study/bank/figures/*.png).

The figures carry no lettering: the question texts say what their shapes stand for. Run it from the
repository root after changing a drawing; the PNG files it writes are kept in the repository.
"""
import os
import struct
import zlib

WHITE = (255, 255, 255)
BLACK = (0, 0, 0)
GREY = (190, 190, 190)
TEAL = (0, 128, 128)
RED = (200, 40, 40)
BLUE = (40, 70, 200)


class Canvas:
    def __init__(self, width, height):
        self.width, self.height = width, height
        self.pixels = [[WHITE] * width for _ in range(height)]

    def dot(self, x, y, colour):
        if 0 <= x < self.width and 0 <= y < self.height:
            self.pixels[y][x] = colour

    def fill(self, x0, y0, x1, y1, colour):
        for y in range(y0, y1 + 1):
            for x in range(x0, x1 + 1):
                self.dot(x, y, colour)

    def box(self, x0, y0, x1, y1, colour=BLACK, inside=None):
        if inside:
            self.fill(x0, y0, x1, y1, inside)
        self.line(x0, y0, x1, y0, colour)
        self.line(x0, y1, x1, y1, colour)
        self.line(x0, y0, x0, y1, colour)
        self.line(x1, y0, x1, y1, colour)

    def line(self, x0, y0, x1, y1, colour=BLACK, width=2):
        steps = max(abs(x1 - x0), abs(y1 - y0), 1)
        for i in range(steps + 1):
            x = x0 + (x1 - x0) * i // steps
            y = y0 + (y1 - y0) * i // steps
            for d in range(width):
                self.dot(x + d, y, colour)
                self.dot(x, y + d, colour)

    def png(self):
        raw = b"".join(b"\x00" + bytes(c for p in row for c in p) for row in self.pixels)

        def chunk(kind, data):
            return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

        header = struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0)
        return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) +
                chunk(b"IEND", b""))


def parallel_pair(c, top, colour):
    # Two units side by side between an input and an output, from row `top` down.
    middle = top + 50
    c.line(10, middle, 50, middle)
    c.line(50, top + 15, 50, top + 85)
    for y in (top + 15, top + 85):
        c.line(50, y, 90, y)
        c.box(90, y - 15, 150, y + 15, inside=colour)
        c.line(150, y, 190, y)
    c.line(190, top + 15, 190, top + 85)
    c.line(190, middle, 230, middle)


def parallel_system():
    c = Canvas(240, 120)
    parallel_pair(c, 10, GREY)
    return c


def series_and_parallel():
    # Above: two units in a row; below: the same two side by side.
    c = Canvas(240, 170)
    c.line(10, 25, 40, 25)
    c.box(40, 10, 100, 40, inside=GREY)
    c.line(100, 25, 140, 25)
    c.box(140, 10, 200, 40, inside=GREY)
    c.line(200, 25, 230, 25)
    parallel_pair(c, 65, TEAL)
    return c


def stack():
    # Three values stacked; the top one about to leave.
    c = Canvas(160, 160)
    c.line(40, 30, 40, 150)
    c.line(120, 30, 120, 150)
    c.line(40, 150, 120, 150)
    c.box(45, 115, 115, 145, inside=GREY)
    c.box(45, 80, 115, 110, inside=GREY)
    c.box(45, 45, 115, 75, inside=TEAL)
    c.line(80, 40, 80, 8, RED)
    c.line(80, 8, 70, 18, RED)
    c.line(80, 8, 90, 18, RED)
    return c


def halving():
    # A sorted row halved again and again: each level keeps one half.
    c = Canvas(260, 130)
    widths = [240, 120, 60, 30, 15]
    x = 10
    for level, w in enumerate(widths):
        y = 10 + level * 24
        c.box(x, y, x + w, y + 16, inside=TEAL if level == len(widths) - 1 else GREY)
        x += w // 2
    return c


def portfolio():
    # Two by two: share grows to the left, growth upwards; the lower left quadrant is shaded.
    c = Canvas(200, 200)
    c.box(20, 20, 180, 180)
    c.line(100, 20, 100, 180)
    c.line(20, 100, 180, 100)
    c.fill(23, 103, 98, 177, BLUE)
    return c


def break_even():
    # Sales grow from zero; costs start at the fixed cost and grow more slowly; they cross once.
    c = Canvas(220, 180)
    c.line(20, 160, 210, 160)
    c.line(20, 10, 20, 160)
    c.line(20, 160, 200, 20, BLUE)
    c.line(20, 110, 200, 50, RED)
    c.fill(132, 68, 140, 76, BLACK)
    return c


FIGURES = {
    "parallel.png": parallel_system,
    "series_parallel.png": series_and_parallel,
    "stack.png": stack,
    "halving.png": halving,
    "portfolio.png": portfolio,
    "break_even.png": break_even,
}

if __name__ == "__main__":
    folder = os.path.join("study", "bank", "figures")
    os.makedirs(folder, exist_ok=True)
    for name, draw in FIGURES.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(draw().png())
