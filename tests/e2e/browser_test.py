#!/usr/bin/env python3
"""The demo pages in headless Chromium, driven through chromedriver's WebDriver
protocol (standard library only): the page renders, its metadata block shows
the model configuration, its result panel draws the answer of the
deterministic test models as the person types, and its form still submits.

Screenshots go to $TAVRIN_BINARY_DIR (demo-page.png, demo-<page>.png)."""

import base64
import json
import math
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
from e2e_test import BERT_TINY, MODELS, Server, free_port  # noqa: E402
from visual_test import IMAGE_TOWER, TEXT_TOWER, gradient, png  # noqa: E402

CHROMIUM = shutil.which("chromium")
CHROMEDRIVER = shutil.which("chromedriver")
OUTPUT = os.environ.get("TAVRIN_BINARY_DIR", "build")
SCREENSHOT = os.path.join(OUTPUT, "demo-page.png")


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

    def wait_for(self, source, *args, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = self.script(source, *args)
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


_shared = {}


def shared_driver():
    """One browser for all panel tests: starting Chromium dominates their time."""
    if "driver" not in _shared:
        _shared["profile"] = tempfile.mkdtemp(prefix="tavrin-chromium-")
        _shared["driver"] = WebDriver(_shared["profile"])
    return _shared["driver"]


def tearDownModule():
    if "driver" in _shared:
        try:
            _shared.pop("driver").close()
        finally:
            shutil.rmtree(_shared.pop("profile"), ignore_errors=True)


def cosine(a, b):
    return sum(x * y for x, y in zip(a, b)) / math.sqrt(sum(x * x for x in a) * sum(y * y for y in b))


@unittest.skipUnless(CHROMIUM and CHROMEDRIVER, "needs Debian's chromium and chromium-driver")
class Panel(unittest.TestCase):
    """A server for one model; its pages are loaded in the shared browser."""
    MODEL = None
    ARGS = ()

    @classmethod
    def setUpClass(cls):
        cls.server = Server(cls.MODEL, *cls.ARGS)
        cls.driver = shared_driver()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def open(self, path):
        self.driver.call("POST", "/session/%s/window/rect" % self.driver.session, {"width": 1000, "height": 700})
        self.driver.session_call("POST", "/url", {"url": "http://127.0.0.1:%d%s" % (self.server.port, path)})
        self.driver.wait_for("return document.readyState === 'complete' && "
                             "document.getElementById('metadata').textContent !== ''")

    def type(self, css, text):
        """Real key presses into a field (characters of the BMP only: chromedriver's limit)."""
        self.driver.session_call("POST", "/element/%s/value" % self.driver.element(css), {"text": text})

    def put(self, css, text):
        """Replaces a field's value as one edit, for texts keys cannot type."""
        self.driver.script("var f = document.querySelector(arguments[0]); f.value = arguments[1];"
                           "f.dispatchEvent(new Event('input', {bubbles: true}));", css, text)

    def settle(self, out):
        """Waits until the panel `out` has drawn the answer to the last edit."""
        ready = ("var s = document.getElementById(arguments[0]).getAttribute('data-state');"
                 "return s === 'done' || s === 'error' ? s : null")
        self.driver.wait_for(ready, out)
        time.sleep(0.5)  # past the debounce: a later edit's request has started by now
        return self.driver.wait_for(ready, out)

    def edit(self, css, text, out, keys=True):
        self.driver.script("document.getElementById(arguments[0]).setAttribute('data-state', 'idle')", out)
        (self.type if keys else self.put)(css, text)
        return self.settle(out)

    def answer(self, path, body):
        status, headers, raw = self.server.post_json(path, body)
        self.assertEqual(status, 200, raw)
        return json.loads(raw)

    def screenshot(self, name):
        with open(os.path.join(OUTPUT, "demo-%s.png" % name), "wb") as f:
            f.write(base64.b64decode(self.driver.session_call("GET", "/screenshot")))

    def narrow(self, name):
        """At 360 px nothing runs off the side of the page."""
        self.driver.call("POST", "/session/%s/window/rect" % self.driver.session, {"width": 360, "height": 740})
        self.driver.wait_for("return window.innerWidth <= 360")
        self.screenshot(name + "-narrow")
        self.assertLessEqual(self.driver.script("return document.documentElement.scrollWidth"),
                             self.driver.script("return document.documentElement.clientWidth"))

    def submit(self, expected_target, enter_in=None):
        """Clicking "go", or Enter in a field, still sends the form to its route, which answers JSON."""
        if enter_in:
            self.type(enter_in, "\ue007")
        else:
            self.driver.session_call("POST", "/element/%s/click" % self.driver.element("input[type=submit]"), {})
        self.driver.wait_for("return location.search !== '' && document.readyState === 'complete'")
        self.assertEqual(self.driver.script("return location.pathname + location.search"), expected_target)
        return json.loads(self.driver.script("return document.body.innerText"))

    def no_elements(self, *tags):
        for tag in tags:
            self.assertEqual(self.driver.script("return document.querySelectorAll('#result ' + arguments[0]).length", tag),
                             0, tag)


class TokenClassificationPage(Panel):
    MODEL = os.path.join(MODELS, "token-classification-fixed")
    MARKS = ("return Array.from(document.querySelectorAll('#entities mark')).map(function (m) {"
             " return [m.querySelector('.words').textContent, m.getAttribute('data-label'), m.style.background]; })")
    # The text as drawn: plain text nodes and the marked words, without label and score.
    SHOWN = ("return Array.from(document.querySelector('#entities .marked').childNodes).map(function (n) {"
             " return n.nodeType === 3 ? n.data : n.querySelector('.words').textContent; }).join('')")

    def test_entities_are_marked_per_label(self):
        text = "Ada Lovelace met Alan Turing in Paris"
        self.open("/token-classification")
        self.assertEqual(self.edit("input[name=text]", text, "entities"), "done")
        expected = [[e["text"], e["label"]] for e in self.answer("/token-classification", {"text": text})["entities"]]
        marks = self.driver.script(self.MARKS)
        self.assertEqual([m[:2] for m in marks], expected)
        self.assertIn(["Paris", "LOC"], expected)
        self.assertIn(["Alan Turing", "PER"], expected)
        colours = {label: {m[2] for m in marks if m[1] == label} for label in ("PER", "LOC")}
        self.assertEqual(len(colours["PER"]), 1)
        self.assertNotEqual(colours["PER"], colours["LOC"])
        self.assertEqual(self.driver.script("return document.querySelector('#entities .summary').textContent"),
                         "%d entities" % len(expected))
        self.assertEqual(self.driver.script(self.SHOWN), text)
        self.screenshot("token-classification")
        self.narrow("token-classification")

        self.assertEqual(self.submit("/token-classification?text=Ada+Lovelace+met+Alan+Turing+in+Paris")["entities"],
                         self.answer("/token-classification", {"text": text})["entities"])

    def test_markup_and_characters_beyond_the_bmp_stay_text(self):
        text = "\U0001F600\U0001F44D <b>Grace</b> <img src=x onerror=\"document.title='x'\"> met Alan Turing in Paris"
        self.open("/token-classification")
        self.assertEqual(self.edit("input[name=text]", text, "entities", keys=False), "done")
        expected = [[e["text"], e["label"]] for e in self.answer("/token-classification", {"text": text})["entities"]]
        self.assertIn(["Paris", "LOC"], expected)
        self.assertEqual([m[:2] for m in self.driver.script(self.MARKS)], expected)
        self.assertEqual(self.driver.script(self.SHOWN), text)
        self.no_elements("b", "img")
        self.assertEqual(self.driver.session_call("GET", "/title"), "Tavrin Inference Server")


class QuestionAnsweringPage(Panel):
    MODEL = os.path.join(MODELS, "question-answering-fixed")

    def ask(self, question, context):
        self.put("input[name=question]", question)
        return self.edit("input[name=context]", context, "answer", keys=False)

    def marked(self):
        return self.driver.script("var m = document.querySelector('#answer mark'); return m && m.textContent")

    def test_the_answer_is_marked_in_the_context(self):
        self.open("/question-answering")
        self.type("input[name=question]", "Who wrote it?")
        self.edit("input[name=context]", "The first compiler was written by Grace Hopper in 1952.", "answer")
        self.assertEqual(self.marked(), "Grace Hopper")
        self.assertEqual(self.driver.script("return document.querySelector('#answer .answer-text').textContent"),
                         "grace hopper")
        self.assertIn("score 42.000", self.driver.script("return document.querySelector('#answer .summary').textContent"))
        self.screenshot("question-answering")
        self.narrow("question-answering")
        answer = self.submit("/question-answering?question=Who+wrote+it%3F&"
                             "context=The+first+compiler+was+written+by+Grace+Hopper+in+1952.",
                             enter_in="input[name=context]")
        self.assertEqual((answer["answer"], answer["score"]), ("grace hopper", 42.0))

    def test_markup_and_answers_not_in_the_context(self):
        self.open("/question-answering")
        context = "<i>Grace</i> \U0001F41B Hopper <script>document.title='x'</script> wrote"
        self.assertEqual(self.ask("Who?", context), "done")
        self.assertEqual(self.driver.script("return document.querySelector('#answer .marked').textContent"), context)
        self.assertEqual(self.marked(), "Grace</i> \U0001F41B Hopper")
        self.no_elements("i", "script")
        self.assertEqual(self.driver.session_call("GET", "/title"), "Tavrin Inference Server")

        # The best start lies in the question: nothing in the context is marked.
        self.assertEqual(self.ask("Where is Grace?", "Hopper lived here."), "done")
        self.assertIsNone(self.marked())
        self.assertEqual(self.driver.script("return document.querySelector('#answer .note').textContent"),
                         "The answer does not appear as such in the context.")


class ClassificationPage(Panel):
    MODEL = os.path.join(MODELS, "sequence-classification-fixed")
    BARS = ("return Array.from(document.querySelectorAll('#classes .window')).map(function (w) {"
            " return Array.from(w.querySelectorAll('.bar')).map(function (b) {"
            " return [b.getAttribute('data-label'), b.querySelector('.value').textContent, b.classList.contains('win')]; }); })")

    def test_one_labelled_bar_per_class_and_window(self):
        self.open("/text-classification")
        cases = [("good", "positive", 1), ("that was awful", "negative", 1), ("okay", "neutral", 1),
                 (" ".join(["good"] * 70 + ["bad"] * 100), None, 3)]
        for text, winner, windows in cases:
            with self.subTest(text=text[:20]):
                self.assertEqual(self.edit("input[name=text]", text, "classes", keys=False), "done")
                logits = self.answer("/text-classification", {"text": text})["logits"]
                self.assertEqual(len(logits), windows)
                drawn = self.driver.script(self.BARS)
                self.assertEqual(len(drawn), windows)
                for row, bars in zip(logits, drawn):
                    self.assertEqual([b[0] for b in bars], ["negative", "neutral", "positive"])
                    self.assertEqual([b[1] for b in bars], ["%.3f" % v for v in row])
                    self.assertEqual([b[0] for b in bars if b[2]], [bars[row.index(max(row))][0]])
                if winner:
                    self.assertEqual([b[0] for b in drawn[0] if b[2]], [winner])
        self.assertEqual(self.edit("input[name=text]", "good", "classes", keys=False), "done")
        self.screenshot("classification")
        self.narrow("classification")
        self.assertEqual(self.submit("/text-classification?text=good")["logits"],
                         self.answer("/text-classification", {"text": "good"})["logits"])

    def test_a_slow_earlier_answer_never_replaces_a_later_one(self):
        self.open("/text-classification")
        # The first request's answer is held back until after the second one's.
        self.driver.script("var plain = window.fetch, calls = 0;"
                           "window.fetch = function () {"
                           " var answer = plain.apply(window, arguments);"
                           " if (arguments[0] !== '/text-classification' || calls++ > 0) return answer;"
                           " return answer.then(function (r) {"
                           "  return new Promise(function (done) { setTimeout(function () { done(r); }, 1500); }); }); };")
        self.put("input[name=text]", "good")
        time.sleep(0.6)
        self.edit("input[name=text]", "awful", "classes", keys=False)
        time.sleep(1.5)
        self.assertEqual(self.driver.script("return document.querySelector('#classes .bar.win').getAttribute('data-label')"),
                         "negative")
        self.assertEqual(self.driver.script("return document.getElementById('classes').getAttribute('data-state')"), "done")


class CrossEncodingPanel(Panel):
    MODEL = os.path.join(MODELS, "cross-encoder-fixed")

    def test_the_document_field_scores_the_pair(self):
        self.open("/cross-encoding")
        self.assertEqual(self.driver.script("return document.querySelector('form').getAttribute('action')"),
                         "/text-classification")
        self.assertEqual(self.driver.script("return document.querySelectorAll('form input[type=text]').length"), 1)
        self.type("input[name=text]", "yes")
        self.assertEqual(self.edit("#document", "is it so", "classes"), "done")
        score = self.answer("/cross-encoding", {"text": "yes", "document": "is it so"})["logits"]
        self.assertEqual(len(score), 1)
        self.assertAlmostEqual(score[0][0], 0.8808, places=4)
        bars = self.driver.script("return Array.from(document.querySelectorAll('#classes .bar')).map(function (b) {"
                                  " return [b.querySelector('.value').textContent, b.querySelector('.fill').style.width]; })")
        self.assertEqual(bars[0][0], "0.881")
        self.assertAlmostEqual(float(bars[0][1].rstrip("%")), score[0][0] * 100, places=3)
        self.assertEqual(len(bars), 1)
        self.screenshot("cross-encoding")

        # Without a document the text alone is classified, labelled from the configuration.
        self.assertEqual(self.edit("#document", "", "classes", keys=False), "done")
        self.assertEqual(self.driver.script("return document.querySelector('#classes .bar').getAttribute('data-label')"),
                         "LABEL_0")


class EmbeddingsPage(Panel):
    MODEL = BERT_TINY

    def test_a_heat_strip_per_token(self):
        self.open("/")
        self.assertEqual(self.edit("input[name=text]", "hello world", "heat"), "done")
        answer = self.answer("/embeddings", {"text": "hello world"})
        self.assertIn("shape [1, 32] \u00b7 4 token rows",
                      self.driver.script("return document.querySelector('#heat .summary').textContent"))
        widths = self.driver.script("return Array.from(document.querySelectorAll('#heat canvas')).map(function (c) {"
                                    " return c.width; })")
        self.assertEqual(widths, [len(row) for row in answer["outputs"]])
        # The largest value is drawn full red (or full blue when negative).
        flat = [v for row in answer["outputs"] for v in row]
        biggest = max(range(len(flat)), key=lambda i: abs(flat[i]))
        pixel = self.driver.script("var c = document.querySelectorAll('#heat canvas')[arguments[0]];"
                                   "return Array.from(c.getContext('2d').getImageData(arguments[1], 0, 1, 1).data)",
                                   biggest // 32, biggest % 32)
        self.assertEqual(pixel, [255, 0, 0, 255] if flat[biggest] > 0 else [0, 0, 255, 255])
        self.screenshot("embeddings")
        self.narrow("embeddings")


class SentenceTransformersPage(Panel):
    MODEL = BERT_TINY

    def test_norm_and_similarity_grid(self):
        self.open("/sentence-transformers")
        self.assertEqual(self.edit("input[name=text]", "hello world", "vector"), "done")
        self.assertEqual(self.driver.script("return document.querySelector('#vector .norm').textContent"),
                         "norm 1.0000")
        lines = ["the cat sat", "<b>a dog</b> barked", "the cat sat"]
        self.assertEqual(self.edit("#lines", "\n".join(lines), "similarity"), "done")
        vectors = [self.answer("/sentence-transformers", {"text": t})["outputs"][0] for t in lines]
        cells = self.driver.script("return Array.from(document.querySelectorAll('#similarity tr')).slice(1).map("
                                   "function (r) { return Array.from(r.querySelectorAll('td')).map(function (d) {"
                                   " return d.textContent; }); })")
        self.assertEqual(cells, [["%.3f" % cosine(a, b) for b in vectors] for a in vectors])
        self.assertEqual(cells[0][2], "1.000")
        self.assertEqual(self.driver.script("return document.querySelectorAll('#similarity th.line')[1].textContent"),
                         "2. <b>a dog</b> barked")
        self.no_elements("b")
        self.screenshot("sentence-transformers")
        self.narrow("sentence-transformers")
        self.assertEqual(self.submit("/sentence-transformers?text=hello+world")["shape"], [1, 32])


class VisualPage(Panel):
    ARGS = ("--visual",)

    @classmethod
    def setUpClass(cls):
        # The image tower with a separate text tower beside it serves both routes.
        cls.folder = tempfile.mkdtemp(prefix="tavrin-visual-page-")
        for name in ("config.json", "tokenizer.json", "model-visual.onnx"):
            shutil.copy(os.path.join(IMAGE_TOWER, name), cls.folder)
        shutil.copy(os.path.join(TEXT_TOWER, "model-visual.onnx"), os.path.join(cls.folder, "model-visual-text.onnx"))
        cls.MODEL = cls.folder
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def values(self, out):
        return self.driver.script("return Array.from(document.querySelectorAll('#' + arguments[0] + ' li')).map("
                                  "function (li) { return li.textContent; })", out)

    def choose(self, name, data):
        path = os.path.join(self.folder, name)
        with open(path, "wb") as f:
            f.write(data)
        self.driver.script("document.getElementById('image-vector').setAttribute('data-state', 'idle')")
        self.driver.session_call("POST", "/element/%s/value" % self.driver.element("#image"), {"text": path})
        return self.settle("image-vector")

    def test_image_and_text_vectors_and_their_cosine(self):
        self.open("/visual")
        self.assertEqual(self.driver.script("return document.querySelectorAll('form').length"), 0)
        picture = png(48, 32, gradient(48, 32))
        self.assertEqual(self.choose("gradient.png", picture), "done")
        url = "data:image/png;base64," + base64.b64encode(picture).decode()
        image = self.answer("/visual", {"base64": url})["outputs"][0]
        self.assertEqual(self.values("image-vector"), ["%.5f" % v for v in image])
        self.assertEqual(self.driver.script("var p = document.getElementById('picture');"
                                            "return [p.naturalWidth, p.naturalHeight]"), [48, 32])
        self.assertEqual(self.driver.script("return document.getElementById('cosine').textContent"), "")

        self.assertEqual(self.edit("#text", "a cat", "text-vector"), "done")
        text = self.answer("/text-visual", {"text": "a cat"})["outputs"][0]
        self.assertEqual(self.values("text-vector"), ["%.5f" % v for v in text])
        self.assertEqual(self.driver.script("return document.getElementById('cosine').textContent"),
                         "cosine of image and text %.4f" % cosine(image, text))
        self.screenshot("visual")
        self.narrow("visual")

        # A file that is no image shows the server's refusal, and no cosine.
        self.assertEqual(self.choose("notes.png", b"<b>not an image</b>"), "error")
        status, _, body = self.server.post_json(
            "/visual", {"base64": "data:image/png;base64," + base64.b64encode(b"<b>not an image</b>").decode()})
        self.assertEqual(status, 400)
        self.assertEqual(self.driver.script("return document.querySelector('#image-vector .error').textContent"),
                         json.loads(body)["error"])
        self.assertEqual(self.driver.script("return document.getElementById('cosine').textContent"), "")
        self.no_elements("b")

        # Too large for one request: refused in the page, not with the server's bare 409.
        self.assertEqual(self.choose("large.png", bytes(800000)), "error")
        self.assertEqual(self.driver.script("return document.querySelector('#image-vector .error').textContent"),
                         "The image's Base64 passes the server's 1 MB request limit.")


if __name__ == "__main__":
    unittest.main()
