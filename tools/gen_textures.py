#!/usr/bin/python3
"""Generates the 16x16 block and item textures of the vanilla content.

Every texture is drawn from a fixed seed, so running the script twice gives byte-identical files; change
the look by editing the painters below and running it again:

    /usr/bin/python3 tools/gen_textures.py [repository root]

Writes plugins/vanilla/assets/base/textures/{blocks,items}/*.png and a contact sheet of all of them
(upscaled 4x, labelled, in the order of TEXTURES) to build/test-output/textures_contact_sheet.png.
Needs python3-pil.
"""
import os
import random
import sys

from PIL import Image, ImageDraw

N = 16

# Shared palette: every painter picks its colours from here, so families stay consistent.
PAL = {
    "stone": (128, 128, 128), "granite": (150, 104, 88), "basalt": (58, 58, 64), "slate": (84, 92, 104),
    "dirt": (122, 86, 56), "grass": (86, 150, 58), "clay": (160, 166, 178), "sand": (220, 204, 148),
    "gravel": (132, 124, 118), "snow": (240, 244, 250), "ice": (160, 200, 240), "water": (48, 96, 200),
    "steam": (230, 232, 240), "lava": (230, 90, 16), "glass": (200, 230, 240),
    "coal": (34, 34, 38), "copper": (200, 116, 70), "gold": (240, 200, 60), "iron": (216, 176, 150),
    "oak_bark": (104, 80, 50), "oak_wood": (176, 140, 88), "birch_bark": (224, 222, 210),
    "birch_wood": (214, 196, 140), "spruce_bark": (70, 52, 36), "spruce_wood": (150, 112, 70),
    "planks": (170, 132, 82), "oak_leaves": (60, 130, 40), "birch_leaves": (110, 160, 60),
    "spruce_leaves": (44, 96, 56), "stick": (140, 104, 62), "flame": (255, 200, 80),
}


def clamp(v):
    return max(0, min(255, int(v)))


def shade(color, factor, alpha=255):
    return (clamp(color[0] * factor), clamp(color[1] * factor), clamp(color[2] * factor), alpha)


def mix(a, b, t):
    return tuple(clamp(a[i] * (1 - t) + b[i] * t) for i in range(3)) + (255,)


def new(color=None, alpha=255):
    return Image.new("RGBA", (N, N), (0, 0, 0, 0) if color is None else shade(color, 1.0, alpha))


def noise_fill(img, rng, color, spread, alpha=255):
    px = img.load()
    for y in range(N):
        for x in range(N):
            px[x, y] = shade(color, 1.0 + rng.uniform(-spread, spread), alpha)


def blobs(img, rng, color, count, size=(1, 2), spread=0.08):
    px = img.load()
    for _ in range(count):
        cx, cy = rng.randrange(N), rng.randrange(N)
        r = rng.randint(*size)
        for dy in range(-r, r + 1):
            for dx in range(-r, r + 1):
                if dx * dx + dy * dy <= r * r and rng.random() < 0.85:
                    px[(cx + dx) % N, (cy + dy) % N] = shade(color, 1.0 + rng.uniform(-spread, spread))


# ---- stone family, soils, loose material

def rock(name, spread, spots):
    def paint(rng):
        img = new()
        noise_fill(img, rng, PAL[name], spread)
        for color, count in spots:
            blobs(img, rng, color, count, (0, 1))
        return img
    return paint


def slate(rng):
    img = new()
    px = img.load()
    for y in range(N):
        band = 1.0 + (0.08 if (y // 3) % 2 else -0.06)
        for x in range(N):
            px[x, y] = shade(PAL["slate"], band + rng.uniform(-0.05, 0.05))
    for y in (2, 8, 13):
        for x in range(N):
            if rng.random() < 0.7:
                px[x, y] = shade(PAL["slate"], 0.7)
    return img


def ore(metal):
    def paint(rng):
        img = rock("stone", 0.12, [])(rng)
        px = img.load()
        for _ in range(5):
            cx, cy = rng.randrange(2, N - 2), rng.randrange(2, N - 2)
            for dx, dy in ((0, 0), (1, 0), (0, 1), (1, 1), (-1, 0)):
                if rng.random() < 0.8:
                    px[cx + dx, cy + dy] = shade(PAL[metal], 1.0 + rng.uniform(-0.15, 0.15))
            px[cx, cy] = shade(PAL[metal], 1.3 if metal != "coal" else 2.2)
        return img
    return paint


def dirt(rng):
    img = new()
    noise_fill(img, rng, PAL["dirt"], 0.14)
    blobs(img, rng, shade(PAL["dirt"], 0.7), 6, (0, 0))
    blobs(img, rng, shade(PAL["dirt"], 1.25), 5, (0, 0))
    return img


def grass_top(rng):
    img = new()
    noise_fill(img, rng, PAL["grass"], 0.16)
    blobs(img, rng, shade(PAL["grass"], 1.25), 8, (0, 0))
    return img


def grass_side(rng):
    img = dirt(rng)
    px = img.load()
    for x in range(N):
        depth = 3 + rng.randint(0, 2)
        for y in range(depth):
            px[x, y] = shade(PAL["grass"], 1.0 + rng.uniform(-0.15, 0.15))
    return img


def sand(rng):
    img = new()
    noise_fill(img, rng, PAL["sand"], 0.06)
    blobs(img, rng, shade(PAL["sand"], 0.85), 10, (0, 0))
    return img


def gravel(rng):
    img = new()
    noise_fill(img, rng, PAL["gravel"], 0.1)
    px = img.load()
    for _ in range(14):
        cx, cy = rng.randrange(N), rng.randrange(N)
        tone = rng.choice((0.6, 0.8, 1.2, 1.35))
        for dx, dy in ((0, 0), (1, 0), (0, 1), (1, 1)):
            px[(cx + dx) % N, (cy + dy) % N] = shade(PAL["gravel"], tone)
        px[cx, cy] = shade(PAL["gravel"], tone * 1.15)
    return img


def clay(rng):
    img = new()
    noise_fill(img, rng, PAL["clay"], 0.04)
    px = img.load()
    for y in (4, 11):
        for x in range(N):
            px[x, y] = shade(PAL["clay"], 0.92)
    return img


def snow(rng):
    img = new()
    noise_fill(img, rng, PAL["snow"], 0.03)
    blobs(img, rng, (220, 228, 244), 5, (0, 0), 0.02)
    return img


def ice(rng):
    img = new()
    noise_fill(img, rng, PAL["ice"], 0.04, 220)
    d = ImageDraw.Draw(img)
    d.line((2, 13, 7, 6), fill=(230, 245, 255, 230))
    d.line((9, 14, 13, 9), fill=(230, 245, 255, 230))
    d.line((10, 3, 12, 1), fill=(230, 245, 255, 230))
    return img


def water(rng):
    img = new()
    noise_fill(img, rng, PAL["water"], 0.05, 180)
    px = img.load()
    for y in (3, 9, 14):
        off = rng.randrange(N)
        for i in range(5):
            px[(off + i) % N, y] = shade(PAL["water"], 1.5, 200)
    return img


def steam(rng):
    img = new()
    noise_fill(img, rng, PAL["steam"], 0.05, 90)
    blobs(img, rng, (255, 255, 255), 4, (1, 2), 0.0)
    px = img.load()
    for y in range(N):
        for x in range(N):
            r, g, b, a = px[x, y]
            px[x, y] = (r, g, b, min(a, 120))
    return img


def lava(rng):
    img = new()
    noise_fill(img, rng, PAL["lava"], 0.1)
    blobs(img, rng, (255, 190, 60), 6, (1, 2), 0.05)
    blobs(img, rng, (150, 40, 10), 5, (0, 1), 0.05)
    return img


def glass(rng):
    img = new(PAL["glass"], 40)
    d = ImageDraw.Draw(img)
    d.rectangle((0, 0, N - 1, N - 1), outline=shade(PAL["glass"], 1.0, 230))
    d.line((3, 6, 6, 3), fill=(255, 255, 255, 200))
    d.line((4, 8, 8, 4), fill=(255, 255, 255, 160))
    d.line((10, 13, 13, 10), fill=(255, 255, 255, 160))
    return img


# ---- wood

def bark(kind):
    def paint(rng):
        img = new()
        px = img.load()
        base = PAL[kind + "_bark"]
        for x in range(N):
            col = 1.0 + rng.uniform(-0.12, 0.12)
            for y in range(N):
                px[x, y] = shade(base, col + rng.uniform(-0.06, 0.06))
        if kind == "birch":
            for _ in range(7):
                x, y = rng.randrange(N - 3), rng.randrange(N)
                for i in range(rng.randint(2, 4)):
                    px[x + i, y] = (40, 40, 36, 255)
        else:
            for x in range(0, N, 3):
                for y in range(N):
                    if rng.random() < 0.7:
                        px[(x + rng.randint(0, 1)) % N, y] = shade(base, 0.65)
        return img
    return paint


def rings(kind):
    def paint(rng):
        img = new()
        px = img.load()
        for y in range(N):
            for x in range(N):
                d = max(abs(x - 7.5), abs(y - 7.5))
                if d > 6.5:
                    px[x, y] = shade(PAL[kind + "_bark"], 1.0 + rng.uniform(-0.08, 0.08))
                else:
                    ring = 0.82 if int(d) % 2 == 0 else 1.0
                    px[x, y] = shade(PAL[kind + "_wood"], ring + rng.uniform(-0.04, 0.04))
        return img
    return paint


def planks(rng):
    img = new()
    px = img.load()
    base = PAL["planks"]
    for y in range(N):
        board = y // 4
        for x in range(N):
            px[x, y] = shade(base, 1.0 + (board % 2) * 0.06 + rng.uniform(-0.05, 0.05))
        if y % 4 == 3:
            for x in range(N):
                px[x, y] = shade(base, 0.62)
    for board in range(4):
        x = (board * 7 + 3) % N
        for y in range(board * 4, board * 4 + 3):
            px[x, y] = shade(base, 0.7)
    return img


def leaves(kind):
    def paint(rng):
        img = new()
        px = img.load()
        base = PAL[kind + "_leaves"]
        for y in range(N):
            for x in range(N):
                r = rng.random()
                if r < 0.18:
                    px[x, y] = (0, 0, 0, 0)
                else:
                    px[x, y] = shade(base, 0.75 + rng.random() * 0.5)
        return img
    return paint


# ---- modeled blocks and their parts

def torch(rng):
    img = new()
    px = img.load()
    for y in range(6, 16):
        for x in (7, 8):
            px[x, y] = shade(PAL["stick"], 1.0 + (0.1 if x == 7 else -0.1))
    for y, color in ((3, (255, 240, 160)), (4, (255, 210, 90)), (5, (240, 140, 40))):
        for x in (7, 8):
            px[x, y] = color + (255,)
    return img


def chest(face):
    def paint(rng):
        img = new()
        px = img.load()
        base = (170, 112, 50)
        for y in range(N):
            for x in range(N):
                px[x, y] = shade(base, 1.0 + rng.uniform(-0.06, 0.06) + (0.05 if (y // 3) % 2 else 0))
        d = ImageDraw.Draw(img)
        d.rectangle((0, 0, N - 1, N - 1), outline=shade(base, 0.55))
        if face != "top":
            d.line((0, 5, N - 1, 5), fill=shade(base, 0.55))
        if face == "front":
            d.rectangle((7, 4, 8, 7), fill=(200, 200, 210, 255))
            px[7, 6] = (40, 40, 40, 255)
        return img
    return paint


def furnace(face):
    def paint(rng):
        img = new()
        px = img.load()
        base = (118, 116, 108)
        for y in range(N):
            for x in range(N):
                brick = 0.9 if (y % 4 == 3 or (x + (4 if (y // 4) % 2 else 0)) % 8 == 7) else 1.0
                px[x, y] = shade(base, brick + rng.uniform(-0.06, 0.06))
        d = ImageDraw.Draw(img)
        if face in ("front", "front_lit"):
            d.rectangle((4, 7, 11, 13), fill=(24, 22, 20, 255), outline=shade(base, 0.6))
            if face == "front_lit":
                for y in range(9, 13):
                    for x in range(5, 11):
                        px[x, y] = mix((255, 200, 60), (220, 70, 10), rng.random() * 0.8 + (y - 9) * 0.05)
        if face == "top":
            d.rectangle((3, 3, 12, 12), outline=shade(base, 0.6))
        return img
    return paint


# ---- item icons

def outlined(paint):
    """Gives a flat icon a dark one-pixel rim so it reads against any background."""
    def wrapped(rng):
        img = paint(rng)
        px = img.load()
        solid = {(x, y) for y in range(N) for x in range(N) if px[x, y][3]}
        for y in range(N):
            for x in range(N):
                if (x, y) in solid:
                    continue
                if any((x + dx, y + dy) in solid for dx, dy in ((1, 0), (-1, 0), (0, 1), (0, -1))):
                    px[x, y] = (28, 24, 22, 255)
        return img
    return wrapped


def lump(color, highlight):
    def paint(rng):
        img = new()
        px = img.load()
        for y in range(N):
            for x in range(N):
                dx, dy = (x - 7.5) / 5.5, (y - 8.0) / 4.8
                if dx * dx + dy * dy + rng.uniform(-0.15, 0.15) < 1.0:
                    light = 1.0 - 0.25 * (dx + dy)
                    px[x, y] = shade(color, light + rng.uniform(-0.1, 0.1))
        for _ in range(4):
            x, y = rng.randrange(5, 11), rng.randrange(5, 11)
            if px[x, y][3]:
                px[x, y] = highlight + (255,)
        return img
    return paint


def stick(rng):
    img = new()
    px = img.load()
    for i in range(2, 14):
        px[i, 15 - i] = shade(PAL["stick"], 1.1)
        px[i + 1, 15 - i] = shade(PAL["stick"], 0.8)
    return img


def tool(kind):
    def paint(rng):
        img = new()
        px = img.load()
        for i in range(1, 11):  # handle, lower left to middle
            px[i + 1, 15 - i] = shade(PAL["stick"], 1.05)
            px[i + 2, 15 - i] = shade(PAL["stick"], 0.75)
        head = PAL["stone"]
        cells = {
            "pickaxe": [(x, 2 + abs(x - 9) // 2) for x in range(4, 15)] + [(x, 3 + abs(x - 9) // 2) for x in range(5, 14)],
            "axe": [(x, y) for y in range(1, 8) for x in range(9, 15) if (x - 9) + (7 - y) > 2],
            "shovel": [(x, y) for y in range(0, 6) for x in range(10, 16) if abs(x - 12.5) + abs(y - 2.5) < 3.5],
        }[kind]
        for x, y in cells:
            if 0 <= x < N and 0 <= y < N:
                px[x, y] = shade(head, 1.0 + rng.uniform(-0.15, 0.15) + (0.2 if y < 3 else 0))
        return img
    return paint


# Fixed order: the contact sheet shows them in this order.
TEXTURES = [
    ("blocks/stone", rock("stone", 0.12, [((100, 100, 100), 6)])),
    ("blocks/granite", rock("granite", 0.1, [((190, 160, 150), 8), ((80, 60, 56), 6)])),
    ("blocks/basalt", rock("basalt", 0.12, [((40, 40, 44), 6)])),
    ("blocks/slate", slate),
    ("blocks/coal_ore", ore("coal")),
    ("blocks/copper_ore", ore("copper")),
    ("blocks/iron_ore", ore("iron")),
    ("blocks/gold_ore", ore("gold")),
    ("blocks/dirt", dirt),
    ("blocks/grass", grass_top),
    ("blocks/grass_side", grass_side),
    ("blocks/clay", clay),
    ("blocks/sand", sand),
    ("blocks/gravel", gravel),
    ("blocks/snow", snow),
    ("blocks/ice", ice),
    ("blocks/water", water),
    ("blocks/steam", steam),
    ("blocks/lava", lava),
    ("blocks/glass", glass),
    ("blocks/oak_log", bark("oak")),
    ("blocks/oak_log_top", rings("oak")),
    ("blocks/birch_log", bark("birch")),
    ("blocks/birch_log_top", rings("birch")),
    ("blocks/spruce_log", bark("spruce")),
    ("blocks/spruce_log_top", rings("spruce")),
    ("blocks/planks", planks),
    ("blocks/oak_leaves", leaves("oak")),
    ("blocks/birch_leaves", leaves("birch")),
    ("blocks/spruce_leaves", leaves("spruce")),
    ("blocks/torch", torch),
    ("blocks/chest_front", chest("front")),
    ("blocks/chest_side", chest("side")),
    ("blocks/chest_top", chest("top")),
    ("blocks/furnace_front", furnace("front")),
    ("blocks/furnace_front_lit", furnace("front_lit")),
    ("blocks/furnace_side", furnace("side")),
    ("blocks/furnace_top", furnace("top")),
    ("items/coal", lump(PAL["coal"], (90, 90, 100))),
    ("items/charcoal", lump((52, 40, 34), (110, 90, 70))),
    ("items/raw_copper", lump(PAL["copper"], (240, 170, 120))),
    ("items/raw_iron", lump(PAL["iron"], (240, 220, 200))),
    ("items/raw_gold", lump(PAL["gold"], (255, 240, 150))),
    ("items/stick", outlined(stick)),
    ("items/stone_pickaxe", outlined(tool("pickaxe"))),
    ("items/stone_axe", outlined(tool("axe"))),
    ("items/stone_shovel", outlined(tool("shovel"))),
]


def contact_sheet(images, path):
    scale, cols, label_h = 4, 8, 12
    cell_w, cell_h = N * scale + 24, N * scale + label_h + 6
    rows = (len(images) + cols - 1) // cols
    sheet = Image.new("RGBA", (cols * cell_w, rows * cell_h), (60, 60, 70, 255))
    draw = ImageDraw.Draw(sheet)
    for i, (name, img) in enumerate(images):
        x, y = (i % cols) * cell_w + 12, (i // cols) * cell_h + 2
        # A checker behind each texture shows its transparency.
        for cy in range(0, N * scale, 8):
            for cx in range(0, N * scale, 8):
                tone = 170 if (cx // 8 + cy // 8) % 2 else 120
                draw.rectangle((x + cx, y + cy, x + cx + 7, y + cy + 7), fill=(tone, tone, tone, 255))
        big = img.resize((N * scale, N * scale), Image.NEAREST)
        sheet.alpha_composite(big, (x, y))
        draw.text((x - 10, y + N * scale + 1), name.split("/")[1][:14], fill=(255, 255, 255, 255))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    sheet.save(path)


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    out = os.path.join(root, "plugins", "vanilla", "assets", "base", "textures")
    images = []
    for index, (name, paint) in enumerate(TEXTURES):
        img = paint(random.Random(1000 + index * 7919))
        path = os.path.join(out, name + ".png")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        img.save(path, optimize=True)
        images.append((name, img))
    contact_sheet(images, os.path.join(root, "build", "test-output", "textures_contact_sheet.png"))
    print(f"wrote {len(images)} textures")


if __name__ == "__main__":
    main()
