#!/usr/bin/python3
"""Writes the fixtures of library_decoders_test that other tools encode: OpenEXR in
every compression, scanline and tiled, half, float and uint channels, and 64-bit
float TIFF, chunky and planar. Prints how far the tools' own reading of each file
lies from the pixels put in: the codec's loss, which the test allows.

Needs oiiotool (openimageio-tools) and exrmaketiled, exrmultipart (openexr).
The committed files are what the test reads; the tools are only needed to write them again."""

import os
import shutil
import struct
import subprocess
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
W, H = 37, 41  # not a multiple of any chunk, block or tile size; two DWAA chunks
CODECS = ["none", "rle", "zips", "zip", "piz", "pxr24", "b44", "b44a", "dwaa", "dwab"]


def value(x, y, c):
    """A smooth ramp (lossy codecs keep it closely), exact in half precision; c 3 is alpha."""
    return (x + 2 * y + 8 * c) / 64


def uint_value(x, y):
    return x + 100 * y


def path(name):
    return os.path.join(HERE, name)


def pfm(file, channels):
    """A Portable Float Map (bottom row first) of value(); channels 3 for RGB, 1 for one channel c."""
    kind, cs = (b"PF", range(3)) if channels == 3 else (b"Pf", [channels - 1])
    body = b"".join(struct.pack("<f", value(x, y, c)) for y in reversed(range(H)) for x in range(W) for c in cs)
    with open(file, "wb") as f:
        f.write(kind + b"\n%d %d\n-1.0\n" % (W, H) + body)


# Fixed attributes, so that writing again gives the same bytes.
OIIO = ["oiiotool", "--nosoftwareattrib"]
STAMP = ["--eraseattrib", ".*", "--attrib", "DateTime", "2025:01:01 00:00:00"]


def loss(name, names):
    """The largest difference between oiiotool's reading of the file and value(), channels as named."""
    dump = subprocess.run(OIIO + ["--dumpdata", path(name)], check=True, capture_output=True, text=True).stdout
    worst = 0.0
    for line in dump.splitlines():
        if not line.strip().startswith("Pixel ("):
            continue
        where, samples = line.split(":")
        x, y = map(int, where.strip()[len("Pixel ("):-1].split(","))
        for n, got in zip(names, map(float, samples.split())):
            worst = max(worst, abs(got - value(x, y, "RGBA".index(n) if n != "Y" else 0)))
    print(f"{name:32} loss {worst:.6f}")


def exr_uint_y(file, compression=0, encode=lambda y, line: line):
    """A scanline file with one 32-bit unsigned channel Y (no tool writes uint from integers),
    uncompressed unless `encode` packs the lines of one-line chunks."""
    def attr(name, kind, v):
        return name.encode() + b"\0" + kind.encode() + b"\0" + struct.pack("<i", len(v)) + v
    header = attr("channels", "chlist", b"Y\0" + struct.pack("<iB3xii", 0, 0, 1, 1) + b"\0")
    header += attr("compression", "compression", bytes([compression]))
    header += attr("dataWindow", "box2i", struct.pack("<iiii", 0, 0, W - 1, H - 1))
    header += attr("displayWindow", "box2i", struct.pack("<iiii", 0, 0, W - 1, H - 1))
    header += attr("lineOrder", "lineOrder", b"\0")
    header += attr("pixelAspectRatio", "float", struct.pack("<f", 1))
    header += attr("screenWindowCenter", "v2f", struct.pack("<ff", 0, 0))
    header += attr("screenWindowWidth", "float", struct.pack("<f", 1)) + b"\0"
    lines = [encode(y, b"".join(struct.pack("<I", uint_value(x, y)) for x in range(W))) for y in range(H)]
    lines = [struct.pack("<ii", y, len(line)) + line for y, line in enumerate(lines)]
    start = 8 + len(header) + 8 * H
    offsets = b"".join(struct.pack("<Q", start + sum(map(len, lines[:y]))) for y in range(H))
    with open(file, "wb") as f:
        f.write(b"\x76\x2f\x31\x01" + struct.pack("<I", 2) + header + offsets + b"".join(lines))


def make_openexr(tmp):
    rgb, alpha = os.path.join(tmp, "rgb.pfm"), os.path.join(tmp, "a.pfm")
    pfm(rgb, 3)
    pfm(alpha, 4)
    rgba = [rgb, alpha, "--chappend", "--chnames", "R,G,B,A"]
    for codec in CODECS:
        # Half RGBA in scanlines; half RGB in 16 x 16 tiles.
        name = f"openexr_{codec}.exr"
        subprocess.run(OIIO + rgba + STAMP + ["-d", "half", "--compression", codec, "-o", path(name)], check=True)
        loss(name, "RGBA")
        name = f"openexr_tiled_{codec}.exr"
        subprocess.run(OIIO + [rgb, "--chnames", "R,G,B"] + STAMP + ["-d", "half", "--tile", "16", "16",
                                                                       "--compression", codec, "-o", path(name)], check=True)
        loss(name, "RGB")
    # Float RGB: PXR24 keeps 24 bits of each, the DWA codecs compress floats without loss.
    for codec in ["pxr24", "dwaa", "zip"]:
        name = f"openexr_float_{codec}.exr"
        subprocess.run(OIIO + [rgb, "--chnames", "R,G,B"] + STAMP + ["-d", "float", "--compression", codec, "-o", path(name)],
                       check=True)
        loss(name, "RGB")
    # Luminance alone, half, lossy.
    name = "openexr_y_b44a.exr"
    subprocess.run(OIIO + [rgb, "--ch", "Y=R"] + STAMP + ["-d", "half", "--compression", "b44a", "-o", path(name)], check=True)
    loss(name, "Y")
    # uint Y, and the same in PIZ tiles of 8 x 8.
    exr_uint_y(path("openexr_uint_y.exr"))
    subprocess.run(["exrmaketiled", "-z", "piz", "-t", "8", "8", path("openexr_uint_y.exr"), path("openexr_tiled_uint_y.exr")],
                   check=True)
    # Mipmap (rounding up) and ripmap levels: the full-resolution level is read.
    subprocess.run(["exrmaketiled", "-m", "-u", "-z", "dwab", "-t", "8", "8", path("openexr_none.exr"), path("openexr_mipmap.exr")],
                   check=True)
    subprocess.run(["exrmaketiled", "-r", "-z", "b44", "-t", "16", "8", path("openexr_none.exr"), path("openexr_ripmap.exr")],
                   check=True)
    loss("openexr_mipmap.exr", "RGBA")
    loss("openexr_ripmap.exr", "RGBA")
    # Two parts: DWAA RGBA first, then the uint file.
    subprocess.run(["exrmultipart", "-combine", "-i", path("openexr_dwaa.exr"), path("openexr_uint_y.exr"),
                    "-o", path("openexr_multipart.exr")], check=True, stdout=subprocess.DEVNULL)


def table_start(data):
    """Where a single-part file's chunk offsets start, after the header's attributes (name, type, size, value)."""
    at = 8
    while data[at] != 0:
        at = data.index(b"\0", data.index(b"\0", at) + 1) + 1
        at += 4 + struct.unpack("<i", data[at:at + 4])[0]
    return at + 1


def make_hostile():
    """Byte edits of the files above that must be refused before anything is allocated,
    and a damaged DWA chunk that must be refused without harm."""
    def edit(source, name, change):
        data = bytearray(open(path(source), "rb").read())
        change(data)
        with open(path(name), "wb") as f:
            f.write(bytes(data))

    def set_tiles(data):
        at = data.index(b"tiles\0tiledesc\0") + len(b"tiles\0tiledesc\0") + 4
        data[at:at + 8] = struct.pack("<II", 65536, 65536)
    edit("openexr_tiled_zip.exr", "openexr_huge_tiles.exr", set_tiles)

    # 1 x 100,000,000 pixels of one uint channel pass the image limit (400 MB),
    # but their offset table (800 MB) is not in the file.
    def tall(data):
        at = data.index(b"dataWindow\0box2i\0") + len(b"dataWindow\0box2i\0") + 4
        data[at:at + 16] = struct.pack("<iiii", 0, 0, 0, 99999999)
    edit("openexr_uint_y.exr", "openexr_many_chunks.exr", tall)

    # An attribute of a type unknown to the library whose size claims 2 GB.
    def huge_attribute(data):
        at = data.index(b"lineOrder\0")
        data[at:at] = b"junk\0opaque\0" + struct.pack("<i", 2**31 - 1)
    edit("openexr_none.exr", "openexr_huge_attribute.exr", huge_attribute)

    def deep(data):
        data[4:8] = struct.pack("<I", 2 | 0x800)
    edit("openexr_none.exr", "openexr_deep.exr", deep)

    # The first DWAA chunk claims an AC part of 2^40 bytes (its fourth size field).
    def dwa_sizes(data):
        offsets_at = table_start(data)
        first = struct.unpack("<Q", data[offsets_at:offsets_at + 8])[0]
        at = first + 8 + 3 * 8
        data[at:at + 8] = struct.pack("<Q", 2**40)
    edit("openexr_dwaa.exr", "openexr_dwaa_bad_sizes.exr", dwa_sizes)

    # An empty first tile, which B44 turns into no bytes at all without failing.
    def empty_tile(data):
        first = struct.unpack("<Q", data[table_start(data):table_start(data) + 8])[0]
        data[first + 16:first + 20] = struct.pack("<i", 0)
    edit("openexr_tiled_b44.exr", "openexr_empty_tile.exr", empty_tile)


    # Chunks whose data yields fewer bytes than their pixels, which the library
    # would take with the rest of its buffer left over: the last line of an
    # uncompressed file, the first line in ZIPS and in RLE.
    def short_last(data):
        last = len(data) - 4 * W - 8
        data[last + 4:last + 8] = struct.pack("<i", 4)
        del data[last + 12:]
    edit("openexr_uint_y.exr", "openexr_short_last_line.exr", short_last)
    exr_uint_y(path("openexr_zips_short.exr"), 2, lambda y, line: zlib.compress(line[:-8] if y == 0 else line))
    # RLE runs of 128 and 12 zero bytes: 140 of 148.
    exr_uint_y(path("openexr_rle_short.exr"), 1, lambda y, line: bytes([127, 0, 11, 0]) if y == 0 else line)


def make_tiff(tmp):
    rgb = os.path.join(tmp, "rgb.pfm")
    pfm(rgb, 3)
    for planar in ["contig", "separate"]:
        name = f"tiff_float64_{planar}.tif"
        subprocess.run(OIIO + [rgb] + STAMP + ["-d", "double", "--planarconfig", planar, "--compression", "zip",
                                               "-o", path(name)], check=True)
    # oiiotool leaves whatever was in memory in the padding of the right and
    # bottom tiles, so this file's bytes (not its pixels) change from run to run.
    pfm(os.path.join(tmp, "grey.pfm"), 1)
    subprocess.run(OIIO + [os.path.join(tmp, "grey.pfm")] + STAMP + ["-d", "double", "--tile", "16", "16", "-o",
                                                                    path("tiff_float64_grey_tiled.tif")], check=True)


def copy_corpus():
    for fmt, prefixes in [("openexr", ["openexr_"]), ("tiff", ["tiff_float64"])]:
        folder = os.path.join(HERE, "..", "fuzz_corpus", fmt)
        for name in sorted(os.listdir(HERE)):
            if any(name.startswith(p) for p in prefixes):
                shutil.copy(path(name), os.path.join(folder, name))


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as tmp:
        make_openexr(tmp)
        make_hostile()
        make_tiff(tmp)
    copy_corpus()
