#!/usr/bin/python3
"""Writes BERT-base-sized models (random weights, see src/embeddings/bench/make_bert_base.py)
with a token-classification head or a question-answering head, for throughput measurements
against embeddings_bare_loop:

    /usr/bin/python3 src/tokenclassification/bench/make_heads.py ner build/bert-base-ner
    /usr/bin/python3 src/tokenclassification/bench/make_heads.py qa build/bert-base-qa

ner: logits [batch, tokens, 9] with the labels of a CoNLL tagger.
qa: start_logits and end_logits [batch, tokens].

About 440 MB each; keep them in a git-ignored folder."""

import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "embeddings", "bench"))
import make_bert_base  # noqa: E402

HIDDEN = make_bert_base.HIDDEN
NER_LABELS = ["O", "B-MISC", "I-MISC", "B-PER", "I-PER", "B-ORG", "I-ORG", "B-LOC", "I-LOC"]


def main(kind, folder):
    make_bert_base.main(folder)
    path = os.path.join(folder, "model-optimized.onnx")
    model = onnx.load(path)
    graph = model.graph
    # The encoder ends in Identity(x) -> last_hidden_state; the head replaces it.
    out = next(n for n in graph.node if n.name == "out")
    hidden = out.input[0]
    graph.node.remove(out)
    del graph.output[:]
    rng = np.random.default_rng(1)
    width = len(NER_LABELS) if kind == "ner" else 2
    graph.initializer.append(numpy_helper.from_array(
        (rng.standard_normal((HIDDEN, width), dtype=np.float32) * 0.5).astype(np.float32), "head.w"))
    if kind == "ner":
        graph.node.append(helper.make_node("MatMul", [hidden, "head.w"], ["logits"], name="head"))
        graph.output.append(helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["batch", "tokens", width]))
    else:
        graph.node.append(helper.make_node("MatMul", [hidden, "head.w"], ["head.out"], name="head"))
        graph.initializer.append(numpy_helper.from_array(np.asarray([1, 1], dtype=np.int64), "head.split"))
        graph.node.append(helper.make_node("Split", ["head.out", "head.split"], ["head.s", "head.e"], axis=2))
        graph.initializer.append(numpy_helper.from_array(np.asarray([2], dtype=np.int64), "head.axis"))
        graph.node.append(helper.make_node("Squeeze", ["head.s", "head.axis"], ["start_logits"]))
        graph.node.append(helper.make_node("Squeeze", ["head.e", "head.axis"], ["end_logits"]))
        for name in ("start_logits", "end_logits"):
            graph.output.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, ["batch", "tokens"]))
    onnx.save(model, path)

    with open(os.path.join(folder, "config.json")) as f:
        config = json.load(f)
    if kind == "ner":
        config.update(name="bench/bert-base-ner", architectures=["BertForTokenClassification"],
                      id2label={str(i): label for i, label in enumerate(NER_LABELS)})
    else:
        config.update(name="bench/bert-base-qa", architectures=["BertForQuestionAnswering"])
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config, f)


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("ner", "qa"):
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
