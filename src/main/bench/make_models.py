#!/usr/bin/python3
"""Writes the models the batching benchmark serves, MiniLM-sized or BERT-base-sized
(random weights, see src/embeddings/bench/make_bert_base.py), with a sequence-
classification head (for /text-classification and /cross-encoding) or a token-
classification head (for /token-classification):

    /usr/bin/python3 src/main/bench/make_models.py minilm classifier build/minilm-classifier
    /usr/bin/python3 src/main/bench/make_models.py bert-base ner build/bert-base-ner

Keep them in a git-ignored folder."""

import importlib.util
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.join(HERE, "..", "..")


def load(name, path):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    spec.loader.exec_module(module)
    return module


def main(size, kind, folder):
    sys.path.insert(0, os.path.join(SRC, "embeddings", "bench"))
    base = load("make_bert_base", os.path.join(SRC, "embeddings", "bench", "make_bert_base.py"))
    if size == "minilm":
        base.HIDDEN, base.LAYERS, base.HEADS, base.INTER = 384, 6, 12, 1536
        base.HEAD = base.HIDDEN // base.HEADS
    if kind == "classifier":
        base.main(folder, classifier=True)
        return
    heads = load("make_heads", os.path.join(SRC, "tokenclassification", "bench", "make_heads.py"))
    heads.HIDDEN = base.HIDDEN
    heads.main("ner", folder)


if __name__ == "__main__":
    if len(sys.argv) != 4 or sys.argv[1] not in ("minilm", "bert-base") or sys.argv[2] not in ("classifier", "ner"):
        sys.exit(__doc__)
    main(*sys.argv[1:])
