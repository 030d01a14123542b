#!/usr/bin/python3
"""Writes the BMP, ICO, PNM, farbfeld, Radiance HDR and DDS test pictures byte by byte,
and copies them as fuzzing seeds into ../fuzz_corpus/<format>/. crashes/ holds fuzzer
findings as they were found.

The pixels each file must decode to are listed in own_decoders_test.cpp."""

import os
import shutil
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(os.path.dirname(HERE), "fuzz_corpus")
written = []


def write(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)
    written.append(name)


# The 3 x 2 picture most fixtures hold: red green blue / white black yellow.
R, G, B, W, K, Y = (255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255), (0, 0, 0), (255, 255, 0)
PICTURE = [[R, G, B], [W, K, Y]]
ALPHA = [[255, 128, 0], [64, 255, 1]]
PALETTE = [R, G, B, W, K, Y]


def index_of(c):
    return PALETTE.index(c)


# ---------------------------------------------------------------- BMP

def pad4(row):
    return row + b"\0" * (-len(row) % 4)


def info_header(width, height, bpp, compression=0, image_size=0, colours=0, size=40, masks=None):
    h = struct.pack("<IiiHHIIiiII", size, width, height, 1, bpp, compression, image_size, 2835, 2835, colours, 0)
    if size > 40:
        m = list(masks or [0, 0, 0, 0]) + [0] * 4
        h += struct.pack("<IIII", *m[:4])
        h += b"\0" * (size - len(h))
    return h


def bmp_file(dib_header, extra, pixels):
    offset = 14 + len(dib_header) + len(extra)
    return b"BM" + struct.pack("<IHHI", offset + len(pixels), 0, 0, offset) + dib_header + extra + pixels


def palette_bytes(colours, entry=4):
    return b"".join(bytes([b, g, r]) + (b"\0" if entry == 4 else b"") for r, g, b in colours)


def rows_bottom_up(rows):
    return list(reversed(rows))


def pack_indices(indices, bpp):
    out, acc, n = bytearray(), 0, 0
    for i in indices:
        acc = (acc << bpp) | i
        n += bpp
        if n == 8:
            out.append(acc)
            acc, n = 0, 0
    if n:
        out.append(acc << (8 - n))
    return bytes(out)


def bmp_palette(bpp, topdown=False):
    rows = [[index_of(c) for c in row] for row in PICTURE]
    order = rows if topdown else rows_bottom_up(rows)
    pixels = b"".join(pad4(pack_indices(r, bpp)) for r in order)
    height = -2 if topdown else 2
    return bmp_file(info_header(3, height, bpp, colours=len(PALETTE)), palette_bytes(PALETTE), pixels)


def bmp_direct(bpp, encode, topdown=False, header=None, extra=b"", rows=None):
    rows = rows or [[(c, a) for c, a in zip(row, arow)] for row, arow in zip(PICTURE, ALPHA)]
    order = rows if topdown else rows_bottom_up(rows)
    pixels = b"".join(pad4(b"".join(encode(c, a) for c, a in r)) for r in order)
    return bmp_file(header or info_header(3, -2 if topdown else 2, bpp), extra, pixels)


def bgr(c, a):
    return bytes([c[2], c[1], c[0]])


def rgb565(c, a):
    return struct.pack("<H", (c[0] >> 3) << 11 | (c[1] >> 2) << 5 | c[2] >> 3)


def rgb555(c, a):
    return struct.pack("<H", (c[0] >> 3) << 10 | (c[1] >> 3) << 5 | c[2] >> 3)


# 1 bit: two colours, ten pixels a row so a row spans two bytes.
ONE_BIT = ["baaaaaaaab", "abbaabbaab"]
write("bmp_1.bmp", bmp_file(info_header(10, 2, 1, colours=2), palette_bytes([(10, 20, 30), (200, 150, 100)]),
                            b"".join(pad4(pack_indices([ord(ch) - ord("a") for ch in r], 1))
                                     for r in rows_bottom_up(ONE_BIT))))
write("bmp_4.bmp", bmp_palette(4))
write("bmp_8.bmp", bmp_palette(8))
write("bmp_8_topdown.bmp", bmp_palette(8, topdown=True))
write("bmp_16_555.bmp", bmp_direct(16, rgb555))
write("bmp_16_565.bmp", bmp_direct(16, rgb565, header=info_header(3, 2, 16, compression=3),
                                   extra=struct.pack("<III", 0xF800, 0x07E0, 0x001F)))
write("bmp_24.bmp", bmp_direct(24, bgr))
write("bmp_24_topdown.bmp", bmp_direct(24, bgr, topdown=True))
# BI_RGB 32-bit: the fourth byte is unused and must not become alpha.
write("bmp_32.bmp", bmp_direct(32, lambda c, a: bgr(c, a) + b"\x7f"))
# 40-byte header followed by masks, red in the low byte.
write("bmp_32_bitfields.bmp", bmp_direct(32, lambda c, a: bytes([c[0], c[1], c[2], 0]),
                                         header=info_header(3, 2, 32, compression=3),
                                         extra=struct.pack("<III", 0xFF, 0xFF00, 0xFF0000)))
# V5 header with an alpha mask.
write("bmp_32_alpha_v5.bmp", bmp_direct(32, lambda c, a: bgr(c, a) + bytes([a]),
                                        header=info_header(3, 2, 32, compression=3, size=124,
                                                           masks=[0xFF0000, 0xFF00, 0xFF, 0xFF000000])))
# OS/2 core header: 16-bit sizes, 3-byte palette entries.
write("bmp_os2_8.bmp", bmp_file(struct.pack("<IHHHH", 12, 3, 2, 1, 8), palette_bytes(PALETTE, entry=3),
                                b"".join(pad4(bytes(index_of(c) for c in r)) for r in rows_bottom_up(PICTURE))))

# RLE8, 5 x 3, palette black red green blue; rows listed bottom first:
# run of 2 red, absolute green blue red (padded), end of line / absolute blue green red,
# delta (1, 1) to the top row's last pixel, a run of one green / end of bitmap.
RLE_PALETTE = [K, R, G, B]
rle8 = bytes([2, 1, 0, 3, 2, 3, 1, 0, 0, 0,
              0, 3, 3, 2, 1, 0, 0, 2, 1, 1,
              1, 2, 0, 1])
write("bmp_rle8.bmp", bmp_file(info_header(5, 3, 8, compression=1, image_size=len(rle8), colours=4),
                               palette_bytes(RLE_PALETTE), rle8))
# RLE4, 4 x 2: bottom row a run of 4 alternating red green; top row absolute blue red green, then the end.
rle4 = bytes([4, 0x12, 0, 0, 0, 3, 0x31, 0x20, 0, 1])
write("bmp_rle4.bmp", bmp_file(info_header(4, 2, 4, compression=2, image_size=len(rle4), colours=4),
                               palette_bytes(RLE_PALETTE), rle4))

# Broken bitmaps.
write("bmp_broken_huge.bmp", bmp_file(info_header(100000, 100000, 24), b"", b"\0" * 16))
good24 = bmp_direct(24, bgr)
write("bmp_broken_truncated.bmp", good24[:len(good24) - 14])
write("bmp_broken_offset.bmp", good24[:10] + struct.pack("<I", 4000) + good24[14:])
write("bmp_broken_index.bmp", bmp_file(info_header(3, 1, 8, colours=2), palette_bytes([R, G]), bytes([0, 1, 5, 0])))
write("bmp_broken_rle_overrun.bmp", bmp_file(info_header(4, 1, 8, compression=1, colours=4),
                                             palette_bytes(RLE_PALETTE), bytes([5, 1, 0, 1])))

# ---------------------------------------------------------------- ICO


def icon_dib(bpp, rows, and_rows):
    """A headerless-file DIB as stored in an icon: doubled height, colour rows, AND mask rows."""
    width, height = len(rows[0]), len(rows)
    if bpp in (4, 8):
        indices = [[index_of(c) for c, _ in r] for r in rows]
        colour = b"".join(pad4(pack_indices(r, bpp)) for r in rows_bottom_up(indices))
        mask = b"".join(pad4(pack_indices(r, 1)) for r in rows_bottom_up(and_rows))
        return info_header(width, 2 * height, bpp, colours=len(PALETTE)) + palette_bytes(PALETTE) + colour + mask
    if bpp == 24:
        colour = b"".join(pad4(b"".join(bgr(c, a) for c, a in r)) for r in rows_bottom_up(rows))
    else:
        colour = b"".join(b"".join(bgr(c, a) + bytes([a]) for c, a in r) for r in rows_bottom_up(rows))
    mask = b"".join(pad4(pack_indices(r, 1)) for r in rows_bottom_up(and_rows))
    return info_header(width, 2 * height, bpp) + colour + mask


def ico_file(entries):
    """entries: (width, height, bpp, data); data placed one after the other."""
    out = struct.pack("<HHH", 0, 1, len(entries))
    offset = 6 + 16 * len(entries)
    table, blobs = b"", b""
    for width, height, bpp, data in entries:
        table += struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, bpp, len(data), offset + len(blobs))
        blobs += data
    return out + table + blobs


PIC_ALPHA = [[(c, a) for c, a in zip(row, arow)] for row, arow in zip(PICTURE, ALPHA)]
# AND mask: green (top middle) and yellow (bottom right) are transparent.
AND_MASK = [[0, 1, 0], [0, 0, 1]]
tiny = icon_dib(24, [[(W, 255)]], [[0]])
# The smaller entry comes first: the largest one is decoded.
write("ico_bmp24.ico", ico_file([(1, 1, 24, tiny), (3, 2, 24, icon_dib(24, PIC_ALPHA, AND_MASK))]))
# Two entries of the same size: the first (32-bit, own alpha) is decoded.
write("ico_bmp32.ico", ico_file([(3, 2, 32, icon_dib(32, PIC_ALPHA, [[1, 1, 1], [1, 1, 1]])),
                                 (3, 2, 24, icon_dib(24, PIC_ALPHA, AND_MASK))]))


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png_rgba(rows):
    raw = b"".join(b"\0" + b"".join(bytes(px) for px in r) for r in rows)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", len(rows[0]), len(rows), 8, 6, 0, 0, 0))
            + png_chunk(b"IDAT", zlib.compress(raw)) + png_chunk(b"IEND", b""))


PNG_PIXELS = [[(255, 0, 0, 255), (0, 255, 0, 128)], [(0, 0, 255, 0), (10, 20, 30, 40)]]
write("ico_png.ico", ico_file([(1, 1, 24, tiny), (2, 2, 32, png_rgba(PNG_PIXELS))]))
# Equal-size entries of 4, 8 and 32 bits (twice), as icon editors save them: the
# first 32-bit one is decoded; the second one's picture is upside down.
OPAQUE = [[0, 0, 0], [0, 0, 0]]
write("ico_depths.ico", ico_file([(3, 2, 4, icon_dib(4, PIC_ALPHA, OPAQUE)), (3, 2, 8, icon_dib(8, PIC_ALPHA, OPAQUE)),
                                  (3, 2, 32, icon_dib(32, PIC_ALPHA, OPAQUE)),
                                  (3, 2, 32, icon_dib(32, PIC_ALPHA[::-1], OPAQUE)), (1, 1, 24, tiny)]))
# A PNG entry whose directory gives no depth (0) counts by its own IHDR (8-bit RGBA)
# and beats the 24-bit DIB of the same size before it.
write("ico_png_depth.ico", ico_file([(2, 2, 24, icon_dib(24, [[(R, 255), (G, 255)], [(B, 255), (W, 255)]], [[0, 0], [0, 0]])),
                                     (2, 2, 0, png_rgba(PNG_PIXELS))]))
bad = bytearray(ico_file([(3, 2, 24, icon_dib(24, PIC_ALPHA, AND_MASK))]))
bad[6 + 12:6 + 16] = struct.pack("<I", 5000)
write("ico_broken_offset.ico", bytes(bad))
# The AND mask is missing from a 24-bit entry.
write("ico_broken_mask.ico", ico_file([(3, 2, 24, icon_dib(24, PIC_ALPHA, AND_MASK)[:-8])]))

# ---------------------------------------------------------------- PNM

write("pnm_p1.pbm", b"P1\n# four by two\n4 2\n1 0 1 0\n0110\n")
write("pnm_p2.pgm", b"P2 3 2 15\n0 15 7\n1 8 14\n")
write("pnm_p3.ppm", b"P3\n3 2\n# comment between header and samples\n255\n" +
      b"\n".join(b" ".join(b"%d %d %d" % c for c in r) for r in PICTURE) + b"\n")
write("pnm_p4.pbm", b"P4\n10 2\n" + b"".join(pack_indices([1 if ch == "b" else 0 for ch in r], 1) for r in ONE_BIT))
write("pnm_p5.pgm", b"P5\n3 2\n255\n" + bytes([0, 100, 255, 7, 128, 200]))
write("pnm_p5_16.pgm", b"P5 2 2 65535\n" + struct.pack(">4H", 0, 1, 0x1234, 65535))
write("pnm_p6.ppm", b"P6\n#c\n3 2\n255\n" + b"".join(bytes(c) for r in PICTURE for c in r))
write("pnm_p6_1000.ppm", b"P6 2 1 1000\n" + struct.pack(">6H", 0, 1000, 500, 1, 999, 250))
write("pnm_p7_rgba.pam", b"P7\nWIDTH 3\nHEIGHT 2\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n" +
      b"".join(bytes(c) + bytes([a]) for r in PIC_ALPHA for c, a in r))
write("pnm_p7_gray16.pam", b"P7\n# grey\nWIDTH 2\nHEIGHT 1\nDEPTH 1\nMAXVAL 65535\nTUPLTYPE GRAYSCALE\nENDHDR\n" +
      struct.pack(">2H", 258, 65000))
write("pnm_p7_ga.pam", b"P7\nWIDTH 2\nHEIGHT 1\nDEPTH 2\nMAXVAL 3\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n" +
      bytes([0, 3, 2, 1]))
write("pnm_broken_huge.ppm", b"P6 100000 100000 255\n")
write("pnm_broken_sample.pgm", b"P2 2 1 10\n3 11\n")
write("pnm_broken_maxval.pgm", b"P5 1 1 70000\n\0\0")
write("pnm_broken_truncated.ppm", b"P6 3 2 255\n" + bytes(17))
write("pnm_broken_depth.pam", b"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nENDHDR\n\0\0\0")

# ---------------------------------------------------------------- farbfeld

FF = [(0, 1, 0x1234, 65535), (65535, 0, 0, 32768), (1, 2, 3, 4), (0xFFFF, 0xFFFF, 0xFFFF, 0)]
write("farbfeld_2x2.ff", b"farbfeld" + struct.pack(">II", 2, 2) + b"".join(struct.pack(">4H", *p) for p in FF))
write("farbfeld_broken_huge.ff", b"farbfeld" + struct.pack(">II", 1 << 31, 1 << 31) + b"\0" * 4)
write("farbfeld_broken_truncated.ff", b"farbfeld" + struct.pack(">II", 2, 2) + b"\0" * 31)

# ---------------------------------------------------------------- Radiance HDR

HDR_HEAD = b"#?RADIANCE\n# made by hand\nFORMAT=32-bit_rle_rgbe\nEXPOSURE=1.0\n\n"
FLAT = [[(128, 64, 32, 136), (255, 0, 0, 129), (0, 0, 0, 0)],
        [(128, 128, 128, 128), (200, 100, 50, 140), (10, 20, 30, 0)]]
write("hdr_flat.hdr", HDR_HEAD + b"-Y 2 +X 3\n" + b"".join(bytes(p) for r in FLAT for p in r))
# Bottom row first, each scanline right to left.
write("hdr_flip.hdr", b"#?RGBE\n\n+Y 2 -X 3\n" + b"".join(bytes(p) for r in reversed(FLAT) for p in reversed(r)))
# Old-style run: (1, 1, 1, 2) repeats the previous pixel twice.
write("hdr_oldrle.hdr", HDR_HEAD + b"-Y 1 +X 4\n" + bytes([8, 16, 24, 136, 1, 1, 1, 2, 4, 4, 4, 137]))


def run(n, v):
    return bytes([128 + n, v])


def literal(values):
    return bytes([len(values)]) + bytes(values)


# 8 x 2, both scanlines run-length coded; exponent 136 keeps row 0's values equal to the mantissas.
row0 = (b"\x02\x02\x00\x08" + literal([0, 10, 20, 30, 40, 50, 60, 70]) + run(8, 255) + run(4, 1) + literal([2, 3, 4, 5])
        + run(8, 136))
row1 = b"\x02\x02\x00\x08" + run(8, 7) + literal([1, 2, 3, 4, 5, 6, 7, 8]) + run(8, 0) + run(3, 137) + run(5, 137)
write("hdr_rle.hdr", HDR_HEAD + b"-Y 2 +X 8\n" + row0 + row1)
write("hdr_broken_xyze.hdr", b"#?RADIANCE\nFORMAT=32-bit_rle_xyze\n\n-Y 1 +X 1\n\1\1\1\1")
write("hdr_broken_huge.hdr", HDR_HEAD + b"-Y 100000 +X 100000\n" + bytes(8))
write("hdr_broken_run.hdr", HDR_HEAD + b"-Y 1 +X 8\n" + b"\x02\x02\x00\x08" + run(9, 1))
write("hdr_broken_truncated.hdr", HDR_HEAD + b"-Y 2 +X 8\n" + row0 + row1[:-3])
# 60000 x 700 (504 MB of floats) with data for 1% of one scanline: refused before allocating.
write("hdr_broken_short_wide.hdr", HDR_HEAD + b"-Y 700 +X 60000\n" + bytes(2800))

# ---------------------------------------------------------------- DDS

DDPF_ALPHAPIXELS, DDPF_FOURCC, DDPF_RGB, DDPF_LUMINANCE = 0x1, 0x4, 0x40, 0x20000


def dds_header(width, height, pf_flags, fourcc=b"\0\0\0\0", bits=0, masks=(0, 0, 0, 0)):
    pf = struct.pack("<II4sI4I", 32, pf_flags, fourcc, bits, *masks)
    h = struct.pack("<IIIIIII", 124, 0x1007, height, width, 0, 0, 1) + b"\0" * 44 + pf + struct.pack("<IIIII", 0x1000, 0, 0, 0, 0)
    assert len(h) == 124
    return b"DDS " + h


write("dds_rgb24.dds", dds_header(3, 2, DDPF_RGB, bits=24, masks=(0xFF0000, 0xFF00, 0xFF, 0)) +
      b"".join(bgr(c, 0) for r in PICTURE for c in r))
write("dds_rgba32.dds", dds_header(3, 2, DDPF_RGB | DDPF_ALPHAPIXELS, bits=32,
                                   masks=(0xFF0000, 0xFF00, 0xFF, 0xFF000000)) +
      b"".join(bgr(c, a) + bytes([a]) for r in PIC_ALPHA for c, a in r))
write("dds_rgb565.dds", dds_header(3, 2, DDPF_RGB, bits=16, masks=(0xF800, 0x07E0, 0x001F, 0)) +
      b"".join(rgb565(c, 0) for r in PICTURE for c in r))
write("dds_lum8.dds", dds_header(3, 1, DDPF_LUMINANCE, bits=8, masks=(0xFF, 0, 0, 0)) + bytes([0, 77, 255]))
write("dds_lum8a8.dds", dds_header(2, 1, DDPF_LUMINANCE | DDPF_ALPHAPIXELS, bits=16, masks=(0xFF, 0, 0, 0xFF00)) +
      bytes([10, 200, 250, 0]))
# A 32-bit channel: scaling it to 8 bits needs 64-bit arithmetic.
write("dds_lum32.dds", dds_header(3, 1, DDPF_LUMINANCE, bits=32, masks=(0xFFFFFFFF, 0, 0, 0)) +
      struct.pack("<3I", 0, 0x80000000, 0xFFFFFFFF))


def indices(rows):
    """Sixteen 2-bit indices, row by row, first texel in the lowest bits."""
    v = 0
    for t, i in enumerate(i for r in rows for i in r):
        v |= i << (2 * t)
    return struct.pack("<I", v)


# DXT1, 8 x 4: a four-colour block (white > black) and a three-colour block with transparency.
dxt1 = (struct.pack("<HH", 0xFFFF, 0x0000) + indices([[0, 1, 2, 3]] * 4) +
        struct.pack("<HH", 0x0000, 0xF800) + indices([[0, 1, 2, 3], [3, 2, 1, 0], [1, 1, 1, 1], [0, 0, 0, 0]]))
write("dds_dxt1.dds", dds_header(8, 4, DDPF_FOURCC, b"DXT1") + dxt1)
# DXT3, 4 x 4: alpha t * 17 for texel t; colour block with c0 < c1 still interpolates four colours.
dxt3_alpha = struct.pack("<Q", sum(t << (4 * t) for t in range(16)))
write("dds_dxt3.dds", dds_header(4, 4, DDPF_FOURCC, b"DXT3") + dxt3_alpha +
      struct.pack("<HH", 0x001F, 0xF800) + indices([[0, 1, 2, 3]] * 4))


def dxt5_alpha(a0, a1, codes):
    v = 0
    for t, c in enumerate(codes):
        v |= c << (3 * t)
    return bytes([a0, a1]) + v.to_bytes(6, "little")


def solid(c565):
    return struct.pack("<HH", c565, c565) + b"\0\0\0\0"


# DXT5, 5 x 5 (cut from 2 x 2 blocks): eight-level and six-level alpha, solid colours.
dxt5 = (dxt5_alpha(255, 0, [t % 8 for t in range(16)]) + struct.pack("<HH", 0xFFFF, 0) + b"\0\0\0\0" +
        dxt5_alpha(0, 255, [t % 8 for t in range(16)]) + solid(0xF800) +
        dxt5_alpha(200, 200, [0] * 16) + solid(0x07E0) +
        dxt5_alpha(200, 200, [0] * 16) + solid(0x001F))
write("dds_dxt5_5x5.dds", dds_header(5, 5, DDPF_FOURCC, b"DXT5") + dxt5)
# DX10 header, B8G8R8A8_UNORM.
write("dds_dx10_bgra.dds", dds_header(3, 2, DDPF_FOURCC, b"DX10") + struct.pack("<5I", 87, 3, 0, 1, 0) +
      b"".join(bgr(c, a) + bytes([a]) for r in PIC_ALPHA for c, a in r))
write("dds_broken_huge.dds", dds_header(100000, 100000, DDPF_FOURCC, b"DXT1") + bytes(8))
write("dds_broken_truncated.dds", dds_header(8, 8, DDPF_FOURCC, b"DXT1") + dxt1)
write("dds_broken_dx10.dds", dds_header(1, 1, DDPF_FOURCC, b"DX10") + struct.pack("<5I", 2, 3, 0, 1, 0) + bytes(16))
write("dds_broken_masks.dds", dds_header(1, 1, DDPF_RGB, bits=16, masks=(0xF0F0, 0x0F00, 0x000F, 0)) + bytes(2))

# ---------------------------------------------------------------- fuzzing seeds

FORMATS = {"bmp": "bmp", "ico": "ico", "pnm": "pnm", "farbfeld": "farbfeld", "hdr": "hdr", "dds": "dds"}
for prefix, folder in FORMATS.items():
    target = os.path.join(CORPUS, folder)
    os.makedirs(target, exist_ok=True)
    for name in written:
        if name.startswith(prefix + "_"):
            shutil.copyfile(os.path.join(HERE, name), os.path.join(target, name))
print("wrote", len(written), "files")
