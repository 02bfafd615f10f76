"""Running a script as a newcomer does: a fresh interpreter in an empty folder, with
Python's default warning filters, and what it prints read as they would read it."""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

# A warning as Python prints it ("file:12: UserWarning: text"), or as a library reports
# one it caught ("ResourceWarning: unclosed file"): the class names end in "Warning".
WARNING = re.compile(r"\b[A-Z]\w*Warning\b")


def printed_warnings(stderr: str) -> list[str]:
    """The lines of `stderr` that report a warning."""
    return [line for line in stderr.splitlines() if WARNING.search(line)]


def run_as_newcomer(args: list[str], folder: Path, timeout: float) -> subprocess.CompletedProcess:
    """Runs `python args...` in `folder` with the filters a plain `python` starts with:
    none set through the environment, which a test runner may have set for itself."""
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONWARNINGS", "PYTHONDEVMODE")}
    return subprocess.run([sys.executable, *args], cwd=folder, env=env, capture_output=True, text=True,
                          timeout=timeout)
