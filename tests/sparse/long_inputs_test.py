#!/usr/bin/env python3
"""Long inputs scored whole, over HTTP: /rerank and /v2/rerank with "long_documents":
"best_window" against the brute force (every window scored alone by /cross-encoding), and
/v1/embeddings with "long_inputs": "mean"; both off by default."""

import json
import math
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("TAVRIN_SOURCE_DIR", os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
from e2e_test import BERT_TINY, MODELS, Server  # noqa: E402

QUERY = "how do plants make food"


def words(n, word):
    return " ".join("%s%d" % (word, i % 7) for i in range(n))


class BestWindow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(os.path.join(MODELS, "cross-encoder"), "--sequence-classification")

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def post(self, path, body):
        status, _, raw = self.server.post_json(path, body)
        return status, json.loads(raw)

    def test_best_window_is_the_maximum_over_windows_alone(self):
        texts = ["Plants make food by photosynthesis.", words(300, "root"), "caf\u00e9 " + words(150, "leaf")]
        status, ours = self.post("/rerank", {"query": QUERY, "texts": texts, "long_documents": "best_window"})
        self.assertEqual(status, 200)
        status, cohere = self.post("/v2/rerank", {"model": "m", "query": QUERY, "documents": texts,
                                                  "long_documents": "best_window"})
        self.assertEqual(status, 200)
        for item, other in zip(ours, cohere["results"]):
            self.assertEqual((item["index"], item["score"], item["window"]),
                             (other["index"], other["relevance_score"], other["window"]))
            text = texts[item["index"]]
            status, brute = self.post("/cross-encoding", {"text": QUERY, "document": text})
            self.assertEqual(status, 200)
            scores = [row[0] for row in brute["logits"]]
            self.assertAlmostEqual(item["score"], max(scores), delta=1e-6)
            span = item["window"]
            self.assertTrue(0 <= span["start"] < span["end"] <= len(text), span)
        # Off by default: the first window's score, no "window".
        status, plain = self.post("/rerank", {"query": QUERY, "texts": texts})
        self.assertNotIn("window", plain[0])
        status, refused = self.post("/rerank", {"query": QUERY, "texts": texts, "truncate": False})
        self.assertEqual(status, 413)
        status, refused = self.post("/rerank", {"query": "q", "texts": [words(100000, "w")],
                                                "long_documents": "best_window"})
        self.assertEqual((status, refused["error"]["param"]), (413, "texts"))


class MeanOfWindows(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(BERT_TINY, "--sentence-transformers")

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def test_long_input_is_refused_unless_asked_then_one_unit_vector(self):
        text = words(400, "leaf")
        status, _, raw = self.server.post_json("/v1/embeddings", {"input": text})
        self.assertEqual(status, 413)
        status, _, raw = self.server.post_json("/v1/embeddings", {"input": ["hi", text], "long_inputs": "mean"})
        self.assertEqual(status, 200, raw[:300])
        data = json.loads(raw)["data"]
        vector = data[1]["embedding"]
        self.assertAlmostEqual(math.sqrt(sum(v * v for v in vector)), 1.0, delta=1e-5)
        status, _, raw = self.server.post_json("/v1/embeddings", {"input": "hi"})
        self.assertEqual(json.loads(raw)["data"][0]["embedding"], data[0]["embedding"])


if __name__ == "__main__":
    unittest.main()
