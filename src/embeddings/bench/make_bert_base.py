#!/usr/bin/python3
"""Writes a BERT-base-sized encoder (12 layers, hidden 768, 12 heads, 3072
intermediate, 30522 words, random weights) for throughput measurements, with
the demo model's tokenizer and a config.json, into the folder given:

    /usr/bin/python3 src/embeddings/bench/make_bert_base.py build/bert-base
    /usr/bin/python3 src/embeddings/bench/make_bert_base.py --classifier build/bert-base-classifier

With --classifier the model ends in a sequence-classification head instead (pooler on the
first token, then logits [batch, 3] for the labels negative, neutral, positive).

About 440 MB; keep it in a git-ignored folder."""

import json
import os
import shutil
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

HIDDEN, LAYERS, HEADS, INTER, WORDS, POSITIONS = 768, 12, 12, 3072, 30522, 512
HEAD = HIDDEN // HEADS
LABELS = ["negative", "neutral", "positive"]


def main(folder, classifier=False):
    rng = np.random.default_rng(0)
    inits, nodes = [], []

    def weight(name, *shape, value=None):
        data = value if value is not None else (rng.standard_normal(shape, dtype=np.float32) * 0.02)
        inits.append(numpy_helper.from_array(np.asarray(data, dtype=np.float32), name))
        return name

    def const(name, values, dtype=np.int64):
        inits.append(numpy_helper.from_array(np.asarray(values, dtype=dtype), name))
        return name

    def node(op, inputs, name, **attrs):
        nodes.append(helper.make_node(op, inputs, [name], name=name, **attrs))
        return name

    def layer_norm(x, name):
        gamma = weight(name + ".gamma", value=np.ones(HIDDEN))
        beta = weight(name + ".beta", value=np.zeros(HIDDEN))
        return node("LayerNormalization", [x, gamma, beta], name, axis=-1, epsilon=1e-12)

    def linear(x, name, n_in, n_out):
        y = node("MatMul", [x, weight(name + ".w", n_in, n_out)], name + ".mm")
        return node("Add", [y, weight(name + ".b", n_out)], name)

    # Embeddings: words + positions + token types.
    seq = node("Gather", [node("Shape", ["input_ids"], "shape"), const("one", 1)], "seq_len")
    positions = node("Range", [const("zero", 0), seq, const("step", 1)], "positions")
    x = node("Add", [node("Gather", [weight("word", WORDS, HIDDEN), "input_ids"], "words"),
                     node("Gather", [weight("position", POSITIONS, HIDDEN), positions], "pos")], "emb0")
    x = node("Add", [x, node("Gather", [weight("type", 2, HIDDEN), "token_type_ids"], "types")], "emb1")
    x = layer_norm(x, "emb.norm")

    mask = node("Cast", ["attention_mask"], "mask_f", to=TensorProto.FLOAT)
    mask = node("Unsqueeze", [mask, const("axes12", [1, 2])], "mask4")
    bias = node("Mul", [node("Sub", [const("f1", 1.0, np.float32), mask], "inv_mask"),
                        const("neg", -10000.0, np.float32)], "mask_bias")
    split_heads = const("split", [0, 0, HEADS, HEAD])
    merge_heads = const("merge", [0, 0, HIDDEN])

    for i in range(LAYERS):
        p = "l%d." % i
        q = node("Transpose", [node("Reshape", [linear(x, p + "q", HIDDEN, HIDDEN), split_heads], p + "qr")],
                 p + "qt", perm=[0, 2, 1, 3])
        k = node("Transpose", [node("Reshape", [linear(x, p + "k", HIDDEN, HIDDEN), split_heads], p + "kr")],
                 p + "kt", perm=[0, 2, 3, 1])
        v = node("Transpose", [node("Reshape", [linear(x, p + "v", HIDDEN, HIDDEN), split_heads], p + "vr")],
                 p + "vt", perm=[0, 2, 1, 3])
        scores = node("Mul", [node("MatMul", [q, k], p + "qk"), const(p + "scale", 1.0 / HEAD ** 0.5, np.float32)],
                      p + "scaled")
        probs = node("Softmax", [node("Add", [scores, bias], p + "biased")], p + "probs", axis=-1)
        ctx = node("Transpose", [node("MatMul", [probs, v], p + "ctx")], p + "ctxt", perm=[0, 2, 1, 3])
        ctx = node("Reshape", [ctx, merge_heads], p + "ctxr")
        x = layer_norm(node("Add", [x, linear(ctx, p + "o", HIDDEN, HIDDEN)], p + "res1"), p + "norm1")
        h = linear(x, p + "ff1", HIDDEN, INTER)
        # GELU: 0.5 * h * (1 + erf(h / sqrt(2)))
        erf = node("Erf", [node("Mul", [h, const(p + "isq2", 1 / 2 ** 0.5, np.float32)], p + "hs")], p + "erf")
        gelu = node("Mul", [node("Mul", [h, node("Add", [erf, const(p + "f1", 1.0, np.float32)], p + "erf1")],
                                 p + "hg"), const(p + "half", 0.5, np.float32)], p + "gelu")
        x = layer_norm(node("Add", [x, linear(gelu, p + "ff2", INTER, HIDDEN)], p + "res2"), p + "norm2")
    if classifier:
        first = node("Gather", [x, const("first_token", 0)], "first", axis=1)
        pooled = node("Tanh", [linear(first, "pool", HIDDEN, HIDDEN)], "pooled")
        nodes.append(helper.make_node("Identity", [linear(pooled, "classes", HIDDEN, len(LABELS))], ["logits"],
                                      name="out"))
        out = helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["batch", len(LABELS)])
    else:
        nodes.append(helper.make_node("Identity", [x], ["last_hidden_state"], name="out"))
        out = helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, ["batch", "tokens", HIDDEN])

    ints = [helper.make_tensor_value_info(n, TensorProto.INT64, ["batch", "tokens"])
            for n in ("input_ids", "attention_mask", "token_type_ids")]
    graph = helper.make_graph(nodes, "bert-base-bench", ints, [out], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)], producer_name="tavrin-bench")
    model.ir_version = 8
    os.makedirs(folder, exist_ok=True)
    onnx.save(model, os.path.join(folder, "model-optimized.onnx"))
    here = os.path.dirname(os.path.abspath(__file__))
    shutil.copy(os.path.join(here, "..", "..", "..", "models", "demo", "tokenizer.json"), folder)
    config = {"name": "bench/bert-base", "architectures": ["BertModel"], "model_type": "bert",
              "max_position_embeddings": POSITIONS, "source": "src/embeddings/bench/make_bert_base.py"}
    if classifier:
        config.update(name="bench/bert-base-classifier", architectures=["BertForSequenceClassification"],
                      id2label={str(i): label for i, label in enumerate(LABELS)})
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config, f)


if __name__ == "__main__":
    args = [a for a in sys.argv[1:] if a != "--classifier"]
    main(args[0] if args else "build/bert-base", classifier="--classifier" in sys.argv[1:])
