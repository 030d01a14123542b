#!/usr/bin/env python3
"""Conformance on real models: build/tavrin serving a model exported from the Hub, against the
model's own Python tooling (sentence-transformers, transformers with torch, tokenizers) in the
reference venv that scripts/setup.sh makes.

usage: conformance_test.py MODEL      (a name of prepare.MODELS)

Exit status 77 (a ctest skip) when the venv is missing or out of date, or when the Hub neither
gives the model nor has it cached; the reason is printed."""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("TAVRIN_SOURCE_DIR", os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
import reference_venv  # noqa: E402

VENV = reference_venv.VENV
SKIPPED = reference_venv.SKIPPED

if __name__ == "__main__":
    reference_venv.enter(__file__)

# Below: the venv's Python only.
import base64  # noqa: E402
import collections  # noqa: E402
import concurrent.futures  # noqa: E402
import json  # noqa: E402
import math  # noqa: E402
import shutil  # noqa: E402
import unittest  # noqa: E402

import numpy as np  # noqa: E402
import onnx  # noqa: E402
import torch  # noqa: E402
from tokenizers import Tokenizer  # noqa: E402

sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "pipeline_parity"))
import prepare  # noqa: E402
from check_parity import describe, first_difference  # noqa: E402
from e2e_test import Server  # noqa: E402

CORPUS = os.path.join(HERE, "corpus")
torch.set_num_threads(4)

COSINE = 0.99999  # at least, between a vector and torch's
APART = 1e-4  # at most, per element, per probability or score


def corpus():
    with open(os.path.join(CORPUS, "corpus.json"), encoding="utf-8") as f:
        return json.load(f)


def resolve(text):
    """A corpus entry "@name.txt" stands for that file's text."""
    if text.startswith("@"):
        with open(os.path.join(CORPUS, text[1:]), encoding="utf-8") as f:
            return f.read()
    return text


def texts():
    c = corpus()
    return [t["text"] for t in c["texts"]] + [resolve("@" + name) for name in c["long"]]


class Worst:
    """The worst difference seen per pipeline, printed at the end of the run."""

    def __init__(self):
        self.apart = collections.defaultdict(float)
        self.cosine = {}

    def note(self, pipeline, apart, cosine=None):
        self.apart[pipeline] = max(self.apart[pipeline], float(apart))
        if cosine is not None:
            self.cosine[pipeline] = min(self.cosine.get(pipeline, 1.0), float(cosine))

    def lines(self):
        for p in sorted(self.apart):
            cos = f", cosine at least 1 - {1 - self.cosine[p]:.1e}" if p in self.cosine else ""
            yield f"worst {p}: {self.apart[p]:.2e} apart{cos}"


WORST = Worst()


# --- Our rules, as README describes them, applied to torch's outputs -------------------------

def server_truncation(tok, config, visual):
    """The windows the server cuts: the tokenizer file's own truncation, else windows of
    max_position_embeddings - 2 tokens (CLIP's: all of them), special tokens included, no
    overlap, longest first."""
    if tok.truncation is None:
        window = config["max_position_embeddings"] - (0 if visual else 2)
        tok.enable_truncation(window, stride=0, strategy="longest_first")
    return tok


def windows(tok, text, pair=None):
    enc = tok.encode(text) if pair is None else tok.encode(text, pair)
    return [enc, *enc.overflowing]


def unpadded(enc):
    return [i for i, m in zip(enc.ids, enc.attention_mask) if m]


def realign(text, encodings):
    """The piece of the text each window covers: from the end of the window before to the end of
    its own last token that has one (special tokens have none)."""
    pieces, start = [], 0
    for enc in encodings:
        ends = [e for _, e in enc.offsets]
        end = next((e for e in reversed(ends[1:]) if e != 0), ends[0] if ends else 0)
        end = min(end, len(text))
        pieces.append(text[start:end])
        start = end
    return pieces


def named_entities(labels):
    """(label, entity, begin) per class: "B-PER" is a PER entity that begins; no "-" is outside."""
    out = []
    for text in labels:
        if "-" not in text:
            out.append(("Outside", False, False))
            continue
        flag, label = text.split("-")[:2]
        out.append((label, True, "B" in flag or "U" in flag))
    return out


def first_best(values, floor):
    """Index and value of the first maximum above `floor`; (0, floor) when none is above it."""
    best, value = 0, floor
    for i, v in enumerate(values):
        if v > value:
            best, value = i, v
    return best, value


def group_entities(logits, offsets, entities, text):
    """One window's entities: a begin token opens one (unless it continues a begin of the same
    label, or starts before the open one), an outside token closes the open one, which runs from
    its opening token's start to the end of the token before the closing one. The score is the
    opening token's raw output for its class. An entity still open at the window's end is
    dropped."""
    found = []
    start = previous_end = previous_class = entity_class = 0
    entity_score = 0.0
    for lane, (token_start, token_end) in zip(logits, offsets):
        best, score = first_best(lane, -999.0)
        label, entity, begin = entities[best]
        p_label, p_entity, p_begin = entities[previous_class]
        if not entity:
            if p_entity:
                found.append({"text": text[start:previous_end], "label": p_label, "id": entity_class,
                              "score": entity_score, "offset": [start, previous_end]})
            start = token_start
        elif begin:
            if not (p_begin and p_label == label) and token_start >= start:
                entity_score, entity_class, start = score, best, token_start
        previous_end, previous_class = token_end, best
    return found


def answer_span(start_logits, end_logits, ids, decode):
    """The answer of one window: start and end chosen apart (first maximum above -1.0, else
    0), the end kept within the window, the ids from start to end decoded with special tokens,
    nothing when the end comes before the start; the score is the product of the two outputs."""
    start, best_start = first_best(start_logits, -1.0)
    end, best_end = first_best(end_logits, -1.0)
    end = min(end, len(ids) - 1)
    answer = decode(ids[start:end + 1]) if start <= end else ""
    return {"answer": answer, "start_idx": start, "end_idx": end, "score": best_end * best_start}


def softmax(row):
    e = np.exp(np.asarray(row, np.float64))
    return e / e.sum()


def sigmoid(x):
    return 1.0 / (1.0 + math.exp(-x))


# --- The tests -------------------------------------------------------------------------------

class RealModel(unittest.TestCase):
    NAME = None
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.prepared, cls.served_parent = prepare.skip_unless_ready(cls.NAME)
        if cls.prepared.note:
            print(f"\nnote: {cls.prepared.note}", flush=True)
        try:
            cls.start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start(cls):
        served = cls.prepared.served
        with open(os.path.join(served, "config.json"), encoding="utf-8") as f:
            cls.config = json.load(f)
        cls.tok = server_truncation(Tokenizer.from_file(os.path.join(served, "tokenizer.json")), cls.config,
                                    cls.prepared.model.kind == "visual")
        model_file = next(os.path.join(served, n) for n in ("model-optimized.onnx", "model-visual.onnx")
                          if os.path.exists(os.path.join(served, n)))
        cls.input_names = [i.name for i in onnx.load(model_file, load_external_data=False).graph.input]
        cls.server = Server(served, cls.prepared.model.flag, "--threads", "2")
        cls.load_reference()

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "server", None):
            cls.server.close()
        shutil.rmtree(cls.served_parent, ignore_errors=True)

    @classmethod
    def load_reference(cls):
        raise NotImplementedError

    def batchable(self):
        """(route, body) of requests that a batching server may run together; none by default."""
        return []

    def test_batched_answers_equal_lone_ones(self):
        requests = self.batchable()
        if not requests:
            self.skipTest("the pipeline's routes never share a run")
        batching = Server(self.prepared.served, self.prepared.model.flag, "--threads", "2",
                          "--max-batch-tokens", "8192")
        try:
            def ask(request):
                status, _, answer = batching.post_json(*request)
                return status, answer
            with concurrent.futures.ThreadPoolExecutor(8) as pool:
                together = list(pool.map(ask, requests))
        finally:
            batching.close()
        for (route, body), (status, answer) in zip(requests, together):
            with self.subTest(route=route, body=str(body)[:60]):
                self.assertEqual(status, 200, answer[:300])
                found = first_difference(self.post(route, body), json.loads(answer))
                if found:
                    self.fail(describe(*found))

    def post(self, route, body):
        status, _, answer = self.server.post_json(route, body)
        self.assertEqual(status, 200, f"{route}: {answer[:500]!r}")
        return json.loads(answer)

    def features(self, enc):
        """A window's inputs as the model takes them, for torch."""
        f = {"input_ids": torch.tensor([enc.ids]), "attention_mask": torch.tensor([enc.attention_mask])}
        if "token_type_ids" in self.input_names:
            f["token_type_ids"] = torch.tensor([enc.type_ids])
        return f

    def assert_vector(self, pipeline, got, want, where):
        got, want = np.asarray(got, np.float64), np.asarray(want, np.float64)
        self.assertEqual(got.shape, want.shape, where)
        apart = float(np.abs(got - want).max())
        cosine = float(got @ want / (np.linalg.norm(got) * np.linalg.norm(want)))
        WORST.note(pipeline, apart, cosine)
        self.assertGreaterEqual(cosine, COSINE, where)
        self.assertLessEqual(apart, APART, where)

    def assert_numbers(self, pipeline, got, want, where):
        got, want = np.asarray(got, np.float64), np.asarray(want, np.float64)
        self.assertEqual(got.shape, want.shape, where)
        apart = float(np.abs(got - want).max()) if got.size else 0.0
        WORST.note(pipeline, apart)
        self.assertLessEqual(apart, APART, where)

    def one_window(self, text, pair=None):
        return len(windows(self.tok, text, pair)) == 1

    def check_token_ids(self, items, own_tokenizer=None, own_limit=None):
        """/tokenize against the tokenizers library on the served tokenizer.json, window by
        window; and, for texts of one window, the ids against the model's own tokenizer."""
        answers = self.post("/tokenize", {"texts": items})
        for text, answer in zip(items, answers):
            with self.subTest(text=text[:60]):
                encs = windows(self.tok, text)
                want = [{"id": i, "text": t, "special": bool(s), "start": a, "stop": b}
                        for enc in encs
                        for i, t, s, (a, b), m in zip(enc.ids, enc.tokens, enc.special_tokens_mask, enc.offsets,
                                                      enc.attention_mask) if m]
                self.assertEqual(answer["windows"], len(encs))
                self.assertEqual(answer["tokens"], want)
                if own_tokenizer is not None and len(encs) == 1:
                    own = own_tokenizer(text, truncation=True, max_length=own_limit)["input_ids"]
                    self.assertEqual(unpadded(encs[0]), own)


class SentenceVectors(RealModel):
    @classmethod
    def load_reference(cls):
        from sentence_transformers import SentenceTransformer
        cls.st = SentenceTransformer(cls.prepared.snapshot, device="cpu",
                                     prompts=dict(cls.prepared.model.prompts) or None)
        cls.prompts = {k: v for k, v in cls.config.get("prompts", {}).items() if v}

    def reference(self, text):
        """The sentence vector of each window, by the sentence-transformers modules."""
        out = []
        with torch.no_grad():
            for enc in windows(self.tok, text):
                out.append(self.st(self.features(enc))["sentence_embedding"][0].numpy())
        return out

    def fits(self, text):
        return self.one_window(text) and len(unpadded(self.tok.encode(text))) <= self.st.max_seq_length

    def batchable(self):
        return [("/sentence-transformers", {"text": t}) for t in texts()]

    def test_token_ids(self):
        self.check_token_ids(texts(), self.st.tokenizer, self.st.max_seq_length)

    def test_sentence_vectors(self):
        for prompt_name in [None, *self.prompts]:
            prompt = self.prompts.get(prompt_name, "")
            for text in texts():
                with self.subTest(prompt=prompt_name, text=text[:60]):
                    body = {"text": text} if prompt_name is None else {"text": text, "prompt_name": prompt_name}
                    answer = self.post("/sentence-transformers", body)
                    want = self.reference(prompt + text)
                    self.assertEqual(answer["shape"], [len(want), len(want[0])])
                    self.assertEqual(answer["texts"], realign(prompt + text, windows(self.tok, prompt + text)))
                    for k, (got, ref) in enumerate(zip(answer["outputs"], want)):
                        self.assert_vector("sentence vectors", got, ref, f"window {k}")
                    if self.fits(prompt + text):
                        own = self.st.encode([text], prompt_name=prompt_name)[0]
                        self.assert_vector("sentence vectors", answer["outputs"][0], own, "encode()")

    def test_v1_embeddings_in_one_batch(self):
        items = texts()
        kinds = [("query", self.st.encode_query), ("document", self.st.encode_document)] if self.prompts else \
            [(None, self.st.encode)]
        for input_type, encode in kinds:
            with self.subTest(input_type=input_type):
                body = {"model": "any", "input": items, "truncate": True}
                if input_type:
                    body["input_type"] = input_type
                answer = self.post("/v1/embeddings", body)
                own = encode(items)
                prompt = {"query": self.prompts.get("query", ""),
                          "document": self.prompts.get("document", self.prompts.get("passage", ""))}.get(input_type, "")
                for text, item, own_vector in zip(items, answer["data"], own):
                    want = own_vector if self.fits(prompt + text) else self.reference(prompt + text)[0]
                    self.assert_vector("/v1/embeddings", item["embedding"], want, text[:60])


class CrossEncoding(RealModel):
    @classmethod
    def load_reference(cls):
        from sentence_transformers import CrossEncoder
        cls.ce = CrossEncoder(cls.prepared.snapshot, device="cpu")
        cls.queries = [(q["query"], [resolve(p) for p in q["passages"]]) for q in corpus()["queries"]]

    def predict(self, pairs):
        # Our scores are the logistic of the output, whatever activation sentence-transformers
        # would choose for the model (for this one none: predict() alone gives the raw output).
        return self.ce.predict(pairs, activation_fn=torch.nn.Sigmoid())

    def reference(self, query, passage):
        """The score of each window of the pair: the logistic of the model's output."""
        with torch.no_grad():
            return [sigmoid(float(self.ce.model(**self.features(enc)).logits[0, 0]))
                    for enc in windows(self.tok, query, passage)]

    def batchable(self):
        return [("/cross-encoding", {"text": q, "document": p}) for q, ps in self.queries for p in ps]

    def test_token_ids(self):
        items = [q for q, _ in self.queries] + [p for _, ps in self.queries for p in ps]
        self.check_token_ids(items, self.ce.tokenizer, self.ce.max_seq_length)

    def test_cross_encoding(self):
        for query, passages in self.queries:
            own = self.predict([(query, p) for p in passages])
            for passage, own_score in zip(passages, own):
                with self.subTest(query=query, passage=passage[:60]):
                    answer = self.post("/cross-encoding", {"text": query, "document": passage})
                    want = self.reference(query, passage)
                    self.assertEqual(answer["shape"], [len(want), 1])
                    self.assert_numbers("/cross-encoding", [r[0] for r in answer["logits"]], want, "windows")
                    if self.one_window(query, passage):
                        self.assert_numbers("/cross-encoding", answer["logits"][0][0], own_score, "predict()")

    def test_rerank(self):
        for query, passages in self.queries:
            with self.subTest(query=query):
                answer = self.post("/rerank", {"query": query, "texts": passages, "return_text": True})
                own = self.predict([(query, p) for p in passages])
                want = [float(own[i]) if self.one_window(query, p) else self.reference(query, p)[0]
                        for i, p in enumerate(passages)]
                order = sorted(range(len(passages)), key=lambda i: -want[i])
                self.assertEqual([r["index"] for r in answer], order)
                self.assertEqual([r["text"] for r in answer], [passages[i] for i in order])
                self.assert_numbers("/rerank", [r["score"] for r in answer], [want[i] for i in order], "scores")
                top = self.post("/rerank", {"query": query, "texts": passages, "top_n": 2})
                self.assertEqual([r["index"] for r in top], order[:2])


class TokenClassification(RealModel):
    @classmethod
    def load_reference(cls):
        from transformers import AutoModelForTokenClassification, AutoTokenizer
        cls.model = AutoModelForTokenClassification.from_pretrained(cls.prepared.snapshot).eval()
        cls.own_tokenizer = AutoTokenizer.from_pretrained(cls.prepared.snapshot)
        labels = [cls.model.config.id2label[i] for i in range(cls.model.config.num_labels)]
        cls.entities = named_entities(labels)

    def items(self):
        return corpus()["entities"] + texts()

    def batchable(self):
        return [("/token-classification", {"text": t}) for t in self.items()]

    def test_token_ids(self):
        self.check_token_ids(self.items(), self.own_tokenizer, self.config["max_position_embeddings"] - 2)

    def test_entities(self):
        for text in self.items():
            with self.subTest(text=text[:60]):
                answer = self.post("/token-classification", {"text": text})
                want = []
                with torch.no_grad():
                    for enc in windows(self.tok, text):
                        logits = self.model(**self.features(enc)).logits[0].tolist()
                        want += group_entities(logits, enc.offsets, self.entities, text)
                got = answer["entities"]
                self.assertEqual(answer["shape"], [len(want), 1])
                strip = lambda es: [{k: v for k, v in e.items() if k != "score"} for e in es]  # noqa: E731
                self.assertEqual(strip(got), strip(want))
                self.assert_numbers("entity scores", [e["score"] for e in got], [e["score"] for e in want], "scores")


class SequenceClassification(RealModel):
    @classmethod
    def load_reference(cls):
        from transformers import AutoModelForSequenceClassification, AutoTokenizer
        cls.model = AutoModelForSequenceClassification.from_pretrained(cls.prepared.snapshot).eval()
        cls.own_tokenizer = AutoTokenizer.from_pretrained(cls.prepared.snapshot)

    def batchable(self):
        return [("/sequence-classification", {"text": t}) for t in texts()]

    def test_token_ids(self):
        self.check_token_ids(texts(), self.own_tokenizer, self.config["max_position_embeddings"] - 2)

    def test_class_probabilities(self):
        for text in texts():
            with self.subTest(text=text[:60]):
                answer = self.post("/sequence-classification", {"text": text})
                with torch.no_grad():
                    want = [softmax(self.model(**self.features(enc)).logits[0].tolist())
                            for enc in windows(self.tok, text)]
                self.assertEqual(answer["shape"], [len(want), len(want[0])])
                for k, (got, ref) in enumerate(zip(answer["logits"], want)):
                    self.assert_numbers("class probabilities", got, ref, f"window {k}")
                    self.assertEqual(int(np.argmax(got)), int(np.argmax(ref)), f"window {k}: the winner")


class QuestionAnswering(RealModel):
    @classmethod
    def load_reference(cls):
        from transformers import AutoModelForQuestionAnswering, AutoTokenizer
        cls.model = AutoModelForQuestionAnswering.from_pretrained(cls.prepared.snapshot).eval()
        cls.own_tokenizer = AutoTokenizer.from_pretrained(cls.prepared.snapshot)
        cls.questions = [(q["question"], resolve(q["context"])) for q in corpus()["questions"]]

    def test_token_ids(self):
        items = [q for q, _ in self.questions] + [c for _, c in self.questions]
        self.check_token_ids(items, self.own_tokenizer, self.config["max_position_embeddings"] - 2)

    def test_answers(self):
        for question, context in self.questions:
            with self.subTest(question=question):
                answer = self.post("/question-answering", {"question": question, "context": context})
                enc = windows(self.tok, question, context)[0]
                if self.one_window(question, context):
                    own = self.own_tokenizer(question, context)["input_ids"]
                    self.assertEqual(unpadded(enc), own, "the pair's ids")
                with torch.no_grad():
                    out = self.model(**self.features(enc))
                want = answer_span(out.start_logits[0].tolist(), out.end_logits[0].tolist(), enc.ids,
                                   lambda ids: self.tok.decode(ids, skip_special_tokens=False))
                for key in ("answer", "start_idx", "end_idx"):
                    self.assertEqual(answer[key], want[key], key)
                self.assertNotEqual(want["answer"], "")
                # The score multiplies two raw outputs: compared relative to its size.
                apart = abs(answer["score"] - want["score"]) / max(1.0, abs(want["score"]))
                WORST.note("answer scores (relative)", apart)
                self.assertLessEqual(apart, APART)


class Visual(RealModel):
    @classmethod
    def load_reference(cls):
        from transformers import CLIPImageProcessor, CLIPModel, CLIPTokenizerFast
        snapshot = cls.prepared.snapshot
        cls.model = CLIPModel.from_pretrained(snapshot).eval()
        cls.processor = (CLIPImageProcessor.from_pretrained(snapshot)
                         if os.path.exists(os.path.join(snapshot, "preprocessor_config.json"))
                         else CLIPImageProcessor())
        cls.own_tokenizer = CLIPTokenizerFast.from_pretrained(snapshot)
        cls.captions = corpus()["captions"]

    def test_token_ids(self):
        self.check_token_ids(self.captions + texts()[:8], self.own_tokenizer, 77)

    def test_image_embedding(self):
        from PIL import Image
        path = os.path.join(CORPUS, "photo.png")
        with open(path, "rb") as f:
            encoded = base64.b64encode(f.read()).decode()
        answer = self.post("/visual", {"base64": "data:image/png;base64," + encoded})
        pixels = self.processor(images=Image.open(path), return_tensors="pt")["pixel_values"]
        with torch.no_grad():
            want = self.model.get_image_features(pixel_values=pixels)[0]
        want = want / want.norm()
        self.assertEqual(answer["shape"], [1, len(want)])
        self.assert_vector("image embeddings", answer["outputs"][0], want.numpy(), "photo.png")

    def test_text_embeddings(self):
        for caption in self.captions:
            with self.subTest(caption=caption[:60]):
                answer = self.post("/text-visual", {"text": caption})
                inputs = self.own_tokenizer(caption, padding="max_length", max_length=77, truncation=True,
                                            return_tensors="pt")
                with torch.no_grad():
                    want = self.model.get_text_features(**inputs)[0]
                self.assertEqual(answer["shape"], [1, len(want)])
                self.assert_vector("text embeddings", answer["outputs"][0], want.numpy(), caption[:60])


KINDS = {"sentence": SentenceVectors, "cross": CrossEncoding, "token": TokenClassification,
         "sequence": SequenceClassification, "answers": QuestionAnswering, "visual": Visual}


def suite_for(name):
    base = KINDS[prepare.MODELS[name].kind]
    case = type(name.replace("-", "_").replace(".", "_"), (base,), {"NAME": name})
    return unittest.defaultTestLoader.loadTestsFromTestCase(case)


def main():
    names = [a for a in sys.argv[1:] if not a.startswith("-")]
    unknown = [n for n in names if n not in prepare.MODELS]
    if not names or unknown:
        sys.exit(f"usage: conformance_test.py MODEL...; models: {', '.join(prepare.MODELS)}")
    suite = unittest.TestSuite(suite_for(n) for n in names)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    for line in WORST.lines():
        print(line)
    if result.wasSuccessful() and result.skipped and result.testsRun <= len(result.skipped):
        print("SKIP: " + "; ".join(sorted({reason for _, reason in result.skipped})))
        sys.exit(SKIPPED)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
