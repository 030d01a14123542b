#!/usr/bin/env python3
"""Hostile HTTP requests against a fresh server under an address-space cap: answers too large to
build, clients that never read, numbers beyond a double, refusals, unknown transfer codings, HEAD.
Each test reads the server's peak resident memory (VmHWM) against its baseline."""

import http.client
import json
import os
import re
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from e2e_test import BERT_TINY, PAGE_ROUTES, free_port  # noqa: E402
from hostile import CappedServer, HostileMixin, PEAK_BUDGET  # noqa: E402

DEFAULT_LIMIT = 64 << 20
# A text as long as the body limit lets it be: half a million one-letter words. On the test model
# (32 values per token) its answer would take about 320 MB; on a hidden-768 model, gigabytes.
HOSTILE_TEXT = "a " * 499_980
# Memory a request may leave behind once it is answered: the allocator's and runtime's caches.
LEFT_BEHIND = 24 << 20


def embeddings_request(text):
    body = json.dumps({"text": text}).encode()
    return (b"POST /embeddings HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
            b"Content-Length: %d\r\n\r\n" % len(body)) + body


def metric(port, name):
    """The sum of a metric's samples whose line starts with `name` on the metrics port."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request("GET", "/metrics")
        text = conn.getresponse().read().decode()
    finally:
        conn.close()
    return sum(float(line.rsplit(" ", 1)[1]) for line in text.splitlines() if line.startswith(name))


def read_answer(sock):
    """(status, headers with lower-case names, body) of one answer on a raw socket."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError("closed before an answer: %r" % data)
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {k.strip().lower(): v.strip() for k, v in (line.split(":", 1) for line in lines[1:])}
    length = int(headers.get("content-length", "0"))
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        rest += chunk
    return int(lines[0].split()[1]), headers, rest[:length]


class AnswerLimit(HostileMixin, unittest.TestCase):
    """Answers over --max-answer-bytes are refused with 413 before they are built."""

    def serve(self, *args):
        metrics_port = free_port()
        server = CappedServer(BERT_TINY, *args, env={"TAVRIN_METRICS_PORT": str(metrics_port)})
        self.addCleanup(server.close)
        return server, metrics_port

    def wait_answered(self, metrics_port, sample, count):
        # Bounded by a generous deadline; the assertion is on the count, not the time.
        deadline = time.monotonic() + 60
        while metric(metrics_port, sample) < count and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(metric(metrics_port, sample), count)

    def close_later(self, socks):
        for sock in socks:
            self.addCleanup(sock.close)

    def wait_resident_below(self, server, ceiling):
        # The memory is handed back just after the answer leaves; give it a generous while.
        deadline = time.monotonic() + 20
        while server.resident() > ceiling and time.monotonic() < deadline:
            time.sleep(0.05)
        return server.resident()

    def test_an_answer_over_the_limit_is_413_naming_it_and_its_memory_is_given_back(self):
        server, _ = self.serve()
        baseline = server.peak()
        status, headers, body = server.post_json("/embeddings", {"text": HOSTILE_TEXT})
        self.assertEqual((status, headers["content-type"]), (413, "application/json"), body[:300])
        message = json.loads(body)["error"]
        self.assertIn("larger than %d bytes" % DEFAULT_LIMIT, message)
        self.assertIn("--max-answer-bytes", message)
        self.assert_bounded(server, baseline, "a 320 MB answer")
        resident = self.wait_resident_below(server, baseline + LEFT_BEHIND)
        self.assertLess(resident - baseline, LEFT_BEHIND, "%.0f MB left behind" % ((resident - baseline) / 2**20))
        # An answer under the limit is still sent whole.
        status, _, body = server.post_json("/embeddings", {"text": "a " * 20_000})
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)["shape"][1], 32)

    def test_a_refusal_the_model_shape_foresees_runs_nothing(self):
        # 125,000 tokens of 32 values take at least 16 MB in JSON, far over this limit.
        server, metrics_port = self.serve("--max-answer-bytes", "1000000")
        baseline = server.peak()
        runs = metric(metrics_port, "tavrin_inference_seconds_count")
        status, _, body = server.post_json("/embeddings", {"text": "a " * 125_000})
        self.assertEqual(status, 413, body[:300])
        self.assertIn("larger than 1000000 bytes", json.loads(body)["error"])
        self.assertEqual(metric(metrics_port, "tavrin_inference_seconds_count"), runs)
        self.assert_bounded(server, baseline, "a refusal before any run")
        # The other routes are held to the limit too, in their own shape.
        status, _, body = server.post_json("/tokenize", {"text": "a " * 200_000})
        self.assertEqual(status, 413, body[:300])
        self.assertEqual(json.loads(body)["error"]["code"], "answer_too_large")

    def test_batched_requests_are_held_to_the_limit(self):
        server, _ = self.serve("--max-batch-tokens", "1024", "--max-answer-bytes", "1000000")
        baseline = server.peak()
        socks = [socket.create_connection(("127.0.0.1", server.port), timeout=60) for _ in range(4)]
        try:
            for i, sock in enumerate(socks):
                sock.sendall(embeddings_request(HOSTILE_TEXT if i % 2 == 0 else "a short text"))
            statuses = [read_answer(sock)[0] for sock in socks]
        finally:
            for sock in socks:
                sock.close()
        self.assertEqual(statuses, [413, 200, 413, 200])
        self.assert_bounded(server, baseline, "batched hostile requests")

    def test_clients_that_never_read_hold_at_most_their_answers(self):
        # Four clients send the hostile text and never read: each is answered 413, which costs nothing.
        server, metrics_port = self.serve()
        baseline = server.peak()
        silent = [socket.create_connection(("127.0.0.1", server.port), timeout=60) for _ in range(4)]
        self.close_later(silent)
        for sock in silent:
            sock.sendall(embeddings_request(HOSTILE_TEXT))
        self.wait_answered(metrics_port, 'tavrin_requests_total{route="/embeddings",status="413"}', 4)
        self.assertEqual(server.request("GET", "/healthcheck")[0], 200)
        self.assert_bounded(server, baseline, "four silent clients of hostile requests")

        # Four that ask for answers just under a 16 MiB limit and never read them hold those four.
        server, metrics_port = self.serve("--max-answer-bytes", str(16 << 20))
        baseline = server.peak()
        text = "a " * 24_000  # about 15 MB of answer
        self.assertEqual(server.post_json("/embeddings", {"text": text})[0], 200)
        silent = [socket.create_connection(("127.0.0.1", server.port), timeout=60) for _ in range(4)]
        self.close_later(silent)
        for sock in silent:
            sock.sendall(embeddings_request(text))
        self.wait_answered(metrics_port, 'tavrin_requests_total{route="/embeddings",status="200"}', 5)
        self.assertEqual(server.request("GET", "/healthcheck")[0], 200)
        self.assert_bounded(server, baseline, "four silent clients of 15 MB answers")
        self.assertLess(server.peak() - baseline, 4 * (16 << 20) + (64 << 20))


class SmallerFaults(HostileMixin, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.metrics_port = free_port()
        cls.server = CappedServer(BERT_TINY, "--log", "info", "--max-batch-tokens", "1024", "--max-waiting", "1",
                                  env={"TAVRIN_METRICS_PORT": str(cls.metrics_port)})
        cls.baseline = cls.server.peak()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def tearDown(self):
        self.assert_bounded(self.server, self.baseline, self.id())

    def test_numbers_beyond_a_double_are_400_in_each_routes_shape(self):
        body = '{"input":"a","user":1e400}'
        for path in ("/v1/embeddings", "/rerank", "/v1/rerank", "/v2/rerank", "/tokenize", "/decode"):
            with self.subTest(path=path):
                status, headers, answer = self.server.post_json(path, body)
                self.assertEqual((status, headers["content-type"]), (400, "application/json"), answer)
                error = json.loads(answer)["error"]
                self.assertEqual((error["type"], error["code"]), ("invalid_request_error", "invalid_json"))
                self.assertNotIn("json.exception", error["message"])
        # The pipeline routes answer any body they cannot read with 409 and no body.
        self.assertEqual(self.server.post_json("/embeddings", '{"text":"a","x":1e400}')[::2], (409, b""))

    def test_refusals_are_counted_and_logged(self):
        before = metric(self.metrics_port, 'tavrin_requests_total{route="/embeddings",status="503"}')
        refused = 0
        for _ in range(10):  # rounds until the queue overflowed at least once
            slow = socket.create_connection(("127.0.0.1", self.server.port), timeout=60)
            slow.sendall(embeddings_request("a " * 150_000))  # keeps the worker busy for a while
            time.sleep(0.1)
            socks = [socket.create_connection(("127.0.0.1", self.server.port), timeout=60) for _ in range(8)]
            for sock in socks:
                sock.sendall(embeddings_request("hello"))
            statuses = [read_answer(sock)[0] for sock in socks]
            read_answer(slow)
            for sock in socks + [slow]:
                sock.close()
            self.assertEqual(set(statuses) - {200, 503}, set(), statuses)
            refused += statuses.count(503)
            if refused:
                break
        self.assertGreater(refused, 0)
        after = metric(self.metrics_port, 'tavrin_requests_total{route="/embeddings",status="503"}')
        self.assertEqual(after - before, refused)
        logged = re.findall(r'"POST /embeddings HTTP/1\.1" 503 \d+ ', self.server.stderr())
        self.assertEqual(len(logged), after)

    def test_unknown_transfer_codings_are_501_and_close(self):
        for codings in ("xchunked", "gzip, chunked"):
            with self.subTest(codings=codings):
                sock = socket.create_connection(("127.0.0.1", self.server.port), timeout=30)
                try:
                    # Were the body read as "no body", its bytes would be answered as a request.
                    sock.sendall(b"POST /embeddings HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: " + codings.encode() +
                                 b"\r\n\r\nGET /healthcheck HTTP/1.1\r\nHost: t\r\n\r\n")
                    status, headers, _ = read_answer(sock)
                    self.assertEqual((status, headers.get("connection")), (501, "close"))
                    self.assertEqual(sock.recv(65536), b"")
                finally:
                    sock.close()

    def test_head_answers_every_get_route_with_its_headers_alone(self):
        paths = ["/", "/metadata", "/metadata/", "/healthcheck", "/healthcheck/", "/v1/models", "/embeddings?text=hi"]
        paths += [p for path in PAGE_ROUTES for p in (path, path + "/")]
        for path in paths:
            with self.subTest(path=path):
                status, headers, body = self.server.request("GET", path)
                conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=30)
                try:
                    conn.request("HEAD", path)
                    res = conn.getresponse()
                    head_headers = {k.lower(): v for k, v in res.getheaders()}
                    self.assertEqual(res.read(), b"")
                finally:
                    conn.close()
                self.assertEqual(res.status, status)
                self.assertEqual(head_headers.get("content-type"), headers.get("content-type"))
                if "took" not in body.decode(errors="replace"):  # a computed answer's length varies with its time
                    self.assertEqual(int(head_headers["content-length"]), len(body))


if __name__ == "__main__":
    unittest.main()
