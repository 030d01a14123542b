#!/usr/bin/env python3
"""LangChain's clients from PyPI against build/tavrin, each with the access key as its API key:
langchain-openai's OpenAIEmbeddings on /v1 (check_embedding_ctx_length=False, so it sends text
rather than tiktoken's token ids) and langchain-cohere's CohereRerank on /v2/rerank, by base_url
or by a cohere.ClientV2 of its own. Values equal our own routes' within 1e-6.

Runs in langchain-clients-venv/ below the build folder (made from requirements.txt on first run);
exits 77 (skipped) when the clients cannot be installed."""

import json
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from clients_venv import run_in_venv  # noqa: E402
from e2e_test import BINARY, MODELS, Server  # noqa: E402

VENV = os.path.join(os.path.abspath(os.path.dirname(BINARY)), "langchain-clients-venv")
if __name__ == "__main__":
    run_in_venv(__file__, VENV, os.path.join(HERE, "requirements.txt"))

import cohere  # noqa: E402
import openai  # noqa: E402
from langchain_cohere import CohereRerank  # noqa: E402
from langchain_core.documents import Document  # noqa: E402
from langchain_openai import OpenAIEmbeddings  # noqa: E402

KEY = "langchain-test-key"
TEXTS = ["hello there", "Plants make food by photosynthesis in their leaves.",
         "The stock market fell sharply on Tuesday.", "naïve café, 東京 and emoji 🙂", "yes"]


class Ours(unittest.TestCase):
    """A server started with the access key, and our own routes' answers."""
    MODEL = ARGS = None

    @classmethod
    def setUpClass(cls):
        cls.server = Server(os.path.join(MODELS, cls.MODEL), *cls.ARGS, "--log", "warn", env={"TAVRIN_API_KEY": KEY})
        cls.base = "http://127.0.0.1:%d" % cls.server.port

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def ours(self, path, body):
        status, _, answer = self.server.request("POST", path, body=json.dumps(body), headers={
            "Content-Type": "application/json", "Authorization": "Bearer " + KEY})
        self.assertEqual(status, 200, answer[:300])
        return json.loads(answer)

    def assertVectorsClose(self, got, want):
        self.assertEqual([len(v) for v in got], [len(v) for v in want])
        for g, w in zip(got, want):
            for a, b in zip(g, w):
                self.assertAlmostEqual(a, b, delta=1e-6)


class Embeddings(Ours):
    MODEL, ARGS = "bert-tiny", ()

    def client(self, **settings):
        return OpenAIEmbeddings(model="bert-tiny", base_url=self.base + "/v1", api_key=KEY,
                                check_embedding_ctx_length=False, **settings)

    def vectors(self, texts, **members):
        return [d["embedding"] for d in self.ours("/v1/embeddings", {"input": texts, **members})["data"]]

    def test_documents_and_queries_equal_our_vectors(self):
        want = self.vectors(TEXTS)
        self.assertVectorsClose(self.client().embed_documents(TEXTS), want)
        # chunk_size splits the texts over several requests; the vectors stay the same.
        self.assertVectorsClose(self.client(chunk_size=2).embed_documents(TEXTS), want)
        self.assertVectorsClose([self.client().embed_query(TEXTS[1])], want[1:2])

    def test_dimensions_and_our_members_through_model_kwargs(self):
        self.assertVectorsClose(self.client(dimensions=8).embed_documents(TEXTS), self.vectors(TEXTS, dimensions=8))
        long_text = " ".join("word%d" % (i % 50) for i in range(600))
        whole = self.client(model_kwargs={"extra_body": {"long_inputs": "mean"}}).embed_query(long_text)
        self.assertVectorsClose([whole], self.vectors([long_text], long_inputs="mean"))

    def test_a_wrong_key_is_refused(self):
        client = OpenAIEmbeddings(model="bert-tiny", base_url=self.base + "/v1", api_key="wrong",
                                  check_embedding_ctx_length=False, max_retries=0)
        with self.assertRaises(openai.AuthenticationError):
            client.embed_query("hello")


class Rerank(Ours):
    MODEL, ARGS = "cross-encoder", ("--sequence-classification",)
    QUERY = "how do plants make their food"

    def scores(self):
        return {a["index"]: a["score"] for a in self.ours("/rerank", {"query": self.QUERY, "texts": TEXTS})}

    def check(self, results, ours, top_n):
        self.assertEqual([r["index"] for r in results], sorted(ours, key=ours.get, reverse=True)[:top_n])
        for r in results:
            self.assertAlmostEqual(r["relevance_score"], ours[r["index"]], delta=1e-6)

    def test_rerank_by_base_url_and_by_client(self):
        ours = self.scores()
        by_url = CohereRerank(model="rerank-test", base_url=self.base, cohere_api_key=KEY, top_n=3)
        self.check(by_url.rerank(TEXTS, self.QUERY), ours, 3)
        self.check(by_url.rerank(TEXTS, self.QUERY, top_n=None), ours, len(TEXTS))
        by_client = CohereRerank(model="rerank-test", client=cohere.ClientV2(api_key=KEY, base_url=self.base), top_n=2)
        self.check(by_client.rerank(TEXTS, self.QUERY), ours, 2)

    def test_compress_documents_keeps_the_best_with_their_scores(self):
        ours = self.scores()
        documents = [Document(page_content=t, metadata={"n": i}) for i, t in enumerate(TEXTS)]
        kept = CohereRerank(model="rerank-test", base_url=self.base, cohere_api_key=KEY, top_n=2).compress_documents(
            documents, self.QUERY)
        self.check([{"index": d.metadata["n"], "relevance_score": d.metadata["relevance_score"]} for d in kept], ours, 2)
        self.assertEqual([d.page_content for d in kept], [TEXTS[d.metadata["n"]] for d in kept])


if __name__ == "__main__":
    unittest.main()
