"""The in-process libraries, timed with their own batching: no HTTP at all, so an upper bound.

Run by bench.py under taskset on the cores of the system under test; prints one JSON line per figure
(RESULT {...}) and saves its answers to the check texts for check.py.

A call is one encode (or one rerank) of the texts a request of that shape holds: one text, 32 mixed
texts, 50 passages. "bulk" shapes hand the library every text of the shape at once and let it batch.
"""

import argparse
import json
import os
import sys
import time

import numpy as np

import common


def timed_calls(fn, seconds, min_calls=3):
    fn()  # warm-up
    lat = []
    t0 = time.perf_counter()
    while time.perf_counter() - t0 < seconds or len(lat) < min_calls:
        a = time.perf_counter()
        fn()
        lat.append(time.perf_counter() - a)
    return lat


def emit(system, slug, shape, texts_per_call, lat, cores, bulk=False):
    total = sum(lat)
    row = {"system": system, "model": slug, "shape": shape, "conns": "bulk" if bulk else "in-proc",
           "cores": cores, "texts_per_s": texts_per_call * len(lat) / total,
           "p50_ms": float(np.percentile(lat, 50)) * 1e3, "p99_ms": float(np.percentile(lat, 99)) * 1e3,
           "calls": len(lat), "load": os.getloadavg()[0]}
    print("RESULT " + json.dumps(row), flush=True)


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-np.asarray(x, dtype=np.float64)))


def embedders(slug, threads, which):
    """name -> function(list of texts) -> 2-D array of unit vectors."""
    m = common.MODELS[slug]
    export = str(common.model_paths(slug)["export"])
    out = {}
    if "st-torch" in which:
        import torch
        from sentence_transformers import SentenceTransformer

        torch.set_num_threads(threads)
        st = SentenceTransformer(m["id"], device="cpu")
        out["st-torch"] = lambda ts: st.encode(ts, normalize_embeddings=True)
    if "st-onnx" in which:
        import onnxruntime as ort
        from sentence_transformers import SentenceTransformer

        so = ort.SessionOptions()
        so.intra_op_num_threads = threads
        so_onnx = SentenceTransformer(export, device="cpu", backend="onnx",
                                      model_kwargs={"file_name": "model.onnx", "session_options": so,
                                                    "provider": "CPUExecutionProvider"})
        out["st-onnx"] = lambda ts: so_onnx.encode(ts, normalize_embeddings=True)
    if "fastembed" in which:
        from fastembed import TextEmbedding
        from fastembed.common.model_description import ModelSource, PoolingType

        name = f"bench/{slug}"
        TextEmbedding.add_custom_model(model=name, pooling=PoolingType.MEAN, normalization=True,
                                       sources=ModelSource(hf=m["id"]), dim=m["hidden"], model_file="model.onnx")
        fe = TextEmbedding(model_name=name, specific_model_path=export, threads=threads)
        out["fastembed"] = lambda ts: np.stack(list(fe.embed(ts)))
    return out


def rerankers(slug, threads, which):
    """name -> function(query, passages) -> scores in (0, 1)."""
    m = common.MODELS[slug]
    export = str(common.model_paths(slug)["export"])
    out = {}
    if "st-torch" in which:
        import torch
        from sentence_transformers import CrossEncoder

        torch.set_num_threads(threads)
        ce = CrossEncoder(m["id"], device="cpu")
        sig = torch.nn.Sigmoid()  # the model's scores as probabilities, as the servers answer them
        out["st-torch"] = lambda q, ps: np.asarray(ce.predict([(q, p) for p in ps], activation_fn=sig))
    if "st-onnx" in which:
        import onnxruntime as ort
        from sentence_transformers import CrossEncoder

        so = ort.SessionOptions()
        so.intra_op_num_threads = threads
        ceo = CrossEncoder(export, device="cpu", backend="onnx",
                           model_kwargs={"file_name": "model.onnx", "session_options": so,
                                         "provider": "CPUExecutionProvider"})
        import torch

        sig = torch.nn.Sigmoid()
        out["st-onnx"] = lambda q, ps: np.asarray(ceo.predict([(q, p) for p in ps], activation_fn=sig))
    if "fastembed" in which:
        from fastembed.common.model_description import ModelSource
        from fastembed.rerank.cross_encoder import TextCrossEncoder

        name = f"bench/{slug}"
        TextCrossEncoder.add_custom_model(model=name, sources=ModelSource(hf=m["id"]), model_file="model.onnx")
        fx = TextCrossEncoder(model_name=name, specific_model_path=export, threads=threads)
        out["fastembed"] = lambda q, ps: sigmoid(list(fx.rerank(q, ps)))  # it answers logits
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--model", required=True)
    ap.add_argument("--systems", default="fastembed,st-torch,st-onnx")
    ap.add_argument("--threads", type=int, required=True)
    ap.add_argument("--cores", default="")
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--shapes", default="short,long,mixed")
    args = ap.parse_args()
    t = common.texts()
    which = args.systems.split(",")
    answers = common.RESULTS_DIR / "answers"
    answers.mkdir(parents=True, exist_ok=True)
    if common.MODELS[args.model]["kind"] == "embed":
        check_texts = t["short"][:8] + t["long"][:4] + t["mixed"][0]
        for name, fn in embedders(args.model, args.threads, which).items():
            np.save(answers / f"{name}-{args.model}.npy", np.asarray(fn(check_texts), dtype=np.float32))
            for shape in args.shapes.split(","):
                if shape in ("short", "long"):
                    pool = t[shape]
                    k = [0]

                    def one():
                        k[0] = (k[0] + 1) % len(pool)
                        fn([pool[k[0]]])
                    emit(name, args.model, shape, 1, timed_calls(one, args.seconds), args.cores)
                    bulk = (pool * 16)[:1024 if shape == "short" else 256]
                    emit(name, args.model, shape, len(bulk), timed_calls(lambda: fn(bulk), args.seconds),
                         args.cores, bulk=True)
                elif shape == "mixed":
                    reqs = t["mixed"]
                    k = [0]

                    def batch():
                        k[0] = (k[0] + 1) % len(reqs)
                        fn(reqs[k[0]])
                    emit(name, args.model, "batch32", 32, timed_calls(batch, args.seconds), args.cores)
            print(f"done {name}", file=sys.stderr, flush=True)
    else:
        r = t["rerank"]
        for name, fn in rerankers(args.model, args.threads, which).items():
            np.save(answers / f"{name}-{args.model}.npy",
                    np.asarray([fn(q, ps) for q, ps in list(zip(r["queries"], r["passages"]))[:4]],
                               dtype=np.float64))
            k = [0]

            def rerank():
                k[0] = (k[0] + 1) % len(r["queries"])
                fn(r["queries"][k[0]], r["passages"][k[0]])
            emit(name, args.model, "rerank50", 50, timed_calls(rerank, args.seconds), args.cores)


if __name__ == "__main__":
    main()
