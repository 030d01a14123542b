#!/usr/bin/env python3
"""End-to-end tests of build/tavrin-quantize: int8 copies of the torch-exported
test models, served with --quantized, against the float models on the same texts.
Only forms that are accurate on every CPU are held to these figures; the others are
checked for the start-up warning, with the CPU faked through TAVRIN_CPU_FEATURES.

With TAVRIN_QUANTIZE_LARGE=1 the MiniLM-sized and BERT-base-sized benchmark models
(build/minilm, build/bert-base, build/bert-base-classifier; see
src/openai/bench/make_minilm.py and src/embeddings/bench/make_bert_base.py) and the
trained build/all-MiniLM-L6-v2 and build/ms-marco-MiniLM-L6-v2 (see
src/quantize/compare.py) are compared too when present."""

import json
import math
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from urllib.parse import urlencode

sys.path.insert(0, os.path.dirname(__file__))
from e2e_test import Server, MODELS, SOURCE  # noqa: E402

QUANTIZE = os.path.join(os.environ.get("TAVRIN_BINARY_DIR", "build"), "tavrin-quantize")
LARGE = os.environ.get("TAVRIN_QUANTIZE_LARGE") == "1"

TEXTS = [
    "hello world",
    "The quick brown fox jumps over the lazy dog.",
    "I loved this film; the acting was superb and the ending made me cry.",
    "Terrible service, cold food, and we waited an hour for the bill.",
    "It was fine. Nothing special.",
    "Paris is the capital of France and its largest city.",
    "Grace Hopper worked on the Harvard Mark I computer in 1944.",
    "Alan Turing was born in London.",
    "How do I reset my password?",
    "What is the boiling point of water at sea level?",
    "Stock markets fell 3.2% on Tuesday after the central bank raised rates.",
    "def add(a, b): return a + b",
    "SELECT name FROM users WHERE id = 42;",
    "The mitochondria is the powerhouse of the cell.",
    "Ein kleiner Hund läuft über die Straße.",
    "La vie est belle quand le soleil brille.",
    "東京は日本の首都です。",
    "Emojis like 🙂 and 🚀 appear in chat messages.",
    "URGENT!!! Click here to claim your $1,000,000 prize now!!!",
    "The patient presented with fever, cough and shortness of breath.",
    "In 1969, Apollo 11 landed on the Moon.",
    "she sells sea shells by the sea shore",
    "Photosynthesis converts light energy into chemical energy stored in glucose.",
    "Please find attached the quarterly report for your review.",
    "a",
    "Why? Because.",
    "The committee will reconvene next Thursday at 10:30 a.m. in room 4B.",
    "Rain, rain, go away; come again another day.",
    "Machine learning models can be compressed by quantizing their weights to eight bits.",
    "Berlin, Madrid and Rome are European capitals with long histories.",
    " ".join(["This sentence repeats to fill a longer window."] * 12),
]
QUESTIONS = [
    ("Where is the capital?", "Paris is the capital of France."),
    ("Who wrote the first compiler?", "Grace Hopper wrote the first compiler in 1952."),
    ("When did Apollo 11 land?", "In 1969, Apollo 11 landed on the Moon."),
    ("What converts light?", "Photosynthesis converts light energy into chemical energy."),
]


def quantized_copy(folder, flags=()):
    """A model folder holding only config.json, tokenizer.json and model-quantized.onnx."""
    out = tempfile.mkdtemp(prefix="tavrin-quantized-")
    for name in ("config.json", "tokenizer.json"):
        shutil.copy(os.path.join(folder, name), out)
    args = [QUANTIZE, os.path.join(folder, "model-optimized.onnx"), os.path.join(out, "model-quantized.onnx")]
    done = subprocess.run(args + list(flags), capture_output=True, text=True, timeout=300)
    if done.returncode != 0:
        raise AssertionError(done.stderr)
    return out


def cosine(a, b):
    return sum(x * y for x, y in zip(a, b)) / math.sqrt(sum(x * x for x in a) * sum(y * y for y in b))


def argmax(row):
    return max(range(len(row)), key=row.__getitem__)


class Pair:
    """The float model and its int8 copy, each in its own server."""

    def __init__(self, folder, *args, flags=()):
        self.folder = quantized_copy(folder, flags)
        self.float = self.int8 = None
        try:
            self.float = Server(folder, *args)
            self.int8 = Server(self.folder, "--quantized", *args)
        except BaseException:
            self.close()
            raise

    def get(self, path, **query):
        answers = []
        for server in (self.float, self.int8):
            status, headers, body = server.request("GET", path + "?" + urlencode(query))
            if status != 200 or headers["content-type"] != "application/json":
                raise AssertionError("%s %s: %d %s" % (path, query, status, body[:300]))
            answers.append(json.loads(body))
        return answers

    def close(self):
        for server in (self.float, self.int8):
            if server is not None:
                server.close()
        shutil.rmtree(self.folder, ignore_errors=True)


class Tool(unittest.TestCase):
    def run_tool(self, *args):
        return subprocess.run([QUANTIZE, *args], capture_output=True, text=True, timeout=120)

    def test_bad_input_exits_1_with_a_reason(self):
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "out.onnx")
            cases = [
                ((os.path.join(MODELS, "edge-not-a-model", "model-optimized.onnx"), out), "not an ONNX model"),
                ((os.path.join(MODELS, "bert-tiny", "config.json"), out), "not an ONNX model"),
                ((os.path.join(tmp, "missing.onnx"), out), "cannot read"),
                ((os.path.join(MODELS, "bert-tiny"), out), "is a folder"),
                ((os.path.join(MODELS, "bert-tiny", "model-optimized.onnx"),), "usage"),
                ((os.path.join(MODELS, "bert-tiny", "model-optimized.onnx"), out, "--bogus"), "unknown option"),
                ((os.path.join(MODELS, "bert-tiny", "model-optimized.onnx"), out, "--form", "s9"), "unknown form s9"),
                ((os.path.join(MODELS, "bert-tiny", "model-optimized.onnx"), out, "--form"), "--form needs a name"),
                ((os.path.join(MODELS, "bert-tiny", "model-optimized.onnx"), out, "--form", "s8", "--reduce-range"),
                 "conflict"),
            ]
            for args, message in cases:
                with self.subTest(args=args):
                    done = self.run_tool(*args)
                    self.assertEqual(done.returncode, 1, done.stderr)
                    self.assertIn(message, done.stderr)
                    self.assertFalse(os.path.exists(out))

    def test_exclusions_and_file_size(self):
        with tempfile.TemporaryDirectory() as tmp:
            src = os.path.join(MODELS, "bert-tiny", "model-optimized.onnx")
            out = os.path.join(tmp, "out.onnx")
            done = self.run_tool(src, out)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertRegex(done.stdout, r"^8 MatMul/Gemm nodes quantized, 4 left in float, form s8-7bit: ")
            # The embedding tables stay float; the linear layers shrink fourfold.
            self.assertLess(os.path.getsize(out), os.path.getsize(src))
            done = self.run_tool(src, out, "--exclude", "/layers.0/qkv/MatMul", "nope")
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertRegex(done.stdout, r"^7 MatMul/Gemm nodes quantized, 5 left in float, form s8-7bit: ")


class TorchExported(unittest.TestCase):
    """Every text pipeline on the int8 copies of the torch-exported test models."""

    def check_sentence_vectors(self, folder, flags=(), minimum=0.99):
        pair = Pair(folder, "--sentence-transformers", flags=flags)
        try:
            worst = 1.0
            for text in TEXTS:
                f, q = pair.get("/sentence-transformers", text=text)
                self.assertEqual(f["shape"], q["shape"])
                self.assertEqual(f["texts"], q["texts"])
                for a, b in zip(f["outputs"], q["outputs"]):
                    worst = min(worst, cosine(a, b))
            f, q = pair.get("/embeddings", text=TEXTS[2])
            self.assertEqual(f["shape"], q["shape"])
            rows = [cosine(a, b) for a, b in zip(f["outputs"], q["outputs"])] if f["shape"] and len(f["shape"]) == 2 else None
            print("\n%s (%s): worst sentence-vector cosine %.5f%s" % (
                os.path.basename(folder), " ".join(flags) or "default", worst,
                "" if rows is None else ", worst token cosine %.5f" % min(rows)), file=sys.stderr)
            self.assertGreaterEqual(worst, minimum)
        finally:
            pair.close()

    def check_winners(self, folder, route, args, minimum=0.95, **extra):
        pair = Pair(folder, *args)
        try:
            agree, moved = 0, 0.0
            for text in TEXTS:
                f, q = pair.get(route, text=text, **extra)
                self.assertEqual(f["shape"], q["shape"])
                agree += all(argmax(a) == argmax(b) for a, b in zip(f["logits"], q["logits"]))
                moved = max(moved, *(abs(x - y) for a, b in zip(f["logits"], q["logits"]) for x, y in zip(a, b)))
            # Random-weight heads pick nearly the same class for every text, so the
            # probabilities themselves are held close too.
            print("\n%s %s: winners agree on %d of %d texts, largest probability change %.5f" % (
                os.path.basename(folder), route, agree, len(TEXTS), moved), file=sys.stderr)
            self.assertGreaterEqual(agree / len(TEXTS), minimum)
            self.assertLess(moved, 0.02)
        finally:
            pair.close()

    # The forms that are accurate on every CPU.
    FLAGS = ((), ("--per-tensor",), ("--form", "u8u8"))

    def test_sentence_vectors(self):
        for flags in self.FLAGS:
            with self.subTest(flags=flags):
                self.check_sentence_vectors(os.path.join(MODELS, "bert-tiny"), flags)

    def test_classification_winners(self):
        self.check_winners(os.path.join(MODELS, "sequence-classification"), "/text-classification",
                           ("--sequence-classification",))

    def test_cross_encoder_scores(self, folder=os.path.join(MODELS, "cross-encoder")):
        pair = Pair(folder, "--sequence-classification")
        try:
            worst = 0.0
            for text in TEXTS:
                f, q = pair.get("/cross-encoding", text="what is this about?", document=text)
                self.assertEqual(f["shape"], q["shape"])
                worst = max(worst, abs(f["logits"][0][0] - q["logits"][0][0]))
            print("\n%s: largest score difference %.5f" % (os.path.basename(folder), worst), file=sys.stderr)
            self.assertLess(worst, 0.02)
        finally:
            pair.close()

    def test_token_classification_answers(self):
        pair = Pair(os.path.join(MODELS, "token-classification"), "--token-classification")
        try:
            same = total = 0
            for text in TEXTS:
                f, q = pair.get("/token-classification", text=text)
                self.assertEqual(type(f), type(q))
                labels_f = json.dumps(f, sort_keys=True)
                total += 1
                same += labels_f == json.dumps(q, sort_keys=True) or _same_entities(f, q)
            print("\ntoken-classification: same entities on %d of %d texts" % (same, total), file=sys.stderr)
            self.assertGreaterEqual(same / total, 0.9)
        finally:
            pair.close()

    def test_question_answering_answers(self):
        pair = Pair(os.path.join(MODELS, "question-answering"), "--question-answering")
        try:
            same = 0
            for question, context in QUESTIONS + [(t, t) for t in TEXTS[:10]]:
                f, q = pair.get("/question-answering", question=question, context=context)
                self.assertEqual(sorted(f), sorted(q))
                same += (f["start_idx"], f["end_idx"]) == (q["start_idx"], q["end_idx"])
            print("\nquestion-answering: same span on %d of %d" % (same, len(QUESTIONS) + 10), file=sys.stderr)
            self.assertGreaterEqual(same / (len(QUESTIONS) + 10), 0.9)
        finally:
            pair.close()


def _same_entities(f, q):
    """Entity lists agree on words and labels (scores may move)."""
    def strip(value):
        if isinstance(value, dict):
            return {k: strip(v) for k, v in value.items() if k not in ("score", "took")}
        if isinstance(value, list):
            return [strip(v) for v in value]
        return value
    return strip(f) == strip(q)


class StartUpWarning(unittest.TestCase):
    """A server warns once when its int8 model's recorded form can saturate on its CPU."""

    WARNING = "warning: this int8 model was written in the form"

    def test_forms_that_saturate_without_vnni_are_named_at_start_up(self):
        no_vnni, vnni = "avx2", "avx2,avx512_vnni"
        cases = [  # flags, faked CPU, whether it warns
            (("--form", "s8"), no_vnni, True),
            (("--form", "qdq-s8s8"), no_vnni, True),
            (("--form", "s8"), vnni, False),
            (("--form", "s8"), "avx2,amx_int8", False),
            ((), no_vnni, False),
            (("--form", "u8u8"), no_vnni, False),
        ]
        copies = {}
        try:
            for flags, cpu, warns in cases:
                with self.subTest(flags=flags, cpu=cpu):
                    if flags not in copies:
                        copies[flags] = quantized_copy(os.path.join(MODELS, "bert-tiny"), flags)
                    server = Server(copies[flags], "--quantized", env={"TAVRIN_CPU_FEATURES": cpu})
                    try:
                        lines = [line for line in server.stdout().splitlines() if line.startswith(self.WARNING)]
                    finally:
                        server.close()
                    self.assertEqual(len(lines), 1 if warns else 0, lines)
                    if warns:
                        self.assertIn("'%s'" % flags[1], lines[0])
                        self.assertIn("tavrin-quantize --form s8-7bit", lines[0])
            # The shared form of the weights keeps the model's metadata.
            server = Server(copies[("--form", "s8")], "--quantized",
                            env={"TAVRIN_CPU_FEATURES": no_vnni, "TAVRIN_SHARED_WEIGHTS": "1"})
            try:
                self.assertEqual(server.stdout().count(self.WARNING), 1, server.stdout())
            finally:
                server.close()
            # A float model says nothing of a form.
            server = Server(os.path.join(MODELS, "bert-tiny"), env={"TAVRIN_CPU_FEATURES": no_vnni})
            try:
                self.assertNotIn(self.WARNING, server.stdout())
            finally:
                server.close()
        finally:
            for folder in copies.values():
                shutil.rmtree(folder, ignore_errors=True)


@unittest.skipUnless(LARGE, "set TAVRIN_QUANTIZE_LARGE=1 for the benchmark-sized models")
class BenchmarkSized(TorchExported):
    BUILD = os.environ.get("TAVRIN_BINARY_DIR", os.path.join(SOURCE, "build"))

    def folder(self, name):
        path = os.path.join(self.BUILD, name)
        if not os.path.exists(os.path.join(path, "model-optimized.onnx")):
            self.skipTest("no " + path)
        return path

    def test_sentence_vectors(self):
        for name in ("minilm", "bert-base"):
            for flags in self.FLAGS:
                with self.subTest(model=name, flags=flags):
                    self.check_sentence_vectors(self.folder(name), flags)

    def test_trained_sentence_vectors(self):
        # Trained weights and activations have outliers that one scale per tensor of
        # activations blurs; this is what the default keeps on all-MiniLM-L6-v2.
        self.check_sentence_vectors(self.folder("all-MiniLM-L6-v2"), minimum=0.975)

    def test_classification_winners(self):
        self.check_winners(self.folder("bert-base-classifier"), "/text-classification", ("--sequence-classification",))

    def test_cross_encoder_scores(self):
        super().test_cross_encoder_scores(self.folder("ms-marco-MiniLM-L6-v2"))

    test_token_classification_answers = test_question_answering_answers = None


if __name__ == "__main__":
    unittest.main()
