"""The real-model suite's reference environment (torch, transformers, sentence-transformers,
tokenizers), made by tests/realmodels/make_venv.sh from scripts/setup.sh in the user's cache and
shared by every clone on the machine. Standard library only: it runs before the venv's Python."""

import hashlib
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
_CACHE = os.environ.get("XDG_CACHE_HOME", "")
_CACHE = _CACHE if os.path.isabs(_CACHE) else os.path.join(os.path.expanduser("~"), ".cache")
VENV = os.environ.get("TAVRIN_REALMODELS_VENV") or os.path.join(_CACHE, "tavrin-tests", "venv")
PYTHON = os.path.join(VENV, "bin", "python")
SKIPPED = 77


def why_not_ready():
    """None when the environment matches requirements.txt, else the reason."""
    with open(os.path.join(HERE, "requirements.txt"), "rb") as f:
        want = hashlib.sha256(f.read()).hexdigest()
    try:
        with open(os.path.join(VENV, "stamp")) as f:
            stamp = f.read().strip()
    except OSError:
        stamp = None
    if stamp == want and os.access(PYTHON, os.X_OK):
        return None
    try:
        with open(os.path.join(VENV, "failed")) as f:
            return "making it failed: " + f.read().strip()
    except OSError:
        return "it is not made" if stamp is None else "it is older than requirements.txt"


def enter(script):
    """Runs `script` again with the environment's Python, or exits 77 saying why it cannot."""
    if os.environ.get("TAVRIN_REALMODELS_IN_VENV") == "1":
        return
    why = why_not_ready()
    if why:
        print(f"SKIP: no reference environment in {VENV}: {why} (scripts/setup.sh makes it)")
        sys.exit(SKIPPED)
    env = dict(os.environ, TAVRIN_REALMODELS_IN_VENV="1", HF_HUB_DISABLE_PROGRESS_BARS="1",
               TOKENIZERS_PARALLELISM="false")
    os.execve(PYTHON, [PYTHON, os.path.abspath(script), *sys.argv[1:]], env)
