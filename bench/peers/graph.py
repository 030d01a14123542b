"""The graph the runtime actually runs: operator histograms after ONNX Runtime's optimisation.

For each model it loads the exported file with the session options the server uses (all graph
optimisations, the CPU provider), saves the optimised model and counts its operators. The onnxruntime
package of the bench's environment must be the server's own version (checked against
third_party/onnxruntime). With a shared form of the server in the cache (written by any fleet run of
the harness, in the bench cache's shared-weights/<model>-<fp32|int8>) it counts that file's operators
too: the graph the server itself wrote.

--fuse also runs onnxruntime.transformers' BERT optimizer offline, counts its graph, checks its
answers against the unfused model (1e-5) and times both with one thread.
"""

import argparse
import collections
import json
import re
import tempfile
import time
from pathlib import Path

import numpy as np
import onnx
import onnxruntime as ort

import common

FUSED = ["Attention", "MultiHeadAttention", "SkipLayerNormalization", "SkipSimplifiedLayerNormalization",
         "EmbedLayerNormalization", "BiasGelu", "FastGelu", "Gelu", "BiasSkipLayerNormalization",
         "LayerNormalization"]


def runtime_version():
    lib = common.ROOT / "third_party" / "onnxruntime" / "lib" / "libonnxruntime.so.1"
    if not lib.exists():
        return None
    found = re.findall(rb"\x00(1\.\d+\.\d+)\x00", lib.read_bytes())
    return found[0].decode() if found else None


def histogram(path):
    model = onnx.load(str(path), load_external_data=False)
    return collections.Counter(n.op_type for n in model.graph.node)


def optimised(src, dst, threads=1):
    so = ort.SessionOptions()
    so.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
    so.intra_op_num_threads = threads
    so.optimized_model_filepath = str(dst)
    ort.InferenceSession(str(src), so, providers=["CPUExecutionProvider"])
    return histogram(dst)


def feeds(session, batch, seq, seed=0):
    rng = np.random.default_rng(seed)
    out = {}
    for i in session.get_inputs():
        if i.name == "input_ids":
            out[i.name] = rng.integers(1000, 20000, size=(batch, seq), dtype=np.int64)
        elif i.name == "attention_mask":
            m = np.ones((batch, seq), dtype=np.int64)
            m[0, seq // 2:] = 0  # one padded row, so that the mask's path is compared too
            out[i.name] = m
        else:
            out[i.name] = np.zeros((batch, seq), dtype=np.int64)
    return out


def session(path, threads=1, level=ort.GraphOptimizationLevel.ORT_ENABLE_ALL):
    so = ort.SessionOptions()
    so.graph_optimization_level = level
    so.intra_op_num_threads = threads
    so.inter_op_num_threads = 1
    return ort.InferenceSession(str(path), so, providers=["CPUExecutionProvider"])


def time_pair(sessions, f, seconds=4.0):
    """Median ms per run of each session, their runs alternating so that a shared machine's load falls
    on all of them alike."""
    for s in sessions:
        s.run(None, f)
    times = [[] for _ in sessions]
    t0 = time.perf_counter()
    k = 0
    while time.perf_counter() - t0 < seconds or len(times[0]) < 5:
        order = range(len(sessions)) if k % 2 == 0 else reversed(range(len(sessions)))
        for i in order:
            a = time.perf_counter()
            sessions[i].run(None, f)
            times[i].append(time.perf_counter() - a)
        k += 1
    return [float(np.median(t)) * 1e3 for t in times]


def fuse_offline(src, dst, attention=True):
    from onnxruntime.transformers import optimizer
    from onnxruntime.transformers.fusion_options import FusionOptions

    options = FusionOptions("bert")
    options.enable_attention = attention
    opt = optimizer.optimize_model(str(src), model_type="bert", num_heads=0, hidden_size=0, opt_level=0,
                                   optimization_options=options)
    opt.save_model_to_file(str(dst))
    return histogram(dst)


def show(counter):
    return ", ".join(f"{k} {v}" for k, v in sorted(counter.items(), key=lambda kv: (-kv[1], kv[0])))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--models", default=",".join(common.MODELS))
    ap.add_argument("--fuse", action="store_true", help="fuse offline and measure the gain")
    ap.add_argument("--out", type=Path, default=common.CACHE / "results" / "graph.json")
    args = ap.parse_args()
    ours = runtime_version()
    print(f"onnxruntime (Python) {ort.__version__}; the server's library {ours}")
    if ours and ours != ort.__version__:
        print("warning: not the server's version: histograms may differ from what the server runs")
    result = {"onnxruntime": ort.__version__, "server_onnxruntime": ours, "models": {}}
    shared = common.SHARED_WEIGHTS
    for slug in args.models.split(","):
        paths = common.model_paths(slug)
        src = paths["tavrin"] / "model-optimized.onnx"
        entry = {"exported": dict(histogram(src))}
        with tempfile.TemporaryDirectory() as tmp:
            entry["runtime"] = dict(optimised(src, Path(tmp) / "opt.onnx"))
            entry["runtime_int8"] = dict(optimised(paths["tavrin"] / "model-quantized.onnx", Path(tmp) / "q.onnx"))
            for kind in ("fp32", "int8"):  # the forms the server wrote in the harness's fleet runs
                for form in sorted((shared / f"{slug}-{kind}").glob("*/model.onnx")):
                    entry[f"server_form_{kind}"] = dict(histogram(form))
            entry["fused_present"] = sorted(k for k in entry["runtime"] if k in FUSED)
            print(f"\n== {common.MODELS[slug]['id']}")
            print(f"  exported ({sum(entry['exported'].values())} nodes): {show(entry['exported'])}")
            print(f"  after ORT_ENABLE_ALL ({sum(entry['runtime'].values())} nodes): {show(entry['runtime'])}")
            for kind in ("fp32", "int8"):
                if f"server_form_{kind}" in entry:
                    same = "same as above" if kind == "fp32" and entry["server_form_fp32"] == entry["runtime"] else ""
                    print(f"  the server's own shared form, {kind}: {same or show(entry[f'server_form_{kind}'])}")
            print(f"  int8 after ORT_ENABLE_ALL ({sum(entry['runtime_int8'].values())} nodes): "
                  f"{show(entry['runtime_int8'])}")
            if args.fuse:
                fused = Path(tmp) / "fused.onnx"
                entry["offline_fused"] = dict(fuse_offline(src, fused))
                print(f"  onnxruntime.transformers optimizer, then the runtime: "
                      f"{show(optimised(fused, Path(tmp) / 'fused-opt.onnx'))}")
                partial = Path(tmp) / "fused-no-attention.onnx"
                entry["offline_fused_no_attention"] = dict(fuse_offline(src, partial, attention=False))
                print(f"  the same without the Attention fusion: {show(entry['offline_fused_no_attention'])}")
                sessions = [session(src), session(fused), session(partial)]
                diffs, timing = {"fused": [], "no_attention": []}, {}
                for batch, seq in [(1, 12), (1, 128), (8, 16), (32, 64)]:
                    f = feeds(sessions[0], batch, seq)
                    ys = [s.run(None, f)[0] for s in sessions]
                    if "attention_mask" in f and ys[0].ndim == 3:  # padded positions are not answers
                        keep = f["attention_mask"].astype(bool)
                        ys = [y[keep] for y in ys]
                    diffs["fused"].append(float(np.abs(ys[0] - ys[1]).max()))
                    diffs["no_attention"].append(float(np.abs(ys[0] - ys[2]).max()))
                    ms = time_pair(sessions, f)
                    timing[f"{batch}x{seq}"] = {"unfused_ms": ms[0], "fused_ms": ms[1], "no_attention_ms": ms[2]}
                entry["fused_max_abs_diff"] = {k: max(v) for k, v in diffs.items()}
                entry["fused_timing_1thread"] = timing
                print(f"  answers against unfused: max |diff| fused {max(diffs['fused']):.2e}, "
                      f"without Attention {max(diffs['no_attention']):.2e}")
                for k, v in timing.items():
                    print(f"  {k:>6}: unfused {v['unfused_ms']:.2f} ms, fused {v['fused_ms']:.2f} ms "
                          f"({v['unfused_ms'] / v['fused_ms']:.2f}x), without Attention "
                          f"{v['no_attention_ms']:.2f} ms ({v['unfused_ms'] / v['no_attention_ms']:.2f}x)")
        result["models"][slug] = entry
    args.out.parent.mkdir(parents=True, exist_ok=True)
    args.out.write_text(json.dumps(result, indent=1))
    print(f"\nwritten {args.out}")


if __name__ == "__main__":
    main()
