#!/usr/bin/env python3
"""Long inputs through the real clients: the openai client's embeddings with
"long_inputs": "mean" (through extra_body) equal to /v1/embeddings within 1e-6, and cohere's
ClientV2.rerank with "long_documents": "best_window" (through request_options) equal to /rerank.

Runs in sparse-clients-venv/ below the build folder (made or completed from requirements.txt);
exits 77 (skipped) when the clients cannot be installed."""

import json
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from clients_venv import run_in_venv  # noqa: E402
from e2e_test import BERT_TINY, BINARY, MODELS, Server  # noqa: E402

VENV = os.path.join(os.path.abspath(os.path.dirname(BINARY)), "sparse-clients-venv")
if __name__ == "__main__":
    run_in_venv(__file__, VENV, os.path.join(HERE, "requirements.txt"))

import cohere  # noqa: E402
import openai  # noqa: E402

LONG = " ".join("leaf%d" % (i % 7) for i in range(400))
QUERY = "how do plants make food"


def url(server):
    return "http://127.0.0.1:%d" % server.port


class OpenAIMean(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(BERT_TINY, "--sentence-transformers")
        cls.client = openai.OpenAI(base_url=url(cls.server) + "/v1", api_key="unused")

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def test_long_input_mean_equals_our_route(self):
        res = self.client.embeddings.create(model="any", input=["hi", LONG], encoding_format="float",
                                            extra_body={"long_inputs": "mean"})
        status, _, raw = self.server.post_json("/v1/embeddings", {"input": ["hi", LONG], "long_inputs": "mean"})
        self.assertEqual(status, 200)
        ours = [d["embedding"] for d in json.loads(raw)["data"]]
        for got, want in zip((d.embedding for d in res.data), ours):
            self.assertEqual(len(got), len(want))
            for a, b in zip(got, want):
                self.assertAlmostEqual(a, b, delta=1e-6)
        # The client's own default (base64) decodes to the same vector.
        b64 = self.client.embeddings.create(model="any", input=[LONG], extra_body={"long_inputs": "mean"})
        for a, b in zip(b64.data[0].embedding, ours[1]):
            self.assertAlmostEqual(a, b, delta=1e-6)
        with self.assertRaises(openai.APIStatusError) as refused:
            self.client.embeddings.create(model="any", input=[LONG])
        self.assertEqual(refused.exception.status_code, 413)


class CohereBestWindow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(os.path.join(MODELS, "cross-encoder"), "--sequence-classification")
        cls.client = cohere.ClientV2(api_key="unused", base_url=url(cls.server))

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def test_best_window_equals_our_route(self):
        documents = ["Plants make food by photosynthesis.", LONG]
        res = self.client.rerank(model="any", query=QUERY, documents=documents,
                                 request_options={"additional_body_parameters": {"long_documents": "best_window"}})
        status, _, raw = self.server.post_json("/rerank", {"query": QUERY, "texts": documents,
                                                           "long_documents": "best_window"})
        self.assertEqual(status, 200)
        ours = json.loads(raw)
        self.assertEqual([r.index for r in res.results], [r["index"] for r in ours])
        for got, want in zip(res.results, ours):
            self.assertAlmostEqual(got.relevance_score, want["score"], delta=1e-6)
            # The client's models keep members they do not know.
            self.assertEqual(dict(got.window), want["window"])


if __name__ == "__main__":
    unittest.main()
