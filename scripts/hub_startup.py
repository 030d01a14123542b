#!/usr/bin/env python3
"""Time to the first answer of a model named on the Hugging Face Hub: from a cold
cache (everything downloaded), from a warm one, and from the same files in a
local folder. Warm and local starts alternate, so drift on the machine touches
both alike; the figure that matters is warm / local (at most 1.1).

    scripts/hub_startup.py [--model Xenova/all-MiniLM-L6-v2] [--binary build/tavrin] [--runs 15] [--cold 3]

The caches live in a temporary home; HF_ENDPOINT and the HF_HUB_* variables of
this environment are passed on. Nothing else on the machine is touched."""

import argparse
import http.client
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time


def hold_port():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    return s


def first_answer(binary, location, env, flags, timeout=600):
    """Seconds from starting the server to its first 200 answer."""
    port_hold, release = hold_port(), hold_port()
    port = port_hold.getsockname()[1]
    env = dict(env, TAVRIN_RELEASE_SERVER="http://127.0.0.1:%d" % release.getsockname()[1])
    body = json.dumps({"text": "The first answer after start-up."})
    start = time.monotonic()
    proc = subprocess.Popen([binary, "-m", location, "--port", str(port), *flags], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    try:
        while time.monotonic() - start < timeout:
            if proc.poll() is not None:
                raise SystemExit("tavrin ended early: " + proc.stderr.read().decode())
            try:
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
                conn.request("POST", "/embeddings", body=body, headers={"Content-Type": "application/json"})
                status = conn.getresponse().status
                conn.close()
                if status == 200:
                    return time.monotonic() - start
            except OSError:
                pass
            time.sleep(0.002)
        raise SystemExit("no answer within %d s" % timeout)
    finally:
        proc.kill()
        proc.wait()
        proc.stderr.close()
        port_hold.close()
        release.close()


def only_download(binary, location, env):
    """Seconds for `tavrin -m location -d`: finding the model and its files, no session."""
    release = hold_port()
    env = dict(env, TAVRIN_RELEASE_SERVER="http://127.0.0.1:%d" % release.getsockname()[1])
    start = time.monotonic()
    subprocess.run([binary, "-m", location, "-d"], env=env, check=True, stdout=subprocess.DEVNULL)
    took = time.monotonic() - start
    release.close()
    return took


def summary(name, times):
    return "%-6s median %7.1f ms  min %7.1f ms  max %7.1f ms  (%d runs)" % (
        name, 1000 * statistics.median(times), 1000 * min(times), 1000 * max(times), len(times))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--model", default="Xenova/all-MiniLM-L6-v2")
    parser.add_argument("--binary", default="build/tavrin")
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--cold", type=int, default=3)
    parser.add_argument("--flag", action="append", default=[], help="extra server flag, e.g. --flag=--quantized")
    args = parser.parse_args()

    tmp = tempfile.mkdtemp(prefix="tavrin-hub-startup-")
    try:
        env = {k: v for k, v in os.environ.items() if not k.startswith("TAVRIN_")}
        env.pop("HF_HOME", None)
        env.pop("HF_HUB_CACHE", None)
        flags = ["--core", "0", *args.flag]

        cold = []
        for i in range(args.cold):
            home = os.path.join(tmp, "cold-%d" % i)
            cold.append(first_answer(args.binary, args.model, dict(env, HOME=home, XDG_CACHE_HOME=home + "/cache"), flags))
            if i < args.cold - 1:
                shutil.rmtree(home)
        warm_env = dict(env, HOME=os.path.join(tmp, "cold-%d" % (args.cold - 1)),
                        XDG_CACHE_HOME=os.path.join(tmp, "cold-%d" % (args.cold - 1), "cache"))

        # The same files, copied into a plain folder.
        served = None
        for root, _, files in os.walk(os.path.join(warm_env["XDG_CACHE_HOME"], "tavrin", "hub")):
            if "config.json" in files and "tokenizer.json" in files:
                served = root
        local = os.path.join(tmp, "local")
        os.makedirs(local)
        for name in os.listdir(served):
            shutil.copy(os.path.realpath(os.path.join(served, name)), os.path.join(local, name))
        local_env = dict(env, HOME=os.path.join(tmp, "local-home"), XDG_CACHE_HOME=os.path.join(tmp, "local-home"))

        warm, folder = [], []
        first_answer(args.binary, args.model, warm_env, flags)  # page cache filled for both
        for _ in range(args.runs):
            warm.append(first_answer(args.binary, args.model, warm_env, flags))
            folder.append(first_answer(args.binary, local, local_env, flags))
        warm_d, local_d = [], []
        for _ in range(args.runs):
            warm_d.append(only_download(args.binary, args.model, warm_env))
            local_d.append(only_download(args.binary, local, local_env))
        print("model %s, binary %s, flags %s" % (args.model, args.binary, " ".join(flags)))
        print("finding the files (-d):")
        print(summary("warm", warm_d))
        print(summary("local", local_d))
        print("time to the first answer:")
        print(summary("cold", cold))
        print(summary("warm", warm))
        print(summary("local", folder))
        print("warm / local (medians): %.3f" % (statistics.median(warm) / statistics.median(folder)))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
