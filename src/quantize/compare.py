#!/usr/bin/python3
"""The int8 forms of tavrin-quantize side by side on this machine: accuracy against the
float model and speed, in one run, as a Markdown table.

    /usr/bin/python3 src/quantize/compare.py [BUILD] [--rounds 3] [--seconds 5] [--forms s8,u8u8,...]

BUILD (default build) holds tavrin, tavrin-quantize, embeddings_bare_loop and the benchmark
models minilm, bert-base and bert-base-classifier (random weights: src/openai/bench/make_minilm.py,
src/embeddings/bench/make_bert_base.py) and two trained ones, all-MiniLM-L6-v2 and
ms-marco-MiniLM-L6-v2, made from their ONNX exports with tavrin-import:

    for f in config.json tokenizer.json onnx/model.onnx; do curl -fL --create-dirs -o export/$f \
        https://huggingface.co/Xenova/all-MiniLM-L6-v2/resolve/main/$f; done
    build/tavrin-import export build/all-MiniLM-L6-v2 --name sentence-transformers/all-MiniLM-L6-v2 --copy
    (the same from cross-encoder/ms-marco-MiniLM-L6-v2 into build/ms-marco-MiniLM-L6-v2)

Models that are missing are left out.

Accuracy: the worst cosine between float and int8 sentence vectors over the texts of
tests/e2e/quantize_test.py, and how often the int8 model gives the float model's answer
(classification winner, token entities, question-answering span). Speed: CPU ms per run of
the bare session loop (one thread, a 128-token text), every form in each round, so all see
the same machine load."""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
from urllib.parse import urlencode

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

FORMS = {
    "s8 per-tensor": ["--form", "s8", "--per-tensor"],
    "s8 per-channel": ["--form", "s8", "--per-channel"],
    "s8-7bit per-tensor": ["--form", "s8-7bit", "--per-tensor"],
    "s8-7bit per-channel": ["--form", "s8-7bit", "--per-channel"],
    "u8u8 per-tensor": ["--form", "u8u8", "--per-tensor"],
    "u8u8 per-channel": ["--form", "u8u8", "--per-channel"],
    "qdq-s8s8 per-tensor": ["--form", "qdq-s8s8", "--per-tensor"],
    "qdq-s8s8 per-channel": ["--form", "qdq-s8s8", "--per-channel"],
}
TEXT_128 = " ".join(["hello"] * 126)  # [CLS] + 126 + [SEP]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", nargs="?", default=os.path.join(ROOT, "build"))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=5)
    parser.add_argument("--forms", default=",".join(FORMS))
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    os.environ["TAVRIN_BINARY_DIR"] = build
    os.environ.setdefault("TAVRIN_SOURCE_DIR", ROOT)
    sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
    import quantize_test as qt  # noqa: E402  (reads TAVRIN_BINARY_DIR on import)
    from e2e_test import MODELS, Server  # noqa: E402

    forms = [f.strip() for f in args.forms.split(",") if f.strip()]
    for f in forms:
        if f not in FORMS:
            parser.error("unknown form %r; one of %s" % (f, ", ".join(FORMS)))

    def bench(name):
        path = os.path.join(build, name)
        return path if os.path.exists(os.path.join(path, "model-optimized.onnx")) else None

    # (column, model folder, server flags, what to ask, how to compare)
    def sentence(f, q):
        return min(qt.cosine(a, b) for a, b in zip(f["outputs"], q["outputs"]))

    def winners(f, q):
        return all(qt.argmax(a) == qt.argmax(b) for a, b in zip(f["logits"], q["logits"]))

    def spans(f, q):
        return (f["start_idx"], f["end_idx"]) == (q["start_idx"], q["end_idx"])

    def entities(f, q):
        return f == q or qt._same_entities(f, q)

    def score_change(f, q):
        return abs(f["logits"][0][0] - q["logits"][0][0])

    texts = [("/sentence-transformers", {"text": t}) for t in qt.TEXTS]
    classify = [("/text-classification", {"text": t}) for t in qt.TEXTS]
    tokens = [("/token-classification", {"text": t}) for t in qt.TEXTS]
    pairs = [("/cross-encoding", {"text": q, "document": t}) for q, _ in qt.QUESTIONS for t in qt.TEXTS]
    questions = [("/question-answering", {"question": q, "context": c})
                 for q, c in qt.QUESTIONS + [(t, t) for t in qt.TEXTS[:10]]]
    checks = [
        ("bert-tiny cosine", os.path.join(MODELS, "bert-tiny"), ["--sentence-transformers"], texts, sentence, min),
        ("all-MiniLM-L6-v2 cosine", bench("all-MiniLM-L6-v2"), ["--sentence-transformers"], texts, sentence, min),
        ("MiniLM cosine", bench("minilm"), ["--sentence-transformers"], texts, sentence, min),
        ("BERT-base cosine", bench("bert-base"), ["--sentence-transformers"], texts, sentence, min),
        ("classes", os.path.join(MODELS, "sequence-classification"), ["--sequence-classification"], classify,
         winners, sum),
        ("token classes", os.path.join(MODELS, "token-classification"), ["--token-classification"], tokens,
         entities, sum),
        ("QA spans", os.path.join(MODELS, "question-answering"), ["--question-answering"], questions, spans, sum),
        ("BERT-base classes", bench("bert-base-classifier"), ["--sequence-classification"], classify, winners, sum),
        ("ms-marco largest score change", bench("ms-marco-MiniLM-L6-v2"), ["--sequence-classification"], pairs,
         score_change, max),
    ]
    checks = [c for c in checks if c[1] is not None]

    def answers(folder, flags, asks, quantized=False):
        server = Server(folder, *flags, *(["--quantized"] if quantized else []))
        try:
            out = []
            for route, query in asks:
                status, _, body = server.request("GET", route + "?" + urlencode(query))
                if status != 200:
                    raise AssertionError("%s %s: %d %s" % (route, query, status, body[:300]))
                out.append(json.loads(body))
            return out
        finally:
            server.close()

    work = tempfile.mkdtemp(prefix="tavrin-compare-")
    try:
        results = {f: {} for f in forms}
        for column, folder, flags, asks, same, fold in checks:
            expected = answers(folder, flags, asks)
            for form in forms:
                try:
                    copy = qt.quantized_copy(folder, FORMS[form])
                except AssertionError as e:  # a form the model cannot take (the QDQ form per column below opset 13)
                    results[form][column] = "refused"
                    print("%s, %s: %s" % (form, column, str(e).strip()), file=sys.stderr)
                    continue
                try:
                    got = answers(copy, flags, asks, quantized=True)
                finally:
                    shutil.rmtree(copy, ignore_errors=True)
                value = fold(same(f, q) for f, q in zip(expected, got))
                results[form][column] = {min: "%.5f", max: "%.3f"}.get(fold, "%d/" + str(len(asks))) % value
                print("%s, %s: %s" % (form, column, results[form][column]), file=sys.stderr)

        # Speed: each form's model as model-optimized.onnx in a folder of its own.
        loop = os.path.join(build, "embeddings_bare_loop")
        speed_models = [(n, bench(n)) for n in ("all-MiniLM-L6-v2", "minilm", "bert-base") if bench(n)]
        folders = {}
        for name, folder in speed_models:
            folders[(name, "float")] = folder
            for form in forms:
                out = os.path.join(work, name + "-" + form.replace(" ", "-"))
                os.makedirs(out)
                for f in ("config.json", "tokenizer.json"):
                    shutil.copy(os.path.join(folder, f), out)
                done = subprocess.run([os.path.join(build, "tavrin-quantize"), os.path.join(folder, "model-optimized.onnx"),
                                       os.path.join(out, "model-optimized.onnx"), *FORMS[form]],
                                      capture_output=True, text=True, timeout=600)
                if done.returncode == 0:
                    folders[(name, form)] = out
        times = {}
        for r in range(args.rounds):
            for key, folder in folders.items():
                done = subprocess.run([loop, folder, TEXT_128, "1", str(args.seconds)], capture_output=True, text=True,
                                      timeout=600)
                m = re.search(r"([0-9.]+) ms CPU per run", done.stdout)
                if not m:
                    raise SystemExit(done.stdout + done.stderr)
                times.setdefault(key, []).append(float(m.group(1)))
                print("round %d %s %s: %s ms" % (r + 1, key[0], key[1], m.group(1)), file=sys.stderr)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    def ms(key):
        values = sorted(times[key])
        return values[len(values) // 2]  # the median round

    speed_columns = []
    for name, _ in speed_models:
        label = {"all-MiniLM-L6-v2": "all-MiniLM-L6-v2", "minilm": "MiniLM", "bert-base": "BERT-base"}[name]
        speed_columns.append((name, label + " ms/run (vs float)"))
    header = ["form"] + [c[0] for c in checks] + [c[1] for c in speed_columns]
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    row = ["float"] + ["—"] * len(checks) + ["%.2f" % ms((n, "float")) for n, _ in speed_columns]
    print("| " + " | ".join(row) + " |")
    for form in forms:
        row = [form] + [results[form][c[0]] for c in checks]
        row += ["%.2f (%.2fx)" % (ms((n, form)), ms((n, "float")) / ms((n, form))) if (n, form) in times else "refused"
                for n, _ in speed_columns]
        print("| " + " | ".join(row) + " |")


if __name__ == "__main__":
    main()
