#!/usr/bin/env python3
"""End-to-end tests of real model folders and fleets: build/tavrin-import on exports laid out
as the export tools write them, and scripts/serve-cores.sh with two processes behind nginx or on
one shared port."""

import base64
import http.client
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import zlib

sys.path.insert(0, os.path.dirname(__file__))
from e2e_test import BINARY, MODELS, SOURCE, Server, free_port, hold_port  # noqa: E402

IMPORT = os.path.join(os.path.dirname(BINARY), "tavrin-import")
FIXTURES = os.path.join(SOURCE, "src", "import", "testdata")
SERVE_CORES = os.path.join(SOURCE, "scripts", "serve-cores.sh")


def make_export(root, meta, tokenizer, models):
    """An export folder: the real config.json of `meta`, a test model's tokenizer, model files."""
    folder = os.path.join(root, meta)
    shutil.copytree(os.path.join(FIXTURES, meta), folder)
    shutil.copy(os.path.join(MODELS, tokenizer, "tokenizer.json"), folder)
    for name, model in models.items():
        os.makedirs(os.path.dirname(os.path.join(folder, name)), exist_ok=True)
        shutil.copy(os.path.join(MODELS, model), os.path.join(folder, name))
    return folder


def run_import(*args):
    proc = subprocess.run([IMPORT, *args], capture_output=True, text=True, timeout=60)
    return proc.returncode, proc.stdout, proc.stderr


def read_text(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def folder_bytes(folder):
    out = {}
    for name in os.listdir(folder):
        with open(os.path.join(folder, name), "rb") as f:
            out[name] = f.read()
    return out


def solid_png(width, height, rgb):
    raw = b"".join(b"\x00" + bytes(rgb) * width for _ in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")


class Import(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tavrin-import-e2e-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def import_and_serve(self, folder, *options):
        """Imports, checks the printed lines, starts the server as suggested; gives (server, flag)."""
        target = os.path.join(self.tmp, "served-" + os.path.basename(folder))
        status, out, err = run_import(folder, target, *options)
        self.assertEqual(status, 0, err)
        lines = out.splitlines()
        self.assertEqual(lines[-2], "config.json: written")
        self.assertTrue(all(re.fullmatch(r"[\w.-]+: (linked from /.+|written)", line) for line in lines[:-1]), out)
        command = lines[-1].split()
        self.assertEqual(command[:4], ["Serve", "it", "with:", os.path.abspath(BINARY)])
        self.assertEqual(command[4:6], ["--model", target])
        server = Server(target, *command[6:])
        self.addCleanup(server.close)
        return server, command[6:]

    def test_exports_serve_with_the_suggested_flag(self):
        qa = make_export(self.tmp, "distilbert-squad", "question-answering-fixed",
                         {"onnx/model.onnx": "question-answering-fixed/model-optimized.onnx"})
        server, flags = self.import_and_serve(qa)
        self.assertEqual(flags, ["--question-answering"])
        status, _, body = server.post_json("/question-answering",
                                           {"question": "who wrote code?", "context": "grace hopper wrote code"})
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)["answer"], "grace hopper")

        ner = make_export(self.tmp, "bert-base-ner-conll03", "token-classification",
                          {"model.onnx": "token-classification/model-optimized.onnx"})
        server, flags = self.import_and_serve(ner)
        self.assertEqual(flags, ["--token-classification"])
        status, _, body = server.request("GET", "/token-classification?text=Ada+Lovelace+in+Paris")
        self.assertEqual(status, 200)
        self.assertIn("entities", json.loads(body))
        status, _, body = server.request("GET", "/metadata")
        config = json.loads(body)["model_config"]
        self.assertEqual((config["name"], config["source"]), ("dslim/bert-base-NER", "https://huggingface.co/dslim/bert-base-NER"))
        self.assertEqual(config["labels"], ["O", "B-MISC", "I-MISC", "B-PER", "I-PER", "B-ORG", "I-ORG", "B-LOC", "I-LOC"])

        # Only a quantized file: the command asks for it.
        cross = make_export(self.tmp, "ms-marco-cross-encoder", "cross-encoder-fixed",
                            {"onnx/model_quantized.onnx": "cross-encoder-fixed/model-optimized.onnx"})
        server, flags = self.import_and_serve(cross)
        self.assertEqual(flags, ["--sequence-classification", "--quantized"])
        status, _, body = server.request("GET", "/cross-encoding?" + urllib.parse.urlencode({"text": "yes", "document": "is it"}))
        self.assertEqual(status, 200)
        self.assertGreater(json.loads(body)["logits"][0][0], 0.5)

        sentences = make_export(self.tmp, "minilm-l6", "bert-tiny", {"onnx/model.onnx": "bert-tiny/model-optimized.onnx"})
        server, flags = self.import_and_serve(sentences)
        self.assertEqual(flags, ["--sentence-transformers"])
        status, _, body = server.request("GET", "/sentence-transformers?text=hello+world")
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)["shape"], [1, 32])

    def test_clip_export_serves_both_towers(self):
        clip = make_export(self.tmp, "clip-vit-b16", "visual-image",
                           {"onnx/vision_model.onnx": "visual-image/model-visual.onnx",
                            "onnx/text_model.onnx": "visual-text/model-visual.onnx"})
        server, flags = self.import_and_serve(clip, "--name", "openai/clip-vit-base-patch16")
        self.assertEqual(flags, ["--visual"])
        image = "data:image/png;base64," + base64.b64encode(solid_png(224, 224, (255, 0, 0))).decode()
        status, _, body = server.post_json("/visual", {"base64": image})
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body)["shape"], [1, 4])
        # The separate text tower answers: (ids that are not padding, first id, ...).
        status, _, body = server.request("GET", "/text-visual?text=a+photo")
        self.assertEqual(status, 200, body)
        row = json.loads(body)["outputs"][0]
        self.assertEqual(row[:2], [3.0, 49406.0])  # <|startoftext|> a photo
        status, _, body = server.request("GET", "/metadata")
        config = json.loads(body)["model_config"]
        self.assertEqual((config["max_position_embeddings"], config["image_size"]), (77, 224))
        self.assertEqual(config["source"], "https://huggingface.co/openai/clip-vit-base-patch16")

    def test_refusals_and_a_second_import(self):
        folder = make_export(self.tmp, "bert-base-ner-conll03", "token-classification",
                             {"model.onnx": "token-classification/model-optimized.onnx"})
        target = os.path.join(self.tmp, "out")
        status, first, _ = run_import(folder, target)
        self.assertEqual(status, 0)
        status, second, err = run_import(folder, target)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(second.splitlines()[:-1], ["tokenizer.json: unchanged", "model-optimized.onnx: unchanged",
                                                    "config.json: unchanged"])
        self.assertEqual(second.splitlines()[-1], first.splitlines()[-1])

        # Another name would change config.json: refused, the folder as it was.
        before = folder_bytes(target)
        status, out, err = run_import(folder, target, "--name", "someone/else")
        self.assertEqual((status, out), (1, ""))
        self.assertIn("already holds a different config.json; nothing was changed", err)
        self.assertEqual(folder_bytes(target), before)

        os.remove(os.path.join(folder, "tokenizer.json"))
        status, out, err = run_import(folder, os.path.join(self.tmp, "other"))
        self.assertEqual(status, 1)
        self.assertRegex(err, r"^Error: .* has no tokenizer.json")
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "other")))
        self.assertEqual(run_import(folder)[0], 2)


class ContainerEntry(unittest.TestCase):
    """deploy/entrypoint.sh as the container runs it: an export mounted is imported, then served."""

    def run_entry(self, env, *args):
        port = free_port()
        out_path = os.path.join(self.tmp, "out-%d" % port)
        full = {k: v for k, v in os.environ.items() if not k.startswith("TAVRIN_")}
        full.update(HOME=self.tmp, XDG_CACHE_HOME=os.path.join(self.tmp, "cache"),
                    TAVRIN_BIN_DIR=os.path.abspath(os.path.dirname(BINARY)),
                    TAVRIN_EXPORT=os.path.join(self.tmp, "no-export"),
                    TAVRIN_RELEASE_SERVER="http://127.0.0.1:%d" % free_port())
        full.update(env)
        with open(out_path, "w") as out:
            proc = subprocess.Popen(["sh", os.path.join(SOURCE, "deploy", "entrypoint.sh"), "--host", "127.0.0.1",
                                     "--port", str(port), *args], env=full, stdout=out, stderr=subprocess.STDOUT)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        deadline = time.monotonic() + 30
        while "server ready at" not in read_text(out_path):
            self.assertIsNone(proc.poll(), read_text(out_path))
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.05)
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        conn.request("GET", "/metadata")
        tavrin_config = json.loads(conn.getresponse().read())["tavrin_config"]
        conn.close()
        # The server is the entry's own process: SIGTERM reaches it and it ends cleanly.
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=40), 0)
        return read_text(out_path), tavrin_config

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tavrin-entry-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def test_export_imported_at_start_and_a_ready_folder_served_as_it_is(self):
        export = make_export(self.tmp, "bert-base-ner-conll03", "token-classification",
                             {"onnx/model.onnx": "token-classification/model-optimized.onnx"})
        out, config = self.run_entry({"TAVRIN_EXPORT": export})
        self.assertIn("config.json: written", out)
        self.assertEqual((config["pipeline"], config["model_name"]),
                         ("token-classification", os.path.join(self.tmp, "model", "model-optimized.onnx")))
        # A restart finds its import done; a pipeline flag of the caller's wins.
        out, config = self.run_entry({"TAVRIN_EXPORT": export}, "--embeddings")
        self.assertIn("config.json: unchanged", out)
        self.assertEqual(config["pipeline"], "embeddings")

        out, config = self.run_entry({"TAVRIN_MODEL": os.path.abspath(os.path.join(MODELS, "bert-tiny"))})
        self.assertNotIn("config.json", out)
        self.assertEqual(config["model_name"], os.path.abspath(os.path.join(MODELS, "bert-tiny", "model-optimized.onnx")))


def timeless(body):
    """The body without its "took" milliseconds, the one field that differs between equal answers."""
    return re.sub(rb'"took":\d+', b'"took":0', body)


def consecutive_free_ports(n):
    for _ in range(50):
        first = free_port()
        try:
            for p in range(first, first + n):
                with socket.socket() as s:
                    s.bind(("127.0.0.1", p))
            return first
        except OSError:
            continue
    raise AssertionError("no free ports")


def cpus_allowed(pid):
    with open("/proc/%d/status" % pid) as f:
        return re.search(r"Cpus_allowed_list:\s*(\S+)", f.read()).group(1)


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False


class ServeCores(unittest.TestCase):
    """Runs scripts/serve-cores.sh and reads what it prints."""

    def start(self, *args, processes=2, port=None):
        self.tmp = tempfile.mkdtemp(prefix="tavrin-fleet-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.port = port or free_port()
        self.first = consecutive_free_ports(2)
        env = {k: v for k, v in os.environ.items() if not k.startswith("TAVRIN_")}
        env.update(XDG_CACHE_HOME=os.path.join(self.tmp, "cache"), HOME=self.tmp, TMPDIR=self.tmp,
                   TAVRIN_BIN=os.path.abspath(BINARY), TAVRIN_FIRST_PORT=str(self.first),
                   TAVRIN_RELEASE_SERVER="http://127.0.0.1:%d" % free_port())
        self.out_path = os.path.join(self.tmp, "out")
        with open(self.out_path, "w") as out:
            self.proc = subprocess.Popen(["bash", SERVE_CORES, str(processes), *args, "--port", str(self.port)], env=env,
                                         stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                         start_new_session=True)
        self.addCleanup(self.kill_all)

    def kill_all(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()

    def output(self):
        with open(self.out_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_for(self, pattern, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = re.search(pattern, self.output())
            if found:
                return found
            if self.proc.poll() is not None:
                raise AssertionError("serve-cores ended (%d):\n%s" % (self.proc.returncode, self.output()))
            time.sleep(0.1)
        raise AssertionError("no %r in:\n%s" % (pattern, self.output()))

    def get(self, port, target):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        try:
            conn.request("GET", target)
            res = conn.getresponse()
            return res.status, res.read()
        finally:
            conn.close()

    def model_copy(self, name):
        """A private copy of a test model: the fleet writes the shared form beside it."""
        folder = os.path.join(tempfile.mkdtemp(prefix="tavrin-fleet-model-"), name)
        self.addCleanup(shutil.rmtree, os.path.dirname(folder), True)
        shutil.copytree(os.path.join(MODELS, name), folder)
        return folder

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.proc.wait(timeout=60), 0, self.output())


class Fleet(ServeCores):
    """serve-cores.sh 2: requests through nginx, a killed process started again, a clean stop."""

    def serving(self):
        """The pids of the two processes once the fleet serves, and nginx's."""
        found = self.wait_for(r"serving http://127\.0\.0\.1:%d/ with 2 processes .* \(pids (\d+) (\d+), nginx (\d+)\)" % self.port)
        return [int(found.group(1)), int(found.group(2))], int(found.group(3))

    @unittest.skipIf(len(os.sched_getaffinity(0)) < 2, "needs two logical processors")
    def test_two_pinned_processes_behind_nginx(self):
        self.start("--model", self.model_copy("bert-tiny"), "--threads", "4")
        found = self.wait_for(r"serving http://127\.0\.0\.1:%d/ with 2 processes .* \(pids (\d+) (\d+), nginx (\d+)\)" % self.port)
        pids = [int(found.group(1)), int(found.group(2))]
        nginx = int(found.group(3))
        self.assertIn("ignoring --threads 4", self.output())
        # Each on one logical processor of its own (hwloc's order need not be the system's).
        bound = [cpus_allowed(pid) for pid in pids]
        self.assertTrue(all(re.fullmatch(r"\d+", b) for b in bound), bound)
        self.assertNotEqual(bound[0], bound[1])

        # Answers through nginx equal a process's own.
        direct = self.get(self.first, "/embeddings?text=hello+fleet")
        self.assertEqual(direct[0], 200)
        for _ in range(6):
            self.assertEqual(self.get(self.port, "/embeddings?text=hello+fleet")[1][:200], direct[1][:200])
        self.assertEqual(self.get(self.port, "/healthcheck"), (200, b""))
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        conn.request("POST", "/embeddings", body=json.dumps({"text": "a" * 1_000_001}),
                     headers={"Content-Type": "application/json"})
        res = conn.getresponse()
        self.assertEqual((res.status, res.read()), (409, b""))
        conn.close()

        # A killed process: the other one answers meanwhile, then it is back on its core.
        os.kill(pids[0], signal.SIGKILL)
        for _ in range(6):
            self.assertEqual(self.get(self.port, "/embeddings?text=still+here")[0], 200)
        again = int(self.wait_for(r"core 0 \(pid %d\) ended with status 137; started again as pid (\d+)" % pids[0]).group(1))
        deadline = time.monotonic() + 30
        while True:
            try:
                if self.get(self.first, "/healthcheck")[0] == 200:
                    break
            except OSError:
                pass
            self.assertLess(time.monotonic(), deadline, self.output())
            time.sleep(0.1)
        self.assertEqual(cpus_allowed(again), bound[0])

        # A clean stop: everything ends, status 0, the private nginx folder removed.
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.proc.wait(timeout=60), 0, self.output())
        self.assertTrue(self.output().rstrip().endswith("serve-cores: stopped"))
        for pid in (again, pids[1], nginx):
            self.assertFalse(alive(pid), pid)
        self.assertEqual([n for n in os.listdir(self.tmp) if n.startswith("tavrin-cores.")], [])
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()

    @unittest.skipIf(len(os.sched_getaffinity(0)) < 2, "needs two logical processors")
    def test_every_pipeline_answers_as_one_process_does_from_one_mapped_copy(self):
        image = "data:image/png;base64," + base64.b64encode(solid_png(32, 32, (200, 30, 90))).decode()
        text = "Ada Lovelace wrote the first program in London. " * 3
        cases = [
            ("bert-tiny", [], [("GET", "/embeddings?" + urllib.parse.urlencode({"text": text}), None),
                               ("POST", "/embeddings", {"text": text})]),
            ("bert-tiny", ["--sentence-transformers"], [("POST", "/sentence-transformers", {"text": text})]),
            ("sequence-classification", ["--sequence-classification"],
             [("GET", "/sequence-classification?" + urllib.parse.urlencode({"text": text}), None)]),
            ("token-classification", ["--token-classification"],
             [("POST", "/token-classification", {"text": text})]),
            ("question-answering", ["--question-answering"],
             [("POST", "/question-answering", {"question": "who wrote the program?", "context": text})]),
            ("visual-image", ["--visual"], [("POST", "/visual", {"base64": image})]),
        ]
        for model, flags, requests in cases:
            with self.subTest(model=model, flags=flags):
                one = Server(os.path.join(MODELS, model), *flags)
                self.addCleanup(one.close)
                want = []
                for method, target, body in requests:
                    status, _, answer = one.request(method, target, body=body and json.dumps(body),
                                                    headers={"Content-Type": "application/json"})
                    self.assertEqual(status, 200, answer[:300])
                    want.append(timeless(answer))
                one.close()

                copy = self.model_copy(model)
                self.start("--model", copy, *flags)
                pids, _ = self.serving()
                # Both processes map the same form's data file (the runtime reads small ones instead).
                # The form lives in the user's cache; the model folder is only read.
                cache = os.path.join(self.tmp, "cache", "tavrin", "shared-weights")
                forms = os.listdir(cache)
                self.assertEqual(len(forms), 1, forms)
                self.assertEqual(sorted(os.listdir(copy)), sorted(os.listdir(os.path.join(MODELS, model))))
                data = os.path.join(cache, forms[0], "model.onnx.data")
                if os.path.exists(data) and os.path.getsize(data) >= 1 << 20:
                    for pid in pids:
                        with open("/proc/%d/maps" % pid) as f:
                            self.assertTrue(data in f.read(), "process %d does not map %s" % (pid, data))
                # Every process, directly and through nginx, gives the lone process's bytes.
                for port in (self.first, self.first + 1, self.port, self.port):
                    for (method, target, body), expected in zip(requests, want):
                        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
                        conn.request(method, target, body=body and json.dumps(body),
                                     headers={"Content-Type": "application/json"})
                        res = conn.getresponse()
                        self.assertEqual((res.status, timeless(res.read())), (200, expected), (port, target))
                        conn.close()
                self.stop()

    @unittest.skipIf(len(os.sched_getaffinity(0)) < 2, "needs two logical processors")
    def test_a_process_killed_under_load_loses_no_request(self):
        self.start("--model", self.model_copy("bert-tiny"))
        pids, _ = self.serving()
        texts = ["request %d: " % i + "the quick brown fox jumps over the lazy dog " * (20 + i) for i in range(8)]
        expected = {t: timeless(self.get(self.first, "/embeddings?" + urllib.parse.urlencode({"text": t}))[1])
                    for t in texts}
        problems, answered = [], [0] * len(texts)
        stop = threading.Event()

        def client(i):
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
            n = 0
            while not stop.is_set():
                text = texts[(i + n) % len(texts)]
                try:
                    if n % 2:
                        conn.request("POST", "/embeddings", body=json.dumps({"text": text}),
                                     headers={"Content-Type": "application/json"})
                    else:
                        conn.request("GET", "/embeddings?" + urllib.parse.urlencode({"text": text}))
                    res = conn.getresponse()
                    body = timeless(res.read())
                    if (res.status, body) != (200, expected[text]):
                        problems.append((res.status, body[:200]))
                except (OSError, http.client.HTTPException) as e:
                    problems.append(repr(e))
                    conn.close()
                    conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
                answered[i] += 1
                n += 1
            conn.close()

        threads = [threading.Thread(target=client, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        try:
            time.sleep(1.0)
            os.kill(pids[0], signal.SIGKILL)
            again = int(self.wait_for(r"core 0 \(pid %d\) ended with status 137; started again as pid (\d+)" % pids[0]).group(1))
            deadline = time.monotonic() + 30
            while not (self.listening(self.first) and self.get(self.first, "/healthcheck")[0] == 200):
                self.assertLess(time.monotonic(), deadline, self.output())
                time.sleep(0.1)
            time.sleep(1.0)
        finally:
            stop.set()
            for t in threads:
                t.join(timeout=120)
        self.assertEqual(problems, [])
        self.assertTrue(all(n > 2 for n in answered), answered)
        self.assertTrue(alive(again))
        # nginx saw the process die under requests, and sent them elsewhere.
        logs = "".join(read_text(os.path.join(self.tmp, d, "error.log"))
                       for d in os.listdir(self.tmp) if d.startswith("tavrin-cores."))
        self.assertRegex(logs, r"upstream prematurely closed|Connection reset|Connection refused")
        self.stop()

    def listening(self, port):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False

    def test_a_process_that_cannot_start_stops_the_fleet(self):
        self.start("--model", os.path.join(MODELS, "edge-not-a-model"))
        self.assertEqual(self.proc.wait(timeout=60), 1)
        self.assertIn("the process for core", self.output())
        self.assertIn("ended at start with status 1", self.output())
        self.assertEqual([n for n in os.listdir(self.tmp) if n.startswith("tavrin-cores.")], [])


def can_pin(cores):
    """Whether taskset can move a process onto `cores` here (as --share-cores does)."""
    taskset = shutil.which("taskset")
    return bool(taskset) and subprocess.run([taskset, "-c", cores, "true"], capture_output=True).returncode == 0


def proc_strings(pid, name):
    with open("/proc/%d/%s" % (pid, name), "rb") as f:
        return [part.decode(errors="replace") for part in f.read().split(b"\0")[:-1]]


class ShareCores(ServeCores):
    """serve-cores.sh N --share-cores: N processes on the public port itself, N threads each, on cores 0..N-1."""

    TEXT = "Ada Lovelace wrote the first program in London."
    REQUESTS = [("GET", "/embeddings?" + urllib.parse.urlencode({"text": TEXT}), None),
                ("POST", "/embeddings", json.dumps({"text": TEXT}))]

    def start_shared(self, processes, *args):
        # The public port stays this test's until the processes bind it with SO_REUSEPORT.
        hold = hold_port()
        self.addCleanup(hold.close)
        self.model = self.model_copy("bert-tiny")
        self.start("--share-cores", "--model", self.model, *args, processes=processes, port=hold.getsockname()[1])
        found = self.wait_for(r"serving http://127\.0\.0\.1:%d/ with %d processes sharing cores 0\.\.%d on one port "
                              r"\(pids ([\d ]+)\)" % (self.port, processes, processes - 1))
        return [int(p) for p in found.group(1).split()]

    def lone_answers(self):
        one = Server(os.path.join(MODELS, "bert-tiny"))
        self.addCleanup(one.close)
        want = []
        for method, target, body in self.REQUESTS:
            status, _, answer = one.request(method, target, body=body, headers={"Content-Type": "application/json"})
            self.assertEqual(status, 200, answer[:300])
            want.append(timeless(answer))
        one.close()
        return want

    def assert_answers(self, want, rounds=10):
        """Every request on a fresh connection to the public port gets the lone server's bytes."""
        for _ in range(rounds):
            for (method, target, body), expected in zip(self.REQUESTS, want):
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
                try:
                    conn.request(method, target, body=body, headers={"Content-Type": "application/json"})
                    res = conn.getresponse()
                    self.assertEqual((res.status, timeless(res.read())), (200, expected), target)
                finally:
                    conn.close()

    def servers(self):
        """The pids of this test's tavrin processes (every one has the private model copy in its arguments)."""
        found = []
        for name in os.listdir("/proc"):
            try:
                argv = proc_strings(int(name), "cmdline") if name.isdigit() else []
            except OSError:
                continue
            if argv[:1] == [os.path.abspath(BINARY)] and self.model in argv:
                found.append(int(name))
        return sorted(found)

    def check_process(self, pid, processes):
        argv = proc_strings(pid, "cmdline")

        def option(name):
            return [argv[i + 1] for i, a in enumerate(argv[:-1]) if a == name]

        # The caller's --threads gives way to N.
        self.assertEqual((option("--threads"), option("--port"), option("--host")),
                         ([str(processes)], [str(self.port)], ["127.0.0.1"]), argv)
        env = dict(e.split("=", 1) for e in proc_strings(pid, "environ") if "=" in e)
        self.assertEqual(env.get("TAVRIN_REUSE_PORT"), "1")
        # One board for all, in the script's private folder; a slot each.
        board = env.get("TAVRIN_CORE_BOARD", "")
        self.assertEqual(os.path.basename(board), "board")
        self.assertTrue(os.path.basename(os.path.dirname(board)).startswith("tavrin-cores."), board)
        self.assertRegex(env.get("TAVRIN_CORE_SLOT", ""), r"^\d+/%d$" % processes)
        self.assertEqual(cpus_allowed(pid), "0" if processes == 1 else "0-%d" % (processes - 1))
        return env["TAVRIN_CORE_SLOT"]

    def established(self, pid):
        """The connections on the public port that process `pid` holds."""
        inodes = set()
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
        count = 0
        for line in read_text("/proc/net/tcp").splitlines()[1:]:
            fields = line.split()
            # local address, state 01 (established), inode
            if fields[1].endswith(":%04X" % self.port) and fields[3] == "01" and fields[9] in inodes:
                count += 1
        return count

    def wait_gone(self, pid):
        """Until the script has reaped the process: a zombie leader's other threads may still hold its sockets."""
        deadline = time.monotonic() + 30
        while os.path.exists("/proc/%d" % pid):
            self.assertLess(time.monotonic(), deadline, pid)
            time.sleep(0.05)

    def wait_ready(self, pid, index):
        """Until process `index`, now `pid`, runs the server and has said it is ready."""
        deadline = time.monotonic() + 60
        out = [os.path.join(self.tmp, d, "out.%d" % index) for d in os.listdir(self.tmp) if d.startswith("tavrin-cores.")]
        self.assertEqual(len(out), 1, out)
        # Its output goes to the file once it runs the server, not before.
        while not (pid in self.servers() and "server ready" in read_text(out[0])):
            self.assertLess(time.monotonic(), deadline, self.output())
            time.sleep(0.1)

    def assert_stops_cleanly(self, pids):
        self.stop()
        self.assertTrue(self.output().rstrip().endswith("serve-cores: stopped"), self.output())
        for pid in pids:
            self.assertFalse(alive(pid), pid)
        self.assertEqual(self.servers(), [])
        self.assertEqual([n for n in os.listdir(self.tmp) if n.startswith("tavrin-cores.")], [])
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()

    @unittest.skipUnless(can_pin("0-1"), "needs logical processors 0 and 1, and taskset")
    def test_two_processes_on_one_port_and_one_started_again(self):
        want = self.lone_answers()
        pids = self.start_shared(2, "--threads", "4")
        self.assertEqual(self.servers(), sorted(pids))
        self.assertEqual(sorted(self.check_process(pid, 2) for pid in pids), ["0/2", "1/2"])
        self.assert_answers(want)

        # A killed process: the other one answers meanwhile, then it is back with the same shape.
        os.kill(pids[0], signal.SIGKILL)
        self.wait_gone(pids[0])
        self.assert_answers(want, rounds=3)
        again = int(self.wait_for(r"core 0 \(pid %d\) ended with status 137; started again as pid (\d+)" % pids[0]).group(1))
        self.assertNotIn(again, pids)
        self.wait_ready(again, 0)
        self.assertEqual(self.servers(), sorted([again, pids[1]]))
        self.check_process(again, 2)
        self.assert_answers(want)

        self.assert_stops_cleanly([again, pids[1]])

    @unittest.skipUnless(can_pin("0-1"), "needs logical processors 0 and 1, and taskset")
    def test_kept_connections_even_out_over_the_processes(self):
        # The kernel gives each new connection to a process blindly; one that holds two more than
        # the other closes one after an answer, and the client's next connection may land elsewhere.
        want = self.lone_answers()
        pids = self.start_shared(2)
        conns = [http.client.HTTPConnection("127.0.0.1", self.port, timeout=30) for _ in range(8)]
        method, target, body = self.REQUESTS[1]
        counts = []
        for _ in range(60):
            for conn in conns:
                # http.client opens the connection again after an answer that closed it.
                conn.request(method, target, body=body, headers={"Content-Type": "application/json"})
                res = conn.getresponse()
                self.assertEqual((res.status, timeless(res.read())), (200, want[1]))
            counts = sorted(self.established(pid) for pid in pids)
            if counts[1] - counts[0] <= 1 and sum(counts) == 8:
                break
        for conn in conns:
            conn.close()
        self.assertEqual(sum(counts), 8, counts)
        self.assertLessEqual(counts[1] - counts[0], 1, counts)
        self.assert_stops_cleanly(pids)

    @unittest.skipUnless(can_pin("0"), "needs logical processor 0, and taskset")
    def test_one_process_stays_on_core_0(self):
        # With one thread the server pins itself: to the last core, unless the script says 0.
        want = self.lone_answers()
        pids = self.start_shared(1)
        self.assertEqual(self.servers(), pids)
        self.check_process(pids[0], 1)
        self.assert_answers(want, rounds=2)
        self.assert_stops_cleanly(pids)


if __name__ == "__main__":
    unittest.main()
