#!/usr/bin/python3
"""Writes the fixtures of library_decoders_test: small pictures whose pixels
follow the formulas below (mirrored in the test), and a few hostile headers.

Needs python3-pil, imagemagick (`convert`) and jpegtran (libjpeg-turbo-progs).
OpenEXR files are written byte by byte."""

import io
import os
import shutil
import struct
import subprocess
import zlib

from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
W, H = 4, 3


def rgb8(x, y, c):
    return (40 * x + 80 * y + 100 * c + 7) % 256


def alpha8(x, y):
    return (60 * x + 30 * y + 15) % 256


def grey8(x, y):
    return (60 * x + 70 * y + 5) % 256


def v16(x, y, c):
    return (9000 * x + 17000 * y + 5000 * c + 301) % 65536


def f32(x, y, c):
    # Exact in half precision as well.
    return x * 0.25 + y * 0.5 + c * 0.125 + 0.0625


PALETTE = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255)]
PALETTE_ALPHA = [255, 128, 0, 255]


def palette_index(x, y):
    return (x + y) % 4


# Flat 8x8 blocks survive lossy coding almost unchanged.
QUADRANTS = [(200, 40, 40), (40, 200, 40), (40, 40, 200), (220, 220, 60)]


def quadrant(x, y):
    return QUADRANTS[(x // 8) + 2 * (y // 8)]


def path(name):
    return os.path.join(HERE, name)


def image(mode, size, pixel):
    im = Image.new(mode, size)
    im.putdata([pixel(x, y) for y in range(size[1]) for x in range(size[0])])
    return im


def rgb_image(w=W, h=H):
    return image("RGB", (w, h), lambda x, y: tuple(rgb8(x, y, c) for c in range(3)))


def rgba_image(w=W, h=H):
    return image("RGBA", (w, h), lambda x, y: tuple(rgb8(x, y, c) for c in range(3)) + (alpha8(x, y),))


def grey_image(w=W, h=H):
    return image("L", (w, h), grey8)


def palette_image(w=W, h=H):
    im = image("P", (w, h), palette_index)
    im.putpalette([v for rgb in PALETTE for v in rgb])
    return im


def quadrant_image(mode="RGB"):
    im = image("RGB", (16, 16), quadrant)
    return im.convert("L") if mode == "L" else im


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png_raw(width, height, bit_depth, color_type, rows, extra=b"", interlace=0):
    ihdr = struct.pack(">IIBBBBB", width, height, bit_depth, color_type, 0, 0, interlace)
    raw = b"".join(b"\0" + row for row in rows)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + extra + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")


def write(name, data):
    with open(path(name), "wb") as f:
        f.write(data)


def magick(*args):
    subprocess.run(["convert", *args], check=True)


def make_png():
    # 1-bit grey: a checkerboard, packed 8 pixels a byte.
    rows = []
    for y in range(H):
        bits = [(x + y) % 2 for x in range(W)]
        rows.append(bytes([sum(b << (7 - i) for i, b in enumerate(bits))]))
    write("png_grey1.png", png_raw(W, H, 1, 0, rows))
    grey_image().save(path("png_grey8.png"))
    write("png_grey16.png", png_raw(W, H, 16, 0, [b"".join(struct.pack(">H", v16(x, y, 0)) for x in range(W)) for y in range(H)]))
    write("png_grey_alpha.png", png_raw(W, H, 8, 4, [bytes(v for x in range(W) for v in (grey8(x, y), alpha8(x, y))) for y in range(H)]))
    rgb_image().save(path("png_rgb8.png"))
    write("png_rgb16.png", png_raw(W, H, 16, 2, [b"".join(struct.pack(">HHH", *(v16(x, y, c) for c in range(3))) for x in range(W)) for y in range(H)]))
    rgba_image().save(path("png_rgba8.png"))
    palette_image().save(path("png_palette_trns.png"), transparency=bytes(PALETTE_ALPHA))
    rgb_image(19, 17).save(path("png_interlaced.png"))
    # PIL cannot interlace; ImageMagick can.
    magick(path("png_interlaced.png"), "-strip", "-interlace", "PNG", "PNG24:" + path("png_interlaced.png"))
    rgb_image(224, 224).save(path("png_224.png"))
    # Hostile: IHDR claims 100000 x 100000 RGBA (30 GB), with valid CRCs.
    ihdr = struct.pack(">IIBBBBB", 100000, 100000, 8, 6, 0, 0, 0)
    write("png_huge_header.png", b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(b"\0" * 64)) + chunk(b"IEND", b""))
    # Hostile: a bad CRC in IDAT.
    good = png_raw(W, H, 8, 0, [bytes(grey8(x, y) for x in range(W)) for y in range(H)])
    at = good.index(b"IDAT")
    end = at + 4 + struct.unpack(">I", good[at - 4:at])[0]
    write("png_bad_crc.png", good[:end] + bytes([good[end] ^ 0xFF]) + good[end + 1:])


def make_jpeg():
    quadrant_image("L").save(path("jpeg_grey.jpg"), quality=95)
    quadrant_image().save(path("jpeg_rgb.jpg"), quality=95, subsampling=0)
    quadrant_image().save(path("jpeg_progressive.jpg"), quality=95, subsampling=0, progressive=True)
    # Adobe CMYK (stored inverted): C M Y K of each quadrant chosen so R G B are plain.
    cmyk = image("CMYK", (16, 16), lambda x, y: (0, 255, 255, 0) if x < 8 else (0, 0, 0, 0))
    cmyk.save(path("jpeg_cmyk.jpg"), quality=95)
    # Stray bytes before the frame header: libjpeg warns, the pixels are intact.
    data = open(path("jpeg_rgb.jpg"), "rb").read()
    sof = data.index(b"\xff\xc0")
    write("jpeg_extraneous.jpg", data[:sof] + b"\x01\x02\x03" + data[sof:])
    # Hostile: the frame header claims 65500 x 65500 (12 GB decoded).
    data = bytearray(open(path("jpeg_rgb.jpg"), "rb").read())
    sof = data.index(b"\xff\xc0")
    data[sof + 5:sof + 9] = struct.pack(">HH", 65500, 65500)
    write("jpeg_huge_header.jpg", bytes(data))
    # Hostile: a progressive frame of 11000 x 16000 RGB passes the image limit
    # (528 MB) but its coefficient buffers (1 GB) must not.
    data = bytearray(open(path("jpeg_progressive.jpg"), "rb").read())
    sof = data.index(b"\xff\xc2")
    data[sof + 5:sof + 9] = struct.pack(">HH", 11000, 16000)
    write("jpeg_huge_coefficients.jpg", bytes(data))


def jpeg_segments(data):
    """Splits a JPEG into (marker, bytes) pieces; a scan's piece runs to the end of its entropy-coded data."""
    out, i = [], 2
    while i < len(data):
        assert data[i] == 0xFF
        marker = data[i + 1]
        if marker == 0xD9:
            out.append((marker, data[i:i + 2]))
            break
        end = i + 2 + struct.unpack(">H", data[i + 2:i + 4])[0]
        if marker == 0xDA:
            while not (data[end] == 0xFF and data[end + 1] != 0 and not 0xD0 <= data[end + 1] <= 0xD7):
                end += 1
        out.append((marker, data[i:end]))
        i = end
    return out


def make_jpeg_many_scans():
    """A valid progression of 2080 scans: every coefficient of every component
    refined bit by bit. jpegtran takes at most 100 scans a run, so each run codes
    the DC scan and a few coefficients, and the runs' AC scans are spliced."""
    sequences = [(comp, k) for comp in range(3) for k in range(1, 64)]
    head, scans = None, []
    script = path("scans.txt")
    out = path("scans.jpg")
    for start in range(0, len(sequences), 8):
        with open(script, "w") as f:
            f.write("0 1 2: 0 0 0 0;\n")
            for comp, k in sequences[start:start + 8]:
                for al in range(10, -1, -1):
                    f.write(f"{comp}: {k} {k} {0 if al == 10 else al + 1} {al};\n")
        subprocess.run(["jpegtran", "-scans", script, "-outfile", out, path("jpeg_rgb.jpg")], check=True)
        segments = jpeg_segments(open(out, "rb").read())
        first_scan = next(i for i, (m, _) in enumerate(segments) if m == 0xDA)
        if head is None:
            head = b"\xff\xd8" + b"".join(b for _, b in segments[:first_scan + 1])
        scans += [b for m, b in segments[first_scan + 1:] if m != 0xD9]
    os.remove(script)
    os.remove(out)
    write("jpeg_many_scans.jpg", head + b"".join(scans) + b"\xff\xd9")


def make_gif():
    palette_image().save(path("gif_trns.gif"), transparency=2, interlace=0)
    big = palette_image(16, 16)
    big.save(path("gif_interlaced.gif"), interlace=1)
    # A 4x3 frame at (2, 1) on an 8 x 6 logical screen.
    palette_image().save(path("gif_frame.gif"), interlace=0)
    magick(path("gif_frame.gif"), "-strip", "-repage", "8x6+2+1", path("gif_frame.gif"))
    # Hostile: a frame reaching outside the screen.
    data = bytearray(open(path("gif_trns.gif"), "rb").read())
    data[6:10] = struct.pack("<HH", 2, 2)
    write("gif_frame_outside.gif", bytes(data))


def make_webp():
    image("RGB", (16, 16), lambda x, y: (200, 100, 50)).save(path("webp_lossy.webp"), quality=90)
    rgb_image().save(path("webp_lossless.webp"), lossless=True)
    rgba_image().save(path("webp_lossless_alpha.webp"), lossless=True)
    image("RGBA", (16, 16), lambda x, y: (200, 100, 50, 128)).save(path("webp_lossy_alpha.webp"), quality=90)
    frames = [image("RGB", (8, 8), lambda x, y: (255, 0, 0)), image("RGB", (8, 8), lambda x, y: (0, 0, 255))]
    frames[0].save(path("webp_animated.webp"), save_all=True, append_images=frames[1:], duration=100, lossless=True)


def make_tiff():
    rgb_image().save(path("tiff_rgb8.tif"))
    grey16 = Image.new("I;16", (W, H))
    grey16.putdata([v16(x, y, 0) for y in range(H) for x in range(W)])
    grey16.save(path("tiff_grey16.tif"))
    grey_image().save(path("tiff_grey8.tif"))
    magick(path("png_rgb16.png"), "-strip", "-depth", "16", "-compress", "None", "TIFF:" + path("tiff_rgb16.tif"))
    rgba_image().save(path("tiff_rgba8.tif"))
    palette_image().save(path("tiff_palette.tif"))
    fl = Image.new("F", (W, H))
    fl.putdata([f32(x, y, 0) for y in range(H) for x in range(W)])
    fl.save(path("tiff_float32.tif"))
    rgb_image().save(path("tiff_lzw.tif"), compression="tiff_lzw")
    rgb_image().save(path("tiff_deflate.tif"), compression="tiff_adobe_deflate")
    rgb_image().save(path("tiff_packbits.tif"), compression="packbits")
    # Tiles of 16 x 16 over 20 x 18: the right and bottom tiles are partly outside.
    rgb_image(20, 18).save(path("tiff_tiled.png"))
    magick(path("tiff_tiled.png"), "-define", "tiff:tile-geometry=16x16", "-compress", "None", "-strip", "TIFF:" + path("tiff_tiled.tif"))
    os.remove(path("tiff_tiled.png"))
    # 1-bit bilevel: read through the RGBA fallback.
    image("1", (W, H), lambda x, y: 255 * ((x + y) % 2)).save(path("tiff_bilevel.tif"))
    # Hostile: one 8-bit RGB strip that claims 100000 x 100000.
    entries = [(256, 4, 1, 100000), (257, 4, 1, 100000), (258, 3, 1, 8), (259, 3, 1, 1), (262, 3, 1, 2),
               (273, 4, 1, 8 + 2 + 12 * 9 + 4), (277, 3, 1, 3), (278, 4, 1, 100000), (279, 4, 1, 12)]
    ifd = struct.pack("<H", len(entries))
    for tag, kind, count, value in entries:
        ifd += struct.pack("<HHI", tag, kind, count) + (struct.pack("<HH", value, 0) if kind == 3 else struct.pack("<I", value))
    ifd += struct.pack("<I", 0)
    write("tiff_huge_header.tif", b"II*\0" + struct.pack("<I", 8) + ifd + bytes(12))


# OpenEXR, uncompressed, written by hand.
HALF, FLOAT = 1, 2


def exr_attr(name, kind, value):
    return name.encode() + b"\0" + kind.encode() + b"\0" + struct.pack("<i", len(value)) + value


def exr(channels, box, pixel, tile=None, first_size=None):
    """channels: list of (name, type); box: (xmin, ymin, xmax, ymax);
    pixel(x, y, name) gives the sample at data-window-relative x, y."""
    xmin, ymin, xmax, ymax = box
    chlist = b"".join(n.encode() + b"\0" + struct.pack("<iB3xii", t, 0, 1, 1) for n, t in sorted(channels)) + b"\0"
    header = exr_attr("channels", "chlist", chlist)
    header += exr_attr("compression", "compression", b"\0")
    header += exr_attr("dataWindow", "box2i", struct.pack("<iiii", *box))
    header += exr_attr("displayWindow", "box2i", struct.pack("<iiii", *box))
    header += exr_attr("lineOrder", "lineOrder", b"\0")
    header += exr_attr("pixelAspectRatio", "float", struct.pack("<f", 1.0))
    header += exr_attr("screenWindowCenter", "v2f", struct.pack("<ff", 0, 0))
    header += exr_attr("screenWindowWidth", "float", struct.pack("<f", 1.0))
    if tile:
        header += exr_attr("tiles", "tiledesc", struct.pack("<IIB", tile[0], tile[1], 0))
    header += b"\0"
    version = struct.pack("<I", 2 | (0x200 if tile else 0))
    width, height = xmax - xmin + 1, ymax - ymin + 1

    def samples(x0, x1, y):
        out = b""
        for n, t in sorted(channels):
            fmt = "<e" if t == HALF else "<f"
            out += b"".join(struct.pack(fmt, pixel(x, y, n)) for x in range(x0, x1))
        return out

    chunks = []
    if tile:
        tw, th = tile
        for ty in range((height + th - 1) // th):
            for tx in range((width + tw - 1) // tw):
                x0, y0 = tx * tw, ty * th
                data = b"".join(samples(x0, min(x0 + tw, width), y) for y in range(y0, min(y0 + th, height)))
                chunks.append(struct.pack("<iiiii", tx, ty, 0, 0, len(data)) + data)
    else:
        for y in range(height):
            data = samples(0, width, y)
            size = first_size if first_size is not None and y == 0 else len(data)
            chunks.append(struct.pack("<ii", y + ymin, size) + data)
    start = 8 + len(header) + 8 * len(chunks)
    offsets = b""
    for c in chunks:
        offsets += struct.pack("<Q", start)
        start += len(c)
    return b"\x76\x2f\x31\x01" + version + header + offsets + b"".join(chunks)


def exr_pixel(x, y, name):
    return f32(x, y, "RGBAY".index(name) if name != "Y" else 0)


def make_openexr():
    write("openexr_half_rgb.exr", exr([("R", HALF), ("G", HALF), ("B", HALF)], (0, 0, W - 1, H - 1), exr_pixel))
    write("openexr_float_rgba.exr", exr([("R", FLOAT), ("G", FLOAT), ("B", FLOAT), ("A", FLOAT)], (0, 0, W - 1, H - 1), exr_pixel))
    write("openexr_y.exr", exr([("Y", HALF)], (0, 0, W - 1, H - 1), exr_pixel))
    # Data window away from the origin, and tiles of 3 x 2 over 4 x 3.
    write("openexr_offset_window.exr", exr([("R", HALF), ("G", HALF), ("B", HALF)], (10, -5, 10 + W - 1, -5 + H - 1), exr_pixel))
    write("openexr_tiled.exr", exr([("R", FLOAT), ("G", FLOAT), ("B", FLOAT)], (0, 0, W - 1, H - 1), exr_pixel, tile=(3, 2)))
    # Half RGBA in 16-line ZIP chunks, as ImageMagick writes it (8-bit values / 255).
    magick(path("png_rgba8.png"), "-strip", "-compress", "zip", path("openexr_zip_half_rgba.exr"))
    # Hostile: a data window of 100000 x 100000 (one line given), and one whose size overflows 32 bits.
    small = exr([("R", HALF), ("G", HALF), ("B", HALF)], (0, 0, W - 1, 0), exr_pixel)
    write("openexr_huge_window.exr", small.replace(struct.pack("<iiii", 0, 0, W - 1, 0), struct.pack("<iiii", 0, 0, 99999, 99999), 1))
    # Hostile: an uncompressed line whose leader claims 4 of its 24 bytes.
    write("openexr_short_chunk.exr", exr([("R", HALF), ("G", HALF), ("B", HALF)], (0, 0, W - 1, H - 1), exr_pixel, first_size=4))
    write("openexr_overflow_window.exr", small.replace(struct.pack("<iiii", 0, 0, W - 1, 0), struct.pack("<iiii", -2**31 + 1, 0, 2**31 - 2, 0), 1))


def tiff_ifd(entries, first=8):
    """Little-endian IFD at `first` whose values fit in their entries, then the next-IFD zero."""
    ifd = struct.pack("<H", len(entries))
    for tag, kind, count, value in sorted(entries):
        packed = struct.pack("<HH", value, 0) if kind == 3 and count == 1 else struct.pack("<I", value)
        ifd += struct.pack("<HHI", tag, kind, count) + packed
    return b"II*\0" + struct.pack("<I", first) + ifd + struct.pack("<I", 0)


def make_bombs():
    """Small files whose headers ask for far more memory than their data can fill."""
    # 16 x 16 grey in one uncompressed tile that claims 65536 x 65536 (4 GiB): 402 bytes.
    header = 8 + 2 + 11 * 12 + 4
    entries = [(256, 3, 1, 16), (257, 3, 1, 16), (258, 3, 1, 8), (259, 3, 1, 1), (262, 3, 1, 1), (277, 3, 1, 1),
               (284, 3, 1, 1), (322, 4, 1, 65536), (323, 4, 1, 65536), (324, 4, 1, header), (325, 4, 1, 256)]
    write("tiff_tile_4g.tif", tiff_ifd(entries) + bytes(range(256)))
    # The same as RGBA: a 16 GiB tile.
    bits_at = 8 + 2 + 13 * 12 + 4
    entries = [(256, 3, 1, 16), (257, 3, 1, 16), (258, 3, 4, bits_at), (259, 3, 1, 1), (262, 3, 1, 2),
               (277, 3, 1, 4), (284, 3, 1, 1), (338, 3, 1, 2), (322, 4, 1, 65536), (323, 4, 1, 65536),
               (324, 4, 1, bits_at + 8), (325, 4, 1, 1024), (339, 3, 1, 1)]
    write("tiff_tile_16g.tif", tiff_ifd(entries) + struct.pack("<4H", 8, 8, 8, 8) + bytes(1024))
    # Tiles within the image limit (8192 x 8192 grey, 64 MiB each), two of them over a 16 x 8200 image.
    arrays = 8 + 2 + 10 * 12 + 4
    entries = [(256, 3, 1, 16), (257, 3, 1, 8200), (258, 3, 1, 8), (259, 3, 1, 1), (262, 3, 1, 1),
               (277, 3, 1, 1), (322, 4, 1, 8192), (323, 4, 1, 8192), (324, 4, 2, arrays), (325, 4, 2, arrays + 8)]
    write("tiff_tile_grid.tif", tiff_ifd(entries) + struct.pack("<4I", arrays + 16, arrays + 16, 256, 256) + bytes(256))
    # 4000 x 4000 RGB in one deflate strip of 64 bytes: 48 MB it cannot fill.
    at = 8 + 2 + 9 * 12 + 4
    entries = [(256, 3, 1, 4000), (257, 3, 1, 4000), (258, 3, 1, 8), (259, 3, 1, 8), (262, 3, 1, 2),
               (273, 4, 1, at), (277, 3, 1, 3), (278, 3, 1, 4000), (279, 4, 1, 64)]
    write("tiff_strip_short.tif", tiff_ifd(entries) + zlib.compress(bytes(48000000))[:64])
    # 5700 x 5700 RGBA floats (520 MB) in PIZ chunks of one byte each: 3374 bytes.
    size = 5700
    chlist = b"".join(n.encode() + b"\0" + struct.pack("<iB3xii", FLOAT, 0, 1, 1) for n in "ABGR") + b"\0"
    box = struct.pack("<iiii", 0, 0, size - 1, size - 1)
    header = (exr_attr("channels", "chlist", chlist) + exr_attr("compression", "compression", b"\4") +
              exr_attr("dataWindow", "box2i", box) + exr_attr("displayWindow", "box2i", box) +
              exr_attr("lineOrder", "lineOrder", b"\0") + exr_attr("pixelAspectRatio", "float", struct.pack("<f", 1)) +
              exr_attr("screenWindowCenter", "v2f", struct.pack("<ff", 0, 0)) +
              exr_attr("screenWindowWidth", "float", struct.pack("<f", 1)) + b"\0")
    count = (size + 31) // 32
    start = 8 + len(header) + 8 * count
    offsets = b"".join(struct.pack("<Q", start + 9 * i) for i in range(count))
    chunks = b"".join(struct.pack("<ii", 32 * i, 1) + b"\0" for i in range(count))
    write("openexr_piz_short.exr", b"\x76\x2f\x31\x01" + struct.pack("<I", 2) + header + offsets + chunks)
    # A 16384 x 8192 logical screen (512 MiB as RGBA) around one pixel: 35 bytes.
    write("gif_screen_16384x8192.gif", b"GIF89a" + struct.pack("<HHBBB", 16384, 8192, 0x80, 0, 0) + bytes(6) +
          b"," + struct.pack("<HHHHB", 0, 0, 1, 1, 0) + b"\x02\x02\x44\x01\x00;")
    # 16384 x 8192 RGBA (512 MiB) cut short after 29 bytes of image data: 74 bytes.
    ihdr = struct.pack(">IIBBBBB", 16384, 8192, 8, 6, 0, 0, 0)
    idat = zlib.compress(bytes(1 << 20))[:29]
    write("png_truncated_16384x8192.png", b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", idat))


def make_tiff_pieces_seeds():
    """Seeds of fuzz_tiff_pieces: layouts (see its header comment) followed by the pieces' data."""
    folder = os.path.join(HERE, "..", "fuzz_corpus", "tiff_pieces")
    os.makedirs(folder, exist_ok=True)
    bits = [1, 2, 4, 8, 16, 32, 64]
    photometric = [0, 1, 2, 3, 5, 6]
    compression = [1, 5, 8, 32773]

    def seed(name, w, h, pw, ph, flags, samples, depth, photo, comp, fmt=1, extra=0, counts=0, data=b""):
        layout = struct.pack("<HHIIBBBBBBBB", w, h, pw, ph, flags, samples - 1, bits.index(depth),
                             photometric.index(photo), compression.index(comp), fmt - 1, extra, counts)
        with open(os.path.join(folder, name), "wb") as f:
            f.write(layout + data)

    ramp = bytes(i % 251 for i in range(4096))
    seed("grey_tile", 16, 16, 16, 16, 1, 1, 8, 1, 1, data=ramp[:256])
    seed("rgb_tiles_partial", 20, 18, 16, 16, 1, 3, 8, 2, 1, data=ramp[:3072])
    seed("grey_strips_deflate", 16, 16, 4, 0, 4, 1, 8, 1, 8, data=ramp[:256])
    seed("rgba16_planar_packbits", 8, 8, 8, 0, 2, 4, 16, 2, 32773, extra=2, data=ramp[:1024])
    seed("float_tile_lzw_predictor", 16, 16, 16, 16, 1 | 8, 1, 32, 1, 5, fmt=3, data=ramp[:1024])
    seed("float_tiles_deflate_predictor", 32, 16, 16, 16, 1 | 4 | 8, 1, 32, 1, 8, fmt=3, data=ramp[:2048])
    seed("double_rgb_strips", 4, 3, 1, 0, 0, 3, 64, 2, 1, fmt=3, data=ramp[:288])
    seed("bilevel_strips", 16, 16, 8, 0, 0, 1, 1, 0, 1, data=ramp[:32])
    seed("palette_tiles", 32, 16, 16, 16, 1, 1, 8, 3, 1, data=ramp[:512])
    seed("ycbcr_strips", 16, 16, 16, 0, 0, 3, 8, 6, 1, data=ramp[:768])
    seed("huge_tile", 16, 16, 65536, 65536, 1, 1, 8, 1, 1, data=ramp[:256])
    seed("short_strip_counts", 1000, 1000, 1000, 0, 0, 3, 8, 2, 8, counts=2, data=struct.pack("<I", 64) + ramp[:64])


def copy_corpus():
    for fmt, prefix in [("png", "png_"), ("jpeg", "jpeg_"), ("gif", "gif_"), ("webp", "webp_"), ("tiff", "tiff_"), ("openexr", "openexr_")]:
        folder = os.path.join(HERE, "..", "fuzz_corpus", fmt)
        os.makedirs(folder, exist_ok=True)
        for name in sorted(os.listdir(HERE)):
            if name.startswith(prefix) and name != "png_224.png" and name != "jpeg_many_scans.jpg":
                shutil.copy(path(name), os.path.join(folder, name))


if __name__ == "__main__":
    make_png()
    make_jpeg()
    make_jpeg_many_scans()
    make_gif()
    make_webp()
    make_tiff()
    make_openexr()
    make_bombs()
    make_tiff_pieces_seeds()
    copy_corpus()
