#!/usr/bin/env python3
"""The embeddings demo page in headless Chromium, driven through chromedriver's
WebDriver protocol (standard library only): the page renders, its metadata
block shows the model configuration, and submitting its form answers JSON.

A screenshot of the loaded page is written to $TAVRIN_BINARY_DIR/demo-page.png."""

import base64
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_test import BERT_TINY, Server, free_port  # noqa: E402

CHROMIUM = shutil.which("chromium")
CHROMEDRIVER = shutil.which("chromedriver")
SCREENSHOT = os.path.join(os.environ.get("TAVRIN_BINARY_DIR", "build"), "demo-page.png")


class WebDriver:
    def __init__(self, profile):
        self.port = free_port()
        self.proc = subprocess.Popen([CHROMEDRIVER, "--port=%d" % self.port],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        args = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-dev-shm-usage", "--window-size=1000,700", "--user-data-dir=" + profile]
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "chrome", "goog:chromeOptions": {"binary": CHROMIUM, "args": args}}}}
        self.session = self.call("POST", "/session", caps)["sessionId"]

    def call(self, method, path, payload=None):
        data = None if payload is None else json.dumps(payload).encode()
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path), data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=60) as res:
            return json.loads(res.read())["value"]

    def session_call(self, method, path, payload=None):
        return self.call(method, "/session/%s%s" % (self.session, path), payload)

    def script(self, source, *args):
        return self.session_call("POST", "/execute/sync", {"script": source, "args": list(args)})

    def wait_for(self, source, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = self.script(source)
            if value:
                return value
            time.sleep(0.1)
        raise AssertionError("timed out waiting for: " + source)

    def element(self, css):
        found = self.session_call("POST", "/element", {"using": "css selector", "value": css})
        return next(iter(found.values()))

    def close(self):
        try:
            self.call("DELETE", "/session/" + self.session)
        finally:
            self.proc.terminate()
            self.proc.wait(timeout=10)


@unittest.skipUnless(CHROMIUM and CHROMEDRIVER, "needs Debian's chromium and chromium-driver")
class Browser(unittest.TestCase):
    def test_embeddings_page(self):
        server = Server(BERT_TINY)
        profile = tempfile.mkdtemp(prefix="tavrin-chromium-")
        driver = None
        try:
            driver = WebDriver(profile)
            driver.session_call("POST", "/url", {"url": "http://localhost:%d/" % server.port})
            self.assertEqual(driver.session_call("GET", "/title"), "Tavrin Inference Server")
            self.assertEqual(driver.script("return document.querySelector('h3').textContent.trim()"),
                             "Tavrin Embeddings")
            self.assertTrue(driver.script("return document.querySelector('h3 img').complete && "
                                          "document.querySelector('h3 img').naturalWidth > 0"))

            shown = driver.wait_for("return document.getElementById('metadata').textContent")
            metadata = json.loads(server.request("GET", "/metadata")[2])
            self.assertEqual(json.loads(shown), metadata["model_config"])
            self.assertEqual(shown, json.dumps(metadata["model_config"], indent=2))

            with open(SCREENSHOT, "wb") as f:
                f.write(base64.b64decode(driver.session_call("GET", "/screenshot")))

            field = driver.element("input[name=text]")
            driver.session_call("POST", "/element/%s/value" % field, {"text": "hello world"})
            driver.session_call("POST", "/element/%s/click" % driver.element("input[type=submit]"), {})
            driver.wait_for("return location.search.indexOf('text=') >= 0 && document.readyState === 'complete'")
            self.assertEqual(driver.script("return location.pathname + location.search"), "/?text=hello+world")
            answer = json.loads(driver.script("return document.body.innerText"))
            self.assertEqual(answer["text"], "hello world")
            self.assertEqual(answer["shape"], [1, 32])
            self.assertEqual(len(answer["outputs"]), 4)
        finally:
            if driver:
                driver.close()
            server.close()
            shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
