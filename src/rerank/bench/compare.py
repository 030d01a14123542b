#!/usr/bin/python3
"""One query against 50 passages, end to end on one connection: one POST /rerank against
50 POST /cross-encoding requests, on a MiniLM-sized cross-encoder (built by
make_cross_encoder.py when missing), with passages of about 20 and about 100 tokens. The
server runs with one inference thread pinned to core 0; this load loop runs on core 1.
Rounds alternate between the modes so machine noise hits them alike; medians are reported.

    /usr/bin/python3 src/rerank/bench/compare.py [build dir=build] [seconds per mode=5] [rounds=3]
"""

import http.client
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build"
SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 5.0
ROUNDS = int(sys.argv[3]) if len(sys.argv) > 3 else 3
HERE = os.path.dirname(os.path.abspath(__file__))
MODEL = os.path.abspath(os.path.join(BUILD, "minilm-cross-encoder"))
QUERY = "how do small teams keep a server fast under load"
PASSAGES = 50

WORDS = ("the server answers every request from a small team that measures latency and keeps the "
         "queue short while the river of traffic rises over the old bridge in the morning").split()


def passages(words):
    """50 different passages of `words` words (about as many tokens with this vocabulary)."""
    return [" ".join(WORDS[(k * 7 + i) % len(WORDS)] for i in range(words)) for k in range(PASSAGES)]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def post(conn, path, body):
    conn.request("POST", path, body=json.dumps(body), headers={"Content-Type": "application/json"})
    res = conn.getresponse()
    data = res.read()
    if res.status != 200:
        raise RuntimeError("%s answered %d: %s" % (path, res.status, data[:200]))
    return json.loads(data)


def run(port, mode, texts, seconds):
    """Rerankings (one query against all passages) per second."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    done = 0
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        if mode == "rerank":
            post(conn, "/rerank", {"query": QUERY, "texts": texts})
        else:
            scores = [post(conn, "/cross-encoding", {"text": QUERY, "document": t})["logits"][0][0] for t in texts]
            sorted(range(len(scores)), key=lambda i: -scores[i])
        done += 1
    elapsed = time.monotonic() - start
    conn.close()
    return done / elapsed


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
        sizes = {"~20 tokens": passages(18), "~100 tokens": passages(98)}
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        for name, texts in sizes.items():
            tokens = [len(post(conn, "/tokenize", {"text": t, "add_special_tokens": False})["tokens"]) for t in texts[:5]]
            print("%s: passages of %s tokens" % (name, tokens), flush=True)
        conn.close()
        results = {}
        for name, texts in sizes.items():
            for mode in ("cross-encoding", "rerank"):
                run(port, mode, texts, 1.0)  # warm-up
                results[(name, mode)] = []
        for r in range(ROUNDS):
            for name, texts in sizes.items():
                for mode in ("cross-encoding", "rerank"):
                    rate = run(port, mode, texts, SECONDS)
                    results[(name, mode)].append(rate)
                    print("round %d %-12s %-15s %7.2f rerankings/s" % (r + 1, name, mode, rate), flush=True)
        print("\nmedians over %d rounds of %.0f s, one connection, one inference thread, %d passages:"
              % (ROUNDS, SECONDS, PASSAGES))
        print("| passages | 50 × /cross-encoding (rerankings/s) | 1 × /rerank (rerankings/s) | speed-up |")
        print("|---|---|---|---|")
        for name in sizes:
            single = statistics.median(results[(name, "cross-encoding")])
            batch = statistics.median(results[(name, "rerank")])
            print("| %s | %.2f | %.2f | %.2f× |" % (name, single, batch, batch / single))
    finally:
        server.kill()
        server.wait()


if __name__ == "__main__":
    main()
