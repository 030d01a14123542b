#!/usr/bin/env python3
"""End-to-end: the metrics port (TAVRIN_METRICS_PORT) and the access key (TAVRIN_API_KEY)."""

import base64
import http.client
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import time
import unittest
import zlib
from urllib.parse import quote

sys.path.insert(0, os.path.dirname(__file__))
from e2e_test import Server, free_port, run_tavrin, MODELS, SOURCE  # noqa: E402

BERT_TINY = os.path.join(MODELS, "bert-tiny")
KEY = "tv-0123456789abcdef"
PROMTOOL = shutil.which("promtool")
SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*(?:\{.*\})?) (\S+)$')


def parse(text):
    """{'name{labels}': float} for every sample line."""
    samples = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = SAMPLE.match(line)
        assert m, "not a sample line: %r" % line
        samples[m.group(1)] = float(m.group(2))
    return samples


def get(port, target, headers=None, method="GET"):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request(method, target, headers=headers or {})
        res = conn.getresponse()
        return res.status, {k.lower(): v for k, v in res.getheaders()}, res.read()
    finally:
        conn.close()


def listening_ports(pid):
    """TCP ports the process listens on, from its socket descriptors and /proc/net/tcp{,6}."""
    inodes = set()
    fd_dir = "/proc/%d/fd" % pid
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        if not os.path.exists(table):
            continue
        with open(table) as f:
            next(f)
            for row in f:
                fields = row.split()
                if fields[3] == "0A" and fields[9] in inodes:  # LISTEN
                    ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


def tiny_png():
    """A 2 x 2 RGB PNG."""
    raw = b"".join(b"\x00" + bytes([0, 50 * y, 100, 200, 50 * y, 100]) for y in range(2))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", 2, 2, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")


class Guarded(unittest.TestCase):
    """One server with both variables set and the request log on."""

    @classmethod
    def setUpClass(cls):
        cls.metrics_port = free_port()
        cls.server = Server(BERT_TINY, "--log", "info",
                            env={"TAVRIN_API_KEY": KEY, "TAVRIN_METRICS_PORT": str(cls.metrics_port)})

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def scrape(self):
        status, headers, body = get(self.metrics_port, "/metrics")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "text/plain; version=0.0.4; charset=utf-8")
        return parse(body.decode())

    def call(self, method, target, key=None, body=None):
        headers = {}
        if key is not None:
            headers["Authorization"] = key
        if body is not None:
            headers["Content-Type"] = "application/json"
        return self.server.request(method, target, body=body, headers=headers)

    def test_counters_move_by_exactly_the_requests_made(self):
        post_body = json.dumps({"text": "hello world"})
        sequence = [
            # (method, target, Authorization, body, expected status, route label)
            ("GET", "/healthcheck", None, None, 200, "/healthcheck"),
            ("GET", "/embeddings?text=hello%20world", None, None, 401, "/embeddings"),
            ("GET", "/embeddings?text=hello%20world", "Bearer tv-0123456789abcdeX", None, 401, "/embeddings"),
            ("GET", "/embeddings?text=hello%20world", "Bearer tv-0123", None, 401, "/embeddings"),
            ("GET", "/embeddings?text=hello%20world", "Bearer " + KEY, None, 200, "/embeddings"),
            ("POST", "/embeddings/", "Bearer " + KEY, post_body, 200, "/embeddings/"),
            ("POST", "/embeddings/", None, post_body, 401, "/embeddings/"),
            ("GET", "/no/such/thing?x=1", "Bearer " + KEY, None, 404, "other"),
        ]
        before = self.scrape()
        expected = {}
        body_bytes_in = body_bytes_out = 0
        for method, target, key, body, status, route in sequence:
            got, _, answer = self.call(method, target, key, body)
            self.assertEqual(got, status, (method, target, key))
            series = 'tavrin_requests_total{route="%s",status="%d"}' % (route, status)
            expected[series] = expected.get(series, 0) + 1
            body_bytes_in += len(body or "")
            body_bytes_out += len(answer)
        after = self.scrape()

        def delta(name):
            return after.get(name, 0) - before.get(name, 0)

        for series, count in expected.items():
            self.assertEqual(delta(series), count, series)
        self.assertEqual(delta('tavrin_request_duration_seconds_count{route="/embeddings"}'), 4)
        self.assertEqual(delta("tavrin_request_bytes_total"), body_bytes_in)
        self.assertEqual(delta("tavrin_response_bytes_total"), body_bytes_out)
        # Only the two authorised embeddings requests reached the model: one window of
        # [CLS] hello world [SEP] each.
        for name, value in [
            ("tavrin_inference_seconds_count", 2), ("tavrin_session_wait_seconds_count", 2),
            ("tavrin_tokenization_seconds_count", 2), ("tavrin_windows_per_request_count", 2),
            ("tavrin_windows_per_request_sum", 2), ('tavrin_windows_per_request_bucket{le="1"}', 2),
            ("tavrin_tokens_per_request_sum", 8), ('tavrin_tokens_per_request_bucket{le="8"}', 2),
        ]:
            self.assertEqual(delta(name), value, name)
        self.assertGreater(after["process_resident_memory_bytes"], 1e6)
        self.assertLessEqual(after["process_start_time_seconds"], time.time())
        self.assertGreater(after["process_start_time_seconds"], time.time() - 3600)
        self.assertEqual(after['tavrin_model_info{model="%s",pipeline="embeddings"}' % os.path.abspath(BERT_TINY)], 1)

    def test_refusals_are_401_json_with_a_bearer_challenge(self):
        for key in (None, "Bearer wrong", "Bearer " + KEY[:-1] + "Y", "Bearer " + KEY + "Y", "Basic " + KEY,
                    KEY, "Bearer"):
            for target in ("/embeddings?text=hi", "/metadata", "/", "/nowhere", "/metrics"):
                with self.subTest(key=key, target=target):
                    status, headers, body = self.call("GET", target, key)
                    self.assertEqual(status, 401)
                    self.assertEqual(headers["content-type"], "application/json")
                    self.assertEqual(headers["www-authenticate"], "Bearer")
                    self.assertIsInstance(json.loads(body)["error"], str)
        # With the key, the main port still has no /metrics.
        self.assertEqual(self.call("GET", "/metrics", "Bearer " + KEY)[0], 404)
        self.assertEqual(self.call("GET", "/metadata", "bearer " + KEY)[0], 200)

    def test_healthcheck_and_metrics_port_stay_open(self):
        for path in ("/healthcheck", "/healthcheck/"):
            self.assertEqual(self.call("GET", path)[:1], (200,))
        self.assertEqual(get(self.metrics_port, "/metrics")[0], 200)
        self.assertEqual(get(self.metrics_port, "/metrics", method="HEAD")[0], 200)
        for method, target in (("GET", "/"), ("GET", "/embeddings"), ("POST", "/metrics")):
            self.assertEqual(get(self.metrics_port, target, method=method)[0], 404, target)

    def test_request_log_never_shows_the_key(self):
        marker = "/embeddings?text=logged-%d" % time.monotonic_ns()
        self.call("GET", marker, "Bearer " + KEY)
        self.call("GET", marker, "Bearer " + KEY + "-wrong")
        deadline = time.monotonic() + 5
        while self.server.stderr().count(marker) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        log = self.server.stderr()
        self.assertEqual(log.count(marker), 2, log[-2000:])
        self.assertRegex(log, re.escape(marker) + r' HTTP/1.1" 200 ')
        self.assertRegex(log, re.escape(marker) + r' HTTP/1.1" 401 ')
        self.assertNotIn(KEY, log)
        self.assertNotIn(KEY, self.server.stdout())

    def test_open_connections_follow_the_clients(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=10)
        try:
            conn.request("GET", "/healthcheck")
            conn.getresponse().read()
            self.assertGreaterEqual(self.scrape()["tavrin_open_connections"], 1)
        finally:
            conn.close()
        deadline = time.monotonic() + 5
        while self.scrape()["tavrin_open_connections"] != 0 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.scrape()["tavrin_open_connections"], 0)

    def test_both_ports_listen_on_the_same_host(self):
        self.assertEqual(listening_ports(self.server.proc.pid), {self.server.port, self.metrics_port})


OPENAI_DIR = os.path.join(SOURCE, "tests", "openai")
OPENAI_SCRIPT = """
import OpenAI from 'openai';
const [baseURL, good, bad] = process.argv.slice(1);
const ask = (apiKey) => new OpenAI({ baseURL, apiKey, maxRetries: 0 }).embeddings.create({ model: 'm', input: 'hello' });
const answer = await ask(good);
let refused = null;
try { await ask(bad); } catch (e) { refused = e.status; }
console.log(JSON.stringify({ dimensions: answer.data[0].embedding.length, refused }));
"""


class OpenAIClient(unittest.TestCase):
    def test_the_client_sends_the_key_as_its_api_key(self):
        node = shutil.which("node")
        if not node or not os.path.exists(os.path.join(OPENAI_DIR, "node_modules", "openai")):
            self.skipTest("the openai client is not installed (scripts/setup.sh)")
        server = Server(BERT_TINY, env={"TAVRIN_API_KEY": KEY})
        try:
            run = subprocess.run([node, "--input-type=module", "-e", OPENAI_SCRIPT,
                                  "http://127.0.0.1:%d/v1" % server.port, KEY, KEY[:-1] + "?"],
                                 cwd=OPENAI_DIR, capture_output=True, timeout=60)
            self.assertEqual(run.returncode, 0, run.stderr.decode())
            self.assertEqual(json.loads(run.stdout), {"dimensions": 32, "refused": 401})
        finally:
            server.close()


class Unset(unittest.TestCase):
    """Without the variables nothing changes: one listener, no /metrics, no key."""

    def test_no_listener_no_metrics_route_no_key(self):
        server = Server(BERT_TINY)
        try:
            self.assertEqual(listening_ports(server.proc.pid), {server.port})
            status, headers, body = server.request("GET", "/metrics")
            self.assertEqual((status, body), (404, b""))
            self.assertEqual(server.request("GET", "/embeddings?text=hi")[0], 200)
            status, headers, _ = server.request("GET", "/embeddings?text=hi",
                                                headers={"Authorization": "Bearer anything"})
            self.assertEqual(status, 200)
            self.assertNotIn("www-authenticate", headers)
        finally:
            server.close()


class BadSettings(unittest.TestCase):
    def test_refused_at_start_with_status_1(self):
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        busy = taken.getsockname()[1]
        try:
            cases = [
                ({"TAVRIN_METRICS_PORT": "nine"}, "TAVRIN_METRICS_PORT must be a port number"),
                ({"TAVRIN_METRICS_PORT": "70000"}, "TAVRIN_METRICS_PORT must be a port number"),
                ({"TAVRIN_METRICS_PORT": ""}, "TAVRIN_METRICS_PORT must be a port number"),
                ({"TAVRIN_METRICS_PORT": str(busy)}, "cannot listen on port %d" % busy),
                ({"TAVRIN_API_KEY": ""}, "TAVRIN_API_KEY is set but empty"),
            ]
            for env, message in cases:
                with self.subTest(env=env):
                    status, out, err = run_tavrin(BERT_TINY, env=env, timeout=30)
                    self.assertEqual(status, 1, out + err)
                    self.assertIn(message, err)
                    self.assertNotIn("server ready", out)
        finally:
            taken.close()


# (pipeline flag, model folder, method, target, JSON body or None, expected tokens per request or None)
PIPELINES = [
    ("--embeddings", "bert-tiny", "GET", "/embeddings?text=hello%20world", None, 4),
    ("--sentence-transformers", "bert-tiny", "GET", "/sentence-transformers?text=hello%20world", None, 4),
    ("--sequence-classification", "sequence-classification-fixed", "GET", "/text-classification?text=good", None, 3),
    ("--sequence-classification", "cross-encoder-fixed", "GET", "/cross-encoding?text=yes&document=no", None, 5),
    ("--token-classification", "token-classification-fixed", "GET", "/token-classification?text=" +
     quote("Ada Lovelace"), None, 5),
    ("--question-answering", "question-answering-fixed", "GET", "/question-answering?question=who&context=" +
     quote("Grace Hopper"), None, 6),
    ("--visual", "visual-image", "POST", "/visual",
     {"base64": "data:image/png;base64," + base64.b64encode(tiny_png()).decode()}, None),
    ("--visual", "visual-text", "GET", "/text-visual?text=a%20photo", None, -1),
]


class EveryPipeline(unittest.TestCase):
    def test_each_pipeline_records_its_run_and_the_scrape_passes_promtool(self):
        for flag, folder, method, target, body, tokens in PIPELINES:
            with self.subTest(pipeline=flag, target=target):
                metrics_port = free_port()
                server = Server(os.path.join(MODELS, folder), flag, env={"TAVRIN_METRICS_PORT": str(metrics_port)})
                try:
                    if body is None:
                        status, _, answer = server.request(method, target)
                    else:
                        status, _, answer = server.post_json(target, body)
                    self.assertEqual(status, 200, answer[:300])
                    server.request("GET", "/nowhere")
                    server.request("GET", "/embeddings?text=")  # a demo page: no run
                    status, _, text = get(metrics_port, "/metrics")
                    self.assertEqual(status, 200)
                    samples = parse(text.decode())
                    self.assertEqual(samples["tavrin_inference_seconds_count"], 1)
                    self.assertEqual(samples["tavrin_session_wait_seconds_count"], 1)
                    if tokens is None:
                        self.assertEqual(samples["tavrin_tokenization_seconds_count"], 0)
                    else:
                        self.assertEqual(samples["tavrin_tokenization_seconds_count"], 1)
                        self.assertEqual(samples["tavrin_windows_per_request_sum"], 1)
                        if tokens > 0:
                            self.assertEqual(samples["tavrin_tokens_per_request_sum"], tokens)
                    self.assertEqual(samples['tavrin_requests_total{route="other",status="404"}'], 1)
                    pipeline = flag[2:]
                    self.assertEqual(samples['tavrin_model_info{model="%s",pipeline="%s"}' % (
                        os.path.abspath(os.path.join(MODELS, folder)), pipeline)], 1)
                    if PROMTOOL:
                        check = subprocess.run([PROMTOOL, "check", "metrics"], input=text, capture_output=True,
                                               timeout=60)
                        self.assertEqual(check.returncode, 0, (check.stdout + check.stderr).decode())
                finally:
                    server.close()
        if not PROMTOOL:
            self.skipTest("promtool is not installed (Debian package prometheus): format not checked")


if __name__ == "__main__":
    unittest.main()
