# Sourced by scripts/setup and scripts/test: the Python environment they install into and
# run with. An active environment (VIRTUAL_ENV set) is used as it is; otherwise the
# project's own .venv at the root, which setup makes with the python3 first on PATH.
# Debian's own python3 is externally managed (pip refuses to install into it), so nothing
# is installed into a bare interpreter.
project_env=.venv

# Puts .venv first on PATH unless an environment is active. With "create", makes .venv
# first when it is missing or cannot run (its interpreter was removed, say).
use_python_env() {
  [ -z "${VIRTUAL_ENV:-}" ] || return 0
  if [ "${1:-}" = create ] && ! "$project_env/bin/python" -c '' 2>/dev/null; then
    echo "setup: creating the Python environment $project_env with $(command -v python3)"
    python3 -m venv --clear "$project_env"
  fi
  if [ -x "$project_env/bin/python" ]; then
    VIRTUAL_ENV="$PWD/$project_env"
    PATH="$VIRTUAL_ENV/bin:$PATH"
    export VIRTUAL_ENV PATH
  fi
}
