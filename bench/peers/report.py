"""The run's table (Markdown, printed and written to results/table.md) and plot (results/peers.png)."""

import argparse
import json
from pathlib import Path

import common

SERVERS = ["tavrin", "tavrin-fleet", "tavrin-threads", "tavrin-int8", "infinity-torch", "infinity-onnx",
           "infinity-onnx-int8"]
LIBRARIES = ["fastembed", "st-torch", "st-onnx"]
PANELS = [("minilm", "short"), ("minilm", "long"), ("minilm", "batch32"), ("e5small", "short"),
          ("e5small", "long"), ("e5small", "batch32"), ("msmarco", "rerank50")]
SHAPE_NAMES = {"short": "one 12-token sentence a request", "long": "one 128-token text a request",
               "batch32": "32 mixed texts (8-128 tokens) a request", "rerank50": "rerank of 50 passages a request"}


def cell(r):
    if r is None:
        return "—"
    lat = f" ({r['p50_ms']:.0f} / {r['p99_ms']:.0f})" if r.get("p50_ms") is not None else ""
    err = f" {r['errors']} err" if r.get("errors") else ""
    return f"{r['texts_per_s']:.0f}{lat}{err}"


def table(rows, meta):
    out = []
    load = [r["load"] for r in rows]
    out.append(f"Run of {meta.get('date', '?')} on {meta.get('cpu', '?')} logical CPUs; load average during the "
               f"run {min(load):.1f}–{max(load):.1f} (1-minute, sampled before each figure).")
    out.append("Cells: texts/s (p50 / p99 ms). Servers: wrk closed loop at c connections; libraries: "
               "in-process, one call per request's texts (in-proc) or every text of the shape in one call (bulk).")
    for cores in sorted({r["cores"] for r in rows}, key=lambda c: (c != "2", c)):
        sut = next(r["sut_cores"] for r in rows if r["cores"] == cores)
        for slug, shape in PANELS:
            sel = [r for r in rows if r["cores"] == cores and r["model"] == slug and r["shape"] == shape]
            if not sel:
                continue
            systems = [s for s in SERVERS + LIBRARIES if any(r["system"] == s for r in sel)]
            out.append(f"\n**{common.MODELS[slug]['id']}, {SHAPE_NAMES[shape]}, cores {cores} ({sut})**\n")
            peer_servers = [s for s in systems if s.startswith("infinity") and "int8" not in s]
            out.append("| conns | " + " | ".join(systems) + " | tavrin ÷ best fp32 peer server |")
            out.append("|---" * (len(systems) + 2) + "|")
            conns = sorted({r["conns"] for r in sel}, key=lambda c: (isinstance(c, str), str(c).zfill(6)))
            for c in conns:
                by = {r["system"]: r for r in sel if r["conns"] == c}
                ratio = ""
                best_peer = max((by[s]["texts_per_s"] for s in peer_servers if s in by), default=None)
                if best_peer and "tavrin" in by:
                    ratio = f"{by['tavrin']['texts_per_s'] / best_peer:.2f}×"
                out.append(f"| {c} | " + " | ".join(cell(by.get(s)) for s in systems) + f" | {ratio} |")
            # Tavrin end to end over HTTP against the libraries in-process, no HTTP at all.
            ours = max((r["texts_per_s"] for r in sel if r["system"] == "tavrin"), default=None)
            libs = [r for r in sel if r["system"] in LIBRARIES]
            if ours and libs:
                best = max(libs, key=lambda r: r["texts_per_s"])
                out.append(f"\nTavrin's best over HTTP ÷ the best library in-process ({best['system']} "
                           f"{best['conns']}): {ours / best['texts_per_s']:.2f}×")
    return "\n".join(out)


def plot(rows, path, meta):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    settings = sorted({r["cores"] for r in rows}, key=lambda c: (c != "2", c))
    panels = [p for p in PANELS if any(r["model"] == p[0] and r["shape"] == p[1] for r in rows)]
    fig, axes = plt.subplots(len(settings), len(panels), figsize=(4.2 * len(panels), 3.8 * len(settings)),
                             squeeze=False)
    colours = {s: c for s, c in zip(SERVERS + LIBRARIES, plt.get_cmap("tab10").colors)}
    for i, cores in enumerate(settings):
        for j, (slug, shape) in enumerate(panels):
            ax = axes[i][j]
            sel = [r for r in rows if r["cores"] == cores and r["model"] == slug and r["shape"] == shape]
            srv = [r for r in sel if isinstance(r["conns"], int)]
            conns = sorted({r["conns"] for r in srv})
            systems = [s for s in SERVERS if any(r["system"] == s for r in srv)]
            width = 0.8 / max(1, len(systems))
            for k, s in enumerate(systems):
                xs, ys = [], []
                for x, c in enumerate(conns):
                    r = next((r for r in srv if r["system"] == s and r["conns"] == c), None)
                    if r:
                        xs.append(x + (k - (len(systems) - 1) / 2) * width)
                        ys.append(r["texts_per_s"])
                ax.bar(xs, ys, width=width, label=s, color=colours[s])
            for s in LIBRARIES:  # the libraries' in-process rate, its own batching: a line across
                r = [r for r in sel if r["system"] == s and r["conns"] in ("bulk", "in-proc")]
                if r:
                    best = max(r, key=lambda r: r["texts_per_s"])
                    ax.axhline(best["texts_per_s"], color=colours[s], linestyle="--", linewidth=1,
                               label=f"{s} ({best['conns']})")
            ax.set_xticks(range(len(conns)), [str(c) for c in conns])
            ax.set_xlabel("connections")
            ax.set_title(f"{slug} {shape}, {cores} cores", fontsize=10)
            if j == 0:
                ax.set_ylabel("texts/s")
            ax.legend(fontsize=6, loc="upper left")
    load = [r["load"] for r in rows]
    fig.suptitle(f"Tavrin and its peers, texts/s: {meta.get('date', '')}, {meta.get('cpu', '?')} logical CPUs, "
                 f"load average {min(load):.1f}-{max(load):.1f}; dashed: in-process libraries", fontsize=11)
    fig.tight_layout()
    fig.savefig(path, dpi=90)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--results", type=Path, default=common.RESULTS_DIR / "results.jsonl")
    ap.add_argument("--png", type=Path, default=common.RESULTS_DIR / "peers.png")
    args = ap.parse_args()
    rows = [json.loads(line) for line in args.results.read_text().splitlines() if line.strip()]
    meta_file = args.results.parent / "meta.json"
    meta = json.loads(meta_file.read_text()) if meta_file.exists() else {}
    text = table(rows, meta)
    print(text)
    (args.results.parent / "table.md").write_text(text + "\n")
    plot(rows, args.png, meta)
    print(f"\nplot: {args.png}")


if __name__ == "__main__":
    main()
