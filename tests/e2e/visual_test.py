#!/usr/bin/env python3
"""End-to-end tests of image and text embeddings: build/tavrin serving the
visual test towers over loopback, alone and as a two-file export."""

import base64
import json
import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib
from urllib.parse import urlencode

sys.path.insert(0, os.path.dirname(__file__))
from e2e_test import Server, MODELS, run_tavrin  # noqa: E402

IMAGE_TOWER = os.path.join(MODELS, "visual-image")
TEXT_TOWER = os.path.join(MODELS, "visual-text")
MEAN = (0.48145466, 0.4578275, 0.40821073)
STD = (0.26862954, 0.26130258, 0.27577711)


def png(width, height, samples, colour_type=2, depth=8):
    """A PNG of interleaved samples (colour type 0 grey, 2 RGB, 4 grey+alpha, 6 RGBA)."""
    channels = {0: 1, 2: 3, 4: 2, 6: 4}[colour_type]
    row_len = width * channels
    if isinstance(samples, bytes):
        raw = b"".join(b"\x00" + samples[y * row_len:(y + 1) * row_len] for y in range(height))
    else:
        fmt = ">%dH" if depth == 16 else "%dB"
        raw = b"".join(b"\x00" + struct.pack(fmt % row_len, *samples[y * row_len:(y + 1) * row_len])
                       for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", width, height, depth, colour_type, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")


def data_url(data, mime="image/png"):
    return "data:%s;base64,%s" % (mime, base64.b64encode(data).decode())


def gradient(width, height):
    return [v for y in range(height) for x in range(width) for v in (x % 256, y % 256, (x * y) % 256)]


def expected_image_row(width, height, rgb):
    """What visual-image answers: (mean R, mean G, mean B, their sum + 0.5) of the input, unit length."""
    n = width * height
    means = [sum((rgb[3 * p + c] / 255 - MEAN[c]) / STD[c] for p in range(n)) / n for c in range(3)]
    row = means + [sum(means) + 0.5]
    length = math.sqrt(sum(v * v for v in row))
    return [v / length for v in row]


def fixed_size_model(folder):
    """visual-image with its input fixed to [1, 3, 224, 224]; None without python3-onnx."""
    script = (
        "import onnx, sys\n"
        "m = onnx.load(sys.argv[1])\n"
        "dims = m.graph.input[0].type.tensor_type.shape.dim\n"
        "for d, v in zip(dims, (1, 3, 224, 224)):\n"
        "    d.Clear(); d.dim_value = v\n"
        "onnx.save(m, sys.argv[2])\n")
    target = os.path.join(folder, "model-visual.onnx")
    done = subprocess.run(["/usr/bin/python3", "-c", script, os.path.join(IMAGE_TOWER, "model-visual.onnx"), target],
                          capture_output=True)
    return target if done.returncode == 0 else None


class Visual(unittest.TestCase):
    MODEL = IMAGE_TOWER

    @classmethod
    def setUpClass(cls):
        cls.server = Server(cls.MODEL, "--visual")

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def post_image(self, url):
        return self.server.post_json("/visual", {"base64": url})

    def assert_json(self, answer, status=200):
        code, headers, body = answer
        self.assertEqual((code, headers.get("content-type")), (status, "application/json"), body)
        return json.loads(body)

    def assert_refused(self, url, message):
        result = self.assert_json(self.post_image(url), 400)
        self.assertEqual(list(result), ["error"])
        if message.endswith("..."):
            self.assertTrue(result["error"].startswith(message[:-3]), result["error"])
        else:
            self.assertEqual(result["error"], message)


class ImageTower(Visual):
    def test_unit_length_rows_over_get_and_post(self):
        rgb = gradient(224, 224)
        url = data_url(png(224, 224, rgb))
        code, headers, body = self.post_image(url)
        self.assertEqual((code, headers["content-type"]), (200, "application/json"), body)
        self.assertRegex(body.decode(), r'^\{"outputs":\[\[[^\]]*\]\],"shape":\[1,4\],"took":\d+\}$')
        posted = json.loads(body)
        row = posted["outputs"][0]
        self.assertAlmostEqual(sum(v * v for v in row), 1.0, places=6)
        for got, want in zip(row, expected_image_row(224, 224, rgb)):
            self.assertAlmostEqual(got, want, places=5)

        self.assertIn("\n[1, 3, 224, 224]\n[[", self.server.stdout())

        # Over GET, a picture small enough for a request line.
        small = data_url(png(16, 8, gradient(16, 8)))
        fetched = self.assert_json(self.server.request("GET", "/visual/?" + urlencode({"base64": small})))
        self.assertEqual(fetched["outputs"], self.assert_json(self.post_image(small))["outputs"])
        self.assertAlmostEqual(sum(v * v for v in fetched["outputs"][0]), 1.0, places=6)

    def test_grey_alpha_and_sixteen_bit_pngs(self):
        # The same colours as grey, grey+alpha, RGBA and 16-bit RGB all give the same row.
        grey = [0, 85, 170, 255, 40, 200]
        rgb = [v for g in grey for v in (g, g, g)]
        want = self.assert_json(self.post_image(data_url(png(3, 2, rgb))))["outputs"]
        for image in (png(3, 2, grey, 0), png(3, 2, [v for g in grey for v in (g, 7)], 4),
                      png(3, 2, [v for g in grey for v in (g, g, g, 0)], 6),
                      png(3, 2, [v * 257 for v in rgb], 2, 16)):
            got = self.assert_json(self.post_image(data_url(image)))["outputs"]
            for a, b in zip(got[0], want[0]):
                self.assertAlmostEqual(a, b, places=6)

    def test_bad_requests_answer_400_and_the_next_request_works(self):
        good = png(4, 4, gradient(4, 4))
        cases = [
            ("data:image/png;base64,iVBO Rw0K", "Invalid byte 32, offset 4."),
            ("data:image/png;base64," + base64.b64encode(good).decode() + "\n", "Invalid byte 10, offset %d." %
             len(base64.b64encode(good))),
            ("data:image/png;base64,iVBO-w0K", "Invalid byte 45, offset 4."),
            ("data:image/png;base64,TWFuT", "Invalid length: the last symbol (offset 4) cannot form a byte."),
            (data_url(b"plain text, not an image"), "Failed to read image: ..."),
            (data_url(good[:len(good) - 20]), "Failed to read image: ..."),
            (data_url(good[:30]), "Failed to read image: ..."),
        ]
        # 7000 x 7000 grey: 49 MB of samples, 588 MB as floats; the PNG is small.
        cases.append((data_url(png(7000, 7000, bytes(7000 * 7000), 0)),
                      "The image (7000 x 7000) would need more than 512 MiB as the model's input: at most 44739242 pixels"))
        for url, message in cases:
            with self.subTest(url=url[:40], message=message):
                self.assert_refused(url, message)
                self.assert_json(self.post_image(data_url(good)))
        # Over GET too.
        result = self.assert_json(self.server.request("GET", "/visual?base64=AA%20A"), 400)
        self.assertEqual(result, {"error": "Invalid byte 32, offset 2."})

    def test_plain_base64_without_a_header(self):
        rgb = gradient(5, 3)
        with_header = self.assert_json(self.post_image(data_url(png(5, 3, rgb))))
        plain = self.assert_json(self.post_image(base64.b64encode(png(5, 3, rgb)).decode().rstrip("=")))
        self.assertEqual(plain["outputs"], with_header["outputs"])

    def test_demo_pages(self):
        for method, target, body, heading in [
            ("GET", "/visual", None, "Tavrin Visual"),
            ("GET", "/visual?base64=", None, "Tavrin Visual"),
            ("POST", "/visual", "{}", "Tavrin Visual"),
            ("GET", "/text-visual", None, "Tavrin Sentence-Transformers"),
            ("POST", "/text-visual/", '{"text": ""}', "Tavrin Sentence-Transformers"),
        ]:
            with self.subTest(method=method, target=target):
                headers = {"Content-Type": "application/json"} if body else {}
                code, got, page = self.server.request(method, target, body=body, headers=headers)
                self.assertEqual((code, got["content-type"]), (200, "text/html"))
                self.assertIn(heading, page.decode())

    def test_text_on_a_lone_image_tower_is_a_500(self):
        # The tokenizer cannot fill pixel_values: no text input at all.
        result = self.assert_json(self.server.request("GET", "/text-visual?text=a+cat"), 500)
        self.assertIn("error", result)
        self.assert_json(self.post_image(data_url(png(2, 2, gradient(2, 2)))))


class TextTowerAlone(Visual):
    MODEL = TEXT_TOWER

    def test_text_rows_as_the_model_gives_them(self):
        result = self.assert_json(self.server.request("GET", "/text-visual?text=a+photo+of+a+cat"))
        self.assertEqual(list(result), ["outputs", "shape", "text", "took"])
        # Start token, five words, end token (49407, the padding id): 6 ids other than 49407.
        self.assertEqual(result["outputs"], [[6.0, 49406.0, 320.0, 49407.0]])
        self.assertEqual(result["shape"], [1, 4])
        self.assertEqual(result["text"], "a photo of a cat")
        posted = self.assert_json(self.server.post_json("/text-visual", {"text": "a photo of a cat"}))
        self.assertEqual(posted["outputs"], result["outputs"])

    def test_an_image_for_a_text_model_names_both_shapes(self):
        self.assert_refused(data_url(png(3, 2, gradient(3, 2))),
                            "The model expects images of [1, 77] (image_size 224); this image gives [1, 3, 2, 3]")
        self.assert_json(self.server.request("GET", "/text-visual?text=dog"))


class FixedSize(Visual):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="tavrin-visual-")
        if fixed_size_model(cls.folder) is None:
            shutil.rmtree(cls.folder)
            raise unittest.SkipTest("python3-onnx is needed to fix the model's input size")
        for name in ("config.json", "tokenizer.json"):
            shutil.copy(os.path.join(IMAGE_TOWER, name), cls.folder)
        cls.server = Server(cls.folder, "--visual")

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        shutil.rmtree(cls.folder)

    def test_wrong_size_is_refused_before_conversion(self):
        before = self.server.stdout().count("[1, 3, ")
        self.assert_refused(data_url(png(80, 100, gradient(80, 100))),
                            "The model expects images of [1, 3, 224, 224] (image_size 224); "
                            "this image gives [1, 3, 100, 80]")
        self.assertEqual(self.server.stdout().count("[1, 3, "), before)
        result = self.assert_json(self.post_image(data_url(png(224, 224, gradient(224, 224)))))
        self.assertEqual(result["shape"], [1, 4])


class TwoTowers(Visual):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="tavrin-visual-")
        for name in ("config.json", "tokenizer.json", "model-visual.onnx"):
            shutil.copy(os.path.join(IMAGE_TOWER, name), cls.folder)
        shutil.copy(os.path.join(TEXT_TOWER, "model-visual.onnx"), os.path.join(cls.folder, "model-visual-text.onnx"))
        cls.server = Server(cls.folder, "--visual")

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        shutil.rmtree(cls.folder)

    def test_each_route_answers_from_its_tower(self):
        rgb = gradient(6, 4)
        image = self.assert_json(self.post_image(data_url(png(6, 4, rgb))))
        for got, want in zip(image["outputs"][0], expected_image_row(6, 4, rgb)):
            self.assertAlmostEqual(got, want, places=5)
        text = self.assert_json(self.server.request("GET", "/text-visual?text=a+cat"))
        self.assertEqual(text["outputs"], [[3.0, 49406.0, 320.0, 49407.0]])

    def test_metadata_describes_the_image_tower(self):
        meta = self.assert_json(self.server.request("GET", "/metadata"))
        self.assertEqual(meta["input_names"], ["pixel_values"])
        self.assertEqual(meta["output_names"], ["image_embeds"])
        self.assertEqual(meta["onnx_graph_name"], "visual-image")
        self.assertTrue(meta["model_name"].endswith("model-visual.onnx"), meta["model_name"])

    def test_a_text_tower_that_does_not_load_ends_start_up(self):
        folder = tempfile.mkdtemp(prefix="tavrin-visual-")
        try:
            for name in ("config.json", "tokenizer.json", "model-visual.onnx"):
                shutil.copy(os.path.join(IMAGE_TOWER, name), folder)
            with open(os.path.join(folder, "model-visual-text.onnx"), "w") as f:
                f.write("not a model\n")
            status, out, _ = run_tavrin(folder, "--visual")
            self.assertEqual(status, 1)
            self.assertIn("Sorry, it looks like this model isn't supported by ONNX runtime.\nSession(", out)
            self.assertNotIn("server ready", out)
        finally:
            shutil.rmtree(folder)


if __name__ == "__main__":
    unittest.main()
