#!/usr/bin/env python3
"""End-to-end tests of /rerank, /v1/rerank and /v2/rerank on the test cross-encoder (every
score equal to a single /cross-encoding request within 1e-6), and of /tokenize and /decode
(ids and offsets equal to build/tavrin-tokenize on the tokenizer parity corpus)."""

import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from e2e_test import Server, MODELS, SOURCE, BINARY  # noqa: E402

CROSS_ENCODER = os.path.join(MODELS, "cross-encoder")
TOKENIZE = os.path.join(os.path.dirname(BINARY), "tavrin-tokenize")
CORPUS = os.path.join(SOURCE, "tests", "tok_parity", "corpus.jsonl")

QUERY = "how do plants make their food"
TEXTS = [
    "Plants make food by photosynthesis in their leaves.",
    "The stock market fell sharply on Tuesday.",
    "yes",
    "Photosynthesis turns light, water and carbon dioxide into sugar. " * 3,
    " ".join("leaf%d" % i for i in range(150)),  # longer than one window with the query
    "Chlorophyll absorbs light; roots take up water.",
]


SERVER = None


# Both groups ask one server: every route here is a pure function of its request.
def setUpModule():
    global SERVER
    SERVER = Server(CROSS_ENCODER, "--sequence-classification")


def tearDownModule():
    SERVER.close()


class OnTheCrossEncoder(unittest.TestCase):
    @property
    def server(self):
        return SERVER


class Rerank(OnTheCrossEncoder):
    def post(self, path, body, status=200):
        code, headers, answer = self.server.post_json(path, body)
        self.assertEqual(code, status, answer[:400])
        self.assertEqual(headers["content-type"], "application/json")
        return json.loads(answer)

    def single(self, text):
        return self.post("/cross-encoding", {"text": QUERY, "document": text})["logits"][0][0]

    def test_scores_equal_single_cross_encoding_requests_sorted(self):
        singles = [self.single(t) for t in TEXTS]
        answer = self.post("/rerank", {"query": QUERY, "texts": TEXTS, "return_text": True})
        self.assertEqual(sorted(a["index"] for a in answer), list(range(len(TEXTS))))
        scores = [a["score"] for a in answer]
        self.assertEqual(scores, sorted(scores, reverse=True))
        for item in answer:
            self.assertAlmostEqual(item["score"], singles[item["index"]], delta=1e-6)
            self.assertEqual(item["text"], TEXTS[item["index"]])
        self.assertEqual(self.post("/rerank/", {"query": QUERY, "texts": TEXTS, "top_n": 2}),
                         [{"index": a["index"], "score": a["score"]} for a in answer[:2]])

        for path in ("/v1/rerank", "/v2/rerank"):
            with self.subTest(path=path):
                documents = [{"text": t} if i % 2 else t for i, t in enumerate(TEXTS)]
                cohere = self.post(path, {"model": "rerank-test", "query": QUERY, "documents": documents,
                                          "top_n": 3, "return_documents": True})
                self.assertEqual(sorted(cohere), ["id", "meta", "results"])
                self.assertEqual(cohere["meta"], {"billed_units": {"search_units": 1}})
                self.assertEqual([r["index"] for r in cohere["results"]], [a["index"] for a in answer[:3]])
                for r in cohere["results"]:
                    self.assertAlmostEqual(r["relevance_score"], singles[r["index"]], delta=1e-6)
                    self.assertEqual(r["document"], {"text": TEXTS[r["index"]]})
                plain = self.post(path, {"query": QUERY, "documents": TEXTS})
                self.assertNotIn("document", plain["results"][0])
                self.assertEqual(len(plain["results"]), len(TEXTS))
                self.assertEqual(self.post(path, {"query": QUERY, "documents": []})["results"], [])
        self.assertEqual(self.post("/rerank", {"query": QUERY, "texts": []}), [])

    def test_refusals_and_limits(self):
        error = self.post("/rerank", {"query": QUERY, "texts": TEXTS, "truncate": False}, 413)["error"]
        self.assertEqual(error["code"], "context_length_exceeded")
        self.assertIn("texts[4]", error["message"])
        self.assertIn("at most 126 per pair", error["message"])
        error = self.post("/v1/rerank", {"query": QUERY, "documents": ["a"] * 2049}, 413)["error"]
        self.assertEqual(error["code"], "too_many_inputs")
        self.assertEqual(self.post("/v2/rerank", {"documents": ["a"]}, 400)["error"]["param"], "query")
        self.assertEqual(self.post("/rerank", {"query": "q", "texts": ["a"], "top_n": 0}, 400)["error"]["param"],
                         "top_n")
        status, _, body = self.server.post_json("/rerank", "{\"query\": ", "application/json")
        self.assertEqual(status, 400)
        self.assertEqual(json.loads(body)["error"]["code"], "invalid_json")
        status, _, body = self.server.post_json("/rerank", json.dumps({"query": "q", "texts": ["x" * 1_000_001]}))
        self.assertEqual(status, 413, body[:200])
        # Still serving.
        self.assertEqual(len(self.post("/rerank", {"query": "q", "texts": ["a", "b"]})), 2)


class TokenizeAndDecode(OnTheCrossEncoder):
    def post(self, path, body, status=200):
        code, _, answer = self.server.post_json(path, body)
        self.assertEqual(code, status, answer[:400])
        return json.loads(answer)

    def test_ids_and_offsets_equal_tavrin_tokenize_on_the_parity_corpus(self):
        texts = []
        with open(CORPUS, "rb") as f:
            for line in f.read().decode("utf-8").split("\n"):  # only "\n" ends a line
                try:
                    case = json.loads(line)
                except ValueError:
                    continue  # the corpus's lines that are not JSON on purpose
                if isinstance(case, dict) and isinstance(case.get("text"), str) and "pair" not in case:
                    texts.append(case["text"])
        tool = subprocess.run(
            [TOKENIZE, os.path.join(CROSS_ENCODER, "tokenizer.json"), "--max-length", "126"],
            input="".join(json.dumps({"text": t}) + "\n" for t in texts).encode(), capture_output=True, check=True)
        expected = [json.loads(line) for line in tool.stdout.decode().split("\n") if line]
        self.assertEqual(len(expected), len(texts))
        answers = self.post("/tokenize", {"texts": texts})
        for text, want, got in zip(texts, expected, answers):
            with self.subTest(text=text[:60]):
                ids, offsets = [], []
                for window in want["windows"]:
                    for i, mask in enumerate(window["attention_mask"]):
                        if mask:
                            ids.append(window["ids"][i])
                            offsets.append(window["offsets"][i])
                self.assertEqual([t["id"] for t in got["tokens"]], ids)
                self.assertEqual([[t["start"], t["stop"]] for t in got["tokens"]], offsets)
                self.assertEqual(got["windows"], len(want["windows"]))

    def test_decode_round_trip_and_refusals(self):
        text = "Marie Curie moved from Warsaw to Paris in 1891."
        tokens = self.post("/tokenize", {"text": text})["tokens"]
        self.assertEqual([t["text"] for t in tokens][:2], ["[CLS]", "marie"])
        self.assertTrue(tokens[0]["special"])
        ids = [t["id"] for t in tokens]
        self.assertEqual(self.post("/decode", {"ids": ids, "skip_special_tokens": True})["text"], text.lower())
        self.assertTrue(self.post("/decode", {"ids": ids})["text"].startswith("[CLS] marie"))
        bare = self.post("/tokenize", {"text": text, "add_special_tokens": False})["tokens"]
        self.assertEqual([t["id"] for t in bare], ids[1:-1])
        self.assertEqual(self.post("/decode", {"ids": [101, 10 ** 9]}, 400)["error"]["param"], "ids")
        self.assertEqual(self.post("/tokenize", {"txt": "a"}, 400)["error"]["param"], "text")
        status, _, _ = self.server.post_json("/tokenize", json.dumps({"text": "a" * 1_000_001}))
        self.assertEqual(status, 413)


if __name__ == "__main__":
    unittest.main()
