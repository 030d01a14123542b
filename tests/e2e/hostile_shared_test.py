#!/usr/bin/env python3
"""The shared-weights form against damage, and the fleet's nginx against oversized bodies.

A form damaged on disk (cut short, emptied, a byte changed, its record gone, replaced) is refused
before it is mapped and written again, with a warning that reaches the log although it is made
before logging is set up; a forms folder others may write is not used at all. A fleet whose form
is truncated in place dies (every process maps those pages) and comes back on one new form.
Bodies over the limit get, through nginx, the answer the server gives directly."""

import http.client
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(__file__))
import fleet_test  # noqa: E402
from fleet_test import timeless  # noqa: E402
from e2e_test import BERT_TINY, SOURCE  # noqa: E402
from hostile import PEAK_BUDGET, CappedServer  # noqa: E402

MAKE_BERT = os.path.join(SOURCE, "src", "embeddings", "bench", "make_bert_base.py")
TEXT = "the shared weights answer as a private copy does " * 4
DAMAGED = "is damaged"
OWN_COPY = "holds its own copy of the weights"


def small_encoder(folder):
    """An encoder whose weights (about 19 MB) the runtime maps from the form; None without python3-onnx."""
    script = (
        "import importlib.util, sys\n"
        "spec = importlib.util.spec_from_file_location('b', sys.argv[1])\n"
        "b = importlib.util.module_from_spec(spec); spec.loader.exec_module(b)\n"
        "b.HIDDEN, b.LAYERS, b.HEADS, b.INTER = 128, 2, 2, 512\n"
        "b.HEAD = b.HIDDEN // b.HEADS\n"
        "b.main(sys.argv[2])\n")
    done = subprocess.run(["/usr/bin/python3", "-c", script, MAKE_BERT, folder], capture_output=True, timeout=120)
    return folder if done.returncode == 0 else None


def forms_folder(cache):
    return os.path.join(cache, "tavrin", "shared-weights")


def the_form(cache, folder=None):
    """The one form in a cache's forms folder, or in `folder`."""
    folder = folder or forms_folder(cache)
    forms = [n for n in os.listdir(folder) if not n.startswith(".")]
    assert len(forms) == 1, forms
    return os.path.join(folder, forms[0])


def recorded(form):
    """{file name: size} as the form's record has them."""
    with open(os.path.join(form, "checksums")) as f:
        lines = f.read().splitlines()
    assert lines[0] == "tavrin shared form 1", lines
    return {name: int(size) for name, size, _ in (line.split() for line in lines[1:])}


def writable(path):
    os.chmod(path, 0o644)  # what anyone but root must do first: the form's files are read-only
    return path


def cut_short(form):
    os.truncate(writable(os.path.join(form, "model.onnx.data")), 4096)


def emptied(form):
    os.truncate(writable(os.path.join(form, "model.onnx.data")), 0)


def byte_changed(form):
    with open(writable(os.path.join(form, "model.onnx.data")), "r+b") as f:
        f.seek(100_000)
        old = f.read(1)
        f.seek(100_000)
        f.write(bytes([old[0] ^ 0x40]))


def record_removed(form):
    os.remove(os.path.join(form, "checksums"))


def replaced(form):
    data = os.path.join(form, "model.onnx.data")
    size = os.path.getsize(data)
    with open(data + ".new", "wb") as f:
        f.write(b"\0" * size)
    os.rename(data + ".new", data)


def mapped_inodes(pid, name="model.onnx.data"):
    """Inodes of the files called `name` that process `pid` maps."""
    with open("/proc/%d/maps" % pid) as f:
        ends = ("/" + name, "/%s (deleted)" % name)  # the pages of a file replaced since stay mapped
        return {int(line.split()[4]) for line in f if line.rstrip().endswith(ends)}


def peak(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmHWM:\s+(\d+) kB", f.read()).group(1)) * 1024


class SharedFormAtLoad(unittest.TestCase):
    """One server with TAVRIN_SHARED_WEIGHTS=1 meeting a form spoiled before it starts."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tavrin-hostile-shared-")
        cls.model = small_encoder(os.path.join(cls.tmp, "small"))
        if cls.model is None:
            shutil.rmtree(cls.tmp, True)
            raise unittest.SkipTest("needs python3-onnx to write a model with mapped weights")
        own = CappedServer(cls.model, "--log", "warn")
        try:
            cls.want = timeless(own.request("GET", "/embeddings?" + urllib.parse.urlencode({"text": TEXT}))[2])
        finally:
            own.close()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, True)

    def serve(self, cache, *args, env=None):
        server = CappedServer(self.model, *args, env={"TAVRIN_SHARED_WEIGHTS": "1", "XDG_CACHE_HOME": cache, **(env or {})})
        self.addCleanup(server.close)
        status, _, body = server.request("GET", "/embeddings?" + urllib.parse.urlencode({"text": TEXT}))
        self.assertEqual((status, timeless(body)), (200, self.want))
        return server

    def test_a_damaged_form_is_refused_written_again_and_said_so(self):
        cache = tempfile.mkdtemp(prefix="cache-", dir=self.tmp)
        first = self.serve(cache, "--log", "warn")
        form = the_form(cache)
        sizes = recorded(form)
        self.assertEqual(sizes, {n: os.path.getsize(os.path.join(form, n)) for n in sizes})
        self.assertGreater(sizes["model.onnx.data"], 8 << 20)
        # Nothing of ours writes a form in place, and nobody but root can without chmod.
        self.assertEqual(stat.S_IMODE(os.stat(forms_folder(cache)).st_mode), 0o700)
        for name in os.listdir(form):
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(form, name)).st_mode), 0o444, name)
        if os.geteuid() != 0:
            with self.assertRaises(PermissionError):
                open(os.path.join(form, "model.onnx.data"), "r+b").close()
        self.assertNotIn("WARN", first.stderr())
        first.close()
        # A process that only maps the form: the baseline.
        mapping = self.serve(cache, "--log", "warn")
        self.assertEqual(mapping.stderr(), "")
        self.assertEqual(mapped_inodes(mapping.proc.pid), {os.stat(os.path.join(form, "model.onnx.data")).st_ino})
        baseline = mapping.peak()
        mapping.close()

        for spoil in (cut_short, emptied, byte_changed, record_removed, replaced):
            with self.subTest(spoil.__name__):
                spoil(form)
                server = self.serve(cache, "--log", "warn")
                # Made before logging was set up, written once it was.
                self.assertIn(DAMAGED, server.stderr())
                self.assertIn("writing it again", server.stderr())
                self.assertNotIn(OWN_COPY, server.stderr())
                self.assertEqual(the_form(cache), form)
                self.assertEqual(recorded(form), sizes)
                self.assertEqual(mapped_inodes(server.proc.pid), {os.stat(os.path.join(form, "model.onnx.data")).st_ino})
                # Writing the form again holds a copy of the weights for a while, no more.
                grown = server.peak() - baseline
                print("%s: peak %.0f MB, %.0f MB over a process that maps a whole form" %
                      (spoil.__name__, server.peak() / 2**20, grown / 2**20))
                self.assertLess(grown, PEAK_BUDGET)
                server.close()
        self.assertEqual([n for n in os.listdir(forms_folder(cache)) if n.startswith(".")], [])

    def test_a_forms_folder_others_may_write_is_not_used_and_the_log_says_so(self):
        for level, written in (("warn", True), ("error", False)):
            with self.subTest(log=level):
                cache = tempfile.mkdtemp(prefix="cache-", dir=self.tmp)
                os.makedirs(forms_folder(cache))
                os.chmod(forms_folder(cache), 0o777)
                server = self.serve(cache, "--log", level)
                self.assertEqual(os.listdir(forms_folder(cache)), [])
                self.assertEqual(mapped_inodes(server.proc.pid), set())
                lines = [line for line in server.stderr().splitlines() if OWN_COPY in line]
                if written:
                    self.assertEqual(len(lines), 1, server.stderr())
                    self.assertRegex(lines[0], r"^\[\S+ WARN  onnxruntime::session\] The shared form of .* may be written "
                                               r"by others than this user")
                else:
                    self.assertEqual(lines, [])


    def test_forms_written_beforehand_on_a_read_only_mount_are_used_as_they_are(self):
        """TAVRIN_SHARED_WEIGHTS_DIR on a read-only mount, as deploy/deployment.yaml has it."""
        written = tempfile.mkdtemp(prefix="forms-", dir=self.tmp)
        env = {"TAVRIN_SHARED_WEIGHTS_DIR": os.path.join(written, "forms")}
        cache = tempfile.mkdtemp(prefix="cache-", dir=self.tmp)
        self.serve(cache, "--log", "warn", env=env).close()
        self.assertFalse(os.path.exists(forms_folder(cache)))
        form = the_form(None, os.path.join(written, "forms"))
        mounted = tempfile.mkdtemp(prefix="ro-", dir=self.tmp)
        if os.geteuid() != 0 or subprocess.run(["mount", "--bind", "-o", "ro", written, mounted],
                                               capture_output=True).returncode != 0:
            self.skipTest("needs root and bind mounts")
        self.addCleanup(subprocess.run, ["umount", "-l", mounted], capture_output=True)
        subprocess.run(["mount", "-o", "remount,bind,ro", mounted], capture_output=True)
        with self.assertRaises(OSError):
            open(os.path.join(mounted, "probe"), "w").close()
        os.chmod(os.path.join(written, "forms"), 0o777)  # writable by others, but not through this mount
        env = {"TAVRIN_SHARED_WEIGHTS_DIR": os.path.join(mounted, "forms")}
        server = self.serve(cache, "--log", "warn", env=env)
        self.assertEqual(server.stderr(), "")
        data = os.path.join(mounted, "forms", os.path.basename(form), "model.onnx.data")
        self.assertEqual(mapped_inodes(server.proc.pid), {os.stat(data).st_ino})
        server.close()
        # Damaged there, it cannot be written again: the process holds its own copy and says why.
        emptied(form)
        server = self.serve(cache, "--log", "warn", env=env)
        self.assertIn(DAMAGED, server.stderr())
        self.assertIn(OWN_COPY, server.stderr())
        self.assertEqual(mapped_inodes(server.proc.pid), set())


@unittest.skipIf(len(os.sched_getaffinity(0)) < 2, "needs two logical processors")
@unittest.skipIf(shutil.which("nginx") is None and not os.path.exists("/usr/sbin/nginx"), "needs nginx")
class FleetAgainstFaults(unittest.TestCase):
    """scripts/serve-cores.sh 2 (shared weights, its default) while its form is damaged, and
    bodies over the limit through its nginx."""

    start = fleet_test.Fleet.start
    kill_all = fleet_test.Fleet.kill_all
    output = fleet_test.Fleet.output
    wait_for = fleet_test.Fleet.wait_for
    serving = fleet_test.Fleet.serving
    stop = fleet_test.Fleet.stop
    listening = fleet_test.Fleet.listening

    @classmethod
    def setUpClass(cls):
        cls.models = tempfile.mkdtemp(prefix="tavrin-hostile-fleet-")
        cls.model = small_encoder(os.path.join(cls.models, "small"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.models, True)

    def ask(self, port, method, target, body=None, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        try:
            conn.request(method, target, body=body, headers=headers or {})
            res = conn.getresponse()
            return res.status, res.getheader("Content-Type"), res.read()
        finally:
            conn.close()

    def embeddings(self, port):
        status, kind, body = self.ask(port, "GET", "/embeddings?" + urllib.parse.urlencode({"text": TEXT}))
        return status, kind, timeless(body)

    def wait_healthy(self, port, timeout=60):
        deadline = time.monotonic() + timeout
        while True:
            try:
                if self.ask(port, "GET", "/healthcheck")[0] == 200:
                    return
            except OSError:
                pass
            self.assertLess(time.monotonic(), deadline, self.output())
            time.sleep(0.1)

    def test_a_damaged_form_costs_one_restart_and_the_fleet_keeps_one_copy(self):
        if self.model is None:
            self.skipTest("needs python3-onnx to write a model with mapped weights")
        self.start("--model", self.model)
        pids, _ = self.serving()
        cache = os.path.join(self.tmp, "cache")
        form = the_form(cache)
        data = os.path.join(form, "model.onnx.data")
        want = self.embeddings(self.port)
        self.assertEqual(want[0], 200)
        first_inode = os.stat(data).st_ino
        for pid in pids:
            self.assertEqual(mapped_inodes(pid), {first_inode})

        # Truncated in place (chmod first, or as root): every process that maps it dies with
        # SIGBUS on its next request, and all are started again together; one writes the form
        # again while the other waits for it, then both map the new one.
        emptied(form)
        for port in (self.first, self.first + 1):
            try:
                self.embeddings(port)
            except (OSError, http.client.HTTPException):
                pass
        restarted = []
        for core, pid in enumerate(pids):
            found = self.wait_for(r"core %d \(pid %d\) ended with status 135; started again as pid (\d+)" % (core, pid))
            restarted.append(int(found.group(1)))
        for port in (self.first, self.first + 1):
            self.wait_healthy(port)
        self.assertEqual(self.output().count(DAMAGED), 1, self.output())
        self.assertNotIn(OWN_COPY, self.output())
        second_inode = os.stat(data).st_ino  # may be the first's number again: that file is gone
        for pid in restarted:
            self.assertEqual(mapped_inodes(pid), {second_inode})
            print("restarted pid %d: peak %.0f MB" % (pid, peak(pid) / 2**20))
        for port in (self.first, self.first + 1, self.port):
            self.assertEqual(self.embeddings(port), want)

        # Replaced under the running processes: they keep their pages and answer on. A process
        # started again refuses the replaced form and writes it again; the other one goes on
        # with the pages it mapped.
        replaced(form)
        for port in (self.first, self.first + 1, self.port):
            self.assertEqual(self.embeddings(port), want)
        os.kill(restarted[0], signal.SIGKILL)
        again = int(self.wait_for(r"core 0 \(pid %d\) ended with status 137; started again as pid (\d+)" % restarted[0]).group(1))
        self.wait_healthy(self.first)
        self.assertEqual(self.output().count(DAMAGED), 2, self.output())
        third_inode = os.stat(data).st_ino
        self.assertNotEqual(third_inode, second_inode)  # still mapped, so its number is taken
        self.assertEqual(mapped_inodes(again), {third_inode})
        self.assertEqual(mapped_inodes(restarted[1]), {second_inode})
        for port in (self.first, self.first + 1, self.port):
            self.assertEqual(self.embeddings(port), want)
        self.stop()

    def test_a_body_over_the_limit_gets_the_servers_own_answer_through_nginx(self):
        self.start("--model", BERT_TINY)
        pids, _ = self.serving()
        before = [peak(pid) for pid in pids]
        over = json.dumps({"input": "a" * 1_000_001, "model": "m"}).encode()
        at_limit = json.dumps({"input": "hello", "model": "m"}).encode()
        at_limit += b" " * (1_000_000 - len(at_limit))  # white space a JSON value may end with

        def chunked(body):
            for i in range(0, len(body), 1 << 16):
                yield body[i:i + (1 << 16)]

        cases = [("/v1/embeddings", over, False, 413), ("/v1/embeddings", over, True, 413),
                 ("/embeddings", over, False, 409), ("/tokenize", over, True, 413),
                 ("/v1/embeddings", at_limit, False, None)]
        for target, body, in_chunks, status in cases:
            with self.subTest(target=target, size=len(body), chunked=in_chunks):
                answers = []
                for port in (self.first, self.port):
                    answers.append(self.ask(port, "POST", target, body=chunked(body) if in_chunks else body,
                                            headers={"Content-Type": "application/json"}))
                self.assertEqual(answers[1], answers[0])
                if status is not None:
                    self.assertEqual(answers[0][0], status)
                else:
                    self.assertEqual(answers[0][0], 200)  # within the limit: read and computed
                if status == 413:
                    self.assertEqual(answers[0][1], "application/json")
                    self.assertIn("larger than 1000000 bytes", json.loads(answers[0][2])["error"]["message"])
        # The processes never read an oversized body: their peaks stayed where they were.
        for pid, was in zip(pids, before):
            self.assertLess(peak(pid) - was, PEAK_BUDGET)
        self.stop()


if __name__ == "__main__":
    unittest.main()
