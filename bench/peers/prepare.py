"""Exports each model to ONNX once, imports it for Tavrin, makes the int8 forms and the texts.

Everything lands in the bench cache (~/.cache/tavrin-bench), outside the repository; a step whose
result is there already is skipped.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import common

# Files of a sentence-transformers repository that say how it pools; copied beside the export so
# that tavrin-import and the peers pool the same way.
ST_FILES = ["modules.json", "config_sentence_transformers.json", "sentence_bert_config.json",
            "1_Pooling/config.json"]


def run(cmd, **kw):
    print("  $", " ".join(str(c) for c in cmd), flush=True)
    subprocess.run([str(c) for c in cmd], check=True, **kw)


def export(slug, model):
    from huggingface_hub import snapshot_download

    paths = common.model_paths(slug)
    out = paths["export"]
    snap = Path(snapshot_download(model["id"]))
    if not (out / "model.onnx").exists():
        tmp = out.with_name(out.name + ".tmp")
        shutil.rmtree(tmp, ignore_errors=True)
        task = "feature-extraction" if model["kind"] == "embed" else "text-classification"
        run([Path(sys.executable).parent / "optimum-cli", "export", "onnx", "--model", model["id"],
             "--library-name", "transformers", "--task", task, tmp])
        for name in ST_FILES:
            if (snap / name).exists():
                (tmp / name).parent.mkdir(parents=True, exist_ok=True)
                shutil.copy(snap / name, tmp / name)
        shutil.rmtree(out, ignore_errors=True)
        tmp.rename(out)
    # int8 the way an ONNX Runtime user makes it: optimum's dynamic quantizer for AVX2.
    q = paths["export_int8"]
    if not (q / "model_quantized.onnx").exists():
        from optimum.onnxruntime import ORTQuantizer
        from optimum.onnxruntime.configuration import AutoQuantizationConfig

        tmp = q.with_name(q.name + ".tmp")
        shutil.rmtree(tmp, ignore_errors=True)
        ORTQuantizer.from_pretrained(out, file_name="model.onnx").quantize(
            save_dir=tmp, quantization_config=AutoQuantizationConfig.avx2(is_static=False, per_channel=True))
        for f in out.iterdir():
            if f.suffix != ".onnx" and not (tmp / f.name).exists():
                shutil.copytree(f, tmp / f.name) if f.is_dir() else shutil.copy(f, tmp / f.name)
        shutil.rmtree(q, ignore_errors=True)
        tmp.rename(q)
    return out


def tavrin_folder(slug, model, build):
    paths = common.model_paths(slug)
    t = paths["tavrin"]
    if not (t / "model-optimized.onnx").exists():
        run([build / "tavrin-import", paths["export"], t, "--name", model["id"]])
    if not (t / "model-quantized.onnx").exists():
        run([build / "tavrin-quantize", t / "model-optimized.onnx", t / "model-quantized.onnx"])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", type=Path, required=True)
    ap.add_argument("--models", default=",".join(common.MODELS))
    args = ap.parse_args()
    common.DATA_DIR.mkdir(parents=True, exist_ok=True)
    for slug in args.models.split(","):
        model = common.MODELS[slug]
        print(f"model {model['id']}", flush=True)
        export(slug, model)
        tavrin_folder(slug, model, args.build)
    texts_file = common.DATA_DIR / "texts.json"
    if not texts_file.exists():
        tok = common.model_paths("minilm")["export"] / "tokenizer.json"
        texts_file.write_text(json.dumps(common.make_texts(tok), indent=1))
    print("tokens per text:", json.loads(texts_file.read_text())["tokens"])


if __name__ == "__main__":
    main()
