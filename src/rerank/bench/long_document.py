#!/usr/bin/python3
"""One query against one 2,000-token document on a MiniLM-sized cross-encoder (built by
make_cross_encoder.py when missing): POST /rerank scoring the document's first window only
(the default) against "long_documents": "best_window" (every window scored, the best wins),
and the best window's score against the brute force: the maximum over every window scored
alone by /cross-encoding (equal within 1e-6). One inference thread pinned to core 0, this
loop on core 1; rounds alternate between the modes and medians are reported.

    /usr/bin/python3 src/rerank/bench/long_document.py [build dir=build] [seconds per mode=5] [rounds=3]
"""

import http.client
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from compare import WORDS, free_port, post  # noqa: E402

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build"
SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 5.0
ROUNDS = int(sys.argv[3]) if len(sys.argv) > 3 else 3
MODEL = os.path.abspath(os.path.join(BUILD, "minilm-cross-encoder"))
QUERY = "how do small teams keep a server fast under load"
TOKENS = 2000


def document(conn):
    """About TOKENS tokens of text (without special tokens), counted by the server."""
    words = [WORDS[(i * 5) % len(WORDS)] for i in range(TOKENS)]
    while True:
        text = " ".join(words)
        n = len(post(conn, "/tokenize", {"text": text, "add_special_tokens": False})["tokens"])
        if n <= TOKENS:
            return text, n
        words = words[: len(words) - (n - TOKENS)]


def timed(conn, body, seconds):
    """Requests per second, and the last answer."""
    done = 0
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        answer = post(conn, "/rerank", body)
        done += 1
    return done / (time.monotonic() - start), answer


def main():
    if not os.path.exists(os.path.join(MODEL, "model-optimized.onnx")):
        subprocess.run(["/usr/bin/python3", os.path.join(HERE, "make_cross_encoder.py"), MODEL], check=True)
    os.sched_setaffinity(0, {1})
    port = free_port()
    tmp = tempfile.mkdtemp(prefix="tavrin-bench-")
    env = {k: v for k, v in os.environ.items() if not k.startswith("TAVRIN_")}
    env.update(HOME=tmp, XDG_CACHE_HOME=os.path.join(tmp, "cache"),
               TAVRIN_RELEASE_SERVER="http://127.0.0.1:%d" % free_port())
    server = subprocess.Popen([os.path.join(BUILD, "tavrin"), "--model", MODEL, "--port", str(port),
                               "--sequence-classification", "--threads", "1", "--core", "0"],
                              env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        for line in server.stdout:
            if "server ready at" in line:
                break
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        text, tokens = document(conn)
        modes = {"first window": {"query": QUERY, "texts": [text]},
                 "best window": {"query": QUERY, "texts": [text], "long_documents": "best_window"}}
        brute = post(conn, "/cross-encoding", {"text": QUERY, "document": text})["logits"]
        windows = len(brute)
        best = max(row[0] for row in brute)
        got = post(conn, "/rerank", modes["best window"])[0]
        print("document: %d tokens, %d windows; best window %s" % (tokens, windows, got["window"]))
        print("best window %.9f, brute-force maximum over %d windows alone %.9f, |difference| %.2e (%s 1e-6)"
              % (got["score"], windows, best, abs(got["score"] - best),
                 "within" if abs(got["score"] - best) <= 1e-6 else "NOT within"), flush=True)
        rates = {mode: [] for mode in modes}
        for body in modes.values():
            timed(conn, body, 1.0)  # warm-up
        for r in range(ROUNDS):
            for mode, body in modes.items():
                rate, _ = timed(conn, body, SECONDS)
                rates[mode].append(rate)
                print("round %d %-12s %8.2f requests/s" % (r + 1, mode, rate), flush=True)
        first = statistics.median(rates["first window"])
        every = statistics.median(rates["best window"])
        print("\nmedians over %d rounds of %.0f s, one connection, one inference thread:" % (ROUNDS, SECONDS))
        print("| mode | requests/s | ms per request |")
        print("|---|---|---|")
        for mode, rate in (("first window", first), ("best window", every)):
            print("| %s | %.2f | %.1f |" % (mode, rate, 1000.0 / rate))
        print("best window costs %.1f× the first window alone (%d windows)" % (first / every, windows))
        conn.close()
    finally:
        server.kill()
        server.wait()


if __name__ == "__main__":
    main()
