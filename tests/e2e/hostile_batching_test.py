#!/usr/bin/env python3
"""Batching never changes an answer: models that take an attention_mask but ignore it (each answer
averages over every position, padding included) answer every request, pair and text as they would
alone, under --max-batch-tokens too, and /metadata says batching is off for them."""

import http.client
import json
import os
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from e2e_test import Server, free_port, MODELS  # noqa: E402
from operations_test import get, parse  # noqa: E402

MASK_IGNORED = os.path.join(MODELS, "edge-mask-ignored")
MASK_IGNORED_CROSS = os.path.join(MODELS, "edge-mask-ignored-cross-encoder")
BERT_TINY = os.path.join(MODELS, "bert-tiny")

QUERY = "where is paris"
# Lengths far apart, so that any padding of the short ones shows.
TEXTS = [
    "yes",
    "Paris is the capital and largest city of France, on the river Seine in the north of the country.",
    "a city",
    "The stock market fell sharply on Tuesday after the report.",
]


def post(port, path, body):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        conn.request("POST", path, body=json.dumps(body), headers={"Content-Type": "application/json"})
        res = conn.getresponse()
        return res.status, res.read()
    finally:
        conn.close()


def all_at_once(port, path, bodies, rounds=4):
    """Each body posted by its own thread, all started together, `rounds` times: [[(status, body)]]."""
    answers = [[None] * len(bodies) for _ in range(rounds)]
    for r in range(rounds):
        start = threading.Barrier(len(bodies))

        def send(i):
            start.wait(timeout=30)
            answers[r][i] = post(port, path, bodies[i])

        threads = [threading.Thread(target=send, args=(i,)) for i in range(len(bodies))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=120)
    return answers


def without_took(raw):
    value = json.loads(raw)
    if isinstance(value, dict):
        value.pop("took", None)
    return value


class MaskIgnoredCase(unittest.TestCase):
    MODEL = None
    ARGS = ()

    @classmethod
    def setUpClass(cls):
        cls.metrics_port = free_port()
        cls.server = Server(cls.MODEL, *cls.ARGS, "--max-batch-tokens", "1024",
                            env={"TAVRIN_METRICS_PORT": str(cls.metrics_port)})

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def post(self, path, body):
        status, answer = post(self.server.port, path, body)
        self.assertEqual(status, 200, answer[:400])
        return json.loads(answer)

    def assert_batching_off(self):
        meta = json.loads(self.server.request("GET", "/metadata")[2])
        self.assertIs(meta["batching"], False)
        self.assertIn("Padding changes this model's answers", self.server.stdout())

    def assert_waiting_requests_answered_alone(self, path, bodies):
        want = [without_took(post(self.server.port, path, b)[1]) for b in bodies]
        for answers in all_at_once(self.server.port, path, bodies):
            for body, expected, (status, got) in zip(bodies, want, answers):
                self.assertEqual(status, 200, got[:400])
                self.assertEqual(without_took(got), expected, body)
        # No run was shared.
        status, _, text = get(self.metrics_port, "/metrics")
        self.assertEqual(status, 200)
        self.assertEqual(parse(text.decode()).get("tavrin_batch_size_count", 0.0), 0.0)


class MaskIgnoredCrossEncoder(MaskIgnoredCase):
    MODEL = MASK_IGNORED_CROSS
    ARGS = ("--sequence-classification",)

    def single(self, text):
        return self.post("/cross-encoding", {"text": QUERY, "document": text})["logits"][0][0]

    def test_rerank_scores_equal_single_cross_encoding_requests(self):
        singles = [self.single(t) for t in TEXTS]
        self.assertGreater(max(singles) - min(singles), 0.05, singles)  # the texts score apart
        for path, body, key in (("/rerank", {"query": QUERY, "texts": TEXTS}, "score"),
                                ("/v1/rerank", {"query": QUERY, "documents": TEXTS}, "relevance_score")):
            answer = self.post(path, body)
            results = answer["results"] if isinstance(answer, dict) else answer
            self.assertEqual(sorted(r["index"] for r in results), list(range(len(TEXTS))), path)
            for r in results:
                self.assertAlmostEqual(r[key], singles[r["index"]], delta=1e-6, msg=path)

    def test_waiting_requests_are_answered_as_alone_and_metadata_says_so(self):
        self.assert_waiting_requests_answered_alone(
            "/cross-encoding", [{"text": QUERY, "document": t} for t in TEXTS * 2])
        self.assert_batching_off()


class MaskIgnoredEmbeddings(MaskIgnoredCase):
    MODEL = MASK_IGNORED

    def test_many_inputs_equal_each_alone(self):
        together = self.post("/v1/embeddings", {"input": TEXTS})["data"]
        self.assertEqual([d["index"] for d in together], list(range(len(TEXTS))))
        for text, item in zip(TEXTS, together):
            alone = self.post("/v1/embeddings", {"input": text})["data"][0]["embedding"]
            self.assertEqual(item["embedding"], alone, text)

    def test_waiting_requests_are_answered_as_alone_and_metadata_says_so(self):
        self.assert_waiting_requests_answered_alone("/embeddings", [{"text": t} for t in TEXTS * 2])
        self.assert_batching_off()


class ModelThatHidesItsPadding(unittest.TestCase):
    def test_metadata_says_batching_is_on_only_when_asked_for(self):
        for args, batching in ((("--max-batch-tokens", "1024"), True), ((), False)):
            with self.subTest(args=args):
                server = Server(BERT_TINY, *args)
                try:
                    self.assertIs(json.loads(server.request("GET", "/metadata")[2])["batching"], batching)
                    self.assertNotIn("Padding changes", server.stdout())
                finally:
                    server.close()


if __name__ == "__main__":
    unittest.main()
