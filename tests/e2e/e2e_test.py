#!/usr/bin/env python3
"""End-to-end tests: build/tavrin serving the test models over loopback.

Each test class starts its own server process on a free port with its own
cache folder and an unreachable release server, so nothing leaves the machine."""

import http.client
import itertools
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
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


def hold_port():
    """A loopback port kept for this process until the socket closes. A port
    from free_port() is free for anyone until the server binds it, and under
    `ctest -j` another test's server or client can take it first. This socket
    is bound with SO_REUSEADDR and never listens: the kernel hands the port to
    no other socket and refuses connections to it, while a server that binds it
    with SO_REUSEADDR, as tavrin does, can still listen there."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    return s


# Left to its default, every server binds itself to the last core, so under
# `ctest -j` all the suite's servers would compute on one CPU. Each server gets
# the next core of this process's set instead, starting at a place set by the
# process id so that concurrent test processes start apart.
_CORES = len(os.sched_getaffinity(0))
_next_core = itertools.count(os.getpid())


def spread_over_cores(args):
    """`args` with a --core of their own unless they choose core or threads."""
    chosen = ("-c", "--core", "-t", "--threads")
    if any(a in chosen or a.startswith(("--core=", "--threads=")) for a in args):
        return list(args)
    return [*args, "--core", str(next(_next_core) % _CORES)]


class Server:
    """One tavrin process; stdout and stderr go to files read after the fact."""

    def __init__(self, model, *args, env=None, wait=True):
        self.tmp = tempfile.mkdtemp(prefix="tavrin-e2e-")
        # The serving port, and a release server that refuses every connection.
        self.holds = [hold_port(), hold_port()]
        self.port = self.holds[0].getsockname()[1]
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("TAVRIN_")}
        self.env.update(
            XDG_CACHE_HOME=os.path.join(self.tmp, "cache"),
            HOME=self.tmp,
            TAVRIN_RELEASE_SERVER="http://127.0.0.1:%d" % self.holds[1].getsockname()[1],
        )
        self.env.update(env or {})
        self.out_path = os.path.join(self.tmp, "stdout")
        self.err_path = os.path.join(self.tmp, "stderr")
        with open(self.out_path, "w") as out, open(self.err_path, "w") as err:
            self.proc = subprocess.Popen(
                [BINARY, "--model", os.path.abspath(model), "--port", str(self.port), *spread_over_cores(args)],
                env=self.env, stdout=out, stderr=err, stdin=subprocess.DEVNULL,
            )
        if wait:
            try:
                self.wait_ready()
            except BaseException:
                self.close()
                raise

    def stdout(self):
        with open(self.out_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stderr(self):
        with open(self.err_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_ready(self, timeout=60):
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
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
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
        for hold in self.holds:
            hold.close()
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
            ("GET", "//embeddings"), ("PUT", "/embeddings"), ("DELETE", "/embeddings"), ("HEAD", "/nowhere"),
            ("HEAD", "/embeddings//"), ("GET", "/nowhere"), ("GET", "/Embeddings"), ("OPTIONS", "/embeddings"),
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
                                    "tavrin_config", "model_config", "batching"])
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
    BERT_INPUTS = "input_ids [?, ?], attention_mask [?, ?] and token_type_ids [?, ?]"
    UNKNOWN_INPUTS = "input_ids [?, ?], position_ids [?, ?] and attention_mask [?, ?]"
    # model -> [(method, target, JSON body, path to the message, the message)]
    REFUSED_RUNS = {
        # The tokenizer layer cannot fill position_ids: every run is refused.
        "edge-unknown-input": [
            ("GET", "/embeddings?text=hello", None, ["error"],
             "The model takes 3 inputs (%s), but this route gave it 2 ([1, 3] and [1, 3])." % UNKNOWN_INPUTS),
            ("POST", "/v1/embeddings", {"input": "hello"}, ["error", "message"],
             "The model takes 3 inputs (%s), but this route gave it 2 ([1, 3] and [1, 3])." % UNKNOWN_INPUTS),
        ],
        # An embeddings model behind the visual text route: one [1, 77] row for three inputs.
        "bert-tiny": [
            ("GET", "/text-visual?text=a+cat", None, ["error"],
             "The model takes 3 inputs (%s), but this route gave it 1 ([1, 77])." % BERT_INPUTS),
        ],
        "edge-fixed-length": [
            ("POST", "/sentence-transformers", {"text": "hello"}, ["error"],
             "The model takes input_ids [1, 128] and attention_mask [1, 128], but this route gave it [1, 3] and "
             "[1, 3]."),
        ],
    }

    def test_refused_run_answers_500_with_a_sentence_and_logs_the_details(self):
        for model, requests in self.REFUSED_RUNS.items():
            server = Server(os.path.join(MODELS, model), "--log", "warn")
            try:
                for method, target, value, path, message in requests:
                    with self.subTest(model=model, target=target):
                        if value is None:
                            status, headers, body = server.request(method, target)
                        else:
                            status, headers, body = server.post_json(target, value)
                        self.assertEqual((status, headers["content-type"]), (500, "application/json"))
                        answer = json.loads(body)
                        for key in path:
                            answer = answer[key]
                        self.assertEqual(answer, message)
                        self.assertNotIn(b"NonMatchingDimensions", body)
                        self.assertEqual(server.request("GET", "/healthcheck")[0], 200)
                        self.assertEqual(server.request("GET", "/metadata")[0], 200)
                server.proc.send_signal(signal.SIGTERM)
                self.assertEqual(server.wait_exit(), 0)
                logged = re.findall(r"WARN  tavrin::inference\] inference failed: NonMatchingDimensions\(",
                                    server.stderr())
                self.assertEqual(len(logged), len(requests), server.stderr())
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
    def test_a_request_under_way_at_sigterm_is_computed_and_answered(self):
        # The request is held half-sent for as long as the test chooses, so the
        # signal lands while it is under way whatever the machine's load, and
        # the whole computation happens during the stop.
        server = Server(BERT_TINY)
        conn = None
        try:
            body = json.dumps({"text": " ".join(["hello"] * 12_400)}).encode()  # 100 windows of 124 tokens
            conn = socket.create_connection(("127.0.0.1", server.port), timeout=60)
            conn.sendall(b"POST /embeddings HTTP/1.1\r\nHost: tavrin\r\nContent-Type: application/json\r\n"
                         b"Expect: 100-continue\r\nContent-Length: %d\r\n\r\n" % len(body))
            reader = conn.makefile("rb")
            # The interim answer: the server has read the head and waits for the body.
            self.assertEqual(reader.readline(), b"HTTP/1.1 100 Continue\r\n")
            self.assertEqual(reader.readline(), b"\r\n")
            server.proc.send_signal(signal.SIGTERM)
            # The listening socket closes once the stop has begun (a connection
            # caught in its backlog is reset).
            deadline = time.monotonic() + 20
            while True:
                try:
                    socket.create_connection(("127.0.0.1", server.port), timeout=5).close()
                except (ConnectionRefusedError, ConnectionResetError):
                    break
                self.assertLess(time.monotonic(), deadline, "the listening socket stays open after SIGTERM")
                time.sleep(0.02)
            conn.sendall(body)
            self.assertEqual(reader.readline(), b"HTTP/1.1 200 OK\r\n")
            headers = {}
            for line in iter(reader.readline, b"\r\n"):
                self.assertTrue(line.endswith(b"\r\n"), line)  # not cut short
                name, _, value = line.decode().partition(":")
                headers[name.strip().lower()] = value.strip()
            answer = reader.read(int(headers["content-length"]))
            self.assertEqual(headers.get("connection"), "close")
            self.assertEqual(json.loads(answer)["shape"], [100, 32])
            self.assertEqual(reader.read(), b"")  # then the server closes the connection
            self.assertEqual(server.wait_exit(), 0)
        finally:
            if conn is not None:
                conn.close()
            server.close()


def urlencode(**fields):
    from urllib.parse import urlencode as encode
    return encode(fields)


if __name__ == "__main__":
    unittest.main()
