#!/usr/bin/env python3
"""Hostile pairs: question answering, reranking and cross-encoding with two long texts, spaced
words and Chinese without a blank. Each is answered from its first window or refused before
its windows are built; the server's peak memory stays within budget and it goes on serving."""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from e2e_test import MODELS  # noqa: E402
from hostile import CappedServer, HostileMixin  # noqa: E402

# 166,000 ideographs, about 500 KB: no blank for a pre-tokenizer to cut at.
IDEOGRAPHS = "".join(chr(0x4E00 + (i * 7919) % 20000) for i in range(166000))
WORDS = " ".join("word%d" % (i % 997) for i in range(20000))  # 20,000 words, about 160 KB
# Kept below the "give back" margin: what a request took is returned after it.
RESIDENT_MARGIN = 64 << 20


def body(value):
    return json.dumps(value, ensure_ascii=False).encode()


class Suite(HostileMixin, unittest.TestCase):
    model = None
    flag = None

    @classmethod
    def setUpClass(cls):
        cls.server = CappedServer(os.path.join(MODELS, cls.model), cls.flag)
        cls.baseline = cls.server.peak()
        cls.resident = cls.server.resident()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def post(self, path, value):
        status, headers, answer = self.server.post_json(path, body(value))
        self.assert_bounded(self.server, self.baseline, path)
        self.assertLess(self.server.resident() - self.resident, RESIDENT_MARGIN, "%s kept its memory" % path)
        return status, headers, answer


class QuestionAnswering(Suite):
    model = "question-answering"
    flag = "--question-answering"

    def test_pairs_beyond_the_window_limit_are_refused_and_normal_ones_answered(self):
        # About 1 MB of Chinese (the whole body limit), then 20,000 words a side.
        for question, context in ((IDEOGRAPHS, IDEOGRAPHS), (WORDS, WORDS), ("who?", WORDS * 5)):
            with self.subTest(question=question[:10], context=len(context)):
                status, headers, answer = self.post("/question-answering",
                                                    {"question": question, "context": context})
                self.assertEqual(status, 413, answer[:300])
                self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")
                self.assertEqual(answer, b"Sorry! The question and context together are too long: they make more "
                                         b"than 1024 windows of the model's length.")
        # A long context within the limit: its first window answers.
        status, _, answer = self.post("/question-answering", {"question": "who?", "context": WORDS})
        self.assertEqual(status, 200, answer[:300])
        self.assertIn("start_idx", json.loads(answer))


class Reranking(Suite):
    model = "cross-encoder"
    flag = "--sequence-classification"

    def score(self, path, query, text):
        key = "documents" if path.startswith("/v") else "texts"
        status, _, answer = self.post(path, {"query": query, key: [text]})
        self.assertEqual(status, 200, answer[:300])
        results = json.loads(answer)
        return results["results"][0]["relevance_score"] if isinstance(results, dict) else results[0]["score"]

    def test_long_query_and_text_score_their_first_window(self):
        # Equal sides: the first window takes 61 query and 62 text tokens of either pair, so the
        # 20,000-word pair scores as the same pair cut to 2,000 characters a side.
        for path in ("/rerank", "/v2/rerank"):
            with self.subTest(path=path):
                short = self.score(path, WORDS[:2000], WORDS[:2000])
                self.assertEqual(self.score(path, WORDS, WORDS), short)
        self.assertEqual(self.score("/rerank", IDEOGRAPHS, IDEOGRAPHS), self.score("/rerank", IDEOGRAPHS[:300],
                                                                                   IDEOGRAPHS[:300]))

    def test_a_400_kb_body_and_a_long_query_before_many_texts(self):
        words = " ".join("w%d" % (i % 991) for i in range(82000))
        half = len(words) // 2
        self.assertGreater(len(body({"query": words[:half], "texts": [words[half:]]})), 400000)
        self.score("/rerank", words[:half], words[half:])
        status, _, answer = self.post("/rerank", {"query": IDEOGRAPHS[:100000], "texts": [WORDS[:800]] * 300})
        self.assertEqual(status, 200, answer[:300])
        self.assertEqual(len(json.loads(answer)), 300)

    def test_cross_encoding_of_two_long_texts_is_refused(self):
        for text in (IDEOGRAPHS, WORDS):
            with self.subTest(text=text[:10]):
                status, _, answer = self.post("/cross-encoding", {"text": text, "document": text})
                self.assertEqual(status, 413, answer[:300])
                self.assertIn(b"windows; at most 1024 are allowed.", answer)


if __name__ == "__main__":
    unittest.main()
