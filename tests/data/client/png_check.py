#!/usr/bin/env python3
"""Reads a PNG file with nothing but zlib and struct and reports what it holds as JSON.

usage: png_check.py FILE [X,Y ...]

Checks the signature and every chunk's CRC, decodes IHDR, inflates and unfilters the image data of an
8-bit RGB or RGBA picture, and prints {"chunks": [types in order], "width", "height", "bit_depth",
"color_type", "itxt": [{"keyword", "compressed", "method", "language", "translated", "text"}],
"pixels": [[r, g, b] for each X,Y]}. Any fault is printed as {"error": "..."} with exit code 1.
"""
import json
import struct
import sys
import zlib


def fail(message):
    print(json.dumps({"error": message}))
    sys.exit(1)


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def main():
    data = open(sys.argv[1], "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        fail("bad signature")
    pos, chunks, itxt, idat, ihdr = 8, [], [], b"", None
    while pos < len(data):
        if pos + 12 > len(data):
            fail("truncated chunk at %d" % pos)
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        if zlib.crc32(kind + body) & 0xFFFFFFFF != crc:
            fail("bad CRC in %s chunk" % kind.decode("latin-1"))
        kind = kind.decode("latin-1")
        chunks.append(kind)
        if kind == "IHDR":
            ihdr = struct.unpack(">IIBBBBB", body)
        elif kind == "IDAT":
            idat += body
        elif kind == "iTXt":
            keyword, rest = body.split(b"\0", 1)
            compressed, method = rest[0], rest[1]
            language, rest = rest[2:].split(b"\0", 1)
            translated, text = rest.split(b"\0", 1)
            if compressed:
                text = zlib.decompress(text)
            itxt.append({"keyword": keyword.decode("latin-1"), "compressed": compressed, "method": method,
                         "language": language.decode("utf-8"), "translated": translated.decode("utf-8"),
                         "text": text.decode("utf-8")})
        pos += 12 + length
        if kind == "IEND":
            break
    if ihdr is None or chunks[0] != "IHDR" or chunks[-1] != "IEND":
        fail("chunks out of order: %s" % chunks)
    width, height, depth, color, _, _, interlace = ihdr
    if depth != 8 or color not in (2, 6) or interlace != 0:
        fail("unsupported picture (depth %d, colour type %d, interlace %d)" % (depth, color, interlace))
    bpp = 3 if color == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * bpp
    if len(raw) != height * (stride + 1):
        fail("image data of %d bytes for %dx%d" % (len(raw), width, height))
    rows, prev = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                line[i] = (line[i] + paeth(a, b, c)) & 0xFF
            elif kind != 0:
                fail("bad filter %d in row %d" % (kind, y))
        rows.append(line)
        prev = line
    pixels = []
    for arg in sys.argv[2:]:
        x, y = (int(v) for v in arg.split(","))
        pixels.append(list(rows[y][x * bpp:x * bpp + 3]))
    print(json.dumps({"chunks": chunks, "width": width, "height": height, "bit_depth": depth,
                      "color_type": color, "itxt": itxt, "pixels": pixels}))


main()
