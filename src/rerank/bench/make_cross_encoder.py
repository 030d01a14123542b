#!/usr/bin/python3
"""Writes a MiniLM-sized cross-encoder (6 layers, hidden 384, 12 heads, random weights,
a classification head with one logit as ms-marco cross-encoders have) with the demo
model's tokenizer into the folder given, using the BERT-base generator:

    /usr/bin/python3 src/rerank/bench/make_cross_encoder.py build/minilm-cross-encoder

About 90 MB; keep it in a git-ignored folder."""

import importlib.util
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location(
    "make_bert_base", os.path.join(HERE, "..", "..", "embeddings", "bench", "make_bert_base.py"))
base = importlib.util.module_from_spec(spec)
spec.loader.exec_module(base)
base.HIDDEN, base.LAYERS, base.HEADS, base.INTER = 384, 6, 12, 1536
base.HEAD = base.HIDDEN // base.HEADS
base.LABELS = ["LABEL_0"]

if __name__ == "__main__":
    folder = sys.argv[1] if len(sys.argv) > 1 else "build/minilm-cross-encoder"
    base.main(folder, classifier=True)
    path = os.path.join(folder, "config.json")
    with open(path) as f:
        config = json.load(f)
    config.update(name="bench/minilm-cross-encoder", source="src/rerank/bench/make_cross_encoder.py")
    with open(path, "w") as f:
        json.dump(config, f)
