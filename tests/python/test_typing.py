"""The type stub and documentation of the native module, as editors and type checkers see
the installed package."""
import ast
import importlib.util
import json
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

import kelvo_bound

PACKAGE = pathlib.Path(kelvo_bound.__file__).parent
EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


def stub():
    return ast.parse((PACKAGE / "_internal.pyi").read_text())


def stub_typeddict_keys(name):
    for node in stub().body:
        if isinstance(node, ast.ClassDef) and node.name == name:
            return [n.target.id for n in node.body if isinstance(n, ast.AnnAssign)]
    raise AssertionError(f"{name} not in the stub")


def test_stub_and_marker_are_installed_with_the_package():
    assert (PACKAGE / "py.typed").is_file()
    assert (PACKAGE / "_internal.pyi").is_file()
    # The stub sits beside the extension it describes.
    assert pathlib.Path(importlib.util.find_spec("kelvo_bound._internal").origin).parent == PACKAGE


def test_stub_names_the_module_functions_and_exceptions(k):
    declared = {n.name for n in stub().body if isinstance(n, (ast.FunctionDef, ast.ClassDef))}
    public = {n for n, v in vars(k).items() if not n.startswith("_") and callable(v)}
    assert public <= declared, public - declared


def test_stub_document_keys_are_the_documents_keys(k):
    # The exported document writes every top-level key, in the document's order.
    exported = list(json.loads(k.render_to_script_py(code_format="Json")))
    assert stub_typeddict_keys("RenderDocument") == exported


def test_every_function_documents_itself_beside_its_signature(k):
    render_doc = k.render_py.__doc__
    for key in stub_typeddict_keys("RenderDocument"):
        assert key in render_doc, key
    for name in ["log_info", "render_py", "pick_py", "brush_py", "extent_py", "render_to_script_py"]:
        fn = getattr(k, name)
        assert "Returns" in fn.__doc__ and "Raises" in fn.__doc__, name


def mypy(*paths):
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--python-version", "3.11", "--check-untyped-defs", "--ignore-missing-imports",
         "--no-incremental", "--cache-dir", os.devnull, "--no-error-summary", *map(str, paths)],
        capture_output=True, text=True, timeout=600)


def test_examples_type_check_against_the_stub():
    done = mypy(*sorted(EXAMPLES.glob("*.py")))
    assert done.returncode == 0, done.stdout + done.stderr


MISTAKES = [
    ("misspelt key", 'await k.render_py(widht=3, plot_type="LayeredPlot", plot_params={"layers": []})',
     'Unexpected keyword argument "widht"'),
    ("unknown layer type",
     'await k.render_py(plot_type="LayeredPlot", plot_params={"layers": [{"layer_type": "PointLayr", "layer_params": {}}]})',
     "[typeddict-item]"),
    ("float width", "await k.render_py(width=100.0)", '"width"'),
    ("named value", 'await k.render_py(aspect_ratio_mode="contain")', '"aspect_ratio_mode"'),
    ("pick result", 'r = await k.pick_py(1, 2)\n    r["layer_result"]', '"layer_result"'),
    ("script format", 'k.render_to_script_py(code_format="Python")', '"code_format"'),
]


@pytest.mark.parametrize("source, expected", [m[1:] for m in MISTAKES], ids=[m[0] for m in MISTAKES])
def test_stub_catches_mistakes(tmp_path, source, expected):
    path = tmp_path / "mistake.py"
    path.write_text(textwrap.dedent("""\
        import kelvo_bound._internal as k
        async def main() -> None:
            {}
    """).format(source))
    done = mypy(path)
    assert done.returncode == 1 and expected in done.stdout, done.stdout + done.stderr
