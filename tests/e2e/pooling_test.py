#!/usr/bin/env python3
"""End-to-end tests of sentence vectors, class probabilities and cross-encoding
scores: build/tavrin serving the test models over loopback."""

import json
import math
import os
import sys
import unittest
from urllib.parse import urlencode

sys.path.insert(0, os.path.dirname(__file__))
from e2e_test import Server, MODELS  # noqa: E402


class Served(unittest.TestCase):
    MODEL = None
    ARGS = ()

    @classmethod
    def setUpClass(cls):
        cls.server = Server(os.path.join(MODELS, cls.MODEL), *cls.ARGS)

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def get(self, path, status=200, **query):
        code, headers, body = self.server.request("GET", path + "?" + urlencode(query))
        self.assertEqual(code, status, body)
        return headers, body

    def get_json(self, path, **query):
        headers, body = self.get(path, **query)
        self.assertEqual(headers["content-type"], "application/json")
        return json.loads(body)

    def post_json(self, path, value):
        status, headers, body = self.server.post_json(path, value)
        self.assertEqual((status, headers["content-type"]), (200, "application/json"), body)
        return json.loads(body)


class SentenceVectors(Served):
    MODEL = "bert-tiny"
    ARGS = ("--sentence-transformers",)

    def test_one_unit_vector_per_window_with_its_text(self):
        result = self.get_json("/sentence-transformers", text="A short sentence.  ")
        self.assertEqual(sorted(result), ["outputs", "shape", "texts", "took"])
        self.assertEqual(result["shape"], [1, 32])
        self.assertEqual(result["texts"], ["A short sentence."])
        self.assertAlmostEqual(math.hypot(*result["outputs"][0]), 1.0, delta=1e-5)

        text = " ".join(["hello"] * 300)  # windows of 124 + 2 special tokens
        result = self.post_json("/sentence-transformers", {"text": text})
        self.assertEqual(result["shape"], [3, 32])
        self.assertEqual(len(result["outputs"]), 3)
        self.assertEqual("".join(result["texts"]), text)
        self.assertEqual([t.count("hello") for t in result["texts"]], [124, 124, 52])
        for vector in result["outputs"]:
            self.assertAlmostEqual(math.hypot(*vector), 1.0, delta=1e-5)


class Classification(Served):
    MODEL = "sequence-classification"
    ARGS = ("--sequence-classification",)

    def test_probabilities_per_window_are_the_same_on_both_routes(self):
        text = " ".join(["fine"] * 300)
        answers = []
        for path in ("/text-classification", "/sequence-classification"):
            answers.append(self.get_json(path, text=text))
            answers.append(self.post_json(path, {"text": text}))
        for result in answers:
            self.assertEqual(result["text"], text)
            self.assertEqual(result["shape"], [3, 3])
            for row in result["logits"]:
                self.assertAlmostEqual(sum(row), 1.0, delta=1e-6)
            del result["took"]
        for result in answers[1:]:
            self.assertEqual(result, answers[0])

    def test_a_failed_request_answers_500_and_the_next_is_normal(self):
        # Output [batch, 3] has no token axis to pool over.
        status, headers, body = self.server.request("GET", "/sentence-transformers?text=hi")
        self.assertEqual((status, headers["content-type"]), (500, "application/json"))
        self.assertIn("dimensions", json.loads(body)["error"])
        self.assertEqual(self.get_json("/text-classification", text="hi")["shape"], [1, 3])


class CrossEncoding(Served):
    MODEL = "cross-encoder"
    ARGS = ("--sequence-classification",)

    def test_one_score_per_window(self):
        result = self.get_json("/cross-encoding", text="capital of france?", document="paris is its capital.")
        self.assertEqual(result["text"], "capital of france?")
        self.assertEqual(result["shape"], [1, 1])
        self.assertTrue(0.0 < result["logits"][0][0] < 1.0)

        # One text token leaves 122 document tokens per window.
        document = " ".join(["paris"] * 300)
        result = self.post_json("/cross-encoding", {"text": "capital", "document": document})
        self.assertEqual(result["shape"], [3, 1])
        self.assertEqual(len(result["logits"]), 3)
        self.assertEqual(result["text"], "capital")

    def test_too_many_windows_answer_413_naming_the_limit(self):
        long = " ".join(["paris"] * 5000)
        status, headers, body = self.server.post_json("/cross-encoding", {"text": long, "document": long})
        self.assertEqual(status, 413)
        self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")
        self.assertIn("1024", body.decode())
        self.assertEqual(self.get_json("/cross-encoding", text="a", document="b")["shape"], [1, 1])

    def test_a_document_without_text_gives_the_demo_page(self):
        for status, headers, body in (
            self.server.request("GET", "/cross-encoding?document=paris"),
            self.server.post_json("/cross-encoding", {"document": "paris"}),
            self.server.post_json("/cross-encoding", {"text": "", "document": "paris"}),
        ):
            self.assertEqual((status, headers["content-type"]), (200, "text/html"))
            self.assertIn("Tavrin Classification", body.decode())


if __name__ == "__main__":
    unittest.main()
