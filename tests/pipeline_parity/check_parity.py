#!/usr/bin/python3
"""Sends every case of expected.json (written by gen_expected.js from the reference tokenizer
and runtime) to build/tavrin serving its test model, and compares the answers: numbers
within 1e-5, everything else (texts, shapes, indices, labels, offsets) exactly. The measured
time is not compared.

usage: check_parity.py [MODEL...]     (default: every model of expected.json)
"""
import json
import math
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from e2e_test import MODELS, Server  # noqa: E402

TOLERANCE = 1e-5
IGNORED = {"took"}


def first_difference(expected, actual, where="$"):
    """Path and both values of the first place where two answers differ, or None."""
    if isinstance(expected, float) or isinstance(actual, float):
        if isinstance(expected, (int, float)) and isinstance(actual, (int, float)) \
                and not isinstance(expected, bool) and not isinstance(actual, bool) \
                and math.isfinite(expected) and abs(expected - actual) <= TOLERANCE:
            return None
        return where, expected, actual
    if type(expected) is not type(actual):
        return where, expected, actual
    if isinstance(expected, dict):
        for key in sorted((set(expected) | set(actual)) - IGNORED):
            if key not in actual or key not in expected:
                return f"{where}.{key}", expected.get(key, "<missing>"), actual.get(key, "<missing>")
            found = first_difference(expected[key], actual[key], f"{where}.{key}")
            if found:
                return found
        return None
    if isinstance(expected, list):
        for i, (e, a) in enumerate(zip(expected, actual)):
            found = first_difference(e, a, f"{where}[{i}]")
            if found:
                return found
        if len(expected) != len(actual):
            return f"{where} (length)", len(expected), len(actual)
        return None
    return None if expected == actual else (where, expected, actual)


def short(value, limit=200):
    text = json.dumps(value, ensure_ascii=False)
    return text if len(text) <= limit else text[:limit] + "..."


def describe(where, want, got):
    if isinstance(want, str) and isinstance(got, str):
        at = next((i for i, (a, b) in enumerate(zip(want, got)) if a != b), min(len(want), len(got)))
        return (f"{where}: texts differ at character {at}: reference ...{short(want[max(0, at - 20):at + 40])}, "
                f"server ...{short(got[max(0, at - 20):at + 40])} (lengths {len(want)}, {len(got)})")
    return f"{where}: reference {short(want)}, server {short(got)}"


def load_expected():
    with open(os.path.join(HERE, "expected.json"), encoding="utf-8") as f:
        return json.load(f)["models"]


class PipelineParity(unittest.TestCase):
    """One server per model; one subtest per case."""

    maxDiff = None

    def check_model(self, model, cases):
        server = Server(os.path.join(MODELS, model))
        try:
            for case in cases:
                with self.subTest(model=model, route=case["route"], case=case["name"]):
                    status, headers, body = server.post_json(case["route"], case["request"])
                    self.assertEqual(status, 200, body[:300])
                    self.assertEqual(headers.get("content-type"), "application/json")
                    answer = json.loads(body)
                    self.assertIsInstance(answer.get("took"), int)
                    found = first_difference(case["expect"], answer)
                    if found:
                        self.fail(describe(*found))
        finally:
            server.close()


def add_model_tests(models):
    for model, cases in models.items():
        name = "test_" + model.replace("-", "_")
        setattr(PipelineParity, name, lambda self, m=model, c=cases: self.check_model(m, c))


if __name__ == "__main__":
    expected = load_expected()
    chosen = [a for a in sys.argv[1:] if not a.startswith("-")]
    unknown = [m for m in chosen if m not in expected]
    if unknown:
        sys.exit(f"no cases for {', '.join(unknown)}; models: {', '.join(expected)}")
    add_model_tests({m: c for m, c in expected.items() if not chosen or m in chosen})
    unittest.main(argv=[sys.argv[0], "-v"])
