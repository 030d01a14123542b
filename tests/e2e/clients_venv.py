"""Client tests run under /usr/bin/python3, make a virtual environment below the build folder
from their requirements.txt (again when the file changes) and run themselves again there.
Exit 77 (ctest's skip) with the reason when the environment cannot be made."""

import os
import subprocess
import sys

SKIP = 77


def run_in_venv(script, venv, requirements):
    """Returns at once inside `venv`; otherwise makes it where needed and re-runs `script` there."""
    if os.path.realpath(sys.prefix) == os.path.realpath(venv):
        return
    python = os.path.join(venv, "bin", "python")
    stamp = os.path.join(venv, ".requirements")
    with open(requirements) as f:
        wanted = f.read()
    try:
        with open(stamp) as f:
            current = f.read() == wanted
    except OSError:
        current = False
    if not current:
        try:
            if not os.path.exists(python):
                subprocess.run([sys.executable, "-m", "venv", venv], check=True, capture_output=True, timeout=300)
            subprocess.run([python, "-m", "pip", "install", "-q", "-r", requirements], check=True,
                           capture_output=True, timeout=900)
        except (OSError, subprocess.SubprocessError) as e:
            out = getattr(e, "stderr", b"") or b""
            print("SKIP: the clients cannot be installed into %s: %s %s"
                  % (venv, e, out.decode(errors="replace")[-500:]))
            sys.exit(SKIP)
        with open(stamp, "w") as f:
            f.write(wanted)
    os.execv(python, [python, os.path.abspath(script), *sys.argv[1:]])
