#!/usr/bin/env python3
"""Requests per second: one pinned process direct against scripts/serve-cores.sh N behind nginx.

    /usr/bin/python3 src/embeddings/bench/make_bert_base.py build/bert-base
    /usr/bin/python3 tests/e2e/fleet_bench.py build/bert-base [--processes 2] [--seconds 20] [--rounds 2]

Both set-ups get the same closed-loop load (4 clients on keep-alive connections, one short text
each request); rounds alternate between them so a change in the machine's load hits both. The
load average is printed with each figure: on a busy machine the ratio is only indicative."""

import argparse
import http.client
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(__file__))
from e2e_test import BINARY, SOURCE, free_port  # noqa: E402

TEXT = "The quick brown fox jumps over the lazy dog while the server computes one request at a time."


def load(port, seconds, clients):
    """Completed requests per second over `seconds`."""
    target = "/embeddings?" + urllib.parse.urlencode({"text": TEXT})
    done = [0] * clients
    stop = time.monotonic() + seconds

    def client(i):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        while time.monotonic() < stop:
            conn.request("GET", target)
            res = conn.getresponse()
            res.read()
            if res.status != 200:
                raise SystemExit("status %d" % res.status)
            done[i] += 1
        conn.close()

    threads = [threading.Thread(target=client, args=(i,)) for i in range(clients)]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sum(done) / (time.monotonic() - start)


def wait_port(port, proc, timeout=120):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise SystemExit("ended at start")
        try:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
            conn.request("GET", "/healthcheck")
            if conn.getresponse().status == 200:
                return
        except OSError:
            pass
        time.sleep(0.2)
    raise SystemExit("not ready")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("model")
    parser.add_argument("--processes", type=int, default=2)
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--clients", type=int, default=4)
    args = parser.parse_args()

    tmp = tempfile.mkdtemp(prefix="tavrin-fleet-bench-")
    # A private copy: a rebuild of build/tavrin during the run changes nothing.
    binary = os.path.join(tmp, "tavrin")
    shutil.copy(BINARY, binary)
    env = {k: v for k, v in os.environ.items() if not k.startswith("TAVRIN_")}
    env.update(XDG_CACHE_HOME=os.path.join(tmp, "cache"), HOME=tmp, TAVRIN_BIN=binary,
               TAVRIN_RELEASE_SERVER="http://127.0.0.1:%d" % free_port())
    model = os.path.abspath(args.model)
    results = {"direct": [], "fleet": []}
    try:
        for _ in range(args.rounds):
            port = free_port()
            proc = subprocess.Popen([binary, "--model", model, "--port", str(port), "--core", "0", "--threads", "1"],
                                    env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait_port(port, proc)
            load(port, 2, args.clients)  # warm-up
            rate = load(port, args.seconds, args.clients)
            results["direct"].append((rate, os.getloadavg()[0]))
            proc.send_signal(signal.SIGINT)
            proc.wait()

            port = free_port()
            env["TAVRIN_FIRST_PORT"] = str(free_port())
            proc = subprocess.Popen(["bash", os.path.join(SOURCE, "scripts", "serve-cores.sh"), str(args.processes),
                                     "--model", model, "--port", str(port)], env=env, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, start_new_session=True)
            wait_port(port, proc)
            load(port, 2, args.clients)
            rate = load(port, args.seconds, args.clients)
            results["fleet"].append((rate, os.getloadavg()[0]))
            proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=60)
            print("round: direct %.2f req/s (load %.1f), %d processes behind nginx %.2f req/s (load %.1f)" % (
                *results["direct"][-1], args.processes, *results["fleet"][-1]), flush=True)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    direct = sum(r for r, _ in results["direct"]) / len(results["direct"])
    fleet = sum(r for r, _ in results["fleet"]) / len(results["fleet"])
    print("mean: direct %.2f req/s, fleet %.2f req/s, ratio %.2f (%d logical processors)" % (
        direct, fleet, fleet / direct, os.cpu_count()))


if __name__ == "__main__":
    main()
