#!/usr/bin/python3
"""Writes the benchmark's 224 x 224 photo-like picture (the gradient with noise of
visual_bench.cpp) as picture.png (Paeth-filtered rows, zlib level 6, as libpng writes by
default), picture.ppm (for cjpeg) and a wrk body file per format holding
{"base64": "data:image/...;base64,..."}, into the folder given:

    /usr/bin/python3 src/visual/bench/make_picture.py <folder>

The JPEG comes from cjpeg (libjpeg-turbo-progs) when it is installed."""

import base64
import json
import os
import shutil
import struct
import subprocess
import sys
import zlib

import numpy as np

SIDE = 224


def picture():
    x = np.arange(SIDE, dtype=np.uint32)[None, :]
    y = np.arange(SIDE, dtype=np.uint32)[:, None]
    rgb = np.zeros((SIDE, SIDE, 3), dtype=np.uint32)
    rgb[..., 0] = x * 255 // (SIDE - 1)
    rgb[..., 1] = y * 255 // (SIDE - 1)
    rgb[..., 2] = (x + y) & 0xFF
    # The same linear congruential noise, sample by sample, as the C++ benchmark adds.
    noise = np.empty(SIDE * SIDE * 3, dtype=np.uint32)
    state = 12345
    for i in range(noise.size):
        state = (state * 1664525 + 1013904223) & 0xFFFFFFFF
        noise[i] = state >> 28
    return ((rgb.reshape(-1) + noise) & 0xFF).astype(np.uint8).reshape(SIDE, SIDE, 3)


def paeth_rows(rgb):
    raw = rgb.reshape(SIDE, SIDE * 3).astype(np.int16)
    up = np.vstack([np.zeros((1, SIDE * 3), np.int16), raw[:-1]])
    left = np.hstack([np.zeros((SIDE, 3), np.int16), raw[:, :-3]])
    upleft = np.hstack([np.zeros((SIDE, 3), np.int16), up[:, :-3]])
    p = left + up - upleft
    pa, pb, pc = np.abs(p - left), np.abs(p - up), np.abs(p - upleft)
    predictor = np.where((pa <= pb) & (pa <= pc), left, np.where(pb <= pc, up, upleft))
    filtered = ((raw - predictor) & 0xFF).astype(np.uint8)
    return b"".join(b"\x04" + row.tobytes() for row in filtered)


def png(rgb):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    header = struct.pack(">IIBBBBB", SIDE, SIDE, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(paeth_rows(rgb), 6))
            + chunk(b"IEND", b""))


def body(path, mime, out):
    with open(path, "rb") as f:
        url = f"data:{mime};base64," + base64.b64encode(f.read()).decode()
    with open(out, "w", encoding="ascii") as f:
        json.dump({"base64": url}, f)


def main(folder):
    os.makedirs(folder, exist_ok=True)
    rgb = picture()
    with open(os.path.join(folder, "picture.png"), "wb") as f:
        f.write(png(rgb))
    with open(os.path.join(folder, "picture.ppm"), "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (SIDE, SIDE) + rgb.tobytes())
    body(os.path.join(folder, "picture.png"), "image/png", os.path.join(folder, "png.json"))
    if shutil.which("cjpeg"):
        with open(os.path.join(folder, "picture.jpg"), "wb") as f:
            subprocess.run(["cjpeg", "-quality", "90", os.path.join(folder, "picture.ppm")], stdout=f, check=True)
        body(os.path.join(folder, "picture.jpg"), "image/jpeg", os.path.join(folder, "jpeg.json"))
    for name in sorted(os.listdir(folder)):
        print(f"{name}: {os.path.getsize(os.path.join(folder, name))} bytes")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
