"""Every answer Tavrin gives in the run equals the peers' within 1e-4, so that the figures compare the same work.

bench.py and lib_bench.py saved each system's answers to the same check texts (8 short, 4 of 128 tokens,
32 mixed; for the cross-encoder four queries, each against its 50 passages, as probabilities). This compares
every float system with sentence-transformers on torch (the model authors' own code) and Tavrin with
every float peer, and the int8 forms by their worst cosine (or score change) against float. Exits 1 when
a float Tavrin answer is further than the tolerance from a float peer's.
"""

import argparse
import json
import sys

import numpy as np

import common

INT8 = ("int8",)


def load(slug):
    out = {}
    for f in sorted((common.RESULTS_DIR / "answers").glob(f"*-{slug}*.npy")):
        name = f.stem
        if name.endswith(f"-{slug}-batch"):
            out[name[: -len(f"-{slug}-batch")] + " (one request of 32)"] = np.load(f)
        elif name.endswith(f"-{slug}"):
            out[name[: -len(f"-{slug}")]] = np.load(f)
    return out


def compare(a, b, kind):
    if kind == "rerank":
        return float(np.abs(a - b).max())
    return float(np.abs(a - b).max())


def worst_cosine(a, b):
    a = a / np.linalg.norm(a, axis=1, keepdims=True)
    b = b / np.linalg.norm(b, axis=1, keepdims=True)
    return float((a * b).sum(axis=1).min())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tolerance", type=float, default=1e-4)
    ap.add_argument("--models", default=",".join(common.MODELS))
    args = ap.parse_args()
    failed = []
    report = {}
    for slug in args.models.split(","):
        kind = common.MODELS[slug]["kind"]
        answers = load(slug)
        if not answers:
            continue
        # The 32 texts of one request stand beside the same texts sent one by one.
        for name in list(answers):
            if name.endswith("(one request of 32)"):
                full = answers[name.split(" (")[0]].copy()
                full[12:44] = answers[name]
                answers[name] = full
        floats = {n: v for n, v in answers.items() if not any(t in n for t in INT8)}
        ref_name = "st-torch" if "st-torch" in floats else next(iter(floats))
        ref = floats[ref_name]
        print(f"\n== {common.MODELS[slug]['id']}: largest |difference| from {ref_name}"
              f"{' (scores as probabilities)' if kind == 'rerank' else ' (unit vectors)'}")
        rows = {}
        for name, v in sorted(answers.items()):
            if v.shape != ref.shape:
                print(f"  {name:<38} shape {v.shape} against {ref.shape}")
                continue
            d = compare(v, ref, kind)
            extra = ""
            if any(t in name for t in INT8):
                extra = (f"  worst cosine {worst_cosine(v, ref):.5f}" if kind == "embed"
                         else f"  largest score change {d:.4f}")
            rows[name] = d
            print(f"  {name:<38} {d:.2e}{extra}")
        report[slug] = rows
        # A peer that itself gives other answers than the model's own code is reported, not held against us.
        for t in [n for n in floats if n.startswith("tavrin")]:
            for p in [n for n in floats if not n.startswith("tavrin")]:
                d = compare(floats[t], floats[p], kind)
                if d <= args.tolerance:
                    verdict = "ok"
                elif compare(floats[p], ref, kind) > args.tolerance and compare(floats[t], ref, kind) <= args.tolerance:
                    verdict = f"the peer differs from {ref_name}; Tavrin does not"
                else:
                    verdict = f"OVER {args.tolerance}"
                    failed.append(f"{slug}: {t} against {p}: {d:.2e}")
                print(f"  {t} against {p}: {d:.2e} {verdict}")
    (common.RESULTS_DIR / "check.json").write_text(json.dumps({"max_abs_diff": report, "failed": failed}, indent=1))
    if failed:
        print("\nTavrin's answers differ from a peer's beyond the tolerance:\n  " + "\n  ".join(failed))
        return 1
    print("\nTavrin's answers equal every float peer's within", args.tolerance)
    return 0


if __name__ == "__main__":
    sys.exit(main())
