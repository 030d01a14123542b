"""Paths, models and the texts every system in the side-by-side run gets."""

import json
import os
import random
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
CACHE = Path(os.environ.get("TAVRIN_BENCH_CACHE", Path.home() / ".cache" / "tavrin-bench"))
MODELS_DIR = CACHE / "models"
DATA_DIR = CACHE / "data"
RESULTS_DIR = CACHE / "results"
SHARED_WEIGHTS = CACHE / "shared-weights"  # the fleet's shared forms, one folder per model and form

# slug -> what it is. The 12-layer model is bge-small-en-v1.5 where the Hub has it; this
# machine's Hub cache has e5-small-v2 instead (same size: 12 layers, hidden 384).
MODELS = {
    "minilm": {"id": "sentence-transformers/all-MiniLM-L6-v2", "kind": "embed", "layers": 6, "hidden": 384,
               "intermediate": 1536},
    "e5small": {"id": "intfloat/e5-small-v2", "kind": "embed", "layers": 12, "hidden": 384, "intermediate": 1536},
    "msmarco": {"id": "cross-encoder/ms-marco-MiniLM-L6-v2", "kind": "rerank", "layers": 6, "hidden": 384,
                "intermediate": 1536},
}

# Plain English of our own, cut into texts of the token counts the traffic shapes need.
CORPUS = """
The river runs past the old mill and under the stone bridge before it reaches the town. In spring the water
rises and the meadows on both banks turn green with new grass, while farmers wait for the ground to dry before
they plant their fields. A small school stands near the church, and every morning children walk along the path
by the water with their books and lunches. The baker opens his shop before dawn, and the smell of fresh bread
drifts down the main street where the market is held on Saturdays. Traders bring apples, cheese, honey and wool
from the villages in the hills, and they sell until the afternoon when the square empties again.
Engineers who design modern networks think about latency, throughput and the cost of every message that crosses
a link. A request that waits in a queue is a request that a user notices, so systems are built to answer quickly
when they are idle and to share their work fairly when they are busy. Caches keep recent answers close to the
processor, and careful programs arrange their data so that the hardware can read it in long straight runs.
Measuring a system honestly means running the same work on the same machine, with the same inputs, and reporting
the median together with the slowest answers, because averages hide the delays that people remember.
Plants make their food from light, water and air. Inside the leaves, tiny green bodies capture the energy of the
sun and use it to join carbon from the air with hydrogen from water, building sugars that feed the whole plant.
Oxygen is released as a by-product, which is why forests and oceans full of algae matter so much for the air we
breathe. Roots draw minerals from the soil, and the stem carries water upward through narrow tubes.
The history of printing shows how a single invention can change the way people learn. Before movable type, books
were copied by hand and only a few could afford them. Within decades of the first presses, pamphlets, maps and
calendars spread across the continent, and ideas travelled faster than any messenger on horseback could carry them.
A good kitchen knife should be sharpened often and stored dry. Chefs hold the blade at a low angle against the
stone and draw it evenly, counting strokes on each side so that the edge stays straight and balanced.
"""

QUERIES = [
    "how do plants make food from sunlight",
    "what changed after the invention of printing",
    "why do engineers care about latency in networks",
    "when is the market held in the town",
]


def words():
    return CORPUS.split()


def _fit(tok, rng, ws, n_tokens):
    """Corpus words, from a random place on and every so often from another one (so that thousands of
    texts are all different), that the tokenizer turns into exactly n_tokens (special tokens included)."""
    for _ in range(200):
        pick, i = [], rng.randrange(len(ws))
        while len(pick) < 200:
            pick.append(ws[i % len(ws)])
            i = rng.randrange(len(ws)) if rng.random() < 0.15 else i + 1
        lo, hi = 1, 200
        while lo < hi:  # the longest run that still fits
            mid = (lo + hi + 1) // 2
            if len(tok.encode(" ".join(pick[:mid])).ids) <= n_tokens:
                lo = mid
            else:
                hi = mid - 1
        text = " ".join(pick[:lo])
        if len(tok.encode(text).ids) == n_tokens:
            return text
    raise RuntimeError(f"no run of words makes {n_tokens} tokens")


def _distinct(make, n):
    out, seen = [], set()
    while len(out) < n:
        t = make()
        if t not in seen:
            seen.add(t)
            out.append(t)
    return out


def make_texts(tokenizer_file, seed=33):
    """The texts of every traffic shape, with their token counts."""
    from tokenizers import Tokenizer

    tok = Tokenizer.from_file(str(tokenizer_file))
    tok.no_truncation()
    tok.no_padding()
    rng = random.Random(seed)
    ws = words()
    # Enough distinct texts that a peer which remembers answers (infinity keeps recent ones) gets few
    # repeats within a round: thousands of sentences, and every rerank query with passages of its own.
    short = _distinct(lambda: _fit(tok, rng, ws, 12), 2048)
    long = _distinct(lambda: _fit(tok, rng, ws, 128), 512)
    mixed = [[_fit(tok, rng, ws, rng.randint(8, 128)) for _ in range(32)] for _ in range(64)]
    passages = [[_fit(tok, rng, ws, rng.randint(24, 96)) for _ in range(50)] for _ in range(64)]
    queries = [QUERIES[i % len(QUERIES)] if i < len(QUERIES) else _fit(tok, rng, ws, rng.randint(8, 14))
               for i in range(64)]
    count = lambda t: len(tok.encode(t).ids)  # noqa: E731
    return {
        "short": short,
        "long": long,
        "mixed": mixed,
        "rerank": {"queries": queries, "passages": passages},
        "tokens": {
            "short": sum(map(count, short)) / len(short),
            "long": sum(map(count, long)) / len(long),
            "mixed": sum(count(t) for req in mixed for t in req) / (32 * len(mixed)),
            "rerank_pair": sum(len(tok.encode(q, p).ids) for q, ps in zip(queries, passages) for p in ps)
            / (50 * len(queries)),
        },
    }


def texts():
    return json.loads((DATA_DIR / "texts.json").read_text())


def model_paths(slug):
    base = MODELS_DIR / slug
    return {"export": base / "export", "export_int8": base / "export-int8", "tavrin": base / "tavrin"}


def flops_per_token(slug, seq):
    """Multiply-adds counted twice, per token at sequence length seq: the projections and feed-forward
    (24 h^2 with a 4h intermediate) and the attention's two products (4 s h), per layer."""
    m = MODELS[slug]
    h, inter, layers = m["hidden"], m["intermediate"], m["layers"]
    per_layer = 2 * (4 * h * h + 2 * h * inter) + 4 * seq * h
    return layers * per_layer
