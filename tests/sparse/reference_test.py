#!/usr/bin/env python3
"""Sparse vectors of a real masked-LM against sentence-transformers' SparseEncoder (MLMTransformer
then SpladePooling: max over tokens of log(1 + relu(logits))), within 1e-4 per entry.

The model is the first of CANDIDATES the Hub gives: SPLADE models first, then a plain masked-LM
of the same architecture, which the formula serves just as well (its vectors are only less
sparse). Runs in the reference venv of tests/realmodels; exit status 77 (a ctest skip), with
the reason, without it or when the Hub gives none of the models."""

import hashlib
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("TAVRIN_SOURCE_DIR", os.path.join(HERE, "..", ".."))
REALMODELS = os.path.join(SOURCE, "tests", "realmodels")
sys.path.insert(0, REALMODELS)
import reference_venv  # noqa: E402

CANDIDATES = ["prithivida/Splade_PP_en_v1", "naver/splade-cocondenser-ensembledistil",
              "distilbert/distilbert-base-uncased"]


if __name__ == "__main__":
    reference_venv.enter(__file__)

import json  # noqa: E402
import unittest  # noqa: E402

import torch  # noqa: E402

sys.path.insert(0, REALMODELS)
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
import prepare  # noqa: E402
from e2e_test import Server  # noqa: E402

torch.set_num_threads(4)
APART = 1e-4
TEXTS = ["The capital of France is Paris.", "sparse retrieval with learned term weights",
         "What is the boiling point of water at sea level?", "ok"]


def first_available():
    notes = []
    for repo in CANDIDATES:
        try:
            snapshot, commit, note = prepare.fetch(repo)
            return repo, snapshot, commit, "; ".join(notes + ([note] if note else []))
        except prepare.Unavailable as e:
            notes.append(str(e))
    raise unittest.SkipTest("; ".join(notes))


def export_fill_mask(snapshot, out):
    from optimum.exporters.onnx import main_export
    main_export(snapshot, output=out, task="fill-mask", device="cpu", do_validation=False)


class SparseReference(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.repo, snapshot, commit, note = first_available()
        if note:
            print(f"note: {note}", file=sys.stderr)
        print(f"model: {cls.repo}", file=sys.stderr)
        key = commit[:16] + "-" + hashlib.sha256(
            json.dumps([prepare.versions(), "fill-mask"], sort_keys=True).encode()).hexdigest()[:12]
        export = prepare.cached(cls.repo.replace("/", "--") + "--fill-mask", key,
                                lambda out: export_fill_mask(snapshot, out))
        cls.tmp = tempfile.mkdtemp(prefix="tavrin-sparse-", dir=prepare.cache_root())
        served = os.path.join(cls.tmp, "served")
        prepare.run_import(export, served, cls.repo)
        from sentence_transformers import SparseEncoder
        from sentence_transformers.sparse_encoder.models import MLMTransformer, SpladePooling
        cls.reference = SparseEncoder(modules=[MLMTransformer(snapshot), SpladePooling(pooling_strategy="max")],
                                      device="cpu")
        cls.server = Server(served, "--sparse-embeddings", "--threads", "4")

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_vectors_equal_the_sparse_encoder(self):
        with torch.no_grad():
            want = self.reference.encode(TEXTS, convert_to_tensor=True).to_dense().numpy()
        status, _, raw = self.server.post_json("/embed_sparse", {"inputs": TEXTS})
        self.assertEqual(status, 200, raw[:300])
        lists = json.loads(raw)
        for i, (text, entries) in enumerate(zip(TEXTS, lists)):
            with self.subTest(text=text):
                got = {e["index"]: e["value"] for e in entries}
                expected = {int(j): float(v) for j, v in enumerate(want[i]) if v > 0}
                # An entry within APART of zero may fall either side of it.
                for j in set(got) | set(expected):
                    self.assertLessEqual(abs(got.get(j, 0.0) - expected.get(j, 0.0)), APART, f"index {j}")
                self.assertGreater(len(got), 0)


if __name__ == "__main__":
    unittest.main()
