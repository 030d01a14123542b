#!/usr/bin/python3
"""Throughput of POST /v1/embeddings with batches of 1, 8 and 32 short texts against
the same texts sent one per request to POST /sentence-transformers, on a MiniLM-sized
model (built by make_minilm.py when missing). The server runs with one inference
thread pinned to core 0; this one-connection load loop runs on core 1. Rounds
alternate between the modes so machine noise hits them alike; medians are reported.

    /usr/bin/python3 src/openai/bench/compare.py [build dir=build] [seconds per mode=10] [rounds=3]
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
SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
ROUNDS = int(sys.argv[3]) if len(sys.argv) > 3 else 3
HERE = os.path.dirname(os.path.abspath(__file__))
MODEL = os.path.abspath(os.path.join(BUILD, "minilm"))

SUBJECTS = ["The cat", "A small team", "Our new server", "The river", "This old library", "Every student",
            "The market", "A quiet engineer"]
VERBS = ["reads", "builds", "watches", "answers", "measures", "repairs", "describes", "follows"]
OBJECTS = ["the morning news.", "a long bridge over the valley.", "every request it receives.",
           "the price of fresh bread.", "questions about the weather.", "a map of the old town."]
# Short texts of 6 to 12 tokens, all different.
TEXTS = ["%s %s %s" % (s, v, o) for s in SUBJECTS for v in VERBS for o in OBJECTS]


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


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run(port, mode, seconds, pid):
    """(requests/s, texts/s, server CPU ms per text) for one mode over `seconds`."""
    cpu = cpu_seconds(pid)
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    requests = texts = 0
    k = 0
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        if mode == "sentence-transformers":
            post(conn, "/sentence-transformers", {"text": TEXTS[k % len(TEXTS)]})
            n = 1
        else:
            n = mode
            batch = [TEXTS[(k + i) % len(TEXTS)] for i in range(n)]
            post(conn, "/v1/embeddings", {"model": "m", "input": batch if n > 1 else batch[0]})
        k += n
        requests += 1
        texts += n
    elapsed = time.monotonic() - start
    conn.close()
    return requests / elapsed, texts / elapsed, 1000 * (cpu_seconds(pid) - cpu) / texts


def main():
    if not os.path.exists(os.path.join(MODEL, "model-optimized.onnx")):
        subprocess.run(["/usr/bin/python3", os.path.join(HERE, "make_minilm.py"), MODEL], check=True)
    os.sched_setaffinity(0, {1})
    port = free_port()
    tmp = tempfile.mkdtemp(prefix="tavrin-bench-")
    env = {k: v for k, v in os.environ.items() if not k.startswith("TAVRIN_")}
    env.update(HOME=tmp, XDG_CACHE_HOME=os.path.join(tmp, "cache"),
               TAVRIN_RELEASE_SERVER="http://127.0.0.1:%d" % free_port())
    server = subprocess.Popen([os.path.join(BUILD, "tavrin"), "--model", MODEL, "--port", str(port),
                               "--threads", "1", "--core", "0"],
                              env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        for line in server.stdout:
            if "server ready at" in line:
                break
        modes = ["sentence-transformers", 1, 8, 32]
        for mode in modes:
            run(port, mode, 1.0, server.pid)  # warm-up
        results = {mode: [] for mode in modes}
        for r in range(ROUNDS):
            for mode in modes:
                rates = run(port, mode, SECONDS, server.pid)
                results[mode].append(rates)
                print("round %d %-22s %8.1f req/s %8.1f texts/s %6.2f ms CPU/text" % (r + 1, mode if isinstance(mode, str)
                      else "v1/embeddings x%d" % mode, *rates), flush=True)
        print("\nmedians over %d rounds of %.0f s, one connection, one inference thread:" % (ROUNDS, SECONDS))
        print("| route | texts per request | requests/s | texts/s | server CPU ms per text |")
        print("|---|---|---|---|---|")
        for mode in modes:
            req, txt, cpu = (statistics.median(x[i] for x in results[mode]) for i in range(3))
            route = "/sentence-transformers" if isinstance(mode, str) else "/v1/embeddings"
            print("| %s | %d | %.1f | %.1f | %.2f |" % (route, 1 if isinstance(mode, str) else mode, req, txt, cpu))
    finally:
        server.kill()
        server.wait()


if __name__ == "__main__":
    main()
