"""The exit locations' icons, as the service serves a picture for every location: a small PNG
flag per country code at FLAG_PATH/<code>.png on the stand-in's own origin. The pictures are
drawn here, so no picture file has to travel with the stand-in."""

import struct
import zlib

from routes import route

FLAG_PATH = "/static/flags"
SIZE = 40


def _png(width, height, colour_at):
    """A PNG of RGB pixels: colour_at(x, y) -> (r, g, b)."""
    rows = b"".join(b"\0" + bytes(c for x in range(width) for c in colour_at(x, y))
                    for y in range(height))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


RED, WHITE, BLACK, GOLD, BLUE = (188, 0, 45), (255, 255, 255), (0, 0, 0), (255, 206, 0), \
    (10, 49, 97)


def _stripes(*colours):
    return lambda x, y: colours[y * len(colours) // SIZE]


DRAWINGS = {
    "JP": lambda x, y: RED if (x - 19.5) ** 2 + (y - 19.5) ** 2 < 110 else WHITE,
    "SG": _stripes(RED, WHITE),
    "DE": _stripes(BLACK, (221, 0, 0), GOLD),
    "US": lambda x, y: BLUE if x < 18 and y < 20 else (RED if (y * 13 // SIZE) % 2 == 0
                                                          else WHITE),
}


def icon_url(origin, code):
    """Where the location of that country code has its icon; the empty text when none."""
    return f"{origin}{FLAG_PATH}/{code}.png" if code in DRAWINGS else ""


def _serve(picture):
    return lambda request, store: {"status": 200, "body": picture, "content_type": "image/png"}


for _code, _drawing in DRAWINGS.items():
    route("GET", f"{FLAG_PATH}/{_code}.png")(_serve(_png(SIZE, SIZE, _drawing)))
