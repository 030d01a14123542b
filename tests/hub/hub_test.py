#!/usr/bin/env python3
"""Models from the Hugging Face Hub, against the local stand-in (stand_in.py):
the cache layout shared with huggingface_hub, which files are fetched, resuming
and checksums, offline mode, where the token goes, and every start-up error.

Each test has its own home, caches and stand-in, so nothing leaves the machine."""

import hashlib
import http.client
import itertools
import json
import os
import pty
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from stand_in import StandIn, git_blob_sha1  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from e2e_test import hold_port  # noqa: E402

SOURCE = os.environ.get("TAVRIN_SOURCE_DIR", ".")
BUILD = os.environ.get("TAVRIN_BINARY_DIR", "build")
BINARY = os.path.join(BUILD, "tavrin")
MODELS = os.path.join(SOURCE, "tests", "models")
REPO = "tavrin-test/bert-tiny"


def read(path):
    with open(path, "rb") as f:
        return f.read()


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def tiny_config(**extra):
    config = json.loads(read(os.path.join(MODELS, "bert-tiny", "config.json")))
    del config["name"], config["source"]  # an export's config.json has neither
    config.update(extra)
    return json.dumps(config, indent=2).encode()


def tiny_files(**extra):
    files = {
        "config.json": tiny_config(),
        "tokenizer.json": read(os.path.join(MODELS, "bert-tiny", "tokenizer.json")),
        "onnx/model.onnx": read(os.path.join(MODELS, "bert-tiny", "model-optimized.onnx")),
        # What a repository holds besides: never fetched.
        "onnx/model_fp16.onnx": b"fp16" * 1000,
        "model.safetensors": b"\0" * 300_000,
        "README.md": b"# bert-tiny\n",
    }
    files.update(extra)
    return files


# ---- an ONNX model with its weights in a file beside it --------------------------------------

def _varint(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        out.append(byte | (0x80 if value else 0))
        if not value:
            return bytes(out)


def _fields(data):
    i = 0
    while i < len(data):
        tag, i = _read_varint(data, i)
        number, wire = tag >> 3, tag & 7
        start = i
        if wire == 0:
            _, i = _read_varint(data, i)
        elif wire == 2:
            length, i = _read_varint(data, i)
            i += length
        elif wire in (1, 5):
            i += 8 if wire == 1 else 4
        else:
            raise ValueError("wire type %d" % wire)
        yield number, wire, data[start:i], tag


def _read_varint(data, i):
    value = shift = 0
    while True:
        byte = data[i]
        i += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value, i


def _payload(wire, raw):
    if wire != 2:
        return raw
    _, i = _read_varint(raw, 0)
    return raw[i:]


def _field(number, payload):
    return _varint(number << 3 | 2) + _varint(len(payload)) + payload


def externalize(model, location):
    """(model, data): every initializer of 1 kB or more moved to `location`."""
    data = bytearray()
    out = bytearray()
    for number, wire, raw, tag in _fields(model):
        if number != 7:
            out += _varint(tag) + raw
            continue
        graph = bytearray()
        for g_number, g_wire, g_raw, g_tag in _fields(_payload(wire, raw)):
            if g_number != 5:
                graph += _varint(g_tag) + g_raw
                continue
            tensor = bytearray()
            weights = None
            for t_number, t_wire, t_raw, t_tag in _fields(_payload(g_wire, g_raw)):
                if t_number == 9 and len(_payload(t_wire, t_raw)) >= 1024:
                    weights = _payload(t_wire, t_raw)
                else:
                    tensor += _varint(t_tag) + t_raw
            if weights is not None:
                for key, value in (("location", location), ("offset", str(len(data))), ("length", str(len(weights)))):
                    tensor += _field(13, _field(1, key.encode()) + _field(2, value.encode()))
                tensor += _varint(14 << 3) + _varint(1)
                data += weights
            graph += _field(5, bytes(tensor))
        out += _field(7, bytes(graph))
    return bytes(out), bytes(data)


# ---- processes ---------------------------------------------------------------------------------

_CORES = len(os.sched_getaffinity(0))
_next_core = itertools.count(os.getpid())


class HubCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tavrin-hub-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.hub = StandIn()
        self.addCleanup(self.hub.close)
        self.release = hold_port()
        self.addCleanup(self.release.close)
        self.cache = os.path.join(self.tmp, "cache")
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("TAVRIN_", "HF_", "HUGGING"))}
        self.env.update(
            HOME=self.tmp,
            XDG_CACHE_HOME=self.cache,
            HF_ENDPOINT=self.hub.url,
            TAVRIN_RELEASE_SERVER="http://127.0.0.1:%d" % self.release.getsockname()[1],
        )

    @property
    def hf_cache(self):
        return os.path.join(self.cache, "huggingface", "hub")

    def repo_folder(self, repo=REPO):
        return os.path.join(self.hf_cache, "models--" + repo.replace("/", "--"))

    def served(self, commit, kind="optimized", repo=REPO):
        return os.path.join(self.cache, "tavrin", "hub", "models--" + repo.replace("/", "--"), commit, kind)

    def run_tavrin(self, *args, env=None, cwd=None):
        return subprocess.run([BINARY, *args], env={**self.env, **(env or {})}, capture_output=True, text=True,
                              timeout=120, cwd=cwd or self.tmp)

    def assert_ok(self, r):
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(r.stderr, "")

    def assert_refused(self, r, *phrases):
        """One line on standard error, status 1, and no half-written file or empty folder left."""
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        lines = r.stderr.splitlines()
        self.assertEqual(len(lines), 1, r.stderr)
        self.assertTrue(lines[0].startswith("Error! "), r.stderr)
        for phrase in phrases:
            self.assertIn(phrase, lines[0])
        self.assertEqual(self.leftovers(), [])

    def leftovers(self):
        """Empty folders and unfinished files in the caches (the release check's own folder aside)."""
        found = []
        for root, dirs, files in os.walk(self.cache):
            if not dirs and not files and root != os.path.join(self.cache, "tavrin"):
                found.append(os.path.relpath(root, self.cache) + "/")
            found += [os.path.join(os.path.relpath(root, self.cache), f) for f in files
                      if f.endswith((".incomplete", ".tmp", ".lock"))]
        return found

    def commit(self, repo=REPO):
        with open(os.path.join(self.repo_folder(repo), "refs", "main")) as f:
            return f.read()

    def serve(self, location, *args, env=None):
        """A started server and its port; stopped at the end of the test."""
        port_hold = hold_port()
        self.addCleanup(port_hold.close)
        port = port_hold.getsockname()[1]
        out = open(os.path.join(self.tmp, "server-%d.out" % port), "w+")
        self.addCleanup(out.close)
        proc = subprocess.Popen([BINARY, "-m", location, "--port", str(port), "--core",
                                 str(next(_next_core) % _CORES), *args],
                                env={**self.env, **(env or {})}, stdout=out, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL, cwd=self.tmp)

        def stop():
            if proc.poll() is None:
                proc.kill()
            proc.wait()

        self.addCleanup(stop)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            out.seek(0)
            text = out.read()
            if proc.poll() is not None:
                self.fail("the server ended early:\n" + text)
            if "server ready at" in text:
                return proc, port, text
            time.sleep(0.05)
        self.fail("the server did not start:\n" + text)

    @staticmethod
    def request(port, method, target, value=None):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        try:
            body = json.dumps(value) if value is not None else None
            conn.request(method, target, body=body, headers={"Content-Type": "application/json"} if body else {})
            res = conn.getresponse()
            return res.status, res.read()
        finally:
            conn.close()

    def embedding(self, location, text="hello world", *args):
        _, port, _ = self.serve(location, *args)
        status, body = self.request(port, "POST", "/embeddings", {"text": text})
        self.assertEqual(status, 200, body)
        return json.loads(body)["outputs"]


class Layout(HubCase):
    def test_a_short_name_fills_the_shared_cache_and_later_starts_ask_nothing(self):
        files = tiny_files()
        commit = self.hub.add(REPO, files).refs["main"]
        r = self.run_tavrin("-m", REPO, "-d")
        self.assert_ok(r)

        folder = self.repo_folder()
        self.assertEqual(self.commit(), commit)
        blobs = {name: read(os.path.join(folder, "blobs", name)) for name in os.listdir(os.path.join(folder, "blobs"))}
        # Small files are named by their git blob id, large ones by their sha256.
        expected = {git_blob_sha1(files["config.json"]): files["config.json"],
                    git_blob_sha1(files["tokenizer.json"]): files["tokenizer.json"],
                    sha256(files["onnx/model.onnx"]): files["onnx/model.onnx"]}
        self.assertEqual(blobs, expected)
        snapshot = os.path.join(folder, "snapshots", commit)
        self.assertEqual(os.readlink(os.path.join(snapshot, "config.json")),
                         "../../blobs/" + git_blob_sha1(files["config.json"]))
        self.assertEqual(os.readlink(os.path.join(snapshot, "onnx", "model.onnx")),
                         "../../../blobs/" + sha256(files["onnx/model.onnx"]))
        fetched = sorted({r["path"].split("?")[0].rsplit("/resolve/%s/" % commit, 1)[-1]
                          for r in self.hub.seen("hub", "GET", "/resolve/")})
        self.assertEqual(fetched, ["config.json", "tokenizer.json"])  # the model comes from storage
        self.assertEqual(len(self.hub.seen("storage", "GET")), 1)
        self.assertEqual(self.leftovers(), [])

        # The folder the server loads: links into the snapshot and the derived config.json.
        served = self.served(commit)
        self.assertEqual(sorted(os.listdir(served)), ["config.json", "model-optimized.onnx", "tokenizer.json"])
        self.assertEqual(os.path.realpath(os.path.join(served, "model-optimized.onnx")),
                         os.path.join(folder, "blobs", sha256(files["onnx/model.onnx"])))
        config = json.loads(read(os.path.join(served, "config.json")))
        self.assertEqual(config["name"], REPO)
        self.assertEqual(config["source"], self.hub.url + "/" + REPO)
        self.assertEqual(config["max_position_embeddings"], 128)

        # Without a terminal: one line per file.
        for path in ("config.json", "tokenizer.json", "onnx/model.onnx"):
            self.assertRegex(r.stdout, r"(?m)^%s: [\d.]+ [kM]?B in [\d.]+ s \([\d.]+ [kMG]?B/s\)$" % path)

        self.hub.requests.clear()
        r = self.run_tavrin("-m", REPO, "-d")
        self.assert_ok(r)
        self.assertIn("Using %s at commit %s (onnx/model.onnx), from the cache" % (REPO, commit[:7]), r.stdout)
        self.assertEqual(self.hub.requests, [])

        # It serves what the same files in a folder of their own give.
        self.assertEqual(self.embedding(REPO), self.embedding(os.path.join(MODELS, "bert-tiny")))

    def test_every_form_of_location_names_the_same_model(self):
        repo = self.hub.add(REPO, tiny_files())
        main = repo.refs["main"]
        tagged = repo.publish(tiny_files(**{"README.md": b"v1\n"}), ref="v1")
        repo.refs["main"] = main
        for location, commit in ((REPO + "@main", main), (self.hub.url + "/" + REPO, main),
                                 (self.hub.url + "/" + REPO + "/tree/v1", tagged),
                                 ("https://huggingface.co/" + REPO + "/", main), (REPO + "@" + tagged, tagged)):
            with self.subTest(location=location):
                r = self.run_tavrin("-m", location, "-d")
                self.assert_ok(r)
                self.assertIn("Using %s at commit %s" % (REPO, commit[:7]), r.stdout)
        refs = os.path.join(self.repo_folder(), "refs")
        self.assertEqual(sorted(os.listdir(refs)), ["main", "v1"])  # a commit hash is no ref
        self.assertEqual(read(os.path.join(refs, "v1")).decode(), tagged)

    def test_a_file_list_with_checksums_needs_no_head_requests(self):
        files = tiny_files()
        self.hub.add(REPO, files, list_details=True)
        self.assert_ok(self.run_tavrin("-m", REPO, "-d"))
        self.assertEqual(self.hub.seen(method="HEAD"), [])
        self.assertTrue(os.path.exists(os.path.join(self.repo_folder(), "blobs", sha256(files["onnx/model.onnx"]))))

    def test_a_terminal_gets_a_bar_per_file(self):
        self.hub.add(REPO, tiny_files())
        leader, follower = pty.openpty()
        proc = subprocess.Popen([BINARY, "-m", REPO, "-d"], env=self.env, stdout=follower, stderr=subprocess.PIPE,
                                stdin=subprocess.DEVNULL, cwd=self.tmp)
        os.close(follower)
        out = b""
        while True:
            ready, _, _ = select.select([leader], [], [], 60)
            if not ready:
                break
            try:
                chunk = os.read(leader, 65536)
            except OSError:
                break
            if not chunk:
                break
            out += chunk
        os.close(leader)
        self.assertEqual(proc.wait(timeout=60), 0, proc.stderr.read())
        proc.stderr.close()
        text = out.decode()
        self.assertRegex(text, r"\ronnx/model\.onnx \[#+\] [\d.]+ kB / [\d.]+ kB [\d.]+ [kMG]?B/s")
        self.assertNotRegex(text, r"(?m)^onnx/model\.onnx: ")


class Errors(HubCase):
    def test_each_refusal_is_one_line_and_leaves_nothing_behind(self):
        self.hub.add(REPO, tiny_files())
        self.hub.add("acme/private", tiny_files(), private=True)
        self.hub.add("acme/gated", tiny_files(), gated=True)
        self.hub.add("acme/proxied", tiny_files(), error_codes=False)
        self.hub.add("acme/weights-only", {k: v for k, v in tiny_files().items() if not k.endswith(".onnx")})
        self.hub.add("acme/no-tokenizer", {k: v for k, v in tiny_files().items() if k != "tokenizer.json"})
        os.makedirs(os.path.join(self.tmp, "models"))
        unreachable = hold_port()
        self.addCleanup(unreachable.close)
        cases = [
            (["-m", "acme/missing"], {}, ['there is no model "acme/missing" on the Hugging Face Hub']),
            (["-m", "acme/private"], {}, ['refused access to "acme/private" (HTTP 401)', "set HF_TOKEN"]),
            (["-m", "acme/gated"], {}, ['"acme/gated" is gated', "HF_TOKEN"]),
            (["-m", REPO + "@nope"], {}, ['has no revision "nope"']),
            (["-m", "acme/proxied@nope"], {}, ['"acme/proxied" has no revision "nope"']),
            (["-m", "acme/weights-only"], {},
             ['"acme/weights-only" has no ONNX model (its files: README.md, config.json, model.safetensors, '
              "tokenizer.json)", "optimum-cli export onnx --model acme/weights-only", "tavrin-import"]),
            (["-m", "acme/no-tokenizer"], {}, ['"acme/no-tokenizer" has no tokenizer.json']),
            (["-m", REPO, "-q"], {}, ["has no int8 ONNX model for the embeddings pipeline",
                                      "without --quantized it serves onnx/model.onnx"]),
            (["-m", REPO], {"HF_HUB_OFFLINE": "1"}, ["HF_HUB_OFFLINE is set", "not in the Hugging Face cache"]),
            (["-m", REPO], {"HF_ENDPOINT": "http://127.0.0.1:%d" % unreachable.getsockname()[1]},
             ["cannot reach the Hugging Face Hub"]),
            (["-m", "models/dmeo"], {}, ['the model folder "models/dmeo" does not exist']),
            (["-m", "./x"], {}, ['the model folder "./x" does not exist']),
            (["-m", "/x/y"], {}, ['the model folder "/x/y" does not exist']),
            (["-m", "gpt2"], {}, ['the model folder "gpt2" does not exist', "owner/name"]),
        ]
        for args, env, phrases in cases:
            with self.subTest(args=args, env=env):
                self.hub.requests.clear()
                r = self.run_tavrin(*args, env=env)
                self.assert_refused(r, *phrases)
                self.assertFalse(os.path.exists(os.path.join(self.cache, "tavrin", "hub")))
                if args[1].startswith(("models/", "./", "/", "gpt2")):
                    self.assertEqual(self.hub.requests, [])  # a folder is never looked up remotely
        self.assertFalse(os.path.exists(self.hf_cache) and os.listdir(self.hf_cache), os.listdir(self.cache))


class Transfers(HubCase):
    def test_a_cut_transfer_resumes_with_a_range_request(self):
        files = tiny_files()
        self.hub.add(REPO, files)
        self.hub.faults["onnx/model.onnx"] = ["cut"]
        r = self.run_tavrin("-m", REPO, "-d")
        self.assert_ok(r)
        self.assertIn("The download of onnx/model.onnx was cut off after", r.stdout)
        gets = self.hub.seen("storage", "GET")
        self.assertEqual(len(gets), 2)
        self.assertIsNone(gets[0]["range"])
        self.assertRegex(gets[1]["range"], r"^bytes=[1-9]\d*-$")
        blob = os.path.join(self.repo_folder(), "blobs", sha256(files["onnx/model.onnx"]))
        self.assertEqual(read(blob), files["onnx/model.onnx"])

    def test_a_start_cut_off_keeps_the_part_and_the_next_one_resumes_it(self):
        files = tiny_files()
        self.hub.add(REPO, files)
        self.hub.faults["onnx/model.onnx"] = ["cut"] * 3
        r = self.run_tavrin("-m", REPO, "-d")
        self.assertEqual(r.returncode, 1)
        self.assertRegex(r.stderr, r"^Error! the download of onnx/model\.onnx from \"%s\" was cut off after .* "
                                   r"start again to resume it\n$" % REPO)
        blob = os.path.join(self.repo_folder(), "blobs", sha256(files["onnx/model.onnx"]))
        part = os.path.getsize(blob + ".incomplete")
        self.assertGreater(part, 0)
        self.assertFalse(os.path.lexists(os.path.join(self.repo_folder(), "snapshots", self.hub.repos[REPO].refs["main"],
                                                      "onnx", "model.onnx")))
        self.assertFalse(os.path.exists(os.path.join(self.repo_folder(), "refs")))

        self.hub.requests.clear()
        self.assert_ok(self.run_tavrin("-m", REPO, "-d"))
        self.assertEqual([g["range"] for g in self.hub.seen("storage", "GET")], ["bytes=%d-" % part])
        self.assertEqual(read(blob), files["onnx/model.onnx"])
        self.assertEqual(self.leftovers(), [])

    def test_a_file_that_does_not_match_its_sha256_is_refused(self):
        files = tiny_files()
        self.hub.add(REPO, files)
        self.hub.faults["onnx/model.onnx"] = ["corrupt"]
        r = self.run_tavrin("-m", REPO, "-d")
        self.assert_refused(r, "onnx/model.onnx", "does not match the sha256 the Hub announced",
                            "expected " + sha256(files["onnx/model.onnx"]), "nothing was kept")
        blobs = os.listdir(os.path.join(self.repo_folder(), "blobs"))
        self.assertNotIn(sha256(files["onnx/model.onnx"]), blobs)
        self.assertFalse(os.path.exists(os.path.join(self.cache, "tavrin", "hub")))

    def test_always_download_checks_the_revision_and_fetches_only_what_changed(self):
        files = tiny_files()
        repo = self.hub.add(REPO, files)
        self.assert_ok(self.run_tavrin("-m", REPO, "-d"))
        changed = dict(files)
        changed["onnx/model.onnx"] = read(os.path.join(MODELS, "sequence-classification", "model-optimized.onnx"))
        newer = repo.publish(changed)

        self.hub.requests.clear()
        r = self.run_tavrin("-m", REPO, "-d")  # without the flag the cache answers
        self.assertIn("from the cache", r.stdout)
        self.assertEqual(self.hub.requests, [])

        r = self.run_tavrin("-m", REPO, "-d", "-a")
        self.assert_ok(r)
        self.assertEqual(self.commit(), newer)
        self.assertEqual(len(self.hub.seen("storage", "GET")), 1)
        self.assertEqual([g["path"].rsplit("/", 1)[-1] for g in self.hub.seen("hub", "GET", "/resolve/")], [])
        self.assertNotRegex(r.stdout, r"(?m)^(config|tokenizer)\.json: ")
        self.assertEqual(os.path.realpath(os.path.join(self.served(newer), "model-optimized.onnx")),
                         os.path.join(self.repo_folder(), "blobs", sha256(changed["onnx/model.onnx"])))


class Token(HubCase):
    def test_the_token_goes_to_the_hub_alone_and_is_never_shown(self):
        secret = "hf_secretTOKEN123"
        self.hub.token = secret
        self.hub.add(REPO, tiny_files(), private=True)
        r = self.run_tavrin("-m", REPO, "-d", "-v", env={"HF_TOKEN": secret})
        self.assert_ok(r)
        self.assertNotIn(secret, r.stdout + r.stderr)
        hub, storage = self.hub.seen("hub"), self.hub.seen("storage")
        self.assertTrue(hub and storage)
        self.assertEqual({h["auth"] for h in hub}, {"Bearer " + secret})
        self.assertEqual({s["auth"] for s in storage}, {None})

        # The token file huggingface_hub writes serves as well; nothing shows it.
        with open(os.path.join(self.cache, "huggingface", "token"), "w") as f:
            f.write(secret + "\n")
        shutil.rmtree(os.path.join(self.cache, "tavrin", "hub"))
        self.hub.requests.clear()
        _, port, out = self.serve(REPO, "-v")
        self.assertEqual({h["auth"] for h in self.hub.seen("hub")}, {"Bearer " + secret})
        status, body = self.request(port, "GET", "/metadata")
        self.assertEqual(status, 200)
        self.assertNotIn(secret.encode(), body)
        self.assertNotIn(secret, out)

    def test_a_token_that_cannot_read_the_repository(self):
        self.hub.token = "hf_right"
        self.hub.add(REPO, tiny_files(), private=True)
        r = self.run_tavrin("-m", REPO, "-d", env={"HF_TOKEN": "hf_wrong"})
        self.assert_refused(r, "(HTTP 401)", "the token from HF_TOKEN cannot read it")
        self.assertNotIn("hf_wrong", r.stdout + r.stderr)


class Offline(HubCase):
    def test_offline_serves_the_cache_alone(self):
        self.hub.add(REPO, tiny_files())
        self.assert_ok(self.run_tavrin("-m", REPO, "-d"))
        commit = self.commit()
        shutil.rmtree(os.path.join(self.cache, "tavrin", "hub"))  # built again from the snapshot
        self.hub.requests.clear()
        offline = {"HF_HUB_OFFLINE": "1"}
        r = self.run_tavrin("-m", REPO, "-d", env=offline)
        self.assert_ok(r)
        self.assertTrue(os.path.isfile(os.path.join(self.served(commit), "model-optimized.onnx")))
        self.assertEqual(self.hub.requests, [])
        self.assert_refused(self.run_tavrin("-m", REPO, "-d", "-a", env=offline), "--always-download",
                            "HF_HUB_OFFLINE")
        self.assert_refused(self.run_tavrin("-m", REPO + "@v2", "-d", env=offline),
                            '"%s@v2" is not in the Hugging Face cache' % REPO)
        self.assertEqual(self.hub.requests, [])

    def test_a_hub_out_of_reach_falls_back_on_the_cache(self):
        self.hub.add(REPO, tiny_files())
        self.assert_ok(self.run_tavrin("-m", REPO, "-d"))
        shutil.rmtree(os.path.join(self.cache, "tavrin", "hub"))
        self.hub.close()
        r = self.run_tavrin("-m", REPO, "-d")
        self.assert_ok(r)
        self.assertIn("cannot be reached", r.stdout)


class Demo(HubCase):
    """make demo's script: the Hub's model when it answers, the bundled model when it cannot."""

    def demo(self, extra_env):
        port_hold = hold_port()
        port = port_hold.getsockname()[1]
        port_hold.close()
        script = os.path.join(SOURCE, "scripts", "demo.sh")
        out = open(os.path.join(self.tmp, "demo.out"), "w+")
        self.addCleanup(out.close)
        proc = subprocess.Popen([script, os.path.relpath(os.path.dirname(BINARY), SOURCE)], cwd=SOURCE,
                                env={**self.env, "TAVRIN_DEMO_PORT": str(port), **extra_env},
                                stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

        def stop():
            if proc.poll() is None:
                proc.kill()
            proc.wait()

        self.addCleanup(stop)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            out.seek(0)
            text = out.read()
            if proc.poll() is not None:
                self.fail("the demo ended early:\n" + text)
            if "server ready at" in text:
                return port, text
            time.sleep(0.05)
        self.fail("the demo did not start:\n" + text)

    def test_the_demo_serves_the_hub_model(self):
        self.hub.add(REPO, tiny_files())
        port, text = self.demo({"TAVRIN_DEMO_MODEL": REPO})
        self.assertIn("Loaded model '%s'" % REPO, text)
        self.assertNotIn("demo:", text)
        status, body = self.request(port, "POST", "/sentence-transformers", {"text": "hello world"})
        self.assertEqual(status, 200, body)

    def test_without_the_hub_the_demo_says_why_and_serves_the_bundled_model(self):
        self.hub.close()
        port, text = self.demo({"TAVRIN_DEMO_MODEL": REPO})
        lines = [line for line in text.splitlines() if line.startswith("demo:")]
        self.assertEqual(len(lines), 1, text)
        self.assertIn("could not be fetched", lines[0])
        self.assertIn("cannot reach the Hugging Face Hub", lines[0])
        self.assertIn("Loading locally from \"models/demo\"", text)
        status, _ = self.request(port, "GET", "/healthcheck")
        self.assertEqual(status, 200)


class Files(HubCase):
    def test_quantized_takes_the_int8_variant_for_this_processor(self):
        variants = {name: name.encode() * 50 for name in (
            "onnx/model_quantized.onnx", "onnx/model_qint8_avx512_vnni.onnx", "onnx/model_qint8_avx512.onnx",
            "onnx/model_quint8_avx2.onnx", "onnx/model_qint8_arm64.onnx")}
        self.hub.add(REPO, tiny_files(**variants))
        self.hub.add("acme/foreign", tiny_files(**{"onnx/model_qint8_arm64.onnx": b"arm" * 50}))
        for repo, cpu, chosen in ((REPO, "avx2", "onnx/model_quint8_avx2.onnx"),
                                  (REPO, "avx2,avx512_vnni", "onnx/model_qint8_avx512_vnni.onnx"),
                                  (REPO, "", "onnx/model_quantized.onnx"),
                                  ("acme/foreign", "avx2", "onnx/model_qint8_arm64.onnx")):
            with self.subTest(cpu=cpu, repo=repo):
                shutil.rmtree(self.cache, ignore_errors=True)
                self.hub.requests.clear()
                r = self.run_tavrin("-m", repo, "-q", "-d", env={"TAVRIN_CPU_FEATURES": cpu})
                self.assert_ok(r)
                self.assertIn("(%s)" % chosen, r.stdout)
                self.assertEqual([h["path"].split("?file=")[1].split("&")[0].replace("%2F", "/")
                                  for h in self.hub.seen("storage", "GET")], [chosen])
                if repo == "acme/foreign":
                    self.assertIn("no int8 variant is made for this processor", r.stdout)

    def test_a_two_tower_export_serves_both_routes(self):
        image = os.path.join(MODELS, "visual-image")
        text = os.path.join(MODELS, "visual-text")
        self.hub.add("acme/clip", {
            "config.json": read(os.path.join(image, "config.json")),
            "tokenizer.json": read(os.path.join(text, "tokenizer.json")),
            "onnx/vision_model.onnx": read(os.path.join(image, "model-visual.onnx")),
            "onnx/text_model.onnx": read(os.path.join(text, "model-visual.onnx")),
            "onnx/model.onnx": b"both towers" * 10,
        })
        _, port, out = self.serve("acme/clip", "--visual")
        status, body = self.request(port, "GET", "/text-visual?text=a+cat")
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body)["outputs"], [[3.0, 49406.0, 320.0, 49407.0]])
        served = self.served(self.commit("acme/clip"), "visual", "acme/clip")
        self.assertEqual(sorted(os.listdir(served)),
                         ["config.json", "model-visual-text.onnx", "model-visual.onnx", "tokenizer.json"])
        self.assertFalse([g for g in self.hub.seen("storage") if "file=onnx/model.onnx&" in g["path"]])

    def test_weights_kept_beside_the_model_are_fetched_with_it(self):
        model, data = externalize(read(os.path.join(MODELS, "bert-tiny", "model-optimized.onnx")), "model.onnx_data")
        self.assertGreater(len(data), 100_000)
        self.hub.add(REPO, tiny_files(**{"onnx/model.onnx": model, "onnx/model.onnx_data": data}))
        self.assertEqual(self.embedding(REPO), self.embedding(os.path.join(MODELS, "bert-tiny")))
        served = self.served(self.commit())
        self.assertEqual(read(os.path.join(served, "model.onnx_data")), data)

    def test_the_sentence_transformers_files_shape_the_config(self):
        modules = [{"idx": 0, "name": "0", "path": "", "type": "sentence_transformers.models.Transformer"},
                   {"idx": 1, "name": "1", "path": "pool", "type": "sentence_transformers.models.Pooling"},
                   {"idx": 2, "name": "2", "path": "2_Normalize", "type": "sentence_transformers.models.Normalize"}]
        self.hub.add(REPO, tiny_files(**{
            "modules.json": json.dumps(modules).encode(),
            "pool/config.json": json.dumps({"word_embedding_dimension": 32, "pooling_mode_cls_token": True}).encode(),
            "1_Pooling/config.json": json.dumps({"pooling_mode_max_tokens": True}).encode(),
            "config_sentence_transformers.json": json.dumps({"prompts": {"query": "query: "},
                                                            "default_prompt_name": "query"}).encode(),
        }))
        r = self.run_tavrin("-m", REPO, "-d")
        self.assert_ok(r)
        self.assertIn('Its architectures suggest --sentence-transformers: start with --model "%s" '
                      "--sentence-transformers" % REPO, r.stdout)
        config = json.loads(read(os.path.join(self.served(self.commit()), "config.json")))
        self.assertEqual((config["pooling"], config["normalize"], config["prompts"], config["default_prompt_name"]),
                         ("cls", True, {"query": "query: "}, "query"))
        fetched = [g["path"] for g in self.hub.seen("hub", "GET", "/resolve/")]
        self.assertFalse([p for p in fetched if "1_Pooling" in p])

        self.hub.add("acme/classifier", tiny_files(**{"config.json": tiny_config(
            architectures=["BertForSequenceClassification"], id2label={"0": "NEG", "1": "POS"})}))
        r = self.run_tavrin("-m", "acme/classifier", "-d")
        self.assertIn("Its architectures suggest --sequence-classification", r.stdout)
        r = self.run_tavrin("-m", "acme/classifier", "-d", "--sequence-classification")
        self.assertNotIn("suggest", r.stdout)


# ---- huggingface_hub itself --------------------------------------------------------------------

VENV = os.path.join(BUILD, "hub-venv")


def hub_python():
    """A Python with huggingface_hub (made once under the build folder), or the reason there is none."""
    python = os.path.join(VENV, "bin", "python")
    probe = [python, "-c", "import huggingface_hub"]
    if os.path.exists(python) and subprocess.run(probe, capture_output=True).returncode == 0:
        return python, None
    try:
        subprocess.run([sys.executable, "-m", "venv", VENV], check=True, capture_output=True, timeout=120)
        install = subprocess.run([python, "-m", "pip", "install", "--quiet", "huggingface_hub"], capture_output=True,
                                 text=True, timeout=600)
    except (subprocess.SubprocessError, OSError) as e:
        return None, "no virtual environment for huggingface_hub: %s" % e
    if install.returncode != 0:
        return None, "huggingface_hub could not be installed (is PyPI reachable?): %s" % install.stderr.strip()[-300:]
    return python, None


class SharedWithHuggingfaceHub(HubCase):
    @classmethod
    def setUpClass(cls):
        cls.python, reason = hub_python()
        if cls.python is None:
            raise unittest.SkipTest(reason)

    def python_hub(self, code):
        env = {**self.env, "HF_HUB_DISABLE_TELEMETRY": "1", "HF_HUB_DISABLE_XET": "1"}
        r = subprocess.run([self.python, "-c", "import huggingface_hub as h, json, sys\n" + code], env=env,
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r.stdout

    def test_what_python_downloaded_is_served_without_a_download(self):
        self.hub.add(REPO, tiny_files())
        self.python_hub("for f in ('config.json', 'tokenizer.json', 'onnx/model.onnx'): h.hf_hub_download(%r, f)"
                        % REPO)
        self.hub.requests.clear()
        r = self.run_tavrin("-m", REPO, "-d")
        self.assert_ok(r)
        self.assertEqual(self.hub.seen("hub", "GET", "/resolve/") + self.hub.seen("storage"), [])
        self.assertEqual(self.hub.seen(method="HEAD"), [])
        self.assertNotIn("Downloading", r.stdout)

    def test_python_finds_what_tavrin_fetched(self):
        files = tiny_files()
        self.hub.add(REPO, files)
        self.assert_ok(self.run_tavrin("-m", REPO, "-d"))
        self.hub.requests.clear()
        out = self.python_hub("print(json.dumps([h.hf_hub_download(%r, f, local_files_only=True) "
                              "for f in ('config.json', 'tokenizer.json', 'onnx/model.onnx')]))" % REPO)
        paths = json.loads(out)
        self.assertEqual([read(p) for p in paths],
                         [files["config.json"], files["tokenizer.json"], files["onnx/model.onnx"]])
        # Online, it checks the ETags and downloads nothing.
        self.python_hub("h.hf_hub_download(%r, 'onnx/model.onnx')" % REPO)
        self.assertEqual(self.hub.seen(method="GET"), [])


if __name__ == "__main__":
    unittest.main()
