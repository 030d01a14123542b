#!/usr/bin/env python3
"""The cohere Python client against the server: ClientV2.embed with every embedding type
(float values equal to /v1/embeddings within 1e-6; int8, uint8, binary and ubinary equal to
sentence-transformers' quantize_embeddings of those floats), the same types and `dimensions` on
/v1/embeddings through the openai client, Client.embed on /v1/embed,
ClientV2.rerank against /rerank, and CORS preflights with and without the access key.

Runs in cohere-clients-venv/ below the build folder (made from requirements.txt on first run);
exits 77 (skipped) when the clients cannot be installed."""

import base64
import json
import os
import struct
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from clients_venv import run_in_venv  # noqa: E402
from e2e_test import Server, MODELS, BINARY  # noqa: E402

VENV = os.path.join(os.path.abspath(os.path.dirname(BINARY)), "cohere-clients-venv")
if __name__ == "__main__":
    run_in_venv(__file__, VENV, os.path.join(HERE, "requirements.txt"))

import cohere  # noqa: E402
import numpy as np  # noqa: E402

# sentence-transformers (torch underneath, 6 GB) is not installed with the clients: its
# quantize_embeddings runs in the real-model suite's reference environment, which setup makes once
# in the user's cache (tests/realmodels/make_venv.sh), in one process kept for the whole run.
sys.path.insert(0, os.path.join(HERE, "..", "realmodels"))
from reference_venv import PYTHON as REFERENCE_PYTHON  # noqa: E402

_QUANTIZE = r"""
import json, sys
import numpy as np
try:
    from sentence_transformers.util.quantization import quantize_embeddings
except ImportError:
    from sentence_transformers.quantization import quantize_embeddings
for line in sys.stdin:
    q = json.loads(line)
    ranges = None if q["ranges"] is None else np.array(q["ranges"], dtype=np.float32)
    out = quantize_embeddings(np.array(q["floats"], dtype=np.float32), precision=q["precision"], ranges=ranges)
    print(json.dumps(out.tolist()), flush=True)
"""
_reference = None


def quantize_embeddings(floats, precision, ranges=None):
    """sentence-transformers' quantize_embeddings, from the reference environment."""
    global _reference
    if _reference is None:
        if not os.path.exists(REFERENCE_PYTHON):
            raise unittest.SkipTest("no reference environment with sentence-transformers at %s (scripts/setup.sh makes it)"
                                    % REFERENCE_PYTHON)
        _reference = subprocess.Popen([REFERENCE_PYTHON, "-c", _QUANTIZE], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      text=True)
    query = {"floats": np.asarray(floats, dtype=np.float32).tolist(), "precision": precision,
             "ranges": None if ranges is None else np.asarray(ranges, dtype=np.float32).tolist()}
    _reference.stdin.write(json.dumps(query) + "\n")
    _reference.stdin.flush()
    line = _reference.stdout.readline()
    if not line:
        raise AssertionError("the reference quantize_embeddings ended early")
    return np.array(json.loads(line))

EMBEDDER = os.path.join(MODELS, "bert-tiny")
CROSS_ENCODER = os.path.join(MODELS, "cross-encoder")
TEXTS = ["hello there", "Plants make food by photosynthesis in their leaves.",
         "The stock market fell sharply on Tuesday.", "naïve café, 東京 and emoji 🙂", "yes"]
KEY = "cohere-test-key"


def url(server):
    return "http://127.0.0.1:%d" % server.port


class Embed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(EMBEDDER)
        cls.client = cohere.ClientV2(api_key="unused", base_url=url(cls.server))

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def ours(self, texts, **members):
        status, _, body = self.server.post_json("/v1/embeddings", {"input": texts, **members})
        self.assertEqual(status, 200, body[:300])
        return np.array([d["embedding"] for d in json.loads(body)["data"]], dtype=np.float32)

    def test_every_embedding_type_equals_our_vectors_and_their_packing(self):
        floats = self.ours(TEXTS)
        types = ["float", "int8", "uint8", "binary", "ubinary", "base64"]
        unit = np.array([[-1.0] * floats.shape[1], [1.0] * floats.shape[1]], dtype=np.float32)
        for input_type in ("search_document", "search_query", "classification", "clustering"):
            with self.subTest(input_type=input_type):
                answer = self.client.embed(model="bert-tiny", texts=TEXTS, input_type=input_type,
                                           embedding_types=types)
                self.assertEqual(answer.texts, TEXTS)
                self.assertGreater(answer.meta.billed_units.input_tokens, len(TEXTS))
                e = answer.embeddings
                np.testing.assert_allclose(np.array(e.float_), floats, atol=1e-6, rtol=0)
                decoded = [struct.unpack("<%df" % floats.shape[1], base64.b64decode(b)) for b in e.base64]
                np.testing.assert_array_equal(np.array(decoded, dtype=np.float32), floats)
                # Each text alone: quantize_embeddings packs a batch's bits as one run.
                for i, row in enumerate(floats):
                    one = row[None, :]
                    self.assertEqual(e.int8[i], quantize_embeddings(one, precision="int8", ranges=unit)[0].tolist())
                    self.assertEqual(e.uint8[i], quantize_embeddings(one, precision="uint8", ranges=unit)[0].tolist())
                    self.assertEqual(e.binary[i], quantize_embeddings(one, precision="binary")[0].tolist())
                    self.assertEqual(e.ubinary[i], quantize_embeddings(one, precision="ubinary")[0].tolist())

    def test_the_packing_over_many_values(self):
        # Values across [-1, 1] and past it, as the float32 steps fall, against a fixture from the server.
        rng = np.random.default_rng(7)
        texts = [" ".join("w%d" % rng.integers(0, 5000) for _ in range(rng.integers(1, 40))) for _ in range(64)]
        answer = self.client.embed(model="bert-tiny", texts=texts, input_type="search_document",
                                   embedding_types=["float", "int8", "uint8", "binary", "ubinary"])
        floats = np.array(answer.embeddings.float_, dtype=np.float32)
        unit = np.array([[-1.0] * floats.shape[1], [1.0] * floats.shape[1]], dtype=np.float32)
        np.testing.assert_array_equal(np.array(answer.embeddings.int8),
                                      quantize_embeddings(floats, precision="int8", ranges=unit))
        np.testing.assert_array_equal(np.array(answer.embeddings.uint8),
                                      quantize_embeddings(floats, precision="uint8", ranges=unit))
        # With 32 values a row, packbits' flattened run and the rows' bytes coincide.
        np.testing.assert_array_equal(np.array(answer.embeddings.binary), quantize_embeddings(floats, precision="binary"))
        np.testing.assert_array_equal(np.array(answer.embeddings.ubinary),
                                      quantize_embeddings(floats, precision="ubinary"))

    def test_defaults_truncation_dimension_and_errors(self):
        plain = self.client.embed(model="bert-tiny", texts=TEXTS[:2], input_type="search_query")
        self.assertEqual(sorted(k for k, v in plain.embeddings if v is not None), ["float_"])
        short = self.client.embed(model="bert-tiny", texts=TEXTS[:1], input_type="search_query", output_dimension=8)
        self.assertEqual(len(short.embeddings.float_[0]), 8)
        self.assertAlmostEqual(float(np.linalg.norm(short.embeddings.float_[0])), 1.0, places=5)
        long_text = "word " * 400
        cut = self.client.embed(model="bert-tiny", texts=[long_text], input_type="search_document", truncate="END")
        self.assertEqual(len(cut.embeddings.float_[0]), 32)
        # START keeps the end of a long text, as /embed's truncation_direction "Left" does.
        varied = " ".join("w%d" % i for i in range(300))
        start = self.client.embed(model="bert-tiny", texts=[varied], input_type="search_document", truncate="START")
        status, _, left = self.server.post_json("/embed", {"inputs": varied, "truncate": True,
                                                           "truncation_direction": "Left"})
        self.assertEqual(status, 200, left[:300])
        np.testing.assert_allclose(np.array(start.embeddings.float_), np.array(json.loads(left)), atol=1e-6, rtol=0)
        end = self.client.embed(model="bert-tiny", texts=[varied], input_type="search_document", truncate="END")
        self.assertGreater(np.abs(np.array(start.embeddings.float_) - np.array(end.embeddings.float_)).max(), 1e-3)
        for kwargs, status in (({"texts": [long_text], "truncate": "NONE"}, 413),
                               ({"texts": ["a"], "embedding_types": ["int4"]}, 400),
                               ({"texts": ["a", ""]}, 400)):
            with self.subTest(kwargs=str(kwargs)[:60]):
                with self.assertRaises(cohere.core.ApiError) as raised:
                    self.client.embed(model="bert-tiny", input_type="search_query", **kwargs)
                self.assertEqual(raised.exception.status_code, status)
                self.assertIn("message", raised.exception.body["error"])

    def test_the_output_types_on_v1_embeddings_through_the_openai_client(self):
        import openai
        client = openai.OpenAI(api_key="unused", base_url=url(self.server) + "/v1")
        floats = self.ours(TEXTS)
        default = client.embeddings.create(model="bert-tiny", input=TEXTS)  # base64, decoded by the client
        np.testing.assert_allclose(np.array([d.embedding for d in default.data]), floats, atol=1e-6, rtol=0)
        # dimensions: the first values at unit length again, as our route cuts them, with the client's
        # base64 default (which it decodes) and as floats.
        cut = self.ours(TEXTS, dimensions=8)
        for formats in ({}, {"encoding_format": "float"}):
            with self.subTest(dimensions=8, **formats):
                answer = client.embeddings.create(model="bert-tiny", input=TEXTS, dimensions=8, **formats)
                np.testing.assert_allclose(np.array([d.embedding for d in answer.data]), cut, atol=1e-6, rtol=0)
        unit = np.array([[-1.0] * floats.shape[1], [1.0] * floats.shape[1]], dtype=np.float32)
        for precision in ("int8", "uint8", "binary", "ubinary"):
            with self.subTest(precision=precision):
                answer = client.embeddings.create(model="bert-tiny", input=TEXTS, encoding_format=precision)
                ranges = unit if precision in ("int8", "uint8") else None
                np.testing.assert_array_equal(np.array([d.embedding for d in answer.data]),
                                              quantize_embeddings(floats, precision=precision, ranges=ranges))

    def test_the_v1_client(self):
        v1 = cohere.Client(api_key="unused", base_url=url(self.server))
        floats = self.ours(TEXTS[:3])
        plain = v1.embed(texts=TEXTS[:3], model="bert-tiny", input_type="search_document")
        self.assertEqual(plain.response_type, "embeddings_floats")
        np.testing.assert_allclose(np.array(plain.embeddings), floats, atol=1e-6, rtol=0)
        typed = v1.embed(texts=TEXTS[:3], model="bert-tiny", input_type="search_document", embedding_types=["ubinary"])
        self.assertEqual(typed.response_type, "embeddings_by_type")
        self.assertEqual(typed.embeddings.ubinary, quantize_embeddings(floats, precision="ubinary").tolist())


class Rerank(unittest.TestCase):
    def test_rerank_equals_our_route(self):
        server = Server(CROSS_ENCODER, "--sequence-classification")
        try:
            query = "how do plants make their food"
            status, _, body = server.post_json("/rerank", {"query": query, "texts": TEXTS})
            self.assertEqual(status, 200, body[:300])
            ours = {a["index"]: a["score"] for a in json.loads(body)}
            answer = cohere.ClientV2(api_key="unused", base_url=url(server)).rerank(
                model="rerank-test", query=query, documents=TEXTS, top_n=3)
            self.assertEqual([r.index for r in answer.results], sorted(ours, key=ours.get, reverse=True)[:3])
            for r in answer.results:
                self.assertAlmostEqual(r.relevance_score, ours[r.index], delta=1e-6)
        finally:
            server.close()


class Cors(unittest.TestCase):
    ORIGIN = "http://localhost:3000"

    def preflight(self, server, origin):
        return server.request("OPTIONS", "/v2/embed", headers={
            "Origin": origin, "Access-Control-Request-Method": "POST",
            "Access-Control-Request-Headers": "authorization, content-type"})

    def test_preflight_refusal_and_the_key(self):
        server = Server(EMBEDDER, "--cors-allow-origin", self.ORIGIN + ",https://app.example",
                        env={"TAVRIN_API_KEY": KEY})
        try:
            status, headers, _ = self.preflight(server, self.ORIGIN)
            self.assertEqual(status, 204)
            self.assertEqual(headers["access-control-allow-origin"], self.ORIGIN)
            self.assertEqual(headers["access-control-allow-headers"], "authorization, content-type")
            self.assertIn("POST", headers["access-control-allow-methods"])
            status, headers, body = self.preflight(server, "https://evil.example")
            self.assertEqual(status, 403)
            self.assertNotIn("access-control-allow-origin", headers)
            self.assertIn("evil.example", json.loads(body)["error"])

            request = json.dumps({"texts": ["hello"], "input_type": "search_query"})
            status, headers, _ = server.request("POST", "/v2/embed", body=request, headers={
                "Origin": self.ORIGIN, "Content-Type": "application/json"})
            self.assertEqual(status, 401)  # the key is still needed, and the page may read why
            self.assertEqual(headers["access-control-allow-origin"], self.ORIGIN)
            status, headers, _ = server.request("POST", "/v2/embed", body=request, headers={
                "Origin": self.ORIGIN, "Content-Type": "application/json", "Authorization": "Bearer " + KEY})
            self.assertEqual(status, 200)
            self.assertEqual(headers["access-control-allow-origin"], self.ORIGIN)
            self.assertEqual(headers["vary"], "Origin")
            answer = cohere.ClientV2(api_key=KEY, base_url=url(server)).embed(
                model="bert-tiny", texts=["hello"], input_type="search_query")
            self.assertEqual(len(answer.embeddings.float_[0]), 32)
        finally:
            server.close()

    def test_nothing_without_the_option_and_any_origin_with_a_star(self):
        plain = Server(EMBEDDER)
        star = Server(EMBEDDER, "--cors-allow-origin", "*")
        try:
            status, headers, _ = self.preflight(plain, self.ORIGIN)
            self.assertNotEqual(status, 204)
            self.assertFalse([h for h in headers if h.startswith("access-control-")])
            status, headers, _ = plain.post_json("/v1/embeddings", {"input": "hello"})
            self.assertFalse([h for h in headers if h.startswith("access-control-")])

            status, headers, _ = self.preflight(star, "https://anything.example")
            self.assertEqual((status, headers["access-control-allow-origin"]), (204, "*"))
        finally:
            plain.close()
            star.close()


if __name__ == "__main__":
    unittest.main()
