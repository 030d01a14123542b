"""Tavrin and its peers on the same models, the same pinned cores and the same load, in one run.

Servers (Tavrin, infinity) run under taskset on the cores of the system under test and get the same
HTTP load from wrk on cores of its own; the libraries (FastEmbed, sentence-transformers with torch
and with ONNX) run in-process on the same cores (lib_bench.py). Every server's answers to the check
texts are saved for check.py before it is loaded. One JSON line per figure goes to results.jsonl.
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

import numpy as np

import common

HERE = common.HERE
PORT = 18080
FIRST_PORT = 18100  # the fleet's own processes
CLIENT_CORES = 2  # wrk's cores, the last of the machine

SHAPES = {  # name -> texts per request
    "short": 1, "long": 1, "batch32": 32, "rerank50": 50,
}


def log(msg):
    print(f"[{time.strftime('%H:%M:%S')}] {msg}", flush=True)


def core_sets(setting):
    n = os.cpu_count()
    client = f"{n - CLIENT_CORES}-{n - 1}"
    k = 2 if setting == "2" else n - CLIENT_CORES
    # TAVRIN_BENCH_CLIENT_CORES moves wrk for the 2-core setting (e.g. "2-3"), away from other work.
    if setting == "2" and os.environ.get("TAVRIN_BENCH_CLIENT_CORES"):
        client = os.environ["TAVRIN_BENCH_CLIENT_CORES"]
    return k, f"0-{k - 1}", client


def post(url, body, timeout=120):
    req = urllib.request.Request(url, data=json.dumps(body).encode(), headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=timeout) as r:
        return json.loads(r.read())


def wait_ready(url, proc, timeout=600):
    t0 = time.time()
    while time.time() - t0 < timeout:
        if proc.poll() is not None:
            raise RuntimeError(f"server exited with {proc.returncode}")
        try:
            with urllib.request.urlopen(url, timeout=2) as r:
                if r.status == 200:
                    return
        except Exception:
            pass
        time.sleep(0.5)
    raise RuntimeError(f"{url} not ready after {timeout} s")


class Server:
    """One system under test: its command line, its routes, how it is started and stopped."""

    def __init__(self, name, slug, cmd, env, health, embed_path, rerank_path, logfile, cwd=None, sut=None):
        self.name, self.slug, self.cmd, self.env, self.cwd, self.sut = name, slug, cmd, env, cwd, sut
        self.health, self.embed_path, self.rerank_path, self.logfile = health, embed_path, rerank_path, logfile
        self.proc = None
        self.idle_probe = None

    def start(self):
        log(f"start {self.name} ({self.slug}): {' '.join(self.cmd)}")
        self.out = open(self.logfile, "w")
        self.proc = subprocess.Popen(self.cmd, env=self.env, stdout=self.out, stderr=subprocess.STDOUT,
                                     start_new_session=True, cwd=self.cwd)
        wait_ready(f"http://127.0.0.1:{PORT}{self.health}", self.proc)
        if self.sut:
            check_threads_within(self.proc.pid, self.sut, self.name)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.out.close()


def cpu_list(text):
    """The processors of a list such as "0-1,4"."""
    cpus = set()
    for part in filter(None, text.strip().split(",")):
        first, _, last = part.partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return cpus


def check_threads_within(group, sut, name):
    """Every thread of the server's processes may run only on the cores under test: a runtime that
    pins its own threads elsewhere would be measured on more cores than its peers."""
    allowed = cpu_list(sut)
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.getpgid(int(pid)) != group:
                continue
            for tid in os.listdir(f"/proc/{pid}/task"):
                with open(f"/proc/{pid}/task/{tid}/status") as f:
                    line = next(l for l in f if l.startswith("Cpus_allowed_list"))
                cpus = cpu_list(line.split(":", 1)[1])
                if not cpus <= allowed:
                    raise SystemExit(f"{name}: thread {tid} of process {pid} may run on {sorted(cpus)}, "
                                     f"outside the cores under test {sut}")
        except (OSError, ProcessLookupError):
            continue


def servers(args, slug, k, sut):
    m = common.MODELS[slug]
    paths = common.model_paths(slug)
    pin = ["taskset", "-c", sut]
    logs = common.RESULTS_DIR / "logs"
    logs.mkdir(parents=True, exist_ok=True)
    pipeline = "--sentence-transformers" if m["kind"] == "embed" else "--sequence-classification"
    out = []
    base_env = dict(os.environ)
    for name in args.systems.split(","):
        env = dict(base_env)
        if name in ("tavrin", "tavrin-int8", "tavrin-fleet"):
            # The README's configuration for a machine: serve-cores.sh N --share-cores (N processes on one
            # port, each on one thread, or on N while no other process computes), batching, one shared copy
            # of the weights. tavrin-fleet: the same script's nginx mode, one pinned process per core.
            kind = "int8" if name == "tavrin-int8" else "fp32"
            env.update(TAVRIN_BIN=str(args.build / "tavrin"), TAVRIN_FIRST_PORT=str(FIRST_PORT),
                       TAVRIN_SHARED_WEIGHTS_DIR=str(common.SHARED_WEIGHTS / f"{slug}-{kind}"))
            (common.SHARED_WEIGHTS / f"{slug}-{kind}").mkdir(parents=True, exist_ok=True, mode=0o700)
            cmd = pin + [str(common.ROOT / "scripts" / "serve-cores.sh"), str(k), "--model", str(paths["tavrin"]),
                         pipeline, "--max-batch-tokens", "1024", "--port", str(PORT)]
            if name != "tavrin-fleet":
                cmd.append("--share-cores")
            if kind == "int8":
                cmd.append("--quantized")
            out.append(Server(name, slug, cmd, env, "/healthcheck", "/v1/embeddings", "/v1/rerank",
                              logs / f"{name}-{slug}-{k}.log", sut=sut))
        elif name == "tavrin-threads":
            cmd = pin + [str(args.build / "tavrin"), "--model", str(paths["tavrin"]), pipeline, "--threads", str(k),
                         "--max-batch-tokens", "1024", "--port", str(PORT), "--log", "warn"]
            out.append(Server(name, slug, cmd, env, "/healthcheck", "/v1/embeddings", "/v1/rerank",
                              logs / f"{name}-{slug}-{k}.log", sut=sut))
        elif name.startswith("infinity"):
            engine = "torch" if name == "infinity-torch" else "optimum"
            # The ONNX engine takes the export's folder, given as "." from inside it: infinity 0.0.78 hands
            # optimum 2.1 the file's absolute path, which optimum refuses.
            cwd = {"infinity-torch": common.RESULTS_DIR, "infinity-onnx": paths["export"],
                   "infinity-onnx-int8": paths["export_int8"]}[name]
            model_id = m["id"] if name == "infinity-torch" else "."
            env.update(DO_NOT_TRACK="1", OMP_NUM_THREADS=str(k))
            if engine == "optimum":
                # Else ONNX Runtime pins a thread to every core of the machine, outside the taskset.
                env.update(TAVRIN_BENCH_ORT_THREADS=str(k),
                           PYTHONPATH=os.pathsep.join(filter(None, [str(HERE / "ort_threads"),
                                                                    env.get("PYTHONPATH")])))
            cmd = pin + [str(HERE / ".venv-infinity" / "bin" / "infinity_emb"), "v2", "--model-id", model_id,
                         "--served-model-name", m["id"], "--engine", engine, "--device", "cpu",
                         "--no-vector-disk-cache", "--host", "127.0.0.1", "--port", str(PORT),
                         "--log-level", "warning"]
            if name != "infinity-torch" and m["kind"] == "embed":
                cmd += ["--pooling-method", "mean"]  # from a folder it pools the first token unless told
            out.append(Server(name, slug, cmd, env, "/health", "/embeddings", "/rerank",
                              logs / f"{name}-{slug}-{k}.log", cwd=cwd, sut=sut))
    return out


def rotated(text, k):
    """The text's words turned round by k: other text, the same WordPiece token count (these models'
    tokenizers split at blanks first and cut each word alone)."""
    ws = text.split(" ")
    k %= len(ws)
    return " ".join(ws[k:] + ws[:k])


def bodies(slug, server, shape, round_no=0):
    """The request bodies of a shape, one a line, as this server's route takes them. Each round of a
    server gets its own texts (round_no turns every text's words round), since infinity answers texts
    it has seen from memory even with its cache off."""
    t = common.texts()
    r = lambda x: rotated(x, round_no)  # noqa: E731
    t = {"short": [r(x) for x in t["short"]], "long": [r(x) for x in t["long"]],
         "mixed": [[r(x) for x in req] for req in t["mixed"]],
         "rerank": {"queries": [r(q) for q in t["rerank"]["queries"]],
                    "passages": [[r(x) for x in ps] for ps in t["rerank"]["passages"]]}}
    mid = common.MODELS[slug]["id"]
    if shape == "short":
        rows = [{"model": mid, "input": [x]} for x in t["short"]]
    elif shape == "long":
        rows = [{"model": mid, "input": [x]} for x in t["long"]]
    elif shape == "batch32":
        rows = [{"model": mid, "input": req} for req in t["mixed"]]
    else:
        rows = [{"model": mid, "query": q, "documents": ps, "return_documents": False}
                for q, ps in zip(t["rerank"]["queries"], t["rerank"]["passages"])]
    f = common.RESULTS_DIR / "bodies" / f"{slug}-{shape}-{round_no}.jsonl"
    f.parent.mkdir(parents=True, exist_ok=True)
    f.write_text("\n".join(json.dumps(r) for r in rows) + "\n")
    return f, (server.rerank_path if shape == "rerank50" else server.embed_path)


def save_answers(server):
    """The server's answers to the check texts, for check.py."""
    t = common.texts()
    mid = common.MODELS[server.slug]["id"]
    url = f"http://127.0.0.1:{PORT}"
    answers = common.RESULTS_DIR / "answers"
    answers.mkdir(parents=True, exist_ok=True)
    if common.MODELS[server.slug]["kind"] == "embed":
        check = t["short"][:8] + t["long"][:4] + t["mixed"][0]
        vecs = []
        for x in check:  # one text a request, as the load sends them
            data = post(url + server.embed_path, {"model": mid, "input": [x]})["data"]
            vecs.append(data[0]["embedding"])
        batch = post(url + server.embed_path, {"model": mid, "input": t["mixed"][0]})["data"]
        batch = [d["embedding"] for d in sorted(batch, key=lambda d: d["index"])]
        np.save(answers / f"{server.name}-{server.slug}.npy", np.asarray(vecs, dtype=np.float32))
        np.save(answers / f"{server.name}-{server.slug}-batch.npy", np.asarray(batch, dtype=np.float32))
    else:
        scores = []
        for q, ps in list(zip(t["rerank"]["queries"], t["rerank"]["passages"]))[:4]:
            res = post(url + server.rerank_path, {"model": mid, "query": q, "documents": ps,
                                                  "return_documents": False})
            res = res["results"] if isinstance(res, dict) else res
            s = np.zeros(len(ps))
            for r in res:
                s[r["index"]] = r["relevance_score"]
            scores.append(s)
        np.save(answers / f"{server.name}-{server.slug}.npy", np.asarray(scores))


def wrk(path, body_file, conns, seconds, client, url):
    threads = max(1, min(conns, CLIENT_CORES))
    env = dict(os.environ, WRK_BODIES=str(body_file), WRK_PATH=path)
    cmd = ["taskset", "-c", client, "wrk", "-t", str(threads), "-c", str(conns), "-d", f"{max(1, round(seconds))}s",
           "--timeout", "60s", "-s", str(HERE / "post.lua"), url]
    out = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=seconds + 120)
    for line in out.stdout.splitlines():
        if line.startswith("WRK_JSON "):
            return json.loads(line[len("WRK_JSON "):])
    raise RuntimeError(f"wrk gave no figures: {out.stdout} {out.stderr}")


def drain(server, timeout=180):
    """Waits until the requests a finished wrk run left behind are computed: a server keeps computing
    the requests of connections wrk closed, and the next figure must not wait behind them. Done when
    three probes in a row come back about as fast as one alone on an idle server."""
    mid = common.MODELS[server.slug]["id"]
    t = common.texts()
    url = f"http://127.0.0.1:{PORT}"
    if common.MODELS[server.slug]["kind"] == "embed":
        probe = lambda: post(url + server.embed_path, {"model": mid, "input": [t["short"][0]]})  # noqa: E731
    else:
        probe = lambda: post(url + server.rerank_path, {"model": mid, "query": t["rerank"]["queries"][0],  # noqa: E731
                                                        "documents": t["rerank"]["passages"][0][:2]})
    fast, t0 = 0, time.time()
    while fast < 3 and time.time() - t0 < timeout:
        a = time.time()
        probe()
        took = time.time() - a
        if server.idle_probe is None:
            server.idle_probe = took
        fast = fast + 1 if took < max(0.05, 3 * server.idle_probe) else 0


def record(rows_file, row):
    with open(rows_file, "a") as f:
        f.write(json.dumps(row) + "\n")
    p = f"p50 {row['p50_ms']:.1f} ms, p99 {row['p99_ms']:.1f} ms" if row.get("p50_ms") is not None else ""
    log(f"  {row['system']:<18} {row['model']:<8} {row['shape']:<9} c={row['conns']!s:<7} "
        f"{row['texts_per_s']:9.1f} texts/s  {p}  (load {row['load']:.1f})")


def run_servers(args, setting, rows_file):
    k, sut, client = core_sets(setting)
    for slug in args.models.split(","):
        kind = common.MODELS[slug]["kind"]
        shapes = ["rerank50"] if kind == "rerank" else [s for s in ("short", "long", "batch32")]
        for server in servers(args, slug, k, sut):
            try:
                server.start()
            except Exception as e:  # a peer that cannot run this model is a row of its own, not the end
                log(f"  {server.name} did not start: {e} (see {server.logfile})")
                server.stop()
                continue
            try:
                save_answers(server)
                drain(server)  # measures the lone probe on the idle server
                server.idle_probe = min(server.idle_probe, 1.0)
                for shape in shapes:
                    body_file, path = bodies(slug, server, shape)
                    conns = args.conns if shape in ("short", "long") else args.batch_conns
                    wrk(path, body_file, min(4, max(conns)), args.warmup, client, f"http://127.0.0.1:{PORT}")
                    drain(server)
                    for n, c in enumerate(conns, start=1):
                        body_file, path = bodies(slug, server, shape, n)
                        load = os.getloadavg()[0]
                        # A request of 32 texts or 50 pairs takes a second or more on 2 cores: longer rounds
                        # so that a figure counts more than a handful of answers.
                        round_s = args.seconds if shape in ("short", "long") else max(args.seconds,
                                                                                       args.heavy_seconds)
                        r = wrk(path, body_file, c, round_s, client, f"http://127.0.0.1:{PORT}")
                        drain(server)
                        secs = r["duration_us"] / 1e6
                        errors = sum(r["errors"].values())
                        record(rows_file, {
                            "system": server.name, "model": slug, "shape": shape, "conns": c, "cores": setting,
                            "sut_cores": sut, "texts_per_s": r["requests"] * SHAPES[shape] / secs,
                            "requests_per_s": r["requests"] / secs, "p50_ms": r["p50_us"] / 1e3,
                            "p99_ms": r["p99_us"] / 1e3, "errors": errors, "load": load})
                        if errors:
                            log(f"  {errors} errors: {r['errors']}")
            except Exception as e:
                log(f"  {server.name} failed: {e}")
            finally:
                server.stop()


def run_libraries(args, setting, rows_file):
    k, sut, _ = core_sets(setting)
    for slug in args.models.split(","):
        shapes = "short,long,mixed"
        cmd = ["taskset", "-c", sut, sys.executable, str(HERE / "lib_bench.py"), "--model", slug, "--threads", str(k),
               "--cores", setting, "--seconds", str(args.seconds), "--shapes", shapes, "--systems", args.libraries]
        log(f"libraries on {slug}: {' '.join(cmd)}")
        proc = subprocess.run(cmd, capture_output=True, text=True, env=dict(os.environ, OMP_NUM_THREADS=str(k)))
        for line in proc.stdout.splitlines():
            if line.startswith("RESULT "):
                row = json.loads(line[len("RESULT "):])
                row["sut_cores"] = sut
                record(rows_file, row)
        if proc.returncode:
            log(f"  libraries failed on {slug}: {proc.stderr[-2000:]}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", type=Path, required=True)
    ap.add_argument("--cores", default="2,all", help="2, all, or both (2,all)")
    ap.add_argument("--models", default=",".join(common.MODELS))
    ap.add_argument("--systems", default="tavrin,tavrin-int8,tavrin-fleet,tavrin-threads,infinity-torch,infinity-onnx,"
                                         "infinity-onnx-int8")
    ap.add_argument("--libraries", default="fastembed,st-torch,st-onnx")
    ap.add_argument("--conns", default="1,8,32,128")
    ap.add_argument("--batch-conns", default="1,8")
    ap.add_argument("--seconds", type=float, default=15)
    ap.add_argument("--heavy-seconds", type=float, default=20, help="rounds of the batch32 and rerank50 shapes")
    ap.add_argument("--warmup", type=float, default=3)
    ap.add_argument("--out", type=Path, default=common.RESULTS_DIR / "results.jsonl")
    args = ap.parse_args()
    args.conns = [int(c) for c in args.conns.split(",")]
    args.batch_conns = [int(c) for c in args.batch_conns.split(",")]
    args.out.parent.mkdir(parents=True, exist_ok=True)
    args.out.write_text("")
    meta = {"date": time.strftime("%Y-%m-%d %H:%M"), "cpu": os.cpu_count(), "load_start": os.getloadavg(),
            "args": {k: str(v) for k, v in vars(args).items()}}
    (args.out.parent / "meta.json").write_text(json.dumps(meta, indent=1))
    for setting in args.cores.split(","):
        k, sut, client = core_sets(setting)
        log(f"== cores: {setting} (system under test on {sut}, wrk on {client})")
        if args.systems:
            run_servers(args, setting, args.out)
        if args.libraries:
            run_libraries(args, setting, args.out)
    meta["load_end"] = os.getloadavg()
    (args.out.parent / "meta.json").write_text(json.dumps(meta, indent=1))


if __name__ == "__main__":
    main()
