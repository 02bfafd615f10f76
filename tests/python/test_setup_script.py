"""scripts/setup says what it does, a line per step, whatever there is to do.

The script runs from a copy of the scripts beside the project's pyproject.toml, with the
commands that would install anything (apt-get, sudo, tee, pip) replaced by stand-ins on
PATH and the Debian packages reported by a stand-in dpkg-query: nothing is installed and
nothing outside the copy is written.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

STAND_INS = {
    # The Debian packages: every one installed and a new enough Mesa, except the one named
    # in $MISSING.
    "dpkg-query": """#!/bin/sh
case "$2" in
  *Version*) echo "25.0.7-1~bpo12+1" ;;
  *) [ "$3" = "${MISSING:-}" ] && exit 1; echo "install ok installed" ;;
esac
""",
    "apt-get": "#!/bin/sh\nexit 0\n",
    "tee": "#!/bin/sh\ncat >/dev/null\n",
    "sudo": '#!/bin/sh\nexec "$@"\n',
    # pip installs nothing; every other use of python3 is the real interpreter's.
    "python3": f"""#!/bin/sh
[ "$1" = "-m" ] && [ "$2" = "pip" ] && exit 0
exec {sys.executable} "$@"
""",
}


def run_setup(folder: Path, missing: str = "") -> list[str]:
    """The lines setup prints about itself ("setup: ..."), on either stream, in order."""
    (folder / "scripts").mkdir()
    for name in ("setup", "python-env.sh"):
        shutil.copy2(ROOT / "scripts" / name, folder / "scripts" / name)
    for name in ("pyproject.toml", "requirements-build.txt"):
        shutil.copy2(ROOT / name, folder / name)
    bin_dir = folder / "stand-ins"
    bin_dir.mkdir()
    for name, text in STAND_INS.items():
        (bin_dir / name).write_text(text)
        (bin_dir / name).chmod(0o755)
    env = {**os.environ, "PATH": f"{bin_dir}:{os.environ['PATH']}", "VIRTUAL_ENV": str(folder / "env"),
           "MISSING": missing}
    done = subprocess.run(["bash", "scripts/setup"], cwd=folder, env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, timeout=120)
    assert done.returncode == 0, done.stdout
    return [line for line in done.stdout.splitlines() if line.startswith("setup:")]


def git_checkout(folder: Path, hooks: str = "") -> None:
    subprocess.run(["git", "init", "-q", str(folder)], check=True)
    if hooks:
        subprocess.run(["git", "-C", str(folder), "config", "core.hooksPath", hooks], check=True)


AFTER_DEBIAN = [
    "setup: installing into the Python environment {prefix}",
    "setup: installing the build requirements",
    "setup: installing the runtime, test and example requirements",
    "setup: building and installing kelvo (CMake in build/py)",
    "setup: done; run ./scripts/test",
]


@pytest.mark.parametrize("checkout, hooks, missing, first_lines", [
    ("git", "", "", ["setup: commit messages are checked by scripts/githooks/commit-msg",
                     "setup: Debian packages already installed"]),
    ("git", "", "libpng-dev", ["setup: commit messages are checked by scripts/githooks/commit-msg",
                               "setup: installing Debian packages"]),
    ("git", "elsewhere", "", ["setup: core.hooksPath is elsewhere; add scripts/githooks/commit-msg there to "
                              "check commit messages",
                              "setup: Debian packages already installed"]),
    # An unpacked source archive has no commit messages to check.
    ("archive", "", "", ["setup: Debian packages already installed"]),
])
def test_setup_prints_a_line_for_every_step(tmp_path, checkout, hooks, missing, first_lines):
    folder = tmp_path / "kelvo"
    folder.mkdir()
    if checkout == "git":
        git_checkout(folder, hooks)
    # The environment named is the one the python3 on PATH runs in.
    assert run_setup(folder, missing) == first_lines + [line.format(prefix=sys.prefix) for line in AFTER_DEBIAN]
