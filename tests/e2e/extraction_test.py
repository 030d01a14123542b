#!/usr/bin/env python3
"""End-to-end: named entities and extracted answers from build/tavrin over loopback."""

import json
import os
import shutil
import sys
import tempfile
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(__file__))
from e2e_test import Server, MODELS  # noqa: E402

TOKEN_FIXED = os.path.join(MODELS, "token-classification-fixed")
QA_FIXED = os.path.join(MODELS, "question-answering-fixed")
BERT_TINY = os.path.join(MODELS, "bert-tiny")

TOO_LONG = b"Sorry! The request is too long.  The model does not support text with more than 512 tokens!"


def model_copy(source, config_changes=None, truncation=None):
    """A temporary model folder: `source` with some config.json keys replaced and, optionally,
    a truncation declared in tokenizer.json."""
    tmp = tempfile.mkdtemp(prefix="tavrin-e2e-model-")
    shutil.copy(os.path.join(source, "model-optimized.onnx"), tmp)
    with open(os.path.join(source, "config.json")) as f:
        config = json.load(f)
    config.update(config_changes or {})
    with open(os.path.join(tmp, "config.json"), "w") as f:
        json.dump(config, f)
    with open(os.path.join(source, "tokenizer.json")) as f:
        tokenizer = json.load(f)
    if truncation is not None:
        tokenizer["truncation"] = {"max_length": truncation, "stride": 0, "strategy": "LongestFirst",
                                   "direction": "Right"}
    with open(os.path.join(tmp, "tokenizer.json"), "w") as f:
        json.dump(tokenizer, f)
    return tmp


def entity(text, label, id_, score, start, end):
    return {"id": id_, "label": label, "offset": [start, end], "score": score, "text": text}


class TokenClassification(unittest.TestCase):
    """Labels O, B-PER, I-PER, B-LOC, I-LOC; ada/alan/grace B-PER 5, turing/hopper/##lace I-PER 4,
    paris/london B-LOC 6, every other token O."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server(TOKEN_FIXED)

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def entities(self, text):
        status, headers, body = self.server.post_json("/token-classification", {"text": text})
        self.assertEqual((status, headers["content-type"]), (200, "application/json"), body)
        answer = json.loads(body)
        self.assertEqual(answer["text"], text)
        self.assertEqual(answer["shape"], [len(answer["entities"]), 1])
        return answer["entities"]

    def test_grouping(self):
        cases = [
            ("begin then inside", "Alan Turing met Grace Hopper in Paris.",
             [entity("Alan Turing", "PER", 1, 5.0, 0, 11), entity("Grace Hopper", "PER", 1, 5.0, 16, 28),
              entity("Paris", "LOC", 3, 6.0, 32, 37)]),
            # love is outside: it closes Ada, and ##lace goes on without a begin from love's start.
            ("inside after an outside token", "Ada Lovelace",
             [entity("Ada", "PER", 1, 5.0, 0, 3), entity("Lovelace", "PER", 1, 5.0, 4, 12)]),
            ("inside without any begin", "the hopper", [entity("the hopper", "PER", 0, 0.0, 0, 10)]),
            ("repeated begin of one label", "Ada Grace", [entity("Ada Grace", "PER", 1, 5.0, 0, 9)]),
            ("begin of another label replaces", "Ada Paris", [entity("Paris", "LOC", 3, 6.0, 4, 9)]),
            ("offsets count characters", "\u00e9 Ada", [entity("Ada", "PER", 1, 5.0, 2, 5)]),
            ("nothing found", "hello world", []),
        ]
        for name, text, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.entities(text), expected)

    def test_wire_form_and_key_order(self):
        status, headers, body = self.server.request("GET", "/token-classification?text=" + urllib.parse.quote("Alan Turing"))
        self.assertEqual((status, headers["content-type"]), (200, "application/json"))
        self.assertTrue(body.startswith(b'{"entities":[{"id":1,"label":"PER","offset":[0,11],"score":5.0,'
                                        b'"text":"Alan Turing"}],"shape":[1,1],"text":"Alan Turing","took":'), body)

        status, _, body = self.server.request("GET", "/token-classification?text=hello")
        self.assertEqual(status, 200)
        self.assertTrue(body.startswith(b'{"entities":[],"shape":[0,1],"text":"hello","took":'), body)

    def test_missing_text_gives_the_demo_page(self):
        for method, target, body in (("GET", "/token-classification", None),
                                     ("GET", "/token-classification?text=", None),
                                     ("POST", "/token-classification", "{}")):
            with self.subTest(method=method, target=target):
                headers = {"Content-Type": "application/json"} if body else {}
                status, got, page = self.server.request(method, target, body=body, headers=headers)
                self.assertEqual((status, got["content-type"]), (200, "text/html"))
                self.assertIn(b"Tavrin Token Classification", page)


class WindowBoundary(unittest.TestCase):
    def test_an_entity_cut_by_a_window_is_reported_in_pieces(self):
        # 7 positions: windows of five tokens, three of them text: [x y alan] [turing z].
        folder = model_copy(TOKEN_FIXED, {"max_position_embeddings": 7})
        server = Server(folder)
        try:
            status, _, body = server.request("GET", "/token-classification?text=x+y+alan+turing+z")
            self.assertEqual(status, 200, body)
            answer = json.loads(body)
            # The second window starts afresh: its piece runs from the start of the text.
            self.assertEqual(answer["entities"], [entity("alan", "PER", 1, 5.0, 4, 8),
                                                  entity("x y alan turing", "PER", 0, 0.0, 0, 15)])
            self.assertEqual(answer["shape"], [2, 1])
        finally:
            server.close()
            shutil.rmtree(folder, ignore_errors=True)


class QuestionAnswering(unittest.TestCase):
    """start: paris 8, grace 7; end: paris 9, hopper 6; every other token 0. A limit of 512 and a
    tokenizer whose own truncation lets longer pairs through to the check."""

    @classmethod
    def setUpClass(cls):
        cls.folder = model_copy(QA_FIXED, {"max_position_embeddings": 512}, truncation=100000)
        cls.server = Server(cls.folder, "--question-answering")

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def ask(self, question, context):
        return self.server.post_json("/question-answering", {"question": question, "context": context})

    def test_answer_and_key_order(self):
        status, headers, body = self.ask("who wrote code?", "grace hopper wrote code")
        self.assertEqual((status, headers["content-type"]), (200, "application/json"))
        self.assertTrue(body.startswith(b'{"answer":"grace hopper","context":"grace hopper wrote code","end_idx":7,'
                                        b'"question":"who wrote code?","score":42.0,"start_idx":6,"took":'), body)

        cases = [
            ("where?", "grace hopper lived in paris", "paris", 8, 8, 72.0),
            ("who?", "nobody here", "[CLS]", 0, 0, 0.0),
            ("q", "a b c hopper grace", "", 7, 6, 42.0),
        ]
        for question, context, answer, start, end, score in cases:
            with self.subTest(context=context):
                status, _, body = self.ask(question, context)
                self.assertEqual(status, 200, body)
                got = json.loads(body)
                self.assertEqual((got["answer"], got["start_idx"], got["end_idx"], got["score"]),
                                 (answer, start, end, score))

    def test_limit_is_inclusive(self):
        # "q", three special tokens and the context words.
        status, _, body = self.ask("q", "a " * 508)
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body)["answer"], "[CLS]")

        for method in ("GET", "POST"):
            with self.subTest(method=method):
                if method == "GET":
                    status, headers, body = self.server.request(
                        "GET", "/question-answering?" + urllib.parse.urlencode({"question": "q", "context": "a " * 509}))
                else:
                    status, headers, body = self.ask("q", "a " * 509)
                self.assertEqual(status, 413)
                self.assertEqual(body, TOO_LONG)
                self.assertNotIn("content-type", headers)

    def test_missing_context_or_question_gives_the_demo_page(self):
        for target in ("/question-answering?question=who", "/question-answering?context=paris",
                       "/question-answering?question=who&context="):
            with self.subTest(target=target):
                status, headers, page = self.server.request("GET", target)
                self.assertEqual((status, headers["content-type"]), (200, "text/html"))
                self.assertIn(b"Tavrin Question Answering", page)


class Failures(unittest.TestCase):
    def test_a_model_that_cannot_answer_gives_500_and_the_server_goes_on(self):
        # bert-tiny has one output and no labels.
        server = Server(BERT_TINY)
        try:
            for _ in range(2):
                status, headers, body = server.post_json("/question-answering", {"question": "who?", "context": "grace"})
                self.assertEqual((status, headers["content-type"]), (500, "application/json"))
                self.assertIn("needs start and end scores", json.loads(body)["error"])

                status, headers, body = server.request("GET", "/token-classification?text=hello")
                self.assertEqual((status, headers["content-type"]), (500, "application/json"))
                self.assertIn("config.json names 0 labels", json.loads(body)["error"])

                status, _, body = server.request("GET", "/embeddings?text=hello")
                self.assertEqual(status, 200, body)
        finally:
            server.close()


if __name__ == "__main__":
    unittest.main()
