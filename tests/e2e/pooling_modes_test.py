#!/usr/bin/env python3
"""Sentence vectors under each pooling mode a config.json may name: build/tavrin serving
bert-tiny with "pooling" and "normalize" set must answer, on /sentence-transformers and
/v1/embeddings, the vectors of pooling_modes_expected.json (written by gen_pooling_modes.js
from the reference tokenizer and runtime) within 1e-5. Prompts are checked on the same model:
the prompt's text goes before the input exactly once."""

import json
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from e2e_test import Server, MODELS  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
TOLERANCE = 1e-5


def model_folder(tmp, **keys):
    """bert-tiny with extra config.json keys, in a folder of its own."""
    folder = tempfile.mkdtemp(dir=tmp)
    source = os.path.join(MODELS, "bert-tiny")
    for name in ("tokenizer.json", "model-optimized.onnx"):
        os.symlink(os.path.join(source, name), os.path.join(folder, name))
    with open(os.path.join(source, "config.json"), encoding="utf-8") as f:
        config = json.load(f)
    config.update(keys)
    with open(os.path.join(folder, "config.json"), "w", encoding="utf-8") as f:
        json.dump(config, f)
    return folder


class PoolingModes(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tavrin-pooling-")
        with open(os.path.join(HERE, "pooling_modes_expected.json"), encoding="utf-8") as f:
            cls.cases = json.load(f)["cases"]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def assertVectorsClose(self, want, got):
        self.assertEqual(len(want), len(got))
        for w, g in zip(want, got):
            self.assertEqual(len(w), len(g))
            worst = max(abs(a - b) for a, b in zip(w, g))
            self.assertLessEqual(worst, TOLERANCE)

    def test_every_mode_equals_the_reference(self):
        modes = {}
        for case in self.cases:
            modes.setdefault((case["pooling"], case["normalize"]), []).append(case)
        for (pooling, normalize), cases in modes.items():
            server = Server(model_folder(self.tmp, pooling=pooling, normalize=normalize), "--sentence-transformers")
            try:
                for case in cases:
                    with self.subTest(pooling=pooling, normalize=normalize, text=case["name"]):
                        status, _, body = server.post_json("/sentence-transformers", {"text": case["text"]})
                        self.assertEqual(status, 200, body[:300])
                        answer = json.loads(body)
                        self.assertEqual(answer["texts"], case["texts"])
                        self.assertEqual(answer["shape"], [len(case["outputs"]), len(case["outputs"][0])])
                        self.assertVectorsClose(case["outputs"], answer["outputs"])
                        status, _, body = server.post_json("/v1/embeddings", {"input": case["text"], "truncate": True})
                        self.assertEqual(status, 200, body[:300])
                        self.assertVectorsClose(case["outputs"][:1], [json.loads(body)["data"][0]["embedding"]])
                status, _, body = server.request("GET", "/metadata")
                self.assertEqual(json.loads(body)["model_config"]["pooling"], pooling)
            finally:
                server.close()


class Prompts(unittest.TestCase):
    PROMPTS = {"query": "query: ", "passage": "passage: ", "topic": "Represent the topic: "}

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tavrin-prompts-")
        cls.plain = Server(model_folder(cls.tmp), "--sentence-transformers")
        cls.server = Server(model_folder(cls.tmp, prompts=cls.PROMPTS, default_prompt_name="topic"),
                            "--sentence-transformers")

    @classmethod
    def tearDownClass(cls):
        cls.plain.close()
        cls.server.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def embed(self, server, body):
        status, _, answer = server.post_json("/v1/embeddings", body)
        self.assertEqual(status, 200, answer)
        return json.loads(answer)["data"][0]["embedding"]

    def test_the_prompt_goes_before_the_input_once(self):
        text = "Marie Curie studied physics in Paris."
        cases = [
            ({"prompt_name": "passage"}, "passage: "),
            ({"input_type": "query"}, "query: "),
            ({"input_type": "document"}, "passage: "),
            ({"prompt_name": "query", "input_type": "document"}, "query: "),
            ({}, "Represent the topic: "),
        ]
        for extra, prefix in cases:
            with self.subTest(**extra):
                got = self.embed(self.server, {"input": [text, text], **extra})
                self.assertEqual(got, self.embed(self.plain, {"input": prefix + text}))
        status, _, body = self.server.post_json("/sentence-transformers", {"text": text, "prompt_name": "query"})
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body)["outputs"][0], self.embed(self.plain, {"input": "query: " + text}))

    def test_unknown_prompt_names_are_400_naming_the_known_ones(self):
        status, _, body = self.server.post_json("/v1/embeddings", {"input": "a", "prompt_name": "question"})
        self.assertEqual(status, 400)
        error = json.loads(body)["error"]
        self.assertEqual(error["param"], "prompt_name")
        self.assertIn('"passage", "query", "topic"', error["message"])
        status, _, body = self.server.post_json("/v1/embeddings", {"input": "a", "input_type": "image"})
        self.assertEqual(status, 400, body)
        status, _, body = self.plain.post_json("/v1/embeddings", {"input": "a", "prompt_name": "query"})
        self.assertEqual(status, 400, body)
        self.assertIn("no prompts", json.loads(body)["error"]["message"])

    def test_metadata_shows_the_prompts_and_a_plain_folder_prints_as_before(self):
        _, _, body = self.server.request("GET", "/metadata")
        config = json.loads(body)["model_config"]
        self.assertEqual(config["prompts"], self.PROMPTS)
        self.assertEqual(config["default_prompt_name"], "topic")
        _, _, body = self.plain.request("GET", "/metadata")
        self.assertEqual(list(json.loads(body)["model_config"])[-1], "source")


if __name__ == "__main__":
    unittest.main()
