#!/usr/bin/env python3
"""Sparse vectors over HTTP: build/tavrin --sparse-embeddings serving tests/models/sparse (a
SPLADE-shaped masked-LM with random weights). /embed_sparse in the Hub embedding server's shape
against our own /sparse-embeddings, and both routes' errors."""

import json
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("TAVRIN_SOURCE_DIR", os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
from e2e_test import BERT_TINY, MODELS, Server  # noqa: E402

SPARSE = os.path.join(MODELS, "sparse")


def as_map(entries):
    return {e["index"]: e["value"] for e in entries}


class SparseRoutes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(SPARSE, "--sparse-embeddings")

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def embed_sparse(self, body):
        status, headers, raw = self.server.post_json("/embed_sparse", body)
        return status, headers, json.loads(raw)

    def test_embed_sparse_equals_our_route_for_each_input(self):
        texts = ["hello world", "sparse vectors for hybrid search", "x"]
        status, headers, lists = self.embed_sparse({"inputs": texts})
        self.assertEqual((status, headers["content-type"]), (200, "application/json"))
        self.assertEqual(len(lists), len(texts))
        for text, entries in zip(texts, lists):
            with self.subTest(text=text):
                indexes = [e["index"] for e in entries]
                self.assertEqual(indexes, sorted(set(indexes)))
                self.assertTrue(all(e["value"] > 0 for e in entries))
                self.assertEqual(self.embed_sparse({"inputs": text})[2], [entries])
                for method in ("GET", "POST"):
                    if method == "GET":
                        status, _, raw = self.server.request("GET", "/sparse-embeddings?text=" + text.replace(" ", "%20"))
                    else:
                        status, _, raw = self.server.post_json("/sparse-embeddings", {"text": text})
                    self.assertEqual(status, 200)
                    ours = json.loads(raw)
                    self.assertEqual((ours["text"], ours["vocabulary_size"], ours["windows"]), (text, 30522, 1))
                    self.assertEqual(ours["indices"], indexes)
                    for got, want in zip(ours["values"], (e["value"] for e in entries)):
                        self.assertAlmostEqual(got, want, delta=1e-6)

    def test_long_input_is_413_unless_truncated(self):
        text = " ".join("word%d" % i for i in range(600))
        status, _, answer = self.embed_sparse({"inputs": [text]})
        self.assertEqual(status, 413)
        self.assertEqual(answer["error_type"], "Validation")
        self.assertIn("truncate", answer["error"])
        status, _, cut = self.embed_sparse({"inputs": [text], "truncate": True, "truncation_direction": "Right"})
        self.assertEqual(status, 200)
        status, _, raw = self.server.post_json("/sparse-embeddings", {"text": text})
        whole = json.loads(raw)
        self.assertGreater(whole["windows"], 1)
        full = dict(zip(whole["indices"], whole["values"]))
        for index, value in as_map(cut[0]).items():
            self.assertGreaterEqual(full[index], value)

    def test_errors_answer_in_each_routes_shape(self):
        cases = [
            ({}, 422), ({"inputs": []}, 422), ({"inputs": [1]}, 422), ({"inputs": ""}, 422),
            ({"inputs": "a", "truncate": 1}, 422), ({"inputs": "a", "truncation_direction": "Left"}, 422),
            ({"inputs": "a", "prompt_name": "query"}, 422), ("not json", 422), ({"inputs": ["a"] * 2049}, 413),
        ]
        for body, status in cases:
            with self.subTest(body=str(body)[:60]):
                got, headers, answer = self.embed_sparse(body)
                self.assertEqual(got, status)
                self.assertEqual(headers["content-type"], "application/json")
                self.assertEqual(set(answer), {"error", "error_type"})
                self.assertEqual(answer["error_type"], "Validation")
        status, _, raw = self.server.post_json("/sparse-embeddings", {"text": ""})
        self.assertEqual((status, set(json.loads(raw))), (400, {"error"}))
        # The server goes on answering.
        self.assertEqual(self.embed_sparse({"inputs": "still here"})[0], 200)


class NotAMaskedLM(unittest.TestCase):
    def test_token_vectors_are_no_sparse_vector(self):
        server = Server(BERT_TINY, "--sparse-embeddings")
        try:
            status, _, raw = server.post_json("/embed_sparse", {"inputs": "hello world"})
            answer = json.loads(raw)
            self.assertEqual((status, answer["error_type"]), (500, "Backend"))
            self.assertIn("masked-LM logits", answer["error"])
            status, _, raw = server.post_json("/sparse-embeddings", {"text": "hello world"})
            self.assertEqual(status, 500)
            self.assertIn("masked-LM logits", json.loads(raw)["error"])
        finally:
            server.close()


if __name__ == "__main__":
    unittest.main()
