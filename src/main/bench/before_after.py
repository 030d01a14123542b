#!/usr/bin/python3
"""Two builds side by side in one run: the same model on the same pinned core, wrk on another,
alternating short rounds; medians of requests/s and of server CPU ms per request.

  BEFORE=old/build/tavrin AFTER=build/tavrin MODEL=folder src/main/bench/before_after.py [ROUNDS] [SECONDS]

Cases: one sentence on /sentence-transformers at 1, 8 and 32 connections with batching off and on
(--max-batch-tokens 1024), and /v1/embeddings with 32 texts per request; ONLY=on|off keeps one mode."""
import json, os, socket, subprocess, sys, time, statistics, tempfile, re
A = os.environ["BEFORE"]; B = os.environ.get("AFTER", "build/tavrin")
MODEL = os.environ["MODEL"]
SERVER_CORE = os.environ.get("SERVER_CORE", "2"); CLIENT_CORE = os.environ.get("CLIENT_CORE", "3")
ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 4
SECS = int(sys.argv[2]) if len(sys.argv) > 2 else 4
def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p
procs = []
def start(binary, extra):
    port = free_port()
    p = subprocess.Popen(["taskset", "-c", SERVER_CORE, binary, "--model", MODEL, "--port", str(port), "--core", SERVER_CORE, "--threads", "1", "--log", "warn"] + extra,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    procs.append(p)
    PIDS[port] = p.pid
    for _ in range(600):
        try:
            subprocess.run(["curl", "-sf", f"http://127.0.0.1:{port}/healthcheck"], check=True, capture_output=True); return port
        except subprocess.CalledProcessError:
            time.sleep(0.1)
    raise SystemExit("no start")
def lua(body):
    f = tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False)
    f.write('wrk.method = "POST"\nwrk.headers["Content-Type"] = "application/json"\nwrk.body = ' + json.dumps(json.dumps(body)) + "\n"); f.close(); return f.name
PIDS = {}
def ticks(port):
    with open("/proc/%d/stat" % PIDS[port]) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])
def wrk(port, path, script, conns):
    t0 = ticks(port)
    out = subprocess.run(["taskset", "-c", CLIENT_CORE, "wrk", "-t1", f"-c{conns}", f"-d{SECS}s", "--timeout", "60s", "-s", script, f"http://127.0.0.1:{port}{path}"], capture_output=True, text=True).stdout
    if "Non-2xx" in out: print("NON-2XX", path, out)
    subprocess.run(["curl", "-s", "-m", "120", "-o", "/dev/null", f"http://127.0.0.1:{port}/healthcheck"])
    t1 = ticks(port)
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    n = int(re.search(r"(\d+) requests in", out).group(1))
    return rps, (t1 - t0) * 10.0 / max(n, 1)
try:
    short = lua({"text": "The quick brown fox jumps over the lazy dog near the river."})
    texts = ["%s number %d reads the morning news." % (w, i) for i, w in enumerate(["The cat", "A team", "Our server", "The river"] * 8)]
    emb32 = lua({"input": texts})
    servers = {}
    for name, binary in (("before", A), ("after", B)):
        servers[(name, "off")] = start(binary, [])
        servers[(name, "on")] = start(binary, ["--max-batch-tokens", "1024"])
    cases = [("/sentence-transformers", short, c, mode) for mode in ("off", "on") for c in (1, 8, 32)] + [("/v1/embeddings", emb32, 1, "off")]
    if os.environ.get("ONLY"):  # e.g. ONLY=on: the batching cases alone, for more rounds of them
        cases = [c for c in cases if c[3] == os.environ["ONLY"]]
    res = {}
    for r in range(ROUNDS):
        for case in cases:
            order = ("before", "after") if r % 2 == 0 else ("after", "before")
            for side in order:
                path, script, c, mode = case
                res.setdefault((case, side), []).append(wrk(servers[(side, mode)], path, script, c))
    print("%-24s %4s %4s | %9s %9s %6s | %12s %12s %6s" % ("route", "mode", "conn", "before/s", "after/s", "ratio", "before cpu ms", "after cpu ms", "ratio"))
    for case in cases:
        b = statistics.median(x[0] for x in res[(case, "before")]); a = statistics.median(x[0] for x in res[(case, "after")])
        bc = statistics.median(x[1] for x in res[(case, "before")]); ac = statistics.median(x[1] for x in res[(case, "after")])
        print("%-24s %4s %4d | %9.1f %9.1f %6.3f | %12.3f %12.3f %6.3f" % (case[0], case[3], case[2], b, a, a / b, bc, ac, bc / ac))
finally:
    for p in procs: p.kill()
