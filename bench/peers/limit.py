"""The machine's limit: batched short-text serving against the same cores' large-GEMM rate.

The GEMM rate is what ONNX Runtime (the server's version) reaches on a 1024 x 1024 by 1024 x 1024
MatMul with a constant weight, one intra-op thread, on one pinned core: the best any model's matrix
products can do there. A model's cost is its FLOPs per token (common.flops_per_token: the dense layers
and attention's two products, multiply-adds counted twice). The run's best batched short-text rate
of each system, times the FLOPs of its tokens, over (GEMM rate x its cores), is how close it comes.
"""

import argparse
import json
import os
import time

import numpy as np
import onnx
import onnxruntime as ort
from onnx import TensorProto, helper

import common

N = 1024


def gemm_model(path):
    rng = np.random.default_rng(0)
    w = helper.make_tensor("W", TensorProto.FLOAT, [N, N], rng.standard_normal((N, N), dtype=np.float32).ravel())
    graph = helper.make_graph([helper.make_node("MatMul", ["A", "W"], ["Y"])], "gemm",
                              [helper.make_tensor_value_info("A", TensorProto.FLOAT, [N, N])],
                              [helper.make_tensor_value_info("Y", TensorProto.FLOAT, [N, N])], [w])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.save(model, str(path))


def gemm_rate(threads, seconds=3.0):
    path = common.CACHE / "gemm1024.onnx"
    if not path.exists():
        gemm_model(path)
    so = ort.SessionOptions()
    so.intra_op_num_threads = threads
    so.inter_op_num_threads = 1
    so.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
    s = ort.InferenceSession(str(path), so, providers=["CPUExecutionProvider"])
    a = np.random.default_rng(1).standard_normal((N, N), dtype=np.float32)
    for _ in range(3):
        s.run(None, {"A": a})
    times = []
    t0 = time.perf_counter()
    while time.perf_counter() - t0 < seconds:
        t = time.perf_counter()
        s.run(None, {"A": a})
        times.append(time.perf_counter() - t)
    return 2 * N ** 3 / float(np.median(times)) / 1e9, 2 * N ** 3 / min(times) / 1e9


def bare_runs(slug, batch, seq, seconds=3.0):
    """Tokens/s of the runtime alone on one core: the model's own session, one thread, batch x seq tokens,
    the batched short-text run the server makes at most (16 windows of a sentence)."""
    so = ort.SessionOptions()
    so.intra_op_num_threads = 1
    so.inter_op_num_threads = 1
    so.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
    s = ort.InferenceSession(str(common.model_paths(slug)["tavrin"] / "model-optimized.onnx"), so,
                             providers=["CPUExecutionProvider"])
    rng = np.random.default_rng(0)
    feeds = {}
    for i in s.get_inputs():
        if i.name == "input_ids":
            feeds[i.name] = rng.integers(1000, 20000, size=(batch, seq), dtype=np.int64)
        elif i.name == "attention_mask":
            feeds[i.name] = np.ones((batch, seq), dtype=np.int64)
        else:
            feeds[i.name] = np.zeros((batch, seq), dtype=np.int64)
    s.run(None, feeds)
    times = []
    t0 = time.perf_counter()
    while time.perf_counter() - t0 < seconds:
        t = time.perf_counter()
        s.run(None, feeds)
        times.append(time.perf_counter() - t)
    return batch * seq / float(np.median(times))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--results", default=str(common.RESULTS_DIR / "results.jsonl"))
    ap.add_argument("--core", type=int, default=0)
    args = ap.parse_args()
    os.sched_setaffinity(0, {args.core})
    median, best = gemm_rate(1)
    print(f"1024x1024 MatMul through onnxruntime {ort.__version__}, one thread on core {args.core}: "
          f"{median:.1f} GFLOP/s median, {best:.1f} best (load {os.getloadavg()[0]:.1f})")
    out = {"gemm_gflops_1core_median": median, "gemm_gflops_1core_best": best, "rows": [], "bare": []}
    tokens = common.texts()["tokens"]
    for slug in [s for s in common.MODELS if common.MODELS[s]["kind"] == "embed"]:
        for batch, seq in [(1, 12), (16, 12), (1, 128)]:
            tok_s = bare_runs(slug, batch, seq)
            gflops = tok_s * common.flops_per_token(slug, seq) / 1e9
            out["bare"].append({"model": slug, "batch": batch, "seq": seq, "tokens_per_s": tok_s, "gflops": gflops,
                                "fraction_of_gemm": gflops / median})
            print(f"the runtime alone, {slug}, {batch} x {seq} tokens, one thread: {tok_s:.0f} tokens/s, "
                  f"{gflops:.1f} GFLOP/s = {100 * gflops / median:.1f}% of the GEMM rate")
    if os.path.exists(args.results):
        rows = [json.loads(line) for line in open(args.results) if line.strip()]
        best_rows = {}
        for r in rows:
            if r["shape"] not in ("short", "batch32") or r["model"] == "msmarco":
                continue
            key = (r["system"], r["model"], r["shape"], r["cores"])
            if key not in best_rows or r["texts_per_s"] > best_rows[key]["texts_per_s"]:
                best_rows[key] = r
        print(f"\n{'system':<18} {'model':<8} {'shape':<8} {'cores':>5} {'texts/s':>9} {'tokens/s':>9} "
              f"{'GFLOP/s':>8} {'of GEMM':>8}")
        for (system, slug, shape, cores), r in sorted(best_rows.items()):
            lo, hi = str(r["sut_cores"]).split("-")
            n = int(hi) - int(lo) + 1
            per_text = tokens["short"] if shape == "short" else tokens["mixed"]
            tok_s = r["texts_per_s"] * per_text
            gflops = tok_s * common.flops_per_token(slug, per_text) / 1e9
            frac = gflops / (median * n)
            out["rows"].append({"system": system, "model": slug, "shape": shape, "cores": n,
                                "texts_per_s": r["texts_per_s"], "tokens_per_s": tok_s, "gflops": gflops,
                                "fraction_of_gemm": frac})
            print(f"{system:<18} {slug:<8} {shape:<8} {n:>5} {r['texts_per_s']:9.1f} {tok_s:9.0f} {gflops:8.1f} "
                  f"{100 * frac:7.1f}%")
        print("\nFLOPs per token: " + ", ".join(
            f"{s} {common.flops_per_token(s, tokens['short']) / 1e6:.1f} M at {tokens['short']:.0f} tokens"
            for s in common.MODELS if common.MODELS[s]["kind"] == "embed"))
    (common.RESULTS_DIR / "limit.json").write_text(json.dumps(out, indent=1))


if __name__ == "__main__":
    main()
