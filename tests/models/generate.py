#!/usr/bin/python3
"""Generates the project's test models and the bundled demo model.

Run from the repository root with Debian's Python (python3-onnx, python3-numpy, python3-torch):

    /usr/bin/python3 tests/models/generate.py

Every model folder gets config.json, tokenizer.json and the model file. Output is committed;
CI never regenerates it. See tests/models/README.md for what each model is for.
"""

import json
import os
import shutil
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OUT = os.path.join(ROOT, "tests", "models")
META = os.path.normpath(os.path.join(ROOT, "..", "shared", "models-meta"))

OPSET = 14
IR_VERSION = 8
PRODUCER = "tavrin-test-models"
DOMAIN = "ai.tavrin.test"

UNCASED = os.path.join(META, "distilbert-squad", "tokenizer.json")  # bert-base-uncased WordPiece
CROSS = os.path.join(META, "ms-marco-cross-encoder", "tokenizer.json")
CASED_NER = os.path.join(META, "bert-base-ner-conll03", "tokenizer.json")
CLIP = os.path.join(META, "clip-vit-b16", "tokenizer.json")

UNCASED_VOCAB = 30522
CLIP_VOCAB = 49408


def vocab_of(tokenizer_path):
    with open(tokenizer_path, encoding="utf-8") as f:
        return json.load(f)["model"]["vocab"]


def finish(model, name, description):
    """Sets the four metadata texts the server reports, checks and returns the model."""
    model.producer_name = PRODUCER
    model.producer_version = "1"
    model.domain = DOMAIN
    model.doc_string = description
    model.graph.name = name
    return model


def write_folder(folder, name, config, tokenizer, model=None, model_file="model-optimized.onnx", raw=None):
    os.makedirs(folder, exist_ok=True)
    cfg = {"name": name, "source": "tests/models/README.md"}
    cfg.update(config)
    with open(os.path.join(folder, "config.json"), "w", encoding="utf-8") as f:
        json.dump(cfg, f, indent=2, sort_keys=False)
        f.write("\n")
    shutil.copyfile(tokenizer, os.path.join(folder, "tokenizer.json"))
    path = os.path.join(folder, model_file)
    if raw is not None:
        with open(path, "wb") as f:
            f.write(raw)
    else:
        onnx.save(model, path)
    print(f"{os.path.relpath(folder, ROOT)}: {os.path.getsize(path)} bytes")


def helper_model(name, description, nodes, inputs, outputs, initializers=(), check=True):
    graph = helper.make_graph(nodes, name, inputs, outputs, initializer=list(initializers))
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = IR_VERSION
    finish(model, name, description)
    if check:
        onnx.checker.check_model(model)
    return model


def int_input(name, dims):
    return helper.make_tensor_value_info(name, TensorProto.INT64, dims)


def float_value(name, dims):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, dims)


TEXT_INPUTS = ["input_ids", "attention_mask", "token_type_ids"]


def token_table_nodes(prefix, vocab_size, default_row, rows):
    """Nodes building a [vocab_size, C] table: `default_row` everywhere, `rows` ({id: row}) replaced.

    Built in the graph (ConstantOfShape + ScatterND) so the file stays small."""
    default_row = np.asarray(default_row, dtype=np.float32)
    classes = default_row.shape[0]
    ids = sorted(rows)
    inits = [
        numpy_helper.from_array(np.array([vocab_size, classes], dtype=np.int64), f"{prefix}_shape"),
        numpy_helper.from_array(default_row, f"{prefix}_default"),
        numpy_helper.from_array(np.array([[i] for i in ids], dtype=np.int64).reshape(len(ids), 1), f"{prefix}_ids"),
        numpy_helper.from_array(np.array([rows[i] for i in ids], dtype=np.float32).reshape(len(ids), classes),
                                f"{prefix}_rows"),
    ]
    nodes = [
        helper.make_node("ConstantOfShape", [f"{prefix}_shape"], [f"{prefix}_zeros"],
                         value=helper.make_tensor("v", TensorProto.FLOAT, [1], [0.0])),
        helper.make_node("Add", [f"{prefix}_zeros", f"{prefix}_default"], [f"{prefix}_base"]),
        helper.make_node("ScatterND", [f"{prefix}_base", f"{prefix}_ids", f"{prefix}_rows"], [f"{prefix}_table"]),
    ]
    return nodes, inits, f"{prefix}_table"


def masked_lookup(prefix, table, out):
    """out[b, t, C] = table[input_ids[b, t]] * attention_mask[b, t] (+ 0 * token_type_ids keeps the input live)."""
    return [
        helper.make_node("Gather", [table, "input_ids"], [f"{prefix}_rows"], axis=0),
        helper.make_node("Cast", ["attention_mask"], [f"{prefix}_mask_f"], to=TensorProto.FLOAT),
        helper.make_node("Cast", ["token_type_ids"], [f"{prefix}_types_f"], to=TensorProto.FLOAT),
        helper.make_node("Mul", [f"{prefix}_types_f", "zero"], [f"{prefix}_types_zero"]),
        helper.make_node("Add", [f"{prefix}_mask_f", f"{prefix}_types_zero"], [f"{prefix}_gate"]),
        helper.make_node("Unsqueeze", [f"{prefix}_gate", "last_axis"], [f"{prefix}_gate3"]),
        helper.make_node("Mul", [f"{prefix}_rows", f"{prefix}_gate3"], [out]),
    ]


COMMON_INITS = [
    numpy_helper.from_array(np.array(0.0, dtype=np.float32), "zero"),
    numpy_helper.from_array(np.array([-1], dtype=np.int64), "last_axis"),
]


def ids_for(vocab, words):
    missing = [w for w in words if w not in vocab]
    if missing:
        sys.exit(f"words not in vocabulary: {missing}")
    return {vocab[w]: w for w in words}


# ---------------------------------------------------------------- deterministic (table lookup) models

def token_classification_fixed():
    vocab = vocab_of(UNCASED)
    labels = ["O", "B-PER", "I-PER", "B-LOC", "I-LOC"]
    rows = {}
    for word in ["ada", "alan", "grace", "marie"]:
        rows[vocab[word]] = [0, 5, 0, 0, 0]
    for word in ["turing", "hopper", "##lace"]:
        rows[vocab[word]] = [0, 0, 4, 0, 0]
    for word in ["paris", "london", "berlin", "france"]:
        rows[vocab[word]] = [0, 0, 0, 6, 0]
    rows[vocab["##lace"]] = [0, 0, 4, 0, 0]
    nodes, inits, table = token_table_nodes("t", UNCASED_VOCAB, [1, 0, 0, 0, 0], rows)
    nodes += masked_lookup("l", table, "logits")
    model = helper_model(
        "token-classification-fixed",
        "Token classifier whose logits are a fixed table looked up by token id (uncased WordPiece ids).",
        nodes, [int_input(n, ["batch", "tokens"]) for n in TEXT_INPUTS],
        [float_value("logits", ["batch", "tokens", len(labels)])], inits + COMMON_INITS)
    write_folder(os.path.join(OUT, "token-classification-fixed"), "tavrin-test/token-classification-fixed",
                 {"architectures": ["BertForTokenClassification"], "model_type": "bert",
                  "max_position_embeddings": 64, "id2label": {str(i): l for i, l in enumerate(labels)}},
                 UNCASED, model)


def question_answering_fixed():
    vocab = vocab_of(UNCASED)
    start = {vocab["paris"]: [8.0], vocab["grace"]: [7.0]}
    end = {vocab["paris"]: [9.0], vocab["hopper"]: [6.0]}
    n1, i1, start_table = token_table_nodes("s", UNCASED_VOCAB, [0.0], start)
    n2, i2, end_table = token_table_nodes("e", UNCASED_VOCAB, [0.0], end)
    nodes = n1 + n2
    nodes += masked_lookup("ls", start_table, "start3")
    nodes += masked_lookup("le", end_table, "end3")
    nodes += [helper.make_node("Squeeze", ["start3", "last_axis"], ["start_logits"]),
              helper.make_node("Squeeze", ["end3", "last_axis"], ["end_logits"])]
    model = helper_model(
        "question-answering-fixed",
        "Question answering model whose start and end logits are fixed tables looked up by token id.",
        nodes, [int_input(n, ["batch", "tokens"]) for n in TEXT_INPUTS],
        [float_value("start_logits", ["batch", "tokens"]), float_value("end_logits", ["batch", "tokens"])],
        i1 + i2 + COMMON_INITS)
    write_folder(os.path.join(OUT, "question-answering-fixed"), "tavrin-test/question-answering-fixed",
                 {"architectures": ["BertForQuestionAnswering"], "model_type": "bert",
                  "max_position_embeddings": 64}, UNCASED, model)


def pooled_fixed(folder, name, description, tokenizer, default_row, words, labels, architecture):
    vocab = vocab_of(tokenizer)
    rows = {vocab[w]: r for w, r in words.items()}
    nodes, inits, table = token_table_nodes("t", UNCASED_VOCAB, default_row, rows)
    nodes += masked_lookup("l", table, "per_token")
    nodes.append(helper.make_node("ReduceSum", ["per_token", "token_axis"], ["logits"], keepdims=0))
    model = helper_model(name, description, nodes, [int_input(n, ["batch", "tokens"]) for n in TEXT_INPUTS],
                         [float_value("logits", ["batch", len(default_row)])],
                         inits + COMMON_INITS + [numpy_helper.from_array(np.array([1], dtype=np.int64), "token_axis")])
    write_folder(os.path.join(OUT, folder), "tavrin-test/" + folder,
                 {"architectures": [architecture], "model_type": "bert", "max_position_embeddings": 64,
                  "id2label": {str(i): l for i, l in enumerate(labels)}}, tokenizer, model)


def sequence_classification_fixed():
    pooled_fixed("sequence-classification-fixed", "sequence-classification-fixed",
                 "Sequence classifier: logits are the sum over unmasked tokens of a fixed per-token table.",
                 UNCASED, [0, 0, 0],
                 {"good": [0, 0, 2], "great": [0, 0, 2], "superb": [0, 0, 1000],
                  "bad": [2, 0, 0], "awful": [2, 0, 0], "hate": [2, 0, 0], "okay": [0, 2, 0]},
                 ["negative", "neutral", "positive"], "BertForSequenceClassification")


def cross_encoder_fixed():
    pooled_fixed("cross-encoder-fixed", "cross-encoder-fixed",
                 "Cross-encoder: one logit, the sum over unmasked tokens of a fixed per-token table.",
                 CROSS, [0], {"yes": [2], "no": [-2]}, ["LABEL_0"], "BertForSequenceClassification")


# ---------------------------------------------------------------- visual towers

def visual_models():
    # Image tower: per-channel mean of the image, times a fixed [3, 4] matrix, plus a bias.
    weights = np.array([[1, 0, 0, 1], [0, 1, 0, 1], [0, 0, 1, 1]], dtype=np.float32)
    bias = np.array([0.0, 0.0, 0.0, 0.5], dtype=np.float32)
    nodes = [
        helper.make_node("GlobalAveragePool", ["pixel_values"], ["pooled"]),
        helper.make_node("Flatten", ["pooled"], ["flat"], axis=1),
        helper.make_node("MatMul", ["flat", "proj"], ["projected"]),
        helper.make_node("Add", ["projected", "proj_bias"], ["image_embeds"]),
    ]
    model = helper_model(
        "visual-image", "Image tower: channel means of the [1, 3, H, W] input projected to a 4-value embedding.",
        nodes, [float_value("pixel_values", [1, 3, "height", "width"])], [float_value("image_embeds", [1, 4])],
        [numpy_helper.from_array(weights, "proj"), numpy_helper.from_array(bias, "proj_bias")])
    clip_config = {"architectures": ["CLIPModel"], "model_type": "clip", "max_position_embeddings": 77,
                   "image_size": 224}
    write_folder(os.path.join(OUT, "visual-image"), "tavrin-test/visual-image", clip_config, CLIP, model,
                 model_file="model-visual.onnx")

    # Text tower: [number of ids that are not the pad id 49407, first id, second id, largest id].
    nodes = [
        helper.make_node("Cast", ["input_ids"], ["ids_f"], to=TensorProto.FLOAT),
        helper.make_node("Equal", ["input_ids", "pad_id"], ["is_pad"]),
        helper.make_node("Not", ["is_pad"], ["not_pad"]),
        helper.make_node("Cast", ["not_pad"], ["not_pad_f"], to=TensorProto.FLOAT),
        helper.make_node("ReduceSum", ["not_pad_f", "token_axis"], ["count"], keepdims=1),
        helper.make_node("Slice", ["ids_f", "zero_i", "two_i", "token_axis"], ["first_two"]),
        helper.make_node("ReduceMax", ["ids_f"], ["largest"], axes=[1], keepdims=1),
        helper.make_node("Concat", ["count", "first_two", "largest"], ["text_embeds"], axis=1),
    ]
    model = helper_model(
        "visual-text", "Text tower: [count of non-padding ids, first id, second id, largest id] of the [1, 77] ids.",
        nodes, [int_input("input_ids", [1, 77])], [float_value("text_embeds", [1, 4])],
        [numpy_helper.from_array(np.array(49407, dtype=np.int64), "pad_id"),
         numpy_helper.from_array(np.array([0], dtype=np.int64), "zero_i"),
         numpy_helper.from_array(np.array([2], dtype=np.int64), "two_i"),
         numpy_helper.from_array(np.array([1], dtype=np.int64), "token_axis")])
    write_folder(os.path.join(OUT, "visual-text"), "tavrin-test/visual-text", clip_config, CLIP, model,
                 model_file="model-visual.onnx")


# ---------------------------------------------------------------- edge models

def edge_models():
    bert = {"architectures": ["BertModel"], "model_type": "bert", "max_position_embeddings": 130}

    def ids_to_hidden(ids, out, mask=None):
        """out[b, t, 2] = [id, mask] as floats: distinct, predictable values."""
        nodes = [helper.make_node("Cast", [ids], [out + "_ids"], to=TensorProto.FLOAT),
                 helper.make_node("Unsqueeze", [out + "_ids", "last_axis"], [out + "_ids3"])]
        if mask is None:
            nodes.append(helper.make_node("Concat", [out + "_ids3", out + "_ids3"], [out], axis=-1))
        else:
            nodes += [helper.make_node("Cast", [mask], [out + "_mask"], to=TensorProto.FLOAT),
                      helper.make_node("Unsqueeze", [out + "_mask", "last_axis"], [out + "_mask3"]),
                      helper.make_node("Concat", [out + "_ids3", out + "_mask3"], [out], axis=-1)]
        return nodes

    axis_init = [numpy_helper.from_array(np.array([-1], dtype=np.int64), "last_axis")]

    # Sequence length fixed to 128.
    model = helper_model("edge-fixed-length", "Inputs fixed to [1, 128]; output [id, mask] per token.",
                         ids_to_hidden("input_ids", "last_hidden_state", "attention_mask"),
                         [int_input("input_ids", [1, 128]), int_input("attention_mask", [1, 128])],
                         [float_value("last_hidden_state", [1, 128, 2])], axis_init)
    write_folder(os.path.join(OUT, "edge-fixed-length"), "tavrin-test/edge-fixed-length", bert, UNCASED, model)

    # An input no tokenizer array fills, between two that it does.
    nodes = ids_to_hidden("input_ids", "hidden", "attention_mask")
    nodes += [helper.make_node("Cast", ["position_ids"], ["pos_f"], to=TensorProto.FLOAT),
              helper.make_node("Unsqueeze", ["pos_f", "last_axis"], ["pos3"]),
              helper.make_node("Add", ["hidden", "pos3"], ["last_hidden_state"])]
    model = helper_model("edge-unknown-input", "Inputs input_ids, position_ids, attention_mask.", nodes,
                         [int_input("input_ids", ["batch", "tokens"]), int_input("position_ids", ["batch", "tokens"]),
                          int_input("attention_mask", ["batch", "tokens"])],
                         [float_value("last_hidden_state", ["batch", "tokens", 2])], axis_init)
    write_folder(os.path.join(OUT, "edge-unknown-input"), "tavrin-test/edge-unknown-input", bert, UNCASED, model)

    # A declared scalar output: refused when the model is loaded.
    model = helper_model("edge-scalar-output", "Declares a rank-0 output (the sum of the ids).",
                         [helper.make_node("Cast", ["input_ids"], ["ids_f"], to=TensorProto.FLOAT),
                          helper.make_node("ReduceSum", ["ids_f"], ["total"], keepdims=0)],
                         [int_input("input_ids", ["batch", "tokens"])], [float_value("total", [])])
    write_folder(os.path.join(OUT, "edge-scalar-output"), "tavrin-test/edge-scalar-output", bert, UNCASED, model)

    # An output declared with one open dimension whose value is reshaped by the caller's second input:
    # given an empty shape it turns out a scalar at run time.
    model = helper_model("edge-scalar-at-run",
                         "Output [n] is the sum of the ids reshaped to the shape given in output_shape.",
                         [helper.make_node("Cast", ["input_ids"], ["ids_f"], to=TensorProto.FLOAT),
                          helper.make_node("ReduceSum", ["ids_f"], ["total"], keepdims=0),
                          helper.make_node("Reshape", ["total", "output_shape"], ["reshaped"])],
                         [int_input("input_ids", ["batch", "tokens"]), int_input("output_shape", ["rank"])],
                         [float_value("reshaped", ["n"])])
    write_folder(os.path.join(OUT, "edge-scalar-at-run"), "tavrin-test/edge-scalar-at-run", bert, UNCASED, model)

    # A 64-bit integer output.
    model = helper_model("edge-int64-output", "Hands the token ids back as an int64 output.",
                         [helper.make_node("Identity", ["input_ids"], ["token_ids"])],
                         [int_input("input_ids", ["batch", "tokens"])], [int_input("token_ids", ["batch", "tokens"])])
    write_folder(os.path.join(OUT, "edge-int64-output"), "tavrin-test/edge-int64-output", bert, UNCASED, model)

    # No outputs at all (the checker refuses this, the format does not).
    model = helper_model("edge-no-outputs", "A graph without outputs.",
                         [helper.make_node("Identity", ["input_ids"], ["unused"])],
                         [int_input("input_ids", ["batch", "tokens"])], [], check=False)
    write_folder(os.path.join(OUT, "edge-no-outputs"), "tavrin-test/edge-no-outputs", bert, UNCASED, model)

    # No inputs: a constant.
    model = helper_model("edge-no-inputs", "A graph without inputs: one constant output.",
                         [helper.make_node("Constant", [], ["value"],
                                           value=helper.make_tensor("c", TensorProto.FLOAT, [1, 2], [1.0, 2.0]))],
                         [], [float_value("value", [1, 2])])
    write_folder(os.path.join(OUT, "edge-no-inputs"), "tavrin-test/edge-no-inputs", bert, UNCASED, model)

    # A file that is not a model.
    write_folder(os.path.join(OUT, "edge-not-a-model"), "tavrin-test/edge-not-a-model", bert, UNCASED,
                 raw=b"This file is not an ONNX model.\n")


# ---------------------------------------------------------------- a model that ignores its attention mask

def mask_ignored_models():
    """Two models that take an attention_mask but do not use it: each answer averages over every position,
    padding included, so a padded run answers differently from a lone one."""
    bert = {"architectures": ["BertModel"], "model_type": "bert", "max_position_embeddings": 130}
    inits = [
        numpy_helper.from_array(np.array([0.1, 0.1, 0.37, 0.37], dtype=np.float32), "freqs"),
        numpy_helper.from_array(np.array([0.0, np.pi / 2, 0.0, np.pi / 2], dtype=np.float32), "phases"),
        numpy_helper.from_array(np.array(0.01, dtype=np.float32), "rate"),
        numpy_helper.from_array(np.array(1.0, dtype=np.float32), "one"),
        numpy_helper.from_array(np.array(3.0, dtype=np.float32), "gain"),
    ] + COMMON_INITS

    def unused_inputs(out):
        """out = 0 * (mask + types): keeps both inputs live without their changing anything."""
        return [helper.make_node("Cast", ["attention_mask"], ["mask_f"], to=TensorProto.FLOAT),
                helper.make_node("Cast", ["token_type_ids"], ["types_f"], to=TensorProto.FLOAT),
                helper.make_node("Add", ["mask_f", "types_f"], ["unused"]),
                helper.make_node("Mul", ["unused", "zero"], [out])]

    # last_hidden_state[b, t] = f(id[b, t]) + the mean of f over all of row b's positions, where
    # f(id) = (sin 0.1 id, cos 0.1 id, sin 0.37 id, cos 0.37 id).
    nodes = [helper.make_node("Cast", ["input_ids"], ["ids_f"], to=TensorProto.FLOAT),
             helper.make_node("Unsqueeze", ["ids_f", "last_axis"], ["ids3"]),
             helper.make_node("Mul", ["ids3", "freqs"], ["angles"]),
             helper.make_node("Add", ["angles", "phases"], ["shifted"]),
             helper.make_node("Sin", ["shifted"], ["features"]),
             helper.make_node("ReduceMean", ["features"], ["mean"], axes=[1], keepdims=1),
             helper.make_node("Add", ["features", "mean"], ["hidden"])]
    nodes += unused_inputs("gate")
    nodes += [helper.make_node("Unsqueeze", ["gate", "last_axis"], ["gate3"]),
              helper.make_node("Add", ["hidden", "gate3"], ["last_hidden_state"])]
    model = helper_model("edge-mask-ignored",
                         "Ignores its attention_mask: each token's 4 values plus their mean over every position.",
                         nodes, [int_input(n, ["batch", "tokens"]) for n in TEXT_INPUTS],
                         [float_value("last_hidden_state", ["batch", "tokens", 4])], inits)
    write_folder(os.path.join(OUT, "edge-mask-ignored"), "tavrin-test/edge-mask-ignored", bert, UNCASED, model)

    # logits[b] = 3 * the mean over all of row b's positions of sin(0.01 id + 1).
    nodes = [helper.make_node("Cast", ["input_ids"], ["ids_f"], to=TensorProto.FLOAT),
             helper.make_node("Mul", ["ids_f", "rate"], ["angles"]),
             helper.make_node("Add", ["angles", "one"], ["shifted"]),
             helper.make_node("Sin", ["shifted"], ["per_token"]),
             helper.make_node("ReduceMean", ["per_token"], ["mean"], axes=[1], keepdims=1),
             helper.make_node("Mul", ["mean", "gain"], ["scaled"])]
    nodes += unused_inputs("gate")
    nodes += [helper.make_node("ReduceSum", ["gate", "token_axis"], ["gate_sum"], keepdims=1),
              helper.make_node("Add", ["scaled", "gate_sum"], ["logits"])]
    model = helper_model("edge-mask-ignored-cross-encoder",
                         "Cross-encoder that ignores its attention_mask: one logit from every position, padding too.",
                         nodes, [int_input(n, ["batch", "tokens"]) for n in TEXT_INPUTS],
                         [float_value("logits", ["batch", 1])],
                         inits + [numpy_helper.from_array(np.array([1], dtype=np.int64), "token_axis")])
    write_folder(os.path.join(OUT, "edge-mask-ignored-cross-encoder"), "tavrin-test/edge-mask-ignored-cross-encoder",
                 dict(bert, architectures=["BertForSequenceClassification"], id2label={"0": "LABEL_0"}), UNCASED,
                 model)


# ---------------------------------------------------------------- torch models (real architecture)

def torch_models():
    import torch
    from torch import nn

    class Layer(nn.Module):
        def __init__(self, hidden, heads, inter):
            super().__init__()
            self.heads = heads
            self.head_size = hidden // heads
            self.scale = 1.0 / float(self.head_size) ** 0.5
            self.qkv = nn.Linear(hidden, 3 * hidden)
            self.out = nn.Linear(hidden, hidden)
            self.norm1 = nn.LayerNorm(hidden, eps=1e-12)
            self.ff1 = nn.Linear(hidden, inter)
            self.ff2 = nn.Linear(inter, hidden)
            self.norm2 = nn.LayerNorm(hidden, eps=1e-12)

        def forward(self, x, bias):
            b, t = x.shape[0], x.shape[1]
            q, k, v = self.qkv(x).reshape(b, t, 3, self.heads, self.head_size).permute(2, 0, 3, 1, 4).unbind(0)
            scores = (q @ k.transpose(-1, -2)) * self.scale + bias
            attn = torch.softmax(scores, dim=-1) @ v
            x = self.norm1(x + self.out(attn.transpose(1, 2).reshape(b, t, self.heads * self.head_size)))
            return self.norm2(x + self.ff2(nn.functional.gelu(self.ff1(x))))

    class TinyBert(nn.Module):
        """BERT-shaped encoder. Word embeddings cover ids modulo `rows` to keep the files small."""

        def __init__(self, use_types=True, rows=1024, hidden=32, layers=2, heads=2, inter=64, max_pos=128):
            super().__init__()
            self.rows = rows
            self.use_types = use_types
            self.word = nn.Embedding(rows, hidden)
            self.position = nn.Embedding(max_pos, hidden)
            self.types = nn.Embedding(2, hidden)
            self.norm = nn.LayerNorm(hidden, eps=1e-12)
            self.layers = nn.ModuleList([Layer(hidden, heads, inter) for _ in range(layers)])

        def encode(self, input_ids, attention_mask, token_type_ids=None):
            t = input_ids.shape[1]
            positions = torch.arange(t, device=input_ids.device).unsqueeze(0)
            x = self.word(input_ids % self.rows) + self.position(positions)
            if token_type_ids is not None:
                x = x + self.types(token_type_ids)
            x = self.norm(x)
            bias = (1.0 - attention_mask[:, None, None, :].to(x.dtype)) * -10000.0
            for layer in self.layers:
                x = layer(x, bias)
            return x

    class Encoder(TinyBert):
        def forward(self, input_ids, attention_mask, token_type_ids):
            return self.encode(input_ids, attention_mask, token_type_ids)

    class SequenceClassifier(TinyBert):
        def __init__(self, classes):
            super().__init__()
            self.pool = nn.Linear(32, 32)
            self.classify = nn.Linear(32, classes)

        def forward(self, input_ids, attention_mask, token_type_ids):
            x = self.encode(input_ids, attention_mask, token_type_ids)
            return self.classify(torch.tanh(self.pool(x[:, 0])))

    class TokenClassifier(TinyBert):
        def __init__(self, classes):
            super().__init__()
            self.classify = nn.Linear(32, classes)

        def forward(self, input_ids, attention_mask, token_type_ids):
            return self.classify(self.encode(input_ids, attention_mask, token_type_ids))

    class QuestionAnswering(TinyBert):
        """DistilBERT-shaped: no token type input."""

        def __init__(self):
            super().__init__(use_types=False)
            self.span = nn.Linear(32, 2)

        def forward(self, input_ids, attention_mask):
            start, end = self.span(self.encode(input_ids, attention_mask)).split(1, dim=-1)
            return start.squeeze(-1), end.squeeze(-1)

    sample = {
        "input_ids": torch.tensor([[101, 7592, 2088, 102], [101, 2307, 102, 0]], dtype=torch.int64),
        "attention_mask": torch.tensor([[1, 1, 1, 1], [1, 1, 1, 0]], dtype=torch.int64),
        "token_type_ids": torch.tensor([[0, 0, 0, 0], [0, 0, 1, 0]], dtype=torch.int64),
    }
    other = {
        "input_ids": torch.tensor([[101, 2054, 2003, 1996, 3007, 1997, 2605, 1029, 102]], dtype=torch.int64),
        "attention_mask": torch.ones(1, 9, dtype=torch.int64),
        "token_type_ids": torch.tensor([[0, 0, 0, 0, 1, 1, 1, 1, 1]], dtype=torch.int64),
    }
    expectations = {}

    def export(module, folder, name, description, input_names, output_names, output_axes, config, tokenizer):
        module.eval()
        args = tuple(sample[n] for n in input_names)
        path = os.path.join(folder, "model-optimized.onnx")
        os.makedirs(folder, exist_ok=True)
        axes = {n: {0: "batch", 1: "tokens"} for n in input_names}
        axes.update(output_axes)
        torch.onnx.export(module, args, path, input_names=input_names, output_names=output_names,
                          dynamic_axes=axes, opset_version=OPSET, do_constant_folding=True)
        model = finish(onnx.load(path), name, description)
        onnx.checker.check_model(model)
        cases = []
        for inputs in (sample, other):
            with torch.no_grad():
                outs = module(*(inputs[n] for n in input_names))
            if not isinstance(outs, tuple):
                outs = (outs,)
            cases.append({
                "inputs": {n: {"shape": list(inputs[n].shape), "values": inputs[n].flatten().tolist()}
                           for n in input_names},
                "outputs": {n: {"shape": list(o.shape), "values": o.flatten().tolist()}
                            for n, o in zip(output_names, outs)},
            })
        expectations[name] = cases
        write_folder(folder, "tavrin-test/" + name if not name.startswith("tavrin") else name, config, tokenizer, model)

    bert = {"architectures": ["BertModel"], "model_type": "bert", "max_position_embeddings": 128,
            "hidden_size": 32, "num_hidden_layers": 2, "num_attention_heads": 2}
    hidden_axes = {"last_hidden_state": {0: "batch", 1: "tokens"}}

    torch.manual_seed(1)
    export(Encoder(), os.path.join(OUT, "bert-tiny"), "bert-tiny",
           "BERT-shaped encoder (2 layers, hidden 32) with random weights.", TEXT_INPUTS, ["last_hidden_state"],
           hidden_axes, bert, UNCASED)

    torch.manual_seed(2)
    labels = ["negative", "neutral", "positive"]
    export(SequenceClassifier(3), os.path.join(OUT, "sequence-classification"), "sequence-classification",
           "BERT-shaped sequence classifier with three classes and random weights.", TEXT_INPUTS, ["logits"],
           {"logits": {0: "batch"}},
           dict(bert, architectures=["BertForSequenceClassification"],
                id2label={str(i): l for i, l in enumerate(labels)}), UNCASED)

    torch.manual_seed(3)
    export(SequenceClassifier(1), os.path.join(OUT, "cross-encoder"), "cross-encoder",
           "BERT-shaped cross-encoder with one output value and random weights.", TEXT_INPUTS, ["logits"],
           {"logits": {0: "batch"}},
           dict(bert, architectures=["BertForSequenceClassification"], id2label={"0": "LABEL_0"}), CROSS)

    torch.manual_seed(4)
    ner_labels = ["O", "B-MISC", "I-MISC", "B-PER", "I-PER", "B-ORG", "I-ORG", "B-LOC", "I-LOC"]
    export(TokenClassifier(len(ner_labels)), os.path.join(OUT, "token-classification"), "token-classification",
           "BERT-shaped token classifier with CoNLL-2003 labels and random weights.", TEXT_INPUTS, ["logits"],
           {"logits": {0: "batch", 1: "tokens"}},
           dict(bert, architectures=["BertForTokenClassification"],
                id2label={str(i): l for i, l in enumerate(ner_labels)}), CASED_NER)

    torch.manual_seed(5)
    export(QuestionAnswering(), os.path.join(OUT, "question-answering"), "question-answering",
           "DistilBERT-shaped question answering model (inputs input_ids and attention_mask) with random weights.",
           ["input_ids", "attention_mask"], ["start_logits", "end_logits"],
           {"start_logits": {0: "batch", 1: "tokens"}, "end_logits": {0: "batch", 1: "tokens"}},
           dict(bert, architectures=["DistilBertForQuestionAnswering"], model_type="distilbert"), UNCASED)

    torch.manual_seed(6)
    demo = os.path.join(ROOT, "models", "demo")
    export(Encoder(), demo, "tavrin-demo",
           "Tavrin demo embeddings model: BERT-shaped encoder (2 layers, hidden 32) with random weights.",
           TEXT_INPUTS, ["last_hidden_state"], hidden_axes,
           dict(bert, name="tavrin/demo",
                source="models/demo/README.md"), UNCASED)

    with open(os.path.join(OUT, "expected.json"), "w", encoding="utf-8") as f:
        json.dump(expectations, f, indent=1)
        f.write("\n")


def sparse_models():
    """A SPLADE-shaped masked-LM with random weights: logits [batch, tokens, 30522] from a
    token's row (id mod 64, plus its position's) against each vocabulary entry's row (index mod 64).
    Built in the graph, so the file stays small; it ignores the attention mask, so padding
    that leaks into the maximum shows."""
    rng = np.random.default_rng(32)
    hidden = 8
    inits = [
        numpy_helper.from_array(rng.normal(size=(64, hidden)).astype(np.float32), "token_rows"),
        numpy_helper.from_array(rng.normal(scale=0.3, size=(128, hidden)).astype(np.float32), "position_rows"),
        numpy_helper.from_array(rng.normal(size=(64, hidden)).astype(np.float32), "vocab_rows"),
        numpy_helper.from_array((rng.normal(size=64) - 2.5).astype(np.float32), "vocab_bias"),
        numpy_helper.from_array(np.array(64, dtype=np.int64), "rows"),
        numpy_helper.from_array(np.array(0, dtype=np.int64), "zero_i"),
        numpy_helper.from_array(np.array(1, dtype=np.int64), "one_i"),
        numpy_helper.from_array(np.array(UNCASED_VOCAB, dtype=np.int64), "vocab_size"),
        numpy_helper.from_array(np.array([1], dtype=np.int64), "axis1"),
    ]
    nodes = [
        helper.make_node("Mod", ["input_ids", "rows"], ["ids_mod"]),
        helper.make_node("Gather", ["token_rows", "ids_mod"], ["tokens"], axis=0),
        helper.make_node("Shape", ["input_ids"], ["ids_shape"]),
        helper.make_node("Gather", ["ids_shape", "one_i"], ["length"], axis=0),
        helper.make_node("Range", ["zero_i", "length", "one_i"], ["positions"]),
        helper.make_node("Gather", ["position_rows", "positions"], ["position_part"], axis=0),
        helper.make_node("Add", ["tokens", "position_part"], ["hidden_raw"]),
        # Token types and mask feed nothing but stay inputs, as a BERT export's do.
        helper.make_node("Cast", ["token_type_ids"], ["types_f"], to=TensorProto.FLOAT),
        helper.make_node("Cast", ["attention_mask"], ["mask_f"], to=TensorProto.FLOAT),
        helper.make_node("Add", ["types_f", "mask_f"], ["gates"]),
        helper.make_node("Mul", ["gates", "zero"], ["gates_zero"]),
        helper.make_node("Unsqueeze", ["gates_zero", "last_axis"], ["gates3"]),
        helper.make_node("Add", ["hidden_raw", "gates3"], ["hidden"]),
        helper.make_node("Range", ["zero_i", "vocab_size", "one_i"], ["vocab"]),
        helper.make_node("Mod", ["vocab", "rows"], ["vocab_mod"]),
        helper.make_node("Gather", ["vocab_rows", "vocab_mod"], ["vocab_table"], axis=0),
        helper.make_node("Gather", ["vocab_bias", "vocab_mod"], ["bias"], axis=0),
        helper.make_node("Transpose", ["vocab_table"], ["vocab_t"], perm=[1, 0]),
        helper.make_node("MatMul", ["hidden", "vocab_t"], ["scores"]),
        helper.make_node("Add", ["scores", "bias"], ["logits"]),
    ]
    model = helper_model(
        "sparse", "SPLADE-shaped masked-LM (vocabulary 30522) with random weights.", nodes,
        [int_input(n, ["batch", "tokens"]) for n in TEXT_INPUTS], [float_value("logits", ["batch", "tokens", UNCASED_VOCAB])],
        inits + COMMON_INITS)
    config = {"architectures": ["BertForMaskedLM"], "model_type": "bert", "max_position_embeddings": 128,
              "vocab_size": UNCASED_VOCAB}
    write_folder(os.path.join(OUT, "sparse"), "tavrin-test/sparse", config, UNCASED, model)


GROUPS = {
    "token_classification_fixed": token_classification_fixed,
    "question_answering_fixed": question_answering_fixed,
    "sequence_classification_fixed": sequence_classification_fixed,
    "cross_encoder_fixed": cross_encoder_fixed,
    "visual_models": visual_models,
    "edge_models": edge_models,
    "mask_ignored_models": mask_ignored_models,
    "torch_models": torch_models,
    "sparse_models": sparse_models,
}


def main():
    # Names given on the command line rewrite only those groups (no torch needed without torch_models).
    names = sys.argv[1:] or list(GROUPS)
    unknown = [n for n in names if n not in GROUPS]
    if unknown:
        sys.exit(f"unknown groups {unknown}; choose from {list(GROUPS)}")
    for name in names:
        GROUPS[name]()


if __name__ == "__main__":
    main()
