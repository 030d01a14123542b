#!/usr/bin/env python3
"""A tokenizer.json that pads every text to a fixed length (all-MiniLM-L6-v2's pads to 128):
the model runs only the real tokens, and every answer equals the same model's without that
padding (per-token answers included)."""

import json
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from e2e_test import Server, MODELS  # noqa: E402

FIXED = 48


def folder_with_padding(tmp, padding):
    folder = tempfile.mkdtemp(dir=tmp)
    source = os.path.join(MODELS, "bert-tiny")
    for name in ("config.json", "model-optimized.onnx"):
        os.symlink(os.path.join(source, name), os.path.join(folder, name))
    with open(os.path.join(source, "tokenizer.json"), encoding="utf-8") as f:
        tokenizer = json.load(f)
    tokenizer["padding"] = padding
    with open(os.path.join(folder, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(tokenizer, f)
    return folder


class FixedPadding(unittest.TestCase):
    TEXTS = ["short", "a somewhat longer sentence about padding and masks", "x " * 120]

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tavrin-fixed-padding-")
        padded = folder_with_padding(cls.tmp, {"strategy": {"Fixed": FIXED}, "direction": "Right",
                                               "pad_to_multiple_of": None, "pad_id": 0, "pad_type_id": 0,
                                               "pad_token": "[PAD]"})
        plain = folder_with_padding(cls.tmp, None)
        cls.servers = {}
        for pipeline in ("--sentence-transformers", "--embeddings"):
            cls.servers[pipeline] = (Server(plain, pipeline), Server(padded, pipeline))

    @classmethod
    def tearDownClass(cls):
        for pair in cls.servers.values():
            for server in pair:
                server.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def answers(self, server, route, body):
        status, _, answer = server.post_json(route, body)
        self.assertEqual(status, 200, answer)
        return json.loads(answer)

    def assertSameNumbers(self, want, got, path="answer"):
        if isinstance(want, float) or isinstance(got, float):
            self.assertAlmostEqual(want, got, delta=1e-6, msg=path)
        elif isinstance(want, list):
            self.assertEqual(len(want), len(got), path)
            for k, (w, g) in enumerate(zip(want, got)):
                self.assertSameNumbers(w, g, f"{path}[{k}]")
        elif isinstance(want, dict):
            self.assertEqual(sorted(want), sorted(got), path)
            for k in want:
                if k != "took":
                    self.assertSameNumbers(want[k], got[k], f"{path}.{k}")
        else:
            self.assertEqual(want, got, path)

    def test_answers_equal_the_unpadded_model(self):
        cases = [
            ("--sentence-transformers", "/v1/embeddings", {"input": self.TEXTS}),
            ("--sentence-transformers", "/sentence-transformers", {"text": self.TEXTS[1]}),
            ("--sentence-transformers", "/sentence-transformers", {"text": self.TEXTS[2]}),
            ("--embeddings", "/embeddings", {"text": self.TEXTS[1]}),
        ]
        for pipeline, route, body in cases:
            with self.subTest(route=route, body=str(body)[:40]):
                plain, padded = self.servers[pipeline]
                self.assertSameNumbers(self.answers(plain, route, body), self.answers(padded, route, body))

    def test_tokenize_answers_as_before(self):
        # /tokenize never showed padding; it answers the same with it dropped.
        plain, padded = self.servers["--sentence-transformers"]
        for text in self.TEXTS:
            body = {"text": text}
            self.assertEqual(self.answers(plain, "/tokenize", body), self.answers(padded, "/tokenize", body))

if __name__ == "__main__":
    unittest.main()
