#!/usr/bin/python3
"""Writes a ViT-S/16-shaped image tower (8 layers, hidden 384, 6 heads, MLP 1536, patch 16 at
224 x 224, random weights) for throughput measurements: input pixel_values [1, 3, 224, 224],
output image_embeds [1, 512] (the CLS token, LayerNorm, then a projection without bias, as
CLIP's visual side does). With config.json (image_size 224) and the CLIP tokenizer of
tests/models/visual-image, into the folder given:

    /usr/bin/python3 src/visual/bench/make_vit.py build/vit-small

About 60 MB; keep it in a git-ignored folder. Needs python3-torch and python3-onnx."""

import json
import os
import shutil
import sys

import onnx
import torch
from torch import nn

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.normpath(os.path.join(HERE, "..", "..", "..", "tests", "models", "visual-image"))
SIDE, PATCH, HIDDEN, LAYERS, HEADS, MLP, EMBED = 224, 16, 384, 8, 6, 1536, 512
OPSET = 14


class Block(nn.Module):
    def __init__(self):
        super().__init__()
        self.norm1 = nn.LayerNorm(HIDDEN)
        self.qkv = nn.Linear(HIDDEN, 3 * HIDDEN)
        self.out = nn.Linear(HIDDEN, HIDDEN)
        self.norm2 = nn.LayerNorm(HIDDEN)
        self.fc1 = nn.Linear(HIDDEN, MLP)
        self.fc2 = nn.Linear(MLP, HIDDEN)

    def forward(self, x):
        tokens = x.shape[1]
        head = HIDDEN // HEADS
        q, k, v = self.qkv(self.norm1(x)).reshape(1, tokens, 3, HEADS, head).permute(2, 0, 3, 1, 4).unbind(0)
        attention = torch.softmax(q @ k.transpose(-2, -1) * head ** -0.5, dim=-1)
        x = x + self.out((attention @ v).transpose(1, 2).reshape(1, tokens, HIDDEN))
        return x + self.fc2(nn.functional.gelu(self.fc1(self.norm2(x))))


class Tower(nn.Module):
    def __init__(self):
        super().__init__()
        patches = (SIDE // PATCH) ** 2
        self.patch = nn.Conv2d(3, HIDDEN, PATCH, stride=PATCH, bias=False)
        self.cls = nn.Parameter(torch.randn(1, 1, HIDDEN) * 0.02)
        self.position = nn.Parameter(torch.randn(1, patches + 1, HIDDEN) * 0.02)
        self.pre = nn.LayerNorm(HIDDEN)
        self.blocks = nn.ModuleList(Block() for _ in range(LAYERS))
        self.post = nn.LayerNorm(HIDDEN)
        self.projection = nn.Linear(HIDDEN, EMBED, bias=False)

    def forward(self, pixel_values):
        x = self.patch(pixel_values).flatten(2).transpose(1, 2)
        x = self.pre(torch.cat([self.cls, x], dim=1) + self.position)
        for block in self.blocks:
            x = block(x)
        return self.projection(self.post(x[:, 0]))


def main(folder):
    torch.manual_seed(0)
    tower = Tower().eval()
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "model-visual.onnx")
    sample = torch.randn(1, 3, SIDE, SIDE)
    with torch.no_grad():
        torch.onnx.export(tower, (sample,), path, input_names=["pixel_values"], output_names=["image_embeds"],
                          opset_version=OPSET, do_constant_folding=True)
    model = onnx.load(path)
    model.producer_name = "tavrin-bench-models"
    model.producer_version = "1"
    model.domain = "ai.tavrin.bench"
    model.doc_string = "ViT-S/16-shaped image tower (8 layers, hidden 384) with random weights."
    model.graph.name = "vit-small"
    onnx.checker.check_model(model)
    onnx.save(model, path)
    config = {"name": "tavrin-bench/vit-small", "source": "src/visual/bench/make_vit.py",
              "architectures": ["CLIPModel"], "model_type": "clip", "max_position_embeddings": 77,
              "image_size": SIDE}
    with open(os.path.join(folder, "config.json"), "w", encoding="utf-8") as f:
        json.dump(config, f, indent=2)
        f.write("\n")
    shutil.copyfile(os.path.join(TESTS, "tokenizer.json"), os.path.join(folder, "tokenizer.json"))
    print(f"{path}: {os.path.getsize(path)} bytes")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
