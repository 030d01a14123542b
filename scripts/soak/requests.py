#!/usr/bin/env python3
"""Writes the wrk request mix of one soak server as a Lua table.

usage: requests.py KIND OUT.lua
Each entry is {method, path, content type or "", body, expected status}; the
mix holds short and long texts, pairs, GET forms and the bad requests the
server must refuse with a 4xx."""

import base64
import json
import os
import struct
import sys
import urllib.parse
import zlib


def png(width, height):
    rows = b"".join(b"\x00" + bytes((x * 40 + y * 20) % 256 for x in range(width) for _ in range(3))
                    for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def data_url(data):
    return "data:image/png;base64," + base64.b64encode(data).decode()


WORDS = ("the quick brown fox jumps over the lazy dog while Ada Lovelace and Grace Hopper "
         "discuss Paris London and Berlin in great detail ").split()


def text(n):
    return " ".join(WORDS[i % len(WORDS)] for i in range(n))


def post(path, value, status=200, content_type="application/json"):
    body = value if isinstance(value, str) else json.dumps(value)
    return ("POST", path, content_type, body, status)


def get(path, status=200, **query):
    return ("GET", path + ("?" + urllib.parse.urlencode(query) if query else ""), "", "", status)


# Requests every server must refuse, whatever its model.
BAD = [
    post("/embeddings", '{"text": "unterminated', 409),
    post("/embeddings", {"text": "x"}, 409, content_type="text/plain"),
    post("/embeddings", ["a", "b"], 409),
    get("/no-such-route", 404),
    ("DELETE", "/embeddings", "", "", 404),
]

MIX = {
    "embeddings": [
        post("/embeddings", {"text": "hello world"}),
        post("/embeddings", {"text": text(2000)}),
        get("/embeddings", text=text(50)),
        post("/sentence-transformers", {"text": text(300)}),
        get("/sentence-transformers", text="a short sentence"),
    ],
    "classification": [
        post("/text-classification", {"text": text(20)}),
        post("/text-classification", {"text": text(1500)}),
        get("/sequence-classification", text=text(10)),
    ],
    "cross-encoder": [
        post("/cross-encoding", {"text": "what is the capital", "document": text(400)}),
        get("/cross-encoding", text="capital", document="paris"),
        post("/cross-encoding", {"text": text(5000), "document": text(5000)}, 413),
    ],
    "token-classification": [
        post("/token-classification", {"text": "Ada Lovelace met Alan Turing in Paris"}),
        post("/token-classification", {"text": text(1200)}),
        get("/token-classification", text="Grace Hopper lives in London"),
    ],
    "question-answering": [
        post("/question-answering", {"question": "who?", "context": "Grace Hopper wrote code in Paris"}),
        post("/question-answering", {"question": "where?", "context": text(1500)}),
        get("/question-answering", question="who is it", context="Ada Lovelace"),
    ],
    "visual": [
        post("/visual", {"base64": data_url(png(32, 32))}),
        post("/visual", {"base64": data_url(png(224, 224))}),
        post("/visual", {"base64": data_url(b"plain text, not an image")}, 400),
        post("/visual", {"base64": "data:image/png;base64,iVBO Rw0K"}, 400),
        get("/visual", base64=data_url(png(8, 8))),
        post("/text-visual", {"text": "a photo of a cat"}),
        get("/text-visual", text=text(30)),
    ],
}


def lua_string(s):
    level = 1
    while ("]" + "=" * level + "]") in s:
        level += 1
    return "[" + "=" * level + "[\n" + s + "]" + "=" * level + "]"


def main():
    kind, out = sys.argv[1], sys.argv[2]
    entries = MIX[kind] + BAD
    with open(out, "w") as f:
        f.write("return {\n")
        for method, path, ctype, body, status in entries:
            f.write("  {%s, %s, %s, %s, %d},\n" % (lua_string(method), lua_string(path), lua_string(ctype),
                                                   lua_string(body), status))
        f.write("}\n")


if __name__ == "__main__":
    main()
