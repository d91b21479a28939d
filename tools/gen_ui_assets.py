#!/usr/bin/python3
"""Generates the client's own pictures and UI sound: the splash, the menu backdrop, the window icon and the
click sound under assets/base/.

Everything is drawn from fixed seeds with the standard library only (PNG through zlib, WAV through wave), so
running the script twice gives byte-identical files; change the look by editing the painters below and run
it again:

    /usr/bin/python3 tools/gen_ui_assets.py [repository root]
"""
import math
import os
import random
import struct
import sys
import wave
import zlib

# A 5 x 7 block font for the few letters of the title.
GLYPHS = {
    "H": ["10001", "10001", "10001", "11111", "10001", "10001", "10001"],
    "O": ["01110", "10001", "10001", "10001", "10001", "10001", "01110"],
    "L": ["10000", "10000", "10000", "10000", "10000", "10000", "11111"],
    "M": ["10001", "11011", "10101", "10101", "10001", "10001", "10001"],
    "G": ["01110", "10001", "10000", "10111", "10001", "10001", "01111"],
    "A": ["01110", "10001", "10001", "11111", "10001", "10001", "10001"],
    "R": ["11110", "10001", "10001", "11110", "10100", "10010", "10001"],
}


class Canvas:
    def __init__(self, width, height, colour=(0, 0, 0, 255)):
        self.width = width
        self.height = height
        self.px = [list(colour) for _ in range(width * height)]

    def blend(self, x, y, colour):
        if 0 <= x < self.width and 0 <= y < self.height:
            p = self.px[y * self.width + x]
            a = colour[3] / 255.0
            for i in range(3):
                p[i] = int(round(p[i] * (1.0 - a) + colour[i] * a))
            p[3] = max(p[3], colour[3])

    def rect(self, x0, y0, x1, y1, colour):
        for y in range(max(0, y0), min(self.height, y1)):
            for x in range(max(0, x0), min(self.width, x1)):
                self.blend(x, y, colour)

    def vertical_gradient(self, top, bottom):
        for y in range(self.height):
            t = y / max(1, self.height - 1)
            c = [int(top[i] * (1 - t) + bottom[i] * t) for i in range(3)] + [255]
            for x in range(self.width):
                self.px[y * self.width + x] = list(c)

    def png(self, path):
        rows = bytearray()
        for y in range(self.height):
            rows.append(0)
            for x in range(self.width):
                rows.extend(bytes(self.px[y * self.width + x]))

        def chunk(kind, data):
            body = kind + data
            return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

        header = struct.pack(">IIBBBBB", self.width, self.height, 8, 6, 0, 0, 0)
        data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(rows), 9))
        data += chunk(b"IEND", b"")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def shade(colour, factor):
    return tuple(max(0, min(255, int(c * factor))) for c in colour[:3]) + (255,)


def title(canvas, text, cx, top, cell, colour, shadow):
    width = len(text) * 6 * cell - cell
    x0 = cx - width // 2
    for pass_colour, offset in ((shadow, cell // 3 + 2), (colour, 0)):
        for i, letter in enumerate(text):
            rows = GLYPHS[letter]
            for gy, row in enumerate(rows):
                for gx, bit in enumerate(row):
                    if bit == "1":
                        x = x0 + (i * 6 + gx) * cell + offset
                        y = top + gy * cell + offset
                        # each block lit from the top left, like a voxel face
                        canvas.rect(x, y, x + cell - 1, y + cell - 1, pass_colour)
                        if pass_colour is colour:
                            canvas.rect(x, y, x + cell - 1, y + 2, shade(colour, 1.25))
                            canvas.rect(x, y + cell - 4, x + cell - 1, y + cell - 1, shade(colour, 0.7))


def hills(canvas, rng, base, amplitude, block, colour, top_colour, phase):
    """A blocky ridge: columns of `block` pixels whose heights follow two sines and some noise."""
    for column in range(canvas.width // block + 1):
        x = column * block
        h = base + amplitude * (0.6 * math.sin(column * 0.11 + phase) + 0.4 * math.sin(column * 0.037 + 2 * phase))
        h += rng.randint(-1, 1) * block * 0.5
        top = int(canvas.height - h) // block * block
        canvas.rect(x, top, x + block, canvas.height, colour)
        canvas.rect(x, top, x + block, top + block // 2, top_colour)


def splash(path):
    rng = random.Random(1983)
    c = Canvas(960, 540)
    c.vertical_gradient((10, 18, 38), (22, 54, 74))
    for _ in range(140):
        x, y = rng.randrange(960), rng.randrange(300)
        c.rect(x, y, x + 2, y + 2, (200, 220, 255, rng.randint(60, 200)))
    hills(c, rng, 120, 40, 16, (18, 40, 44, 255), (34, 70, 60, 255), 0.4)
    hills(c, rng, 70, 26, 24, (12, 26, 30, 255), (26, 56, 44, 255), 2.1)
    title(c, "HOLMGAR", 480, 150, 20, (120, 214, 255, 255), (4, 10, 24, 200))
    c.png(path)


def menu(path):
    rng = random.Random(49)
    c = Canvas(960, 540)
    c.vertical_gradient((28, 30, 64), (214, 124, 84))
    # a low sun behind the ridges
    for y in range(225, 455):
        for x in range(565, 795):
            d = math.hypot(x - 680, y - 340)
            if d < 70:
                c.blend(x, y, (255, 214, 150, 235))
            elif d < 110:
                c.blend(x, y, (255, 190, 120, int(90 * (110 - d) / 40)))
    for _ in range(90):
        x, y = rng.randrange(960), rng.randrange(200)
        c.rect(x, y, x + 2, y + 2, (255, 240, 220, rng.randint(40, 160)))
    hills(c, rng, 210, 50, 16, (92, 64, 82, 255), (120, 84, 96, 255), 1.3)
    hills(c, rng, 150, 40, 20, (48, 44, 64, 255), (70, 96, 70, 255), 0.2)
    hills(c, rng, 80, 30, 28, (22, 24, 36, 255), (40, 72, 48, 255), 3.0)
    c.png(path)


def icon(path):
    c = Canvas(64, 64, (0, 0, 0, 0))
    grass, dirt = (96, 168, 64), (122, 86, 56)
    # an isometric block: top face, left and right faces
    for y in range(64):
        for x in range(64):
            dx, dy = x - 32, y - 18
            if abs(dx) / 28.0 + abs(dy) / 14.0 <= 1.0:
                c.px[y * 64 + x] = list(shade(grass, 1.1))
            elif 4 <= x < 32 and y >= 18 + (x - 4) * 0.5 and y <= 46 + (x - 4) * 0.5:
                face = grass if y < 24 + (x - 4) * 0.5 else dirt
                c.px[y * 64 + x] = list(shade(face, 0.85))
            elif 32 <= x < 60 and y >= 32 - (x - 32) * 0.5 and y <= 60 - (x - 32) * 0.5:
                face = grass if y < 38 - (x - 32) * 0.5 else dirt
                c.px[y * 64 + x] = list(shade(face, 0.65))
    c.png(path)


def click(path):
    rate = 44100
    frames = bytearray()
    count = int(rate * 0.035)
    for i in range(count):
        t = i / rate
        envelope = math.exp(-t * 160.0)
        value = 0.45 * envelope * (math.sin(2 * math.pi * 1900 * t) + 0.5 * math.sin(2 * math.pi * 3100 * t))
        frames.extend(struct.pack("<h", int(max(-1.0, min(1.0, value)) * 32000)))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(bytes(frames))


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    base = os.path.join(root, "assets", "base")
    splash(os.path.join(base, "textures", "ui", "splash.png"))
    menu(os.path.join(base, "textures", "ui", "menu.png"))
    icon(os.path.join(base, "textures", "ui", "icon.png"))
    click(os.path.join(base, "sounds", "ui", "click.wav"))


if __name__ == "__main__":
    main()
