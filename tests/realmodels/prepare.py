"""Models of the real-model suite: fetching them from the Hub, exporting them to ONNX with the
standard exporters and importing the export with tavrin-import. Runs in the reference venv.

Downloads stay in the Hub's own cache (HF_HOME, HF_HUB_CACHE); exports are kept under
$TAVRIN_REALMODELS_CACHE (default $XDG_CACHE_HOME/tavrin-tests/realmodels), keyed by the model's
commit and the exporter's versions, so that a fresh clone or build folder reuses them."""

import contextlib
import dataclasses
import fcntl
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("TAVRIN_SOURCE_DIR", os.path.join(HERE, "..", ".."))
BINARY_DIR = os.environ.get("TAVRIN_BINARY_DIR", os.path.join(SOURCE, "build"))

# Bumped whenever an export recipe below changes, so that older exports are not reused.
RECIPE = 1

# The files a model's Python tooling needs; ONNX files and other weights are not fetched.
FILES = ["*.json", "vocab.txt", "merges.txt", "*.model", "model.safetensors"]

CLIP_TOKENIZER = os.path.join(SOURCE, "tests", "models", "visual-text", "tokenizer.json")


@dataclasses.dataclass(frozen=True)
class Model:
    repo: str
    kind: str  # which tests: sentence, cross, token, sequence, answers, visual
    flag: str
    exporter: str  # "sentence-transformers", "optimum" or "clip"
    task: str = ""
    prompts: tuple = ()  # (name, text) pairs given to sentence-transformers


MODELS = {
    "all-MiniLM-L6-v2": Model("sentence-transformers/all-MiniLM-L6-v2", "sentence", "--sentence-transformers",
                              "sentence-transformers"),
    # e5 wants "query: " and "passage: " before its texts; the export carries them as its prompts.
    "e5-small-v2": Model("intfloat/e5-small-v2", "sentence", "--sentence-transformers", "sentence-transformers",
                         prompts=(("query", "query: "), ("passage", "passage: "), ("document", "passage: "))),
    "paraphrase-multilingual-MiniLM-L12-v2": Model("sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2",
                                                   "sentence", "--sentence-transformers", "sentence-transformers"),
    "ms-marco-MiniLM-L6-v2": Model("cross-encoder/ms-marco-MiniLM-L6-v2", "cross", "--sequence-classification",
                                   "optimum", "text-classification"),
    "bert-base-NER": Model("dslim/bert-base-NER", "token", "--token-classification", "optimum",
                           "token-classification"),
    "distilbert-sst-2": Model("distilbert/distilbert-base-uncased-finetuned-sst-2-english", "sequence",
                              "--sequence-classification", "optimum", "text-classification"),
    "distilbert-squad": Model("distilbert/distilbert-base-cased-distilled-squad", "answers", "--question-answering",
                              "optimum", "question-answering"),
    "clip-vit-base-patch32": Model("openai/clip-vit-base-patch32", "visual", "--visual", "clip"),
}


@dataclasses.dataclass
class Prepared:
    model: Model
    snapshot: str  # the Hub snapshot (or the stand-in's folder): what the Python tooling loads
    commit: str
    served: str  # a folder tavrin serves as it stands
    note: str = ""  # said in the test's output (a stand-in, a cached copy used offline)


class Unavailable(Exception):
    """The model cannot be had here; the tests skip with this reason."""


def cache_root():
    root = os.environ.get("TAVRIN_REALMODELS_CACHE")
    if not root:
        base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
        root = os.path.join(base, "tavrin-tests", "realmodels")
    os.makedirs(root, exist_ok=True)
    return root


def fetch(repo):
    """(snapshot folder, commit, note) of `repo` in the Hub's cache, downloaded when missing.

    The one place that talks to the Hub: a Hub that refuses the model raises Unavailable with its
    answer; one that does not answer falls back on a snapshot cached earlier."""
    from huggingface_hub import HfApi, snapshot_download
    from huggingface_hub.errors import HfHubHTTPError

    try:
        commit = HfApi().model_info(repo, timeout=60).sha
    except HfHubHTTPError as e:
        if e.response is None:
            return cached_snapshot(repo, e)
        first = str(e).splitlines()[0]
        raise Unavailable(f"the Hub answers {e.response.status_code} for {repo} ({first})") from e
    except OSError as e:  # requests' connection errors and time-outs among them
        return cached_snapshot(repo, e)
    return snapshot_download(repo, revision=commit, allow_patterns=FILES), commit, ""


def cached_snapshot(repo, why):
    from huggingface_hub import snapshot_download
    try:
        path = snapshot_download(repo, allow_patterns=FILES, local_files_only=True)
    except Exception as e:
        raise Unavailable(f"the Hub does not answer for {repo} ({type(why).__name__}: {why}) "
                          "and no snapshot of it is cached") from e
    note = f"the Hub did not answer ({type(why).__name__}); using the snapshot cached earlier"
    return path, os.path.basename(os.path.normpath(path)), note


def versions():
    import optimum
    import sentence_transformers
    import torch
    import transformers
    return {"recipe": RECIPE, "torch": torch.__version__, "transformers": transformers.__version__,
            "sentence_transformers": sentence_transformers.__version__,
            "optimum": getattr(optimum, "__version__", "?")}


@contextlib.contextmanager
def locked(path):
    """An exclusive lock on `path`, so that concurrent runs make a cached folder once."""
    with open(path, "a+") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(f, fcntl.LOCK_UN)


def cached(name, key, make):
    """The folder `name`/`key` of the cache, made by make(folder) once: written under a temporary
    name and renamed, so that an interrupted run leaves nothing half made."""
    parent = os.path.join(cache_root(), name)
    os.makedirs(parent, exist_ok=True)
    final = os.path.join(parent, key)
    with locked(final + ".lock"):
        if not os.path.isdir(final):
            work = tempfile.mkdtemp(prefix=key + ".", dir=parent)
            try:
                make(work)
                os.rename(work, final)
            finally:
                shutil.rmtree(work, ignore_errors=True)
    return final


def export_sentence_transformers(model, snapshot, out):
    # sentence-transformers' own ONNX backend (optimum underneath); save() writes the modules,
    # the pooling and prompt files and onnx/model.onnx, as a user's export has them.
    from sentence_transformers import SentenceTransformer
    st = SentenceTransformer(snapshot, backend="onnx", prompts=dict(model.prompts) or None, device="cpu")
    st.save(out)


def export_optimum(model, snapshot, out):
    from optimum.exporters.onnx import main_export
    main_export(snapshot, output=out, task=model.task, device="cpu", do_validation=False)


def export_clip(model, snapshot, out):
    # optimum exports CLIP as one model of both towers, which /visual cannot feed; the towers go
    # out separately, as vision_model.onnx and text_model.onnx, each with its projection.
    import torch
    from transformers import CLIPConfig, CLIPTextModelWithProjection, CLIPVisionModelWithProjection

    class Embeds(torch.nn.Module):
        """A tower whose export has one output: the projected embedding."""

        def __init__(self, tower, field):
            super().__init__()
            self.tower, self.field = tower, field

        def forward(self, x):
            return getattr(self.tower(x), self.field)

    config = CLIPConfig.from_pretrained(snapshot)
    size = config.vision_config.image_size
    vision = Embeds(CLIPVisionModelWithProjection.from_pretrained(snapshot), "image_embeds").eval()
    text = Embeds(CLIPTextModelWithProjection.from_pretrained(snapshot), "text_embeds").eval()
    with torch.no_grad():
        torch.onnx.export(vision, (torch.zeros(1, 3, size, size),), os.path.join(out, "vision_model.onnx"),
                          input_names=["pixel_values"], output_names=["image_embeds"],
                          dynamic_axes={"pixel_values": {0: "batch"}, "image_embeds": {0: "batch"}},
                          opset_version=17, dynamo=False)
        torch.onnx.export(text, (torch.zeros(1, 77, dtype=torch.int64),), os.path.join(out, "text_model.onnx"),
                          input_names=["input_ids"], output_names=["text_embeds"],
                          dynamic_axes={"input_ids": {0: "batch"}, "text_embeds": {0: "batch"}},
                          opset_version=17, dynamo=False)
    config.save_pretrained(out)
    shutil.copy(os.path.join(snapshot, "tokenizer.json"), out)


EXPORTERS = {"sentence-transformers": export_sentence_transformers, "optimum": export_optimum, "clip": export_clip}


def clip_stand_in():
    """A CLIP of the ViT-B/32 shape with seeded random weights and CLIP's own tokenizer, saved as
    a model folder: the stand-in when the Hub has no CLIP to give."""
    def make(out):
        import torch
        from transformers import CLIPConfig, CLIPModel
        torch.manual_seed(0)
        CLIPModel(CLIPConfig()).eval().save_pretrained(out)
        shutil.copy(CLIP_TOKENIZER, os.path.join(out, "tokenizer.json"))
    with open(CLIP_TOKENIZER, "rb") as f:
        key = hashlib.sha256(json.dumps(versions(), sort_keys=True).encode() + f.read()).hexdigest()[:16]
    return cached("clip-stand-in", key, make), "stand-in-" + key


def run_import(export, served, repo):
    importer = os.path.join(BINARY_DIR, "tavrin-import")
    done = subprocess.run([importer, export, served, "--name", repo], capture_output=True, text=True)
    if done.returncode != 0:
        raise AssertionError(f"tavrin-import refused the export {export}:\n{done.stdout}{done.stderr}")


def prepare(name, served_parent):
    """Everything a model's tests need; `served` is imported afresh under served_parent, from the
    cached export, so that the server sees what today's tavrin-import makes of it."""
    model = MODELS[name]
    served_name = model.repo
    try:
        snapshot, commit, note = fetch(model.repo)
    except Unavailable as e:
        if model.exporter != "clip":
            raise
        snapshot, commit = clip_stand_in()
        served_name = "tavrin-test/clip-stand-in"
        note = (f"{e}; using a stand-in: CLIP of the ViT-B/32 shape with seeded random weights and "
                f"CLIP's tokenizer ({snapshot})")
    key = commit[:16] + "-" + hashlib.sha256(
        json.dumps([versions(), dataclasses.asdict(model)], sort_keys=True).encode()).hexdigest()[:12]
    export = cached(model.repo.replace("/", "--"), key, lambda out: EXPORTERS[model.exporter](model, snapshot, out))
    served = os.path.join(served_parent, "served")
    run_import(export, served, served_name)
    return Prepared(model, snapshot, commit, served, note)


def skip_unless_ready(name):
    """Prepared, or unittest.SkipTest naming why the model cannot be tested here."""
    served_parent = tempfile.mkdtemp(prefix="tavrin-realmodels-", dir=cache_root())
    try:
        return prepare(name, served_parent), served_parent
    except Unavailable as e:
        shutil.rmtree(served_parent, ignore_errors=True)
        raise unittest.SkipTest(str(e)) from e
    except BaseException:
        shutil.rmtree(served_parent, ignore_errors=True)
        raise


if __name__ == "__main__":
    # ~/.cache/tavrin-tests/venv/bin/python tests/realmodels/prepare.py [NAME...]: fetch, export and import
    # only, to fill the caches.
    for n in sys.argv[1:] or MODELS:
        p, parent = skip_unless_ready(n)
        print(n, p.commit, p.served, p.note)
        shutil.rmtree(parent, ignore_errors=True)
