"""The script exporter's golden outputs, read back with the parsers of their languages.

The C++ tests compare freshly generated text with these files; here each file is parsed
as the program or page it claims to be, and the document it carries is compared with
the exported JSON of the same document. Only text files are read: the extension is not
needed.
"""

from __future__ import annotations

import ast
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tomllib
from html.parser import HTMLParser
from pathlib import Path

import pytest

GOLDEN = Path(__file__).resolve().parents[1] / "golden" / "render_script"
DOCUMENTS = ["default", "full", "vector", "hostile"]

KEYS = [
    "schema_version", "width", "height", "format", "device_pixel_ratio", "camera_view",
    "aspect_ratio_mode", "aspect_ratio_alignment_mode", "view_mode", "plot_type", "plot_params",
    "plot_id", "stores", "wait_for_store_gets", "timeout", "cache_enabled",
    "svg_compression_enabled", "svg_include_document", "margin_left", "margin_right",
    "margin_top", "margin_bottom", "pickable", "render_backend", "compute_backend",
]
HOISTED_KEYS = [
    "schema_version", "width", "height", "format", "device_pixel_ratio", "camera_view",
    "aspect_ratio_mode", "aspect_ratio_alignment_mode", "view_mode", "compute_backend",
    "render_backend", "plot_id", "stores", "wait_for_store_gets", "timeout", "cache_enabled",
    "svg_compression_enabled", "svg_include_document", "margin_left", "margin_right",
    "margin_top", "margin_bottom", "pickable", "layers",
]


def read(doc: str, name: str) -> str:
    return (GOLDEN / doc / name).read_text(encoding="utf-8")


def document(doc: str) -> dict:
    return json.loads(read(doc, "Json.json"))


def ordered_pairs(text: str) -> list:
    return json.loads(text, object_pairs_hook=lambda pairs: pairs)


@pytest.mark.parametrize("doc", DOCUMENTS)
def test_json_has_the_25_keys_in_order(doc):
    text = read(doc, "Json.json")
    assert not text.endswith("\n")
    assert [k for k, _ in ordered_pairs(text)] == KEYS
    assert json.loads(text)["format"] in ("Raster", "Vector")


def test_default_document():
    d = document("default")
    for key in ["camera_view", "stores", "timeout", "margin_left", "margin_right", "margin_top",
                "margin_bottom", "render_backend", "compute_backend"]:
        assert d[key] is None, key
    assert d["plot_params"] == {"layers": []}
    assert d["schema_version"] == "0.1.23"


def test_full_document_numbers_and_stores():
    d = document("full")
    assert d["schema_version"] == "0.1.23"  # written from an absent version
    assert d["margin_left"] == 0.10000000149011612
    assert d["margin_right"] is None
    assert list(d["stores"]) == ["remote", "local", "memory"]
    assert d["stores"]["remote"]["store_params"]["options"]["method"] == "GET"
    assert d["stores"]["local"]["store_extensions"] == ["ZipAsVirtualZarr", "TiffAsVirtualZarr"]
    assert "0.10000000149011612" in read("full", "Json.json")


@pytest.mark.parametrize("doc", DOCUMENTS)
@pytest.mark.parametrize("name", ["ExpressionRust.rs", "ScriptRust.rs"])
def test_rust_raw_string_holds_the_hoisted_document(doc, name):
    text = read(doc, name)
    match = re.search(r'r(#+)"(.*?)"\1', text, re.DOTALL)
    assert match, text
    # The raw string is closed only by its own delimiter.
    assert '"' + match.group(1) not in match.group(2)
    hoisted = ordered_pairs(match.group(2))
    assert [k for k, _ in hoisted] == HOISTED_KEYS
    full = document(doc)
    expected = {k: v for k, v in full.items() if k not in ("plot_type", "plot_params")}
    expected["layers"] = full["plot_params"]["layers"]
    assert json.loads(match.group(2)) == expected


@pytest.mark.parametrize("doc", DOCUMENTS)
def test_python_expression_is_a_call_with_the_document(doc):
    tree = ast.parse(read(doc, "ExpressionPython.py"), mode="eval")
    call = tree.body
    assert isinstance(call, ast.Call)
    d = document(doc)
    assert call.func.id == ("render_to_svg" if d["format"] == "Vector" else "render_to_image")
    assert not call.args
    got = {kw.arg: ast.literal_eval(kw.value) for kw in call.keywords}
    assert got == {k: v for k, v in d.items() if k != "format"}
    assert [kw.arg for kw in call.keywords] == [k for k in KEYS if k != "format"]


@pytest.mark.parametrize("doc", DOCUMENTS)
def test_python_script_runs_nothing_but_its_own_statements(doc):
    text = read(doc, "ScriptPython.py")
    tree = ast.parse(text)
    kinds = [type(node).__name__ for node in tree.body]
    assert kinds == ["ImportFrom", "Import", "AsyncFunctionDef", "If"]
    main = tree.body[2]
    assert [type(node).__name__ for node in main.body] == ["Assign", "Return"]
    # The inline metadata block is TOML that pins the exported version.
    block = re.search(r"^# /// script\n((?:#.*\n)*?)# ///$", text, re.MULTILINE)
    assert block
    meta = tomllib.loads("".join(line[2:] + "\n" for line in block.group(1).splitlines()))
    assert meta["requires-python"] == ">=3.12"
    assert meta["dependencies"] == ["kelvo[bindings]==" + document(doc)["schema_version"]]


class _Page(HTMLParser):
    def __init__(self):
        super().__init__()
        self.scripts: list[tuple[dict, str]] = []
        self.ids: list[str] = []
        self.title = ""
        self._in = None

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if "id" in attrs:
            self.ids.append(attrs["id"])
        if tag in ("script", "title"):
            self._in = (tag, attrs)
            if tag == "script":
                self.scripts.append((attrs, ""))

    def handle_endtag(self, tag):
        self._in = None

    def handle_data(self, data):
        if self._in and self._in[0] == "script":
            attrs, text = self.scripts[-1]
            self.scripts[-1] = (attrs, text + data)
        elif self._in and self._in[0] == "title":
            self.title += data


@pytest.mark.parametrize("doc", DOCUMENTS)
@pytest.mark.parametrize("name,element_id,package", [
    ("ScriptHtml.html", "kelvo-plot", "@kelvo/core"),
    ("ScriptHtmlReact.html", "root", "@kelvo/react"),
])
def test_html_page_has_one_module_script(doc, name, element_id, package):
    text = read(doc, name)
    page = _Page()
    page.feed(text)
    page.close()
    assert page.title == "Kelvo plot"
    assert page.ids == [element_id]
    assert len(page.scripts) == 1
    attrs, script = page.scripts[0]
    assert attrs == {"type": "module"}
    assert "</" not in script
    version = document(doc)["schema_version"]
    urls = re.findall(r'"(https://[^"]*)"', script)
    package_urls = [u for u in urls if f"/{package}@" in u]
    assert len(package_urls) == 1
    if re.fullmatch(r"[A-Za-z0-9._~-]+", version):
        assert package_urls[0].endswith("@" + version)


def _node():
    return shutil.which("node")


@pytest.mark.skipif(_node() is None, reason="node is not installed")
@pytest.mark.parametrize("doc", DOCUMENTS)
def test_javascript_expression_evaluates_to_the_document(doc, tmp_path):
    text = read(doc, "ExpressionJs.js")
    d = document(doc)
    name = "renderToString" if d["format"] == "Vector" else "renderToArray"
    program = (
        f"function {name}(p) {{ process.stdout.write(JSON.stringify(p)); }}\n" + text
    )
    (tmp_path / "expr.js").write_text(program, encoding="utf-8")
    out = subprocess.run([_node(), str(tmp_path / "expr.js")], capture_output=True, text=True, check=True)
    assert json.loads(out.stdout) == d


@pytest.mark.skipif(_node() is None, reason="node is not installed")
@pytest.mark.parametrize("doc", DOCUMENTS)
def test_javascript_module_parses(doc, tmp_path):
    path = tmp_path / "script.mjs"
    path.write_text(read(doc, "ScriptJs.js"), encoding="utf-8")
    subprocess.run([_node(), "--check", str(path)], check=True)


@pytest.mark.parametrize("doc", DOCUMENTS)
def test_bash_script_parses(doc, tmp_path):
    path = tmp_path / "render.sh"
    path.write_text(read(doc, "ScriptBash.sh"), encoding="utf-8")
    subprocess.run(["bash", "-n", str(path)], check=True)


@pytest.mark.parametrize("doc", DOCUMENTS)
def test_bash_script_passes_the_values_literally(doc, tmp_path):
    # A stand-in for the command-line program that reports what it received.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    fake = bin_dir / "kelvo_cli"
    fake.write_text(
        f"#!{sys.executable}\n"
        "import json, sys\n"
        "json.dump({'argv': sys.argv[1:], 'stdin': sys.stdin.read()}, sys.stdout)\n",
        encoding="utf-8",
    )
    fake.chmod(fake.stat().st_mode | stat.S_IEXEC)
    script = tmp_path / "render.sh"
    script.write_text(read(doc, "ScriptBash.sh"), encoding="utf-8")
    env = dict(os.environ, PATH=f"{bin_dir}{os.pathsep}{os.environ.get('PATH', '')}")
    out = subprocess.run(["bash", str(script)], capture_output=True, text=True, check=True, cwd=tmp_path, env=env)
    got = json.loads(out.stdout)
    assert not (tmp_path / "pwned").exists()

    d = document(doc)
    argv = got["argv"]
    flags = dict(zip(argv[0::2], argv[1::2]))
    assert len(argv) == 2 * len(flags)
    assert flags["--output"] == ("plot.svg" if d["format"] == "Vector" else "plot.png")
    assert flags["--schema-version"] == d["schema_version"]
    assert flags["--plot-id"] == d["plot_id"]
    assert flags["--graphics-format"] == d["format"]
    assert flags["--aspect-ratio-mode"] == d["aspect_ratio_mode"].lower()
    assert flags["--view-mode"] == d["view_mode"]
    assert int(flags["--width"]) == d["width"]
    assert int(flags["--height"]) == d["height"]
    for key in ["margin_left", "margin_right", "margin_top", "margin_bottom"]:
        flag = "--" + key.replace("_", "-")
        if d[key] is None:
            assert flag not in flags
        else:
            assert float(flags[flag]) == d[key]
    if d["camera_view"] is None:
        assert "--camera-view" not in flags
    else:
        assert [float(x) for x in flags["--camera-view"].split(",")] == d["camera_view"]

    body = json.loads(got["stdin"])
    expected = {"plot_type": d["plot_type"], "plot_params": d["plot_params"]}
    if d["stores"] is not None:
        expected["stores"] = d["stores"]
    assert body == expected


def test_r_keys_that_are_not_names_are_strings():
    text = read("hostile", "ScriptR.R")
    assert '"x-y" = 1' in text
    assert '"NULL" = 3' in text
    assert '"..1" = 4' in text
    assert '"a = system(\\"touch pwned\\"), b" = 2' in text


@pytest.mark.skipif(shutil.which("Rscript") is None, reason="R is not installed")
@pytest.mark.parametrize("doc", DOCUMENTS)
@pytest.mark.parametrize("name", ["ExpressionR.R", "ScriptR.R"])
def test_r_parses(doc, name, tmp_path):
    path = tmp_path / name
    path.write_text(read(doc, name), encoding="utf-8")
    subprocess.run(["Rscript", "-e", f"invisible(parse(file={json.dumps(str(path))}))"], check=True)
