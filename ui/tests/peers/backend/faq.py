"""The help pictures of the support screens, served as the download host does: "/faq/<name>.png".

Each is a small solid PNG made here, so the stand-in needs no picture files. Imported at the end
of routes.py.
"""

import struct
import zlib

from routes import route

FAQ_PICTURES = {
    "accelerate1": (0x1A, 0xAD, 0x19), "accelerate2": (0x78, 0xC1, 0xF3),
    "chooseline1": (0xEB, 0x6B, 0x40), "chooseline2": (0x6D, 0xB7, 0x84),
    "chooseline3": (0x1D, 0x1C, 0x21),
}


def solid_png(rgb, width=320, height=200):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    row = b"\x00" + bytes(rgb) * width
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(row * height)) + chunk(b"IEND", b""))


def _picture(rgb):
    body = solid_png(rgb)

    def handler(request, store):
        return {"status": 200, "body": body, "content_type": "image/png"}

    return handler


for _name, _rgb in FAQ_PICTURES.items():
    route("GET", "/faq/" + _name + ".png")(_picture(_rgb))
