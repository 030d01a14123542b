#!/usr/bin/env python3
"""The Hub's clients from PyPI against build/tavrin: each call's values equal our own
routes' within 1e-6.

Runs under /usr/bin/python3, makes (once) a virtual environment in the build folder
from requirements.txt and runs itself again there. Exit 77 (skipped) when the
environment cannot be made; a client that will not import is skipped with the reason."""

import json
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("TAVRIN_SOURCE_DIR", ".")
BUILD = os.environ.get("TAVRIN_BINARY_DIR", "build")
VENV = os.path.join(BUILD, "tei-clients-venv")
REQUIREMENTS = os.path.join(HERE, "requirements.txt")

sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
from clients_venv import run_in_venv  # noqa: E402

if __name__ == "__main__":
    run_in_venv(__file__, VENV, REQUIREMENTS)

from e2e_test import BERT_TINY, MODELS, Server  # noqa: E402

TEXTS = ["hello there", "a second, longer text to embed"]


def optional(module):
    """The module, or a skip naming why it will not import."""
    try:
        return __import__(module, fromlist=["*"])
    except Exception as e:  # a client's own dependency may be what fails
        raise unittest.SkipTest("%s does not import: %r" % (module, e))


class Close(unittest.TestCase):
    def assertVectorsClose(self, got, want):
        got, want = [list(map(float, v)) for v in got], [list(map(float, v)) for v in want]
        self.assertEqual([len(v) for v in got], [len(v) for v in want])
        for g, w in zip(got, want):
            for a, b in zip(g, w):
                self.assertAlmostEqual(a, b, delta=1e-6)


class Embeddings(Close):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(BERT_TINY, "--log", "warn")
        cls.base = "http://127.0.0.1:%d" % cls.server.port

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def ours(self, texts, **members):
        status, _, body = self.server.post_json("/v1/embeddings", {"input": texts, **members})
        self.assertEqual(status, 200, body)
        return [d["embedding"] for d in json.loads(body)["data"]]

    def pooled(self, texts):
        status, _, body = self.server.post_json("/embed", {"inputs": texts, "normalize": False, "truncate": True})
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def test_inference_client_feature_extraction(self):
        hub = optional("huggingface_hub")
        client = hub.InferenceClient(base_url=self.base + "/embed")
        self.assertVectorsClose(client.feature_extraction(TEXTS[0]).tolist(), self.ours(TEXTS[:1]))
        self.assertVectorsClose(client.feature_extraction(TEXTS[1], normalize=True, truncate=True).tolist(),
                                self.ours(TEXTS[1:]))

    def test_llama_index_text_embeddings_inference(self):
        tei = optional("llama_index.embeddings.text_embeddings_inference")
        model = tei.TextEmbeddingsInference(model_name="bert-tiny", base_url=self.base, embed_batch_size=8)
        self.assertVectorsClose(model.get_text_embedding_batch(TEXTS), self.ours(TEXTS))
        self.assertVectorsClose([model.get_query_embedding(TEXTS[0])], self.ours(TEXTS[:1]))

    def test_haystack_embedders(self):
        embedders = optional("haystack_integrations.components.embedders.huggingface_api")
        haystack = optional("haystack")
        params = {"api_type": "text_embeddings_inference", "api_params": {"url": self.base + "/embed"}}
        # Haystack asks for vectors as the model pools them (normalize false).
        text = embedders.HuggingFaceAPITextEmbedder(**params).run(text=TEXTS[0])["embedding"]
        self.assertVectorsClose([text], self.pooled(TEXTS[:1]))
        documents = [haystack.Document(content=t) for t in TEXTS]
        done = embedders.HuggingFaceAPIDocumentEmbedder(**params, progress_bar=False).run(documents=documents)
        self.assertVectorsClose([d.embedding for d in done["documents"]], self.pooled(TEXTS))

    def test_langchain_huggingface_endpoint_embeddings(self):
        optional("langchain_huggingface")
        self.skipTest("langchain-huggingface 1.3.0's HuggingFaceEndpointEmbeddings takes only a Hub repo id "
                      "(a URL is refused) and sends it through the Hub's inference providers, never to a base "
                      "address of ours")


class Tasks(Close):
    """InferenceClient's task protocol, each task at its route."""

    @classmethod
    def setUpClass(cls):
        cls.servers = {}
        for name in ("sequence-classification", "token-classification", "question-answering"):
            cls.servers[name] = Server(os.path.join(MODELS, name), "--log", "warn")

    @classmethod
    def tearDownClass(cls):
        for server in cls.servers.values():
            server.close()

    def client(self, name, path):
        hub = optional("huggingface_hub")
        return hub.InferenceClient(base_url="http://127.0.0.1:%d%s" % (self.servers[name].port, path))

    def ours(self, name, path, body):
        status, _, answer = self.servers[name].post_json(path, body)
        self.assertEqual(status, 200, answer)
        return json.loads(answer)

    def test_text_classification(self):
        client = self.client("sequence-classification", "/predict")
        text = "what a great day"
        want = self.ours("sequence-classification", "/predict", {"inputs": [text]})[0]
        got = client.text_classification(text, top_k=3)
        # InferenceClient reads the server's flat list for one text as its best class.
        best = got if not isinstance(got, list) else got[0]
        self.assertEqual(best.label, want[0]["label"])
        self.assertAlmostEqual(best.score, want[0]["score"], delta=1e-6)
        logits = self.ours("sequence-classification", "/text-classification", {"text": text})["logits"][0]
        labels = ["negative", "neutral", "positive"]
        self.assertAlmostEqual(best.score, logits[labels.index(best.label)], delta=1e-6)

    def test_token_classification(self):
        client = self.client("token-classification", "/tasks/token-classification")
        text = "John lives in Paris with Mary"
        want = self.ours("token-classification", "/token-classification", {"text": text})["entities"]
        self.assertTrue(want)
        got = client.token_classification(text)
        self.assertEqual(len(got), len(want))
        for g, w in zip(got, want):
            self.assertEqual((g.entity_group, g.word, g.start, g.end), (w["label"], w["text"], *w["offset"]))
            self.assertEqual(text[g.start:g.end], g.word)
            self.assertAlmostEqual(g.score, w["score"], delta=1e-6)

    def test_question_answering(self):
        client = self.client("question-answering", "/tasks/question-answering")
        question, context = "Where does John live?", "John lives in Paris with Mary"
        want = self.ours("question-answering", "/question-answering", {"question": question, "context": context})
        got = client.question_answering(question=question, context=context)
        got = got[0] if isinstance(got, list) else got
        self.assertEqual(got.answer, want["answer"])
        self.assertAlmostEqual(got.score, want["score"], delta=1e-6)
        self.assertTrue(0 <= got.start <= got.end <= len(context))

    def test_task_errors_answer_in_the_servers_shape(self):
        for name, path, body in (("token-classification", "/tasks/token-classification", {"inputs": 3}),
                                 ("question-answering", "/tasks/question-answering", {"inputs": {"question": "x"}}),
                                 ("question-answering", "/tasks/question-answering", {"parameters": {}})):
            with self.subTest(path=path, body=body):
                status, _, answer = self.servers[name].post_json(path, body)
                self.assertEqual(status, 422)
                self.assertEqual(json.loads(answer)["error_type"], "Validation")


if __name__ == "__main__":
    unittest.main()
