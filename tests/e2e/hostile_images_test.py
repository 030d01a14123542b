#!/usr/bin/env python3
"""Hostile images on /visual: small files whose headers ask for far more memory than their
data can fill. Each goes to a fresh server under an address-space cap; the answer must be a
400 naming the cause, the server must live, and its peak resident memory (VmHWM) must stay
within the budget over the peak of a first, ordinary request."""

import base64
import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from hostile import CappedServer, HostileMixin  # noqa: E402
from e2e_test import MODELS, SOURCE  # noqa: E402
from visual_test import png, gradient  # noqa: E402

IMAGE_TOWER = os.path.join(MODELS, "visual-image")
TESTDATA = os.path.join(SOURCE, "src", "visual", "image", "testdata")


def fixture(name):
    with open(os.path.join(TESTDATA, name), "rb") as f:
        return f.read()


def body(data):
    return {"base64": base64.b64encode(data).decode()}


# (fixture, what the error says)
CASES = [
    # 402 bytes: a 16 x 16 image in one tile that claims 65536 x 65536 (4 GiB).
    ("tiff_tile_4g.tif", "Failed to read image: TIFF: tiles of 65536 x 65536 would need more than the limit of 512 MiB"),
    # The same as RGBA: 16 GiB, which used to end in std::bad_alloc and a 500.
    ("tiff_tile_16g.tif", "Failed to read image: TIFF: tiles of 65536 x 65536 would need more than the limit of 512 MiB"),
    # Two tiles of 64 MiB each over a 16 x 8200 image.
    ("tiff_tile_grid.tif", "Failed to read image: TIFF: tiles of 8192 x 8192 decode 134217728 bytes"),
    # 4000 x 4000 RGB from a 64-byte strip.
    ("tiff_strip_short.tif", "Failed to read image: TIFF: strip 0 has 64 bytes in the file"),
    # 3374 bytes: 5700 x 5700 RGBA floats (520 MB) in PIZ chunks of one byte.
    ("openexr_piz_short.exr", "Failed to read image: OpenEXR: chunk 1 has 1 bytes, too few for its 2918400"),
    # 2.8 kB: 60000 x 700 Radiance floats (504 MB) with data for 1% of the first scanline.
    ("hdr_broken_short_wide.hdr", "Failed to read image: Radiance HDR: the pixel data ends in scanline 1"),
    # 35 bytes: a 16384 x 8192 screen around one pixel.
    ("gif_screen_16384x8192.gif",
     "The image (16384 x 8192) would need more than 512 MiB as the model's input: at most 44739242 pixels"),
    # 74 bytes: 16384 x 8192 RGBA cut short inside the image data.
    ("png_truncated_16384x8192.png",
     "The image (16384 x 8192) would need more than 512 MiB as the model's input: at most 44739242 pixels"),
]


class HostileImages(HostileMixin, unittest.TestCase):
    def start(self):
        server = CappedServer(IMAGE_TOWER, "--visual")
        self.addCleanup(server.close)
        # The baseline includes one ordinary request's buffers and the runtime's first run.
        status, _, answer = server.post_json("/visual", body(png(32, 32, gradient(32, 32))))
        self.assertEqual(status, 200, answer)
        return server, server.peak()

    def test_each_hostile_image_is_refused_within_the_memory_budget(self):
        for name, message in CASES:
            with self.subTest(fixture=name):
                server, baseline = self.start()
                began = time.monotonic()
                status, headers, answer = server.post_json("/visual", body(fixture(name)))
                took = time.monotonic() - began
                self.assertEqual(status, 400, answer)
                self.assertEqual(headers.get("content-type"), "application/json")
                self.assertTrue(json.loads(answer)["error"].startswith(message), answer)
                self.assert_bounded(server, baseline, name)
                print("%-30s %6.1f MB over the baseline, %.3f s" % (name, (server.peak() - baseline) / 2**20, took),
                      file=sys.stderr)
                status, _, _ = server.post_json("/visual", body(png(8, 8, gradient(8, 8))))
                self.assertEqual(status, 200)

    def test_a_photo_sized_image_still_decodes(self):
        # 4000 x 3000 RGB: the size of a phone's photo, answered as before.
        server, _ = self.start()
        status, _, answer = server.post_json("/visual", body(png(4000, 3000, bytes(4000 * 3000 * 3))))
        self.assertEqual(status, 200, answer[:200])
        self.assertEqual(json.loads(answer)["shape"], [1, 4])


if __name__ == "__main__":
    unittest.main()
