#!/usr/bin/env python3
"""Faults around the tavrin process: broken model folders, broken downloads,
silent or trickling repositories, an unwritable cache, a full disk, requests
that fail inside a pipeline, and a thousand idle connections.

Every case prints one line ("check: ... figures") to standard error so that
`make reliability` reads as a table."""

import http.client
import http.server
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from e2e_test import BINARY, BERT_TINY, MODELS, Server, hold_port  # noqa: E402
from visual_test import data_url, gradient, png  # noqa: E402

NOBODY = 65534
OPEN_FAILURE = "Could not open the config file."
UNSUPPORTED = "Sorry, it looks like this model isn't supported by Tavrin."
NOT_A_MODEL = "Sorry, it looks like this model isn't supported by ONNX runtime."
NO_TOKENIZER = "I couldn't load a tokenizer!"


def report(check, **figures):
    text = "  ".join("%s=%s" % kv for kv in figures.items())
    sys.stderr.write("check: %-44s %s\n" % (check, text))
    sys.stderr.flush()


def as_nobody():
    """preexec_fn: drop root so that file modes are honoured."""
    os.setgroups([])
    os.setgid(NOBODY)
    os.setuid(NOBODY)


class Base(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tavrin-reliability-")
        os.chmod(self.tmp, 0o755)
        self.cache = os.path.join(self.tmp, "cache")
        os.makedirs(self.cache)
        # A release server that refuses every connection (see hold_port).
        release = hold_port()
        self.addCleanup(release.close)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("TAVRIN_")}
        self.env.update(XDG_CACHE_HOME=self.cache, HOME=self.tmp,
                        TAVRIN_RELEASE_SERVER="http://127.0.0.1:%d" % release.getsockname()[1])
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def run_tavrin(self, *args, timeout=90, nobody=False):
        """(status, stdout, stderr, seconds) of a process expected to end on its own."""
        if nobody and os.stat(self.cache).st_uid != NOBODY:
            os.chown(self.cache, NOBODY, NOBODY)
        # Most of these runs end after binding their port: a port another test took
        # first would end them with "Address already in use" instead.
        with hold_port() as port:
            start = time.monotonic()
            r = subprocess.run([BINARY, *args, "--port", str(port.getsockname()[1])], env=self.env,
                               capture_output=True, text=True, errors="replace", timeout=timeout,
                               preexec_fn=as_nobody if nobody else None, stdin=subprocess.DEVNULL)
            return r.returncode, r.stdout, r.stderr, time.monotonic() - start

    def assert_clean_exit(self, status, out, err, code=1):
        self.assertEqual(status, code, out + err)
        for crash in ("AddressSanitizer", "runtime error:", "terminate called", "Segmentation", "core dumped"):
            self.assertNotIn(crash, out + err)


class ModelFiles(Base):
    """A local model folder with one of its files broken: start-up ends with a
    message and status 1 before serving."""

    def folder(self, case):
        """A fresh model folder and cache for one case."""
        folder = os.path.join(self.tmp, "model%d" % case)
        shutil.copytree(BERT_TINY, folder)
        os.chmod(folder, 0o755)
        self.cache = os.path.join(self.tmp, "cache%d" % case)
        os.makedirs(self.cache)
        self.env["XDG_CACHE_HOME"] = self.cache
        return folder

    def test_broken_files(self):
        def truncate(path):
            with open(path, "rb") as f:
                data = f.read()
            with open(path, "wb") as f:
                f.write(data[: len(data) // 2])

        def garbage(path):
            size = os.path.getsize(path)
            with open(path, "wb") as f:
                f.write(os.urandom(size))

        def empty(path):
            open(path, "wb").close()

        def unreadable(path):
            os.chmod(path, 0)

        model, config, tokenizer = "model-optimized.onnx", "config.json", "tokenizer.json"
        cases = [
            (model, truncate, NOT_A_MODEL),
            (model, garbage, NOT_A_MODEL),
            (model, empty, NOT_A_MODEL),
            (model, unreadable, NOT_A_MODEL),
            (config, truncate, UNSUPPORTED),
            (config, empty, UNSUPPORTED),
            (config, unreadable, OPEN_FAILURE),
            (tokenizer, truncate, NO_TOKENIZER),
            (tokenizer, empty, NO_TOKENIZER),
            (tokenizer, unreadable, NO_TOKENIZER),
        ]
        for case, (name, damage, message) in enumerate(cases):
            with self.subTest(file=name, damage=damage.__name__):
                folder = self.folder(case)
                damage(os.path.join(folder, name))
                nobody = damage is unreadable and os.geteuid() == 0
                status, out, err, took = self.run_tavrin("-m", folder, nobody=nobody)
                self.assert_clean_exit(status, out, err)
                self.assertIn(message, out, out + err)
                self.assertNotIn("server ready", out)
                line = out[out.index(message):].splitlines()[0]
                report("%s %s" % (name, damage.__name__), status=status, seconds="%.1f" % took, message=line[:70])


class Repository(http.server.ThreadingHTTPServer):
    """A loopback model repository. `routes` maps a path to a function
    (handler) -> None that writes the whole answer."""

    daemon_threads = True

    def __init__(self, routes):
        self.routes = routes
        self.requests = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                outer.requests.append(self.path)
                route = outer.routes.get(self.path)
                if route is None:
                    self.send_error(404)
                    return
                try:
                    route(self)
                except OSError:
                    pass

            def log_message(self, *args):
                pass

        super().__init__(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/" % self.server_address[1]
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def handle_error(self, request, client_address):
        pass  # clients that give up mid-answer are the point of these tests

    def stop(self):
        self.shutdown()
        self.server_close()


def whole(body):
    def route(h):
        h.send_response(200)
        h.send_header("Content-Length", str(len(body)))
        h.end_headers()
        h.wfile.write(body)

    return route


def cut(body, keep):
    """Announces the whole body, sends `keep` bytes and closes the connection."""

    def route(h):
        h.send_response(200)
        h.send_header("Content-Length", str(len(body)))
        h.end_headers()
        h.wfile.write(body[:keep])
        h.wfile.flush()
        h.close_connection = True
        h.connection.shutdown(socket.SHUT_RDWR)

    return route


def trickle(body, every, chunk=1):
    """Sends the body `chunk` bytes at a time, one chunk every `every` seconds."""

    def route(h):
        h.send_response(200)
        h.send_header("Content-Length", str(len(body)))
        h.end_headers()
        h.wfile.flush()
        for i in range(0, len(body), chunk):
            time.sleep(every)
            h.wfile.write(body[i : i + chunk])
            h.wfile.flush()

    return route


def silent(h):
    """Reads the request and never answers."""
    time.sleep(3600)


class Downloads(Base):
    """Remote models: each failure is named, leaves no file behind and is
    fetched again at the next start."""

    PREFIX = "/models/org/tiny/"

    def setUp(self):
        super().setUp()
        self.files = {}
        for name in ("config.json", "tokenizer.json", "model-optimized.onnx"):
            with open(os.path.join(BERT_TINY, name), "rb") as f:
                self.files[name] = f.read()
        self.folder = os.path.join(self.cache, "tavrin", "models", "org", "tiny")

    def repository(self, **special):
        routes = {self.PREFIX + name: whole(body) for name, body in self.files.items()}
        for name, route in special.items():
            routes[self.PREFIX + name.replace("_", "-").replace("-json", ".json").replace("-onnx", ".onnx")] = route
        repo = Repository(routes)
        self.addCleanup(repo.stop)
        self.env["TAVRIN_REPOSITORY"] = repo.url
        return repo

    def cached(self):
        return sorted(os.listdir(self.folder)) if os.path.isdir(self.folder) else []

    def test_a_download_cut_in_the_middle_keeps_nothing_and_is_fetched_again(self):
        model = self.files["model-optimized.onnx"]
        self.repository(model_optimized_onnx=cut(model, len(model) // 3))
        status, out, err, took = self.run_tavrin("-m", "org/tiny")
        self.assert_clean_exit(status, out, err)
        self.assertIn('An error occurred when trying to download "%smodels/org/tiny/model-optimized.onnx"' %
                      self.env["TAVRIN_REPOSITORY"], out, out + err)
        self.assertEqual(self.cached(), ["config.json", "tokenizer.json"], out + err)
        report("download cut at a third", status=status, seconds="%.1f" % took, left=",".join(self.cached()))

        self.repository()
        status, out, err, _ = self.run_tavrin("-m", "org/tiny", "-d")
        self.assert_clean_exit(status, out, err, code=0)
        with open(os.path.join(self.folder, "model-optimized.onnx"), "rb") as f:
            self.assertEqual(f.read(), model)
        report("next start fetches it again", status=status, files=len(self.cached()))

    def test_silent_and_trickling_repositories_are_left_after_the_stall_window(self):
        self.env["TAVRIN_STALL_SECONDS"] = "2"
        model = self.files["model-optimized.onnx"]
        # (case, routes, files left, message that ends start-up)
        cases = [
            ("presence check silent", dict(config_json=silent), ["model-optimized.onnx", "tokenizer.json"],
             OPEN_FAILURE),
            ("model download silent", dict(model_optimized_onnx=silent), ["config.json", "tokenizer.json"],
             NOT_A_MODEL),
            ("model trickles a byte every 5 s", dict(model_optimized_onnx=trickle(model, 5)),
             ["config.json", "tokenizer.json"], NOT_A_MODEL),
        ]
        for name, routes, left, message in cases:
            with self.subTest(name):
                shutil.rmtree(self.folder, ignore_errors=True)
                repo = self.repository(**routes)
                status, out, err, took = self.run_tavrin("-m", "org/tiny", timeout=120)
                self.assert_clean_exit(status, out, err)
                self.assertIn("No answer from \"%s" % repo.url, out, out + err)
                self.assertIn(message, out, out + err)
                self.assertEqual(self.cached(), left, out + err)
                report(name, status=status, seconds="%.1f" % took, requests=len(repo.requests))

    def test_a_silent_release_server_delays_start_up_by_one_stall_window(self):
        self.env["TAVRIN_STALL_SECONDS"] = "2"
        release = Repository({"/tavrin/latest-version.txt": silent})
        self.addCleanup(release.stop)
        self.env["TAVRIN_RELEASE_SERVER"] = release.url.rstrip("/")
        status, out, err, took = self.run_tavrin("-m", BERT_TINY, "-d")
        self.assert_clean_exit(status, out, err, code=0)
        self.assertTrue(out.startswith("Your version: 0.9.9\n"), out)
        self.assertFalse(os.path.exists(os.path.join(self.cache, "tavrin", "latest-tavrin-version.txt")))
        report("release server silent", status=status, seconds="%.1f" % took, line="Your version: 0.9.9")

    def test_a_slow_but_steady_download_outlasts_the_stall_window(self):
        self.env["TAVRIN_STALL_SECONDS"] = "3"
        tokenizer = self.files["tokenizer.json"]
        # 24 pieces, one every 0.25 s: six seconds in all, two stall windows. The
        # gaps are a twelfth of the window, so a busy machine that delays this
        # repository's thread by seconds still does not stall the transfer.
        self.repository(tokenizer_json=trickle(tokenizer, 0.25, chunk=len(tokenizer) // 24 + 1))
        status, out, err, took = self.run_tavrin("-m", "org/tiny", "-d")
        self.assert_clean_exit(status, out, err, code=0)
        self.assertGreater(took, 5)
        with open(os.path.join(self.folder, "tokenizer.json"), "rb") as f:
            self.assertEqual(f.read(), tokenizer)
        report("slow steady download (6 s, window 3 s)", status=status, seconds="%.1f" % took)

    def test_a_cache_folder_that_is_not_writable(self):
        self.repository()
        root = os.geteuid() == 0
        for name, folder in (("cache root", self.cache), ("models folder", os.path.join(self.cache, "tavrin", "models"))):
            with self.subTest(name):
                os.makedirs(folder, exist_ok=True)
                if root:
                    for path in (self.cache, os.path.join(self.cache, "tavrin")):
                        if os.path.exists(path):
                            os.chown(path, NOBODY, NOBODY)
                os.chmod(folder, 0o555)
                status, out, err, took = self.run_tavrin("-m", "org/tiny", "-d", nobody=root)
                os.chmod(folder, 0o755)
                self.assert_clean_exit(status, out, err)
                self.assertIn("Could not create model cache directory!", out, out + err)
                self.assertEqual(self.cached(), [])
                report("%s not writable" % name, status=status, seconds="%.1f" % took,
                       message="Could not create model cache directory!")

    def test_a_full_disk_during_a_download(self):
        disk = os.path.join(self.tmp, "disk")
        os.makedirs(disk)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=800k", "tmpfs", disk], capture_output=True, text=True)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a small tmpfs here: " + mounted.stderr.strip())
        self.addCleanup(subprocess.run, ["umount", "-l", disk])
        self.env["XDG_CACHE_HOME"] = disk
        self.folder = os.path.join(disk, "tavrin", "models", "org", "tiny")
        self.repository()  # configuration and tokenizer (700 kB) fit, the model file (230 kB) does not
        status, out, err, took = self.run_tavrin("-m", "org/tiny")
        self.assert_clean_exit(status, out, err)
        self.assertIn("Failed to write to file '%s'" % os.path.join(self.folder, "model-optimized.onnx"), out, out + err)
        self.assertEqual(self.cached(), ["config.json", "tokenizer.json"], out + err)
        free = shutil.disk_usage(disk).free
        self.assertGreater(free, 50_000)  # the partial file was removed
        report("full disk (800 KiB tmpfs) during a download", status=status, seconds="%.1f" % took,
               left=",".join(self.cached()), free_kib=free // 1024)


class Requests(unittest.TestCase):
    """A request that fails inside a pipeline leaves the session as it was:
    the same good request answers the same before and after."""

    LONG_PAIR = {"text": "paris " * 5000, "document": "paris " * 5000}
    IMAGE = data_url(png(4, 4, gradient(4, 4)))
    NOT_JSON = '{"text": "unterminated'
    CASES = [
        # (model, flags, good request, requests that fail)
        ("bert-tiny", (), ("/embeddings", {"text": "hello world"}),
         [("/question-answering", {"question": "who?", "context": "grace"}), ("/token-classification", {"text": "a"}),
          ("/embeddings", NOT_JSON)]),
        ("sequence-classification", ("--sequence-classification",), ("/text-classification", {"text": "a fine day"}),
         [("/sentence-transformers", {"text": "hi"}), ("/question-answering", {"question": "a", "context": "b"})]),
        ("cross-encoder", ("--sequence-classification",), ("/cross-encoding", {"text": "capital", "document": "paris"}),
         [("/cross-encoding", LONG_PAIR), ("/cross-encoding", NOT_JSON)]),
        ("token-classification-fixed", ("--token-classification",),
         ("/token-classification", {"text": "Ada Lovelace lives in Paris"}),
         [("/question-answering", {"question": "who?", "context": "Ada"}), ("/token-classification", NOT_JSON)]),
        ("question-answering-fixed", ("--question-answering",),
         ("/question-answering", {"question": "who?", "context": "Grace Hopper"}),
         [("/token-classification", {"text": "Grace"}), ("/question-answering", NOT_JSON)]),
        ("visual-image", ("--visual",), ("/visual", {"base64": IMAGE}),
         [("/visual", {"base64": data_url(b"not an image")}), ("/visual", {"base64": "AA A"})]),
    ]

    def test_each_pipeline_answers_the_same_after_a_failure(self):
        for model, flags, (route, good), failing in self.CASES:
            with self.subTest(route=route):
                server = Server(os.path.join(MODELS, model), *flags)
                try:
                    before = self.answer(server, route, good)
                    self.assertEqual(before[0], 200, before)
                    statuses = []
                    for bad_route, bad in failing:
                        status, _, body = server.post_json(bad_route, bad)
                        self.assertGreaterEqual(status, 400, body[:200])
                        statuses.append(status)
                    self.assertEqual(self.answer(server, route, good), before)
                    self.assertIsNone(server.proc.poll())
                    report("%s after failures" % route, failed_with=",".join(map(str, statuses)), then=200)
                finally:
                    server.close()

    @staticmethod
    def answer(server, route, body):
        status, _, raw = server.post_json(route, body)
        value = json.loads(raw) if raw[:1] in (b"{", b"[") else raw
        if isinstance(value, dict):
            value.pop("took", None)
        return status, value


class IdleConnections(unittest.TestCase):
    """A thousand clients that connect and say nothing do not slow down one
    that asks."""

    IDLE = 1000
    ROUNDS = 200

    def latencies(self, server):
        conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
        out = []
        try:
            for _ in range(self.ROUNDS):
                start = time.perf_counter()
                conn.request("GET", "/embeddings?text=hello+world")
                res = conn.getresponse()
                res.read()
                self.assertEqual(res.status, 200)
                out.append((time.perf_counter() - start) * 1000)
        finally:
            conn.close()
        out.sort()
        return out[len(out) // 2], out[len(out) * 99 // 100]

    def test_a_thousand_idle_connections(self):
        server = Server(BERT_TINY)
        idle = []
        try:
            self.latencies(server)  # warm-up
            p50, p99 = self.latencies(server)
            for _ in range(self.IDLE):
                idle.append(socket.create_connection(("127.0.0.1", server.port), timeout=10))
            time.sleep(0.5)
            q50, q99 = self.latencies(server)
            # Half of them send half a request and stop.
            for s in idle[: self.IDLE // 2]:
                s.sendall(b"GET /embeddings?text=x HTTP/1.1\r\nHost: a\r\n")
            r50, r99 = self.latencies(server)
            self.assertIsNone(server.proc.poll())
            closed = 0
            for s in idle:
                s.setblocking(False)
                try:
                    closed += s.recv(1, socket.MSG_PEEK) == b""
                except BlockingIOError:
                    pass
                except OSError:
                    closed += 1
            report("1000 idle connections", before_p50_ms="%.2f" % p50, before_p99_ms="%.2f" % p99,
                   idle_p50_ms="%.2f" % q50, idle_p99_ms="%.2f" % q99, half_request_p50_ms="%.2f" % r50,
                   half_request_p99_ms="%.2f" % r99, closed_by_server=closed)
        finally:
            for s in idle:
                s.close()
            server.close()


if __name__ == "__main__":
    unittest.main()
