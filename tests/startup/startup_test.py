#!/usr/bin/env python3
"""Start-up of the tavrin process: command line, model folders, the model
repository on a loopback HTTP server, core binding, serving and stopping.

Every run gets its own cache folder and a loopback release server, so nothing
touches the user's cache or leaves the machine."""

import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.request

BINARY = os.path.join(os.environ.get("TAVRIN_BINARY_DIR", "build"), "tavrin")
# A complete small model (configuration, tokenizer, ONNX file) for serving.
SERVED_MODEL = os.path.join(os.environ.get("TAVRIN_SOURCE_DIR", "."), "tests", "models", "bert-tiny")
VERSION = "0.9.9"
BAR = "|" * 50

CONFIG = {
    "name": "tiny",
    "architectures": ["BertModel"],
    "model_type": "bert",
    "max_position_embeddings": 512,
    "source": "https://example.org/tiny",
    "id2label": {"0": "O", "1": "B-PER"},
}


def closed_port():
    """A loopback port nothing listens on (connections are refused at once)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class FileServer:
    """A loopback HTTP server for the model repository and the release file.

    `files` maps a path (with query) to bytes; paths in `no_length` are sent
    without Content-Length (the size is unknown until the connection closes)."""

    def __init__(self, files=None, no_length=()):
        self.files = dict(files or {})
        self.no_length = set(no_length)
        self.requests = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.requests.append((self.path, self.headers.get("User-Agent")))
                body = outer.files.get(self.path)
                if body is None:
                    self.send_error(404)
                    return
                self.send_response(200)
                if self.path not in outer.no_length:
                    self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def paths(self):
        return [p for p, _ in self.requests]

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class TavrinTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tavrin-startup-")
        self.cache = os.path.join(self.tmp, "cache")
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("TAVRIN_REPOSITORY")}
        self.env.update(
            XDG_CACHE_HOME=self.cache,
            HOME=self.tmp,
            TAVRIN_RELEASE_SERVER="http://127.0.0.1:%d" % closed_port(),
        )
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()
            for stream in (p.stdout, p.stderr):
                if stream:
                    stream.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run_tavrin(self, *args, timeout=60):
        return subprocess.run([BINARY, *args], env=self.env, capture_output=True, text=True, timeout=timeout)

    def model_folder(self, name="model", config=None):
        folder = os.path.join(self.tmp, name)
        os.makedirs(folder, exist_ok=True)
        if config is not None:
            with open(os.path.join(folder, "config.json"), "w") as f:
                f.write(config if isinstance(config, str) else json.dumps(config))
        return folder

    def server(self, files=None, no_length=()):
        s = FileServer(files, no_length)
        self.addCleanup(s.close)
        return s


class CommandLine(TavrinTest):
    def test_help_prints_version_line_first_then_help(self):
        r = self.run_tavrin("--help")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(
            r.stdout.startswith(
                "Your version: %s\nUsage: tavrin [OPTIONS]\n\nTavrin Inference Server\n\nOptional arguments:\n" % VERSION
            ),
            r.stdout,
        )
        self.assertIn("  -h, --host <HOST>", r.stdout)
        self.assertIn("      --help ", r.stdout)
        self.assertEqual(r.stderr, "")

    def test_bad_command_lines_exit_2_with_usage_on_stderr(self):
        for args in (["--port", "x"], ["--unknown"], ["-p"], ["-t", "99999"], ["stray"]):
            with self.subTest(args=args):
                r = self.run_tavrin(*args)
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stdout, "Your version: %s\n" % VERSION)
                self.assertIn("Usage: tavrin [OPTIONS]", r.stderr)
                self.assertIn("error: ", r.stderr)

    def test_release_server_version_line(self):
        release = self.server()
        self.env["TAVRIN_RELEASE_SERVER"] = release.url
        cases = [
            (b"1.0.0", "Tavrin version: %s, Latest available version: 1.0.0" % VERSION),
            (b"0.9.9\n", "Tavrin version: %s" % VERSION),
            (None, "Your version: %s" % VERSION),  # 404: no file
        ]
        for content, line in cases:
            with self.subTest(content=content):
                release.files.clear()
                if content is not None:
                    release.files["/tavrin/latest-version.txt"] = content
                r = self.run_tavrin("--help")
                self.assertEqual(r.stdout.splitlines()[0], line)
        self.assertEqual(release.requests[0], ("/tavrin/latest-version.txt", "Tavrin v" + VERSION))
        # The answer is kept in the cache; a failed fetch leaves no stale copy.
        self.assertFalse(os.path.exists(os.path.join(self.cache, "tavrin", "latest-tavrin-version.txt")))


class LocalModel(TavrinTest):
    def test_only_download_of_a_local_folder(self):
        folder = self.model_folder(config=CONFIG)
        r = self.run_tavrin("-m", folder, "-d", "-v")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(
            r.stdout,
            'Your version: %s\nLoading locally from "%s"\nModel exists...exiting\n' % (VERSION, folder),
        )
        r = self.run_tavrin("-m", folder, "-d")
        self.assertEqual(r.returncode, 0)
        self.assertNotIn("exiting", r.stdout)

    def test_missing_or_bad_config_json(self):
        open_failure = (
            "Could not open the config file.  Ensure the file is valid JSON.  "
            "If it is empty or corrupted then delete the file and try again."
        )
        unsupported = "Sorry, it looks like this model isn't supported by Tavrin."
        cases = [
            ("missing", None, open_failure, "No such file or directory"),
            ("empty", "", unsupported, "line 1, column 1"),
            ("negative", json.dumps(dict(CONFIG, max_position_embeddings=-1)), unsupported, "max_position_embeddings"),
            ("repeated", '{"name": "a", ' + json.dumps(CONFIG)[1:], unsupported, "duplicate field `name`"),
        ]
        for name, text, message, cause in cases:
            with self.subTest(name):
                folder = self.model_folder(name, config=text)
                r = self.run_tavrin("-m", folder, "-d", "-v")
                self.assertEqual(r.returncode, 1)
                lines = r.stdout.splitlines()
                at = lines.index(message)
                self.assertIn(cause, lines[at + 1])


class Repository(TavrinTest):
    def repository(self, models, **kwargs):
        files = {}
        for path, content in models.items():
            files[path] = content
        repo = self.server(files, **kwargs)
        self.env["TAVRIN_REPOSITORY"] = repo.url + "/"
        return repo

    def tiny_files(self, prefix):
        return {
            prefix + "/config.json": json.dumps(CONFIG).encode(),
            prefix + "/tokenizer.json": b'{"version": "1.0"}',
            prefix + "/model-optimized.onnx": os.urandom(300_000),
        }

    def test_short_name_downloads_once_into_the_cache(self):
        files = self.tiny_files("/models/org/tiny")
        repo = self.repository(files)
        r = self.run_tavrin("-m", "org/tiny", "-d", "-v")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        using = 'Using model repo: "%s/"' % repo.url
        self.assertEqual(
            r.stdout,
            "\n".join(
                [
                    "Your version: " + VERSION,
                    using,
                    using,
                    "Downloading the model, please be patient...",
                    "-config:     " + BAR,
                    "-tokenizer:  " + BAR,
                    "-model:      " + BAR,
                    "Model downloaded...exiting",
                    "",
                ]
            ),
        )
        folder = os.path.join(self.cache, "tavrin", "models", "org", "tiny")
        for path, content in files.items():
            with open(os.path.join(folder, os.path.basename(path)), "rb") as f:
                self.assertEqual(f.read(), content, path)
        self.assertEqual(sorted(os.listdir(folder)), ["config.json", "model-optimized.onnx", "tokenizer.json"])
        self.assertTrue(all(agent == "Tavrin v" + VERSION for _, agent in repo.requests))

        # Second start: only the presence check, no download.
        repo.requests.clear()
        r = self.run_tavrin("-m", "org/tiny", "-d", "-v")
        self.assertEqual(r.returncode, 0)
        self.assertNotIn("Downloading", r.stdout)
        self.assertEqual(repo.paths(), ["/models/org/tiny/config.json"])

        # --always-download fetches all three again.
        repo.requests.clear()
        r = self.run_tavrin("-m", "org/tiny", "-d", "-a")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout.count(BAR), 3)
        self.assertEqual(len(repo.paths()), 4)

    def test_missing_short_name_asks_for_conversion(self):
        repo = self.repository({})
        r = self.run_tavrin("-m", "org/missing", "--question-answering", "-d")
        self.assertEqual(r.returncode, 1)
        self.assertIn(
            "You're the first person to use this model!  VOSTREL will convert it for you, please be patient...\n",
            r.stdout,
        )
        self.assertEqual(
            repo.paths(),
            [
                "/models/org/missing/config.json",
                "/convert?model=org/missing&pipeline=question-answering",
                "/models/org/missing/config.json",
                "/models/org/missing/tokenizer.json",
                "/models/org/missing/model-optimized.onnx",
            ],
        )
        # Error pages are not stored as model files.
        self.assertIn('An error occurred when trying to download "%s/models/org/missing/config.json"' % repo.url, r.stdout)
        self.assertEqual(os.listdir(os.path.join(self.cache, "tavrin", "models", "org", "missing")), [])
        self.assertIn("Could not open the config file.", r.stdout)

    def test_url_locations(self):
        files = self.tiny_files("/m/x")
        repo = self.repository(files, no_length={"/m/x/model-optimized.onnx"})
        r = self.run_tavrin("-m", repo.url + "/m/x", "-d", "-v")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("-model:      " + BAR + "\n", r.stdout)  # size unknown until the end
        folder = os.path.join(self.cache, "tavrin", "models", "m", "x")
        with open(os.path.join(folder, "model-optimized.onnx"), "rb") as f:
            self.assertEqual(f.read(), files["/m/x/model-optimized.onnx"])

        r = self.run_tavrin("-m", repo.url + "/m/none", "-d")
        self.assertEqual(r.returncode, 1)
        self.assertIn(
            'Couldn\'t find a model at "%s/m/none/config.json", please check the model name and try again!\n' % repo.url,
            r.stdout,
        )


class Serving(TavrinTest):
    def start(self, *args):
        port = closed_port()
        p = subprocess.Popen(
            [BINARY, "-m", SERVED_MODEL, "-p", str(port), *args],
            env=self.env,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        self.procs.append(p)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            self.assertIsNone(p.poll(), "server ended early")
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d/healthcheck" % port, timeout=2) as res:
                    return p, port, res.status
            except OSError:
                time.sleep(0.05)
        self.fail("server did not answer")

    def test_serves_healthcheck_and_stops_on_signals(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGQUIT):
            with self.subTest(signal=sig.name):
                p, port, status = self.start()
                self.assertEqual(status, 200)
                for path, want in (("/healthcheck/", 200), ("/nowhere", 404)):
                    try:
                        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=2) as res:
                            got = res.status
                    except urllib.error.HTTPError as e:
                        got = e.code
                    self.assertEqual(got, want, path)
                p.send_signal(sig)
                out, err = p.communicate(timeout=30)
                self.assertEqual(p.returncode, 0, err)

    def test_core_binding_lines(self):
        p, _, _ = self.start("-v")
        p.send_signal(signal.SIGTERM)
        out, _ = p.communicate(timeout=30)
        lines = out.splitlines()
        at = lines.index("Core binding is supported on this platform")
        self.assertTrue(lines[at - 1] == "}", "binding follows the configuration print")
        self.assertTrue(lines[at + 1].startswith("Choosing Core "), lines[at + 1])
        self.assertTrue(any(l.startswith("Cpu Binding after explicit bind: ") for l in lines[at:]))

        p, _, _ = self.start("-v", "-t", "4", "-c", "3")
        p.send_signal(signal.SIGTERM)
        out, _ = p.communicate(timeout=30)
        self.assertIn("Loading with TavrinConfig {", out)
        self.assertNotIn("Core binding", out)
        self.assertNotIn("Choosing Core", out)

    def test_port_in_use(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            folder = self.model_folder(config=CONFIG)
            r = self.run_tavrin("-m", folder, "-p", str(port), "-v")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, "Error: Address already in use (os error 98): cannot listen on 127.0.0.1 port %d\n"
                         % port)
        self.assertIn("Loading with TavrinConfig {", r.stdout)

    def test_unknown_host(self):
        # A name the resolver refuses without asking a name server.
        folder = self.model_folder(config=CONFIG)
        r = self.run_tavrin("-m", folder, "-h", "bad host!", "-p", str(closed_port()))
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith("Error: "), r.stderr)


if __name__ == "__main__":
    unittest.main()
