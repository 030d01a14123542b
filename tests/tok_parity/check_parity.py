#!/usr/bin/python3
"""Runs tavrin-tokenize over the parity corpus and compares every output line with the
reference tokenizer's expected line (written by gen_expected.js).

usage: check_parity.py TOOL TOKENIZER_JSON MAX_LENGTH CORPUS EXPECTED
"""
import json
import subprocess
import sys


def first_difference(expected, actual, where="$"):
    """Path and values of the first place where two parsed JSON values differ, or None."""
    if type(expected) is not type(actual):
        return where, expected, actual
    if isinstance(expected, dict):
        for key in sorted(set(expected) | set(actual)):
            if key not in actual or key not in expected:
                return f"{where}.{key}", expected.get(key, "<missing>"), actual.get(key, "<missing>")
            found = first_difference(expected[key], actual[key], f"{where}.{key}")
            if found:
                return found
        return None
    if isinstance(expected, list):
        for i, (e, a) in enumerate(zip(expected, actual)):
            found = first_difference(e, a, f"{where}[{i}]")
            if found:
                return found
        if len(expected) != len(actual):
            return f"{where} (length)", len(expected), len(actual)
        return None
    return None if expected == actual else (where, expected, actual)


def lines_of(text):
    # Only "\n" ends a line: texts may hold U+2028 or U+0085 unescaped.
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    return lines


def short(value, limit=300):
    text = json.dumps(value, ensure_ascii=False)
    return text if len(text) <= limit else text[:limit] + "..."


def main():
    if len(sys.argv) != 6:
        print(__doc__, file=sys.stderr)
        return 2
    tool, tokenizer, max_length, corpus_path, expected_path = sys.argv[1:]
    with open(corpus_path, "rb") as f:
        corpus = f.read()
    with open(expected_path, encoding="utf-8", newline="") as f:
        expected = lines_of(f.read())
    inputs = lines_of(corpus.decode("utf-8"))

    proc = subprocess.run([tool, tokenizer, "--max-length", max_length], input=corpus,
                          capture_output=True, timeout=600)
    if proc.returncode != 0:
        print(f"tool exited with status {proc.returncode}\n{proc.stderr.decode(errors='replace')}")
        return 1
    actual = lines_of(proc.stdout.decode("utf-8", errors="replace"))

    failures = 0
    for n, exp_line in enumerate(expected, start=1):
        source = inputs[n - 1] if n - 1 < len(inputs) else "<none>"
        if n > len(actual):
            print(f"line {n}: no output (tool wrote {len(actual)} lines)")
            return 1
        try:
            got = json.loads(actual[n - 1])
        except ValueError as e:
            print(f"line {n}: output is not JSON ({e}): {actual[n - 1][:300]}")
            return 1
        exp = json.loads(exp_line)
        if "error" in exp:
            diff = None if isinstance(got, dict) and set(got) == {"error"} else ("$", exp, got)
        else:
            diff = first_difference(exp, got)
        if diff:
            failures += 1
            if failures == 1:
                where, e, a = diff
                print(f"line {n} differs at {where}\n  input:    {source[:300]}\n"
                      f"  expected: {short(e)}\n  actual:   {short(a)}")
    if len(actual) != len(expected):
        print(f"tool wrote {len(actual)} lines, expected {len(expected)}")
        failures += 1
    if failures:
        print(f"{failures} of {len(expected)} lines differ")
        return 1

    # --count writes each line's window lengths, or the same error line.
    proc = subprocess.run([tool, tokenizer, "--max-length", max_length, "--count"], input=corpus,
                          capture_output=True, timeout=600)
    counts = lines_of(proc.stdout.decode("utf-8", errors="replace"))
    for n, exp_line in enumerate(expected, start=1):
        exp = json.loads(exp_line)
        want = actual[n - 1] if "error" in exp else " ".join(str(len(w["ids"])) for w in exp["windows"])
        got = counts[n - 1] if n - 1 < len(counts) else "<none>"
        if proc.returncode != 0 or got != want or len(counts) != len(expected):
            print(f"--count, line {n}: expected {want[:300]!r}, got {got[:300]!r} (status {proc.returncode})")
            return 1
    print(f"all {len(expected)} lines identical, window counts too")
    return 0


if __name__ == "__main__":
    sys.exit(main())
