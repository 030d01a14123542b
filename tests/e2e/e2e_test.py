#!/usr/bin/env python3
"""End-to-end tests: build/tavrin serving the test models over loopback.

Each test class starts its own server process on a free port with its own
cache folder and an unreachable release server, so nothing leaves the machine."""

import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

SOURCE = os.environ.get("TAVRIN_SOURCE_DIR", ".")
BINARY = os.path.join(os.environ.get("TAVRIN_BINARY_DIR", "build"), "tavrin")
MODELS = os.path.join(SOURCE, "tests", "models")
BERT_TINY = os.path.join(MODELS, "bert-tiny")

# path -> (GET handler's page or None for JSON-only routes, has POST)
PAGE_ROUTES = {
    "/embeddings": "Tavrin Embeddings",
    "/sentence-transformers": "Tavrin Sentence-Transformers",
    "/text-visual": "Tavrin Sentence-Transformers",
    "/text-classification": "Tavrin Classification",
    "/sequence-classification": "Tavrin Classification",
    "/cross-encoding": "Tavrin Classification",
    "/token-classification": "Tavrin Token Classification",
    "/question-answering": "Tavrin Question Answering",
    "/visual": "Tavrin Visual",
}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """One tavrin process; stdout and stderr go to files read after the fact."""

    def __init__(self, model, *args, env=None, wait=True):
        self.tmp = tempfile.mkdtemp(prefix="tavrin-e2e-")
        self.port = free_port()
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("TAVRIN_")}
        self.env.update(
            XDG_CACHE_HOME=os.path.join(self.tmp, "cache"),
            HOME=self.tmp,
            TAVRIN_RELEASE_SERVER="http://127.0.0.1:%d" % free_port(),
        )
        self.env.update(env or {})
        self.out_path = os.path.join(self.tmp, "stdout")
        self.err_path = os.path.join(self.tmp, "stderr")
        with open(self.out_path, "w") as out, open(self.err_path, "w") as err:
            self.proc = subprocess.Popen(
                [BINARY, "--model", os.path.abspath(model), "--port", str(self.port), *args],
                env=self.env, stdout=out, stderr=err, stdin=subprocess.DEVNULL,
            )
        if wait:
            self.wait_ready()

    def stdout(self):
        with open(self.out_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stderr(self):
        with open(self.err_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_ready(self, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("server ended early (%d):\n%s\n%s" % (self.proc.returncode, self.stdout(), self.stderr()))
            if "server ready at" in self.stdout():
                try:
                    socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                    return
                except OSError:
                    pass
            time.sleep(0.05)
        raise AssertionError("server not ready:\n" + self.stdout())

    def wait_exit(self, timeout=60):
        return self.proc.wait(timeout=timeout)

    def request(self, method, target, body=None, headers=None):
        """(status, headers dict with lower-case names, body bytes)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            conn.request(method, target, body=body, headers=headers or {})
            res = conn.getresponse()
            return res.status, {k.lower(): v for k, v in res.getheaders()}, res.read()
        finally:
            conn.close()

    def post_json(self, target, value, content_type="application/json"):
        body = value if isinstance(value, (bytes, str)) else json.dumps(value)
        return self.request("POST", target, body=body, headers={"Content-Type": content_type})

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)


def run_tavrin(model, *args, env=None, timeout=60):
    """Runs a server that is expected to end on its own; gives (status, stdout, stderr)."""
    server = Server(model, *args, env=env, wait=False)
    try:
        status = server.wait_exit(timeout)
        return status, server.stdout(), server.stderr()
    finally:
        server.close()


class ServerTest(unittest.TestCase):
    MODEL = BERT_TINY
    ARGS = ()

    @classmethod
    def setUpClass(cls):
        cls.server = Server(cls.MODEL, *cls.ARGS)

    @classmethod
    def tearDownClass(cls):
        cls.server.close()


class Routes(ServerTest):
    def test_every_route_without_input_answers_its_demo_page(self):
        for path, heading in PAGE_ROUTES.items():
            for p in (path, path + "/"):
                for method in ("GET", "POST"):
                    with self.subTest(method=method, path=p):
                        if method == "GET":
                            status, headers, body = self.server.request("GET", p)
                        else:
                            status, headers, body = self.server.post_json(p, {})
                        self.assertEqual(status, 200)
                        self.assertEqual(headers["content-type"], "text/html")
                        page = body.decode()
                        self.assertTrue(page.startswith("\n            <html>"))
                        self.assertIn(">" + heading + "</h3>", page)
        status, headers, body = self.server.request("GET", "/")
        self.assertEqual((status, headers["content-type"]), (200, "text/html"))
        self.assertEqual(body, self.server.request("GET", "/embeddings")[2])

    def test_pages_for_partial_input(self):
        cases = [
            ("/cross-encoding?document=d", "Tavrin Classification", 'action="/text-classification"'),
            ("/question-answering?question=who", "Tavrin Question Answering", 'name="context"'),
            ("/question-answering?context=c&question=", "Tavrin Question Answering", 'name="question"'),
            ("/embeddings?text=", "Tavrin Embeddings", 'action="/"'),
            ("/text-visual?text=", "Tavrin Sentence-Transformers", 'action="/sentence-transformers"'),
            ("/visual?base64=", "Tavrin Visual", "POST an image in base64 to /visual"),
        ]
        for target, heading, detail in cases:
            with self.subTest(target=target):
                status, headers, body = self.server.request("GET", target)
                self.assertEqual((status, headers["content-type"]), (200, "text/html"))
                self.assertIn(heading, body.decode())
                self.assertIn(detail, body.decode())

    def test_unmatched_requests_get_404_with_an_empty_body(self):
        for method, target in [
            ("POST", "/metadata"), ("POST", "/healthcheck"), ("POST", "/"), ("GET", "/embeddings//"),
            ("GET", "//embeddings"), ("PUT", "/embeddings"), ("DELETE", "/embeddings"), ("HEAD", "/"),
            ("HEAD", "/embeddings"), ("GET", "/nowhere"), ("GET", "/Embeddings"), ("OPTIONS", "/embeddings"),
        ]:
            with self.subTest(method=method, target=target):
                status, headers, body = self.server.request(method, target)
                self.assertEqual(status, 404)
                self.assertEqual(body, b"")
                self.assertNotIn("content-type", headers)

    def test_healthcheck(self):
        for path in ("/healthcheck", "/healthcheck/"):
            status, headers, body = self.server.request("GET", path)
            self.assertEqual((status, body), (200, b""))
            self.assertNotIn("content-type", headers)

    def test_metadata_layout(self):
        for path in ("/metadata", "/metadata/"):
            status, headers, body = self.server.request("GET", path)
            self.assertEqual((status, headers["content-type"]), (200, "application/json"))
            text = body.decode()
            self.assertTrue(text.startswith('{"onnx_producer_name":"tavrin-test-models","onnx_graph_name":'), text)
            compact = json.dumps(json.loads(text, object_pairs_hook=dict), separators=(",", ":"), ensure_ascii=False)
            self.assertEqual(text, compact)
            meta = json.loads(text, object_pairs_hook=lambda pairs: pairs)
            keys = [k for k, _ in meta]
            self.assertEqual(keys, ["onnx_producer_name", "onnx_graph_name", "onnx_domain", "onnx_description",
                                    "tokenizer_name", "model_name", "input_names", "output_names",
                                    "tavrin_config", "model_config"])
            values = dict(meta)
            self.assertEqual([k for k, _ in values["tavrin_config"]], [
                "pipeline", "model_location", "model_type", "model_name", "tokenizer_name", "config_name",
                "host_ip", "core_num", "port_num", "n_threads", "is_verbose", "is_embeddings",
                "is_sentence_transformers", "is_sequence_classification", "is_token_classification",
                "is_question_answering", "is_visual", "is_quantized", "log_level", "model_config"])
            self.assertEqual([k for k, _ in values["model_config"]], [
                "name", "architectures", "model_type", "max_position_embeddings", "labels", "named_entities",
                "image_size", "source"])
            plain = json.loads(text)
            self.assertEqual(plain["input_names"], ["input_ids", "attention_mask", "token_type_ids"])
            self.assertEqual(plain["output_names"], ["last_hidden_state"])
            self.assertEqual(plain["model_name"], os.path.join(os.path.abspath(BERT_TINY), "model-optimized.onnx"))
            self.assertEqual(plain["tavrin_config"]["port_num"], self.server.port)
            self.assertEqual(plain["model_config"]["name"], "tavrin-test/bert-tiny")

    def test_every_route_reaches_its_pipeline_whatever_the_starting_flag(self):
        # Started for embeddings, the server still pools on /sentence-transformers.
        status, headers, body = self.server.request("GET", "/sentence-transformers?text=hi")
        self.assertEqual((status, headers["content-type"]), (200, "application/json"), body)
        result = json.loads(body)
        self.assertEqual(result["shape"], [1, 32])
        self.assertEqual(result["texts"], ["hi"])


class Embeddings(ServerTest):
    def embed(self, text):
        status, headers, body = self.server.request("GET", "/embeddings?" + urlencode(text=text))
        self.assertEqual((status, headers["content-type"]), (200, "application/json"), body)
        return body.decode()

    def test_json_layout_and_reference_values(self):
        body = self.embed("hello world")
        self.assertRegex(body, r'^\{"outputs":\[\[.*\]\],"shape":\[1,32\],"text":"hello world","took":\d+\}$')
        result = json.loads(body)
        self.assertEqual(len(result["outputs"]), 4)  # [CLS] hello world [SEP]
        with open(os.path.join(MODELS, "expected.json")) as f:
            reference = json.load(f)["bert-tiny"][0]
        self.assertEqual(reference["inputs"]["input_ids"]["values"][:4], [101, 7592, 2088, 102])
        expected = reference["outputs"]["last_hidden_state"]["values"][: 4 * 32]
        got = [x for row in result["outputs"] for x in row]
        for a, b in zip(got, expected):
            self.assertAlmostEqual(a, b, delta=1e-5)

    def test_get_and_post_agree_on_every_route_form(self):
        text = "Grüße, \"quoted\" & 100% tab\there"
        first = json.loads(self.embed(text))
        del first["took"]
        self.assertEqual(first["text"], text)
        answers = [
            self.server.request("GET", "/?" + urlencode(text=text)),
            self.server.request("GET", "/embeddings/?" + urlencode(text=text)),
            self.server.post_json("/embeddings", {"text": text}),
            self.server.post_json("/embeddings/", [text]),
            self.server.post_json("/embeddings", {"text": text, "other": [1, {}]}, "application/json; charset=utf-8"),
        ]
        for status, headers, body in answers:
            self.assertEqual(status, 200, body)
            value = json.loads(body)
            del value["took"]
            self.assertEqual(value, first)

    def test_long_text_gives_rows_of_every_window(self):
        text = " ".join(["hello"] * 300)  # 300 tokens, windows of 126 (124 + 2 special)
        result = json.loads(self.embed(text))
        self.assertEqual(result["shape"], [3, 32])
        self.assertEqual(len(result["outputs"]), 126 + 126 + 54)

    def test_query_string_errors(self):
        status, headers, body = self.server.request("GET", "/embeddings?text=a&text=b")
        self.assertEqual(status, 400)
        self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")
        self.assertEqual(body, b"Query deserialize error: duplicate field `text`")
        self.assertEqual(json.loads(self.embed("a b"))["text"], "a b")
        status, _, body = self.server.request("GET", "/embeddings?text=a+b&other=1&other=2")
        self.assertEqual(json.loads(body)["text"], "a b")
        status, _, body = self.server.request("GET", "/embeddings?text=a%20b")
        self.assertEqual(json.loads(body)["text"], "a b")

    def test_json_body_errors_answer_409_with_empty_body(self):
        cases = [
            ({"text": 1}, "application/json"),
            ({"text": ["a"]}, "application/json"),
            ('{"text":"a","text":"b"}', "application/json"),
            (["a", "b"], "application/json"),
            ("{", "application/json"),
            ("", "application/json"),
            ({"text": "a"}, "text/plain"),
            ({"text": "a"}, "application/x-www-form-urlencoded"),
        ]
        for value, content_type in cases:
            with self.subTest(value=value, content_type=content_type):
                status, headers, body = self.server.post_json("/embeddings", value, content_type)
                self.assertEqual((status, body), (409, b""))
        status, _, body = self.server.request("POST", "/embeddings", body='{"text":"a"}')
        self.assertEqual((status, body), (409, b""))
        status, _, body = self.server.post_json("/cross-encoding", ["only text"])
        self.assertEqual((status, body), (409, b""))

    def test_body_limit(self):
        at_limit = '{"text":"%s"}' % ("a" * (1_000_000 - 11))
        self.assertEqual(len(at_limit), 1_000_000)
        status, _, body = self.server.post_json("/embeddings", at_limit)
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)["shape"][0], 1)
        status, _, body = self.server.post_json("/embeddings", at_limit[:-2] + 'a"}')
        self.assertEqual((status, body), (409, b""))
        self.assertEqual(self.server.request("GET", "/healthcheck")[0], 200)


class Hygiene(ServerTest):
    def test_pipelined_requests_are_answered_in_order(self):
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=10) as s:
            s.sendall(b"GET /embeddings?text=one HTTP/1.1\r\nHost: x\r\n\r\n"
                      b"GET /healthcheck HTTP/1.1\r\nHost: x\r\n\r\n"
                      b"GET /embeddings?text=two HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        statuses = re.findall(rb"HTTP/1\.1 (\d{3})", data)
        self.assertEqual(statuses, [b"200", b"200", b"200"])
        self.assertLess(data.index(b'"text":"one"'), data.index(b'"text":"two"'))

    def test_keep_alive_and_a_client_leaving_mid_request(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=10)
        for _ in range(3):
            conn.request("GET", "/embeddings?text=again")
            res = conn.getresponse()
            self.assertEqual(res.status, 200)
            res.read()
        conn.close()
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=10) as s:
            s.sendall(b"POST /embeddings HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                      b"Content-Length: 100\r\n\r\n{\"te")
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=10) as s:
            s.sendall(b"GET /embeddings?te")
        status, _, body = self.server.request("GET", "/embeddings?text=after")
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)["text"], "after")


class Failures(unittest.TestCase):
    def test_failed_run_answers_500_and_the_server_goes_on(self):
        # The tokenizer layer cannot fill position_ids: every run is refused.
        server = Server(os.path.join(MODELS, "edge-unknown-input"))
        try:
            for _ in range(2):
                status, headers, body = server.request("GET", "/embeddings?text=hello")
                self.assertEqual((status, headers["content-type"]), (500, "application/json"))
                self.assertIn("NonMatchingDimensions", json.loads(body)["error"])
                self.assertEqual(server.request("GET", "/healthcheck")[0], 200)
                self.assertEqual(server.request("GET", "/metadata")[0], 200)
        finally:
            server.close()

    def test_run_that_gives_a_non_float_output(self):
        server = Server(os.path.join(MODELS, "edge-int64-output"))
        try:
            status, headers, body = server.request("GET", "/embeddings?text=hello")
            self.assertEqual((status, headers["content-type"]), (500, "application/json"))
            self.assertTrue(json.loads(body)["error"])
        finally:
            server.close()


class StartUp(unittest.TestCase):
    def test_ready_lines_name_localhost(self):
        server = Server(BERT_TINY, "--host", "0.0.0.0")
        try:
            out = server.stdout()
            with open(os.path.join(BERT_TINY, "config.json")) as f:
                source = json.load(f)["source"]
            ready = ("Loaded model '%s'\nSee the model card at '%s'\n"
                     "Tavrin embeddings server ready at http://localhost:%d/embeddings\n") % (os.path.abspath(BERT_TINY), source, server.port)
            self.assertIn(ready, out)
            self.assertEqual(out.count("server ready at"), 1)
        finally:
            server.close()

    def test_question_answering_needs_start_and_end_logits(self):
        status, out, _ = run_tavrin(BERT_TINY, "--question-answering")
        self.assertEqual(status, 1)
        model = os.path.join(os.path.abspath(BERT_TINY), "model-optimized.onnx")
        self.assertIn("Sorry, the model '%s' does not support question-answering\n"
                      "...Expected start_logits and end_logits as the outputs, but this model's outputs are "
                      '["last_hidden_state"]\n' % model, out)
        self.assertNotIn("server ready", out)

    def test_question_answering_model_starts_for_both_pipelines(self):
        for args in (["--question-answering"], []):
            with self.subTest(args=args):
                server = Server(os.path.join(MODELS, "question-answering"), *args)
                try:
                    self.assertEqual(server.request("GET", "/healthcheck")[0], 200)
                finally:
                    server.close()

    def test_models_the_runtime_refuses(self):
        for name, kind in (("edge-not-a-model", "Session("), ("edge-no-outputs", "InOutCount("),
                           ("edge-scalar-output", "InvalidDimensions")):
            with self.subTest(model=name):
                status, out, _ = run_tavrin(os.path.join(MODELS, name))
                self.assertEqual(status, 1)
                self.assertIn("Sorry, it looks like this model isn't supported by ONNX runtime.\n" + kind, out)

    def test_too_few_positions_for_any_window(self):
        tmp = tempfile.mkdtemp(prefix="tavrin-e2e-model-")
        try:
            for name in ("tokenizer.json", "model-optimized.onnx"):
                shutil.copy(os.path.join(BERT_TINY, name), tmp)
            with open(os.path.join(BERT_TINY, "config.json")) as f:
                config = json.load(f)
            config["max_position_embeddings"] = 1
            with open(os.path.join(tmp, "config.json"), "w") as f:
                json.dump(config, f)
            status, out, _ = run_tavrin(tmp)
            self.assertEqual(status, 1)
            self.assertIn("max_position_embeddings (1)", out)
            self.assertNotIn("server ready", out)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)

    def test_missing_tokenizer(self):
        tmp = tempfile.mkdtemp(prefix="tavrin-e2e-model-")
        try:
            for name in ("config.json", "model-optimized.onnx"):
                shutil.copy(os.path.join(BERT_TINY, name), tmp)
            status, out, _ = run_tavrin(tmp)
            self.assertEqual(status, 1)
            self.assertIn("I couldn't load a tokenizer!: ", out)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


class Logging(unittest.TestCase):
    LINE = re.compile(r'^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ INFO  tavrin::request\] 127\.0\.0\.1:\d+ '
                      r'"GET /healthcheck\?x=1 HTTP/1\.1" 200 0 "-" "e2e-agent" \d+\.\d{6}$', re.M)

    def serve_and_log(self, *args, env=None):
        server = Server(BERT_TINY, *args, env=env)
        try:
            for _ in range(3):
                server.request("GET", "/healthcheck?x=1", headers={"User-Agent": "e2e-agent"})
            server.request("GET", "/embeddings?text=hi")
            server.proc.send_signal(signal.SIGTERM)
            self.assertEqual(server.wait_exit(), 0)
            return server.stderr()
        finally:
            server.close()

    def test_request_log_with_log_info(self):
        err = self.serve_and_log("--log", "info")
        self.assertEqual(len(self.LINE.findall(err)), 3, err)
        self.assertRegex(err, r'"GET /embeddings\?text=hi HTTP/1\.1" 200 \d+ "-" "-" \d+\.\d{6}\n')

    def test_default_level_writes_no_request_lines(self):
        self.assertEqual(self.LINE.findall(self.serve_and_log()), [])

    def test_filter_from_the_environment_wins_over_log(self):
        err = self.serve_and_log("--log", "error", env={"TAVRIN_LOG": "debug"})
        self.assertEqual(len(self.LINE.findall(err)), 3, err)
        self.assertRegex(err, r"DEBUG onnxruntime::")
        err = self.serve_and_log("--log", "info", env={"TAVRIN_LOG": "onnxruntime=debug"})
        self.assertEqual(self.LINE.findall(err), [])
        self.assertRegex(err, r"DEBUG onnxruntime::")
        err = self.serve_and_log(env={"TAVRIN_LOG": "warn,tavrin::request=info"})
        self.assertEqual(len(self.LINE.findall(err)), 3, err)
        self.assertNotRegex(err, r"DEBUG ")


class Stopping(unittest.TestCase):
    def test_running_request_finishes_after_sigterm(self):
        server = Server(BERT_TINY)
        try:
            text = " ".join(["hello"] * 150_000)  # many windows: long enough to be caught mid-run
            result = {}

            def call():
                result["answer"] = server.post_json("/embeddings", {"text": text})

            caller = threading.Thread(target=call)
            caller.start()
            time.sleep(0.3)
            server.proc.send_signal(signal.SIGTERM)
            caller.join(timeout=60)
            status, _, body = result["answer"]
            self.assertEqual(status, 200)
            self.assertGreater(json.loads(body)["shape"][0], 1000)
            self.assertEqual(server.wait_exit(), 0)
        finally:
            server.close()


def urlencode(**fields):
    from urllib.parse import urlencode as encode
    return encode(fields)


if __name__ == "__main__":
    unittest.main()
