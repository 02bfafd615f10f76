"""The type stub and documentation of the native module, as editors and type checkers see
the installed package."""
import ast
import functools
import importlib.util
import json
import os
import pathlib
import re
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


def test_the_packages_own_python_type_checks():
    source = pathlib.Path(__file__).resolve().parents[2] / "python" / "kelvo_bound"
    done = mypy(*sorted(source.glob("*.py")))
    assert done.returncode == 0, done.stdout + done.stderr


MISTAKES = [
    ("misspelt key", 'await k.render_py(widht=3, plot_type="LayeredPlot", plot_params={"layers": []})',
     'Unexpected keyword argument "widht"'),
    ("unknown layer type",
     'await k.render_py(plot_type="LayeredPlot", plot_params={"layers": [{"layer_type": "PointLayr", "layer_params": {}}]})',
     "List item 0 has incompatible type"),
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


# ---- Layer parameters -------------------------------------------------------------------
# kelvo ignores keys a record does not define, so the stub is what catches a misspelt
# key. These tests hold the stub to the readers: the right documents type-check clean and
# render, each mistake is flagged on its line, and every key, None and named value the
# stub states is one the reader reads, takes or names.

TYPED = pathlib.Path(__file__).resolve().parent
FLAGGED = re.compile(r"#\s*flagged:\s*(.+)$")
MYPY_ERROR = re.compile(r"^(?P<path>.+?):(?P<line>\d+): error: (?P<message>.*)$")


@pytest.fixture(scope="module")
def fixture_errors():
    """mypy's errors in the two fixture files, as {file name: {line: [messages]}}."""
    done = mypy(TYPED / "typed_documents.py", TYPED / "typed_mistakes.py")
    assert not done.stderr, done.stderr
    errors = {}
    for line in done.stdout.splitlines():
        if found := MYPY_ERROR.match(line):
            lines = errors.setdefault(pathlib.Path(found["path"]).name, {})
            lines.setdefault(int(found["line"]), []).append(found["message"])
    return errors


def test_right_documents_of_every_layer_type_type_check_clean(fixture_errors):
    import typed_documents

    covered = {e["layer_type"] for e in typed_documents.in_line_layers() + typed_documents.zarr_layers()}
    assert covered == set(literal_values("LayerType"))
    assert fixture_errors.get("typed_documents.py", {}) == {}


def test_each_mistake_is_flagged_on_its_own_line(fixture_errors):
    source = (TYPED / "typed_mistakes.py").read_text().splitlines()
    expected = {n: FLAGGED.search(text)[1] for n, text in enumerate(source, start=1) if FLAGGED.search(text)}
    found = fixture_errors.get("typed_mistakes.py", {})
    assert sorted(found) == sorted(expected), "\n".join(f"{n}: {m}" for n, ms in sorted(found.items()) for m in ms)
    for n, words in expected.items():
        assert any(words in m for m in found[n]), (n, words, found[n])


async def test_right_documents_render_and_export(k):
    import typed_documents

    svg = await typed_documents.render_in_line()
    assert svg[-1] == 0 and b"</svg>" in svg
    exported = json.loads(typed_documents.export_zarr())
    assert exported["stores"]["pbmc"]["store_extensions"] == ["ZipAsVirtualZarr"]


# -- The stub read as data.

@functools.cache
def stub_nodes():
    classes, aliases = {}, {}
    for node in stub().body:
        if isinstance(node, ast.ClassDef):
            classes[node.name] = node
        elif isinstance(node, ast.Assign) and isinstance(node.targets[0], ast.Name):
            aliases[node.targets[0].id] = node.value
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name) and node.value is not None:
            aliases[node.target.id] = node.value   # `Name: TypeAlias = ...`
    return classes, aliases


def record_fields(name):
    """{key: annotation text} of a TypedDict of the stub, its bases' keys first."""
    classes, _ = stub_nodes()
    node = classes[name]
    fields = {}
    for base in node.bases:
        if isinstance(base, ast.Name) and base.id in classes:
            fields.update(record_fields(base.id))
    fields.update({n.target.id: ast.unparse(n.annotation) for n in node.body if isinstance(n, ast.AnnAssign)})
    return fields


def union_members(name):
    _, aliases = stub_nodes()

    def walk(e):
        if isinstance(e, ast.BinOp):
            return walk(e.left) + walk(e.right)
        return [e]
    return walk(aliases[name])


def literal_values(name):
    """The names a Literal alias lists, or the tag values of a union of tagged TypedDicts."""
    _, aliases = stub_nodes()
    value = aliases[name]
    if isinstance(value, ast.Subscript) and ast.unparse(value.value) == "Literal":
        elements = value.slice.elts if isinstance(value.slice, ast.Tuple) else [value.slice]
        return [e.value for e in elements]
    classes, _ = stub_nodes()
    tags = []
    for member in union_members(name):
        if isinstance(member, ast.Name) and member.id in classes:
            for key, annotation in record_fields(member.id).items():
                if found := re.fullmatch(r"Literal\['([^']*)'\]", annotation):
                    tags.append(found[1])
    return tags


# -- Where each record stands in a document, and what it needs to be read.

def col(values=()):
    return {"dtype": "Float32", "values": list(values)}


def entry(layer_type, params, **document):
    return dict(plot_type="LayeredPlot", plot_params={"layers": [{"layer_type": layer_type, "layer_params": params}]},
                **document)


LAYER_PATH = "plot_params.layers[0].layer_params"
BAR_KEYS = {"layer_id": "b", "data_unit_mode_for_identifier_dim": "Pixels", "data_unit_mode_for_quantity_dim": "Data",
            "orientation": "Vertical", "identifier": [], "quantity": []}
HISTOGRAM_KEYS = {"layer_id": "h", "orientation": "Vertical", "data": [], "num_bins": 2}
REQUIRED_OF = {"BarPlotLayer": BAR_KEYS, "HistogramLayer": HISTOGRAM_KEYS}
LAYER_TYPES = literal_values("LayerType")


def layer(layer_type):
    """Where a layer's own record stands: its layer_params."""
    return lambda record: (entry(layer_type, record), LAYER_PATH)


def in_layer(layer_type, key, wrap=lambda record: record, path=""):
    """A record placed under `key` of a layer's parameters (wrapped by `wrap`)."""
    return lambda record: (entry(layer_type, {key: wrap(record)}), f"{LAYER_PATH}.{key}{path}")


def content(key, tag_key, tag, content_key, layer_type="PointLayer"):
    """The content of a tagged style mode under `key`."""
    return in_layer(layer_type, key, lambda record: {tag_key: tag, content_key: record}, f".{content_key}")


def criterion(tag, layer_type="PointLayer"):
    return in_layer(layer_type, "filtering_criteria",
                    lambda record: [{"criteria_mode": tag, "criteria_params": record}], "[0].criteria_params")


def store(store_type, options=False):
    def place(record):
        params = {"url": "u", "options": record} if options else record
        doc = dict(entry("PointLayer", {}), stores={"s": {"store_type": store_type, "store_params": params}})
        return doc, "stores.s.store_params" + (".options" if options else "")
    return place


PATH_COMMANDS = ["MoveTo", "LineTo", "CubicTo", "QuadraticTo", "ArcTo"]


def command(name):
    """A right path command of the stub's variant `name`: its tag, flags false, numbers 0.5."""
    out = {}
    for key, annotation in record_fields(name).items():
        tag = re.fullmatch(r"Literal\['([^']*)'\]", annotation)
        out[key] = tag[1] if tag else False if annotation == "bool" else 0.5
    return out


# (TypedDict of the stub, where it stands in a document, the keys it needs to be read)
RECORDS = [(f"{t}Params", layer(t), REQUIRED_OF.get(t, {})) for t in LAYER_TYPES] + [
    ("MarginParams", in_layer("RectLayer", "bounds"), {}),
    ("ScaleLinear", in_layer("LegendPointSizeQuantitativeLayer", "scale"),
     {"domain": [0, 1], "range": [0, 1], "clamp": False}),
    ("InstancedRgbParams", content("fill_color", "color_mode", "InstancedRgb", "color_params"),
     {"r_values": col(), "g_values": col(), "b_values": col()}),
    ("InstancedRgbInterleavedParams", content("fill_color", "color_mode", "InstancedRgbInterleaved", "color_params"),
     {"rgb_values": col()}),
    ("CategoricalParams", content("fill_color", "color_mode", "Categorical", "color_params"),
     {"codes": col(), "colormap": "Accent"}),
    ("CategoricalCustomParams", content("fill_color", "color_mode", "CategoricalCustom", "color_params"),
     {"values": col(), "colormap": []}),
    ("QuantitativeParams", content("fill_color", "color_mode", "Quantitative", "color_params"),
     {"values": col(), "colormap": "Viridis"}),
    ("InstancedSizeParams", content("point_radius", "size_mode", "InstancedSize", "size_params"), {"values": col()}),
    ("InstancedOpacityParams", content("fill_opacity", "opacity_mode", "InstancedOpacity", "opacity_params"),
     {"values": col()}),
    ("CategoricalCriteriaParams", criterion("Categorical"), {"codes": col(), "included_codes": []}),
    ("QuantitativeCriteriaParams", criterion("Quantitative"), {"values": col()}),
    ("ZarrCategoricalCriteriaParams", criterion("Categorical", "ZarrPointLayer"),
     {"codes_key": "c", "included_codes": []}),
    ("ZarrQuantitativeCriteriaParams", criterion("Quantitative", "ZarrHistogramLayer"), {"values_key": "v"}),
    ("ChannelSettings", in_layer("BitmapLayer", "channel_settings", lambda r: [r], "[0]"),
     {"window": [0, 1], "color": [0, 0, 0]}),
    ("BitmaskChannelSettings", in_layer("BitmaskLayer", "channel_settings", lambda r: [r], "[0]"), {}),
    ("OmeZarrChannelSetting", in_layer("OmeZarrBitmapLayer", "channel_settings", lambda r: [r], "[0]"),
     {"c_index": 0, "window": [0, 1], "color": [0, 0, 0]}),
    ("OmeZarrBitmaskChannelSetting", in_layer("OmeZarrBitmaskLayer", "channel_settings", lambda r: [r], "[0]"),
     {"c_index": 0}),
    ("HttpStoreParams", store("HttpStore"), {"url": "u"}),
    ("LocalStoreParams", store("LocalStore"), {"path": "p"}),
    ("MemoryStoreParams", store("MemoryStore"), {"message": "m"}),
    ("RequestInit", store("HttpStore", options=True), {}),
] + [
    # Path commands, an object whose "type" names the variant (checked with the names). Made
    # from the stub when the test runs: a stub without them fails only these rows.
    (name, in_layer("CurveLayer", "commands", lambda r: [r], "[0]"), functools.partial(command, name))
    for name in PATH_COMMANDS
]


async def failure(k, doc):
    """The text of the failure of a vector render of `doc` without a GPU ("" when none)."""
    try:
        await k.render_py(**{"format": "Vector", "render_backend": "Cpu", "compute_backend": "Cpu", **doc})
    except (k.PanicException, k.TaskPanicError) as e:
        return str(e)
    return ""


def names_key(text, where):
    return re.search(re.escape(where) + r"[:.\[]", text) is not None


@pytest.mark.parametrize("name, place, base", RECORDS, ids=[r[0] for r in RECORDS])
async def test_stub_keys_are_the_keys_the_reader_reads(k, name, place, base):
    """A value of the wrong type under each key the stub lists fails naming that key (an
    unknown key would be ignored); None fails exactly where the stub's type has no None;
    and the record read as a list takes as many fields as the stub has keys."""
    base = base() if callable(base) else base
    fields = {key: a for key, a in record_fields(name).items() if not re.fullmatch(r"Literal\['[^']*'\]", a)}
    wrong = []
    for key, annotation in fields.items():
        doc, path = place({**base, key: "not a flag" if re.search(r"\bbool\b", annotation) else True})
        if not names_key(await failure(k, doc), f"{path}.{key}"):
            wrong.append(f"{key}: a wrong value is not read")
        doc, path = place({**base, key: None})
        refused = names_key(await failure(k, doc), f"{path}.{key}")
        if refused == ("None" in annotation):
            wrong.append(f"{key}: None is {'refused' if refused else 'taken'}, the stub says {annotation}")
    assert not wrong, wrong
    if name not in PATH_COMMANDS:  # a command in list form leads with its tag
        assert await field_count(k, place) == len(record_fields(name))


async def field_count(k, place):
    """How many fields the reader takes in the list form of the record: a longer list fails."""
    async def too_long(n):
        text = await failure(k, place([None] * n)[0])
        if "expected fewer elements in array" in text:
            return True
        exact = re.search(rf"invalid length {n}, expected struct \w+ with (\d+) elements", text)
        return exact is not None and n > int(exact[1])
    low, high = 0, 63
    assert await too_long(high)
    while high - low > 1:
        middle = (low + high) // 2
        low, high = (low, middle) if await too_long(middle) else (middle, high)
    return low


NAMES = [
    ("UnitsMode", lambda bad: entry("PointLayer", {"data_unit_mode_x": bad})),
    ("PointShapeMode", lambda bad: entry("PointLayer", {"point_shape_mode": bad})),
    ("BarOrientation", lambda bad: entry("PrecomputedHistogramLayer", {"orientation": bad})),
    ("AxisPosition", lambda bad: entry("AxisLinearLayer", {"position": bad})),
    ("DimensionOrder", lambda bad: entry("BitmapLayer", {"dimension_order": bad})),
    ("TextAlignMode", lambda bad: entry("TextLayer", {"text_align_mode": bad})),
    ("TextBaselineMode", lambda bad: entry("TextLayer", {"text_baseline_mode": bad})),
    ("FontWeight", lambda bad: entry("TextLayer", {"font_weight": bad})),
    ("FontStyle", lambda bad: entry("TextLayer", {"font_style": bad})),
    ("CategoricalColormap", lambda bad: entry("PointLayer", {"fill_color": {
        "color_mode": "Categorical", "color_params": {"codes": col(), "colormap": bad}}})),
    ("QuantitativeColormap", lambda bad: entry("LegendColormapQuantitativeLayer", {"colormap": bad})),
    ("ElementType", lambda bad: entry("PointLayer", {"position_x": {"dtype": bad, "values": []}})),
    ("ColorMode", lambda bad: entry("PointLayer", {"fill_color": {"color_mode": bad, "color_params": 0}})),
    ("SizeMode", lambda bad: entry("PointLayer", {"point_radius": {"size_mode": bad, "size_params": 0}})),
    ("OpacityMode", lambda bad: entry("PointLayer", {"fill_opacity": {"opacity_mode": bad, "opacity_params": 0}})),
    ("EmphasisCriteria", lambda bad: entry("PointLayer", {"selection_criteria": [
        {"criteria_mode": bad, "criteria_params": {}}]})),
    ("ZarrEmphasisCriteria", lambda bad: entry("ZarrPointLayer", {"selection_criteria": [
        {"criteria_mode": bad, "criteria_params": {}}]})),
    ("PathCommand", lambda bad: entry("CurveLayer", {"commands": [{"type": bad}]})),
    ("StoreEntry", lambda bad: entry("PointLayer", {}, stores={"s": {"store_type": bad, "store_params": {}}})),
    ("StoreExtension", lambda bad: entry("PointLayer", {}, stores={"s": {
        "store_type": "LocalStore", "store_params": {"path": "p"}, "store_extensions": [bad]}})),
    ("GraphicsFormat", lambda bad: entry("PointLayer", {}, format=bad)),
    ("AspectRatioMode", lambda bad: entry("PointLayer", {}, aspect_ratio_mode=bad)),
]


@pytest.mark.parametrize("name, place", NAMES, ids=[n[0] for n in NAMES])
async def test_stub_names_are_the_names_the_reader_takes(k, name, place):
    text = await failure(k, place("NoSuchName"))
    found = re.search(r"unknown variant `NoSuchName`, expected (.*)", text)
    assert found, text
    assert re.findall(r"`([^`]*)`", found[1]) == literal_values(name)


def test_help_names_where_each_layers_keys_are_listed(k):
    doc = " ".join(k.render_py.__doc__.split())
    assert "kelvo_bound/_internal.pyi" in doc and "PointLayer: PointLayerParams" in doc
    classes, _ = stub_nodes()
    entries = {m.id for m in union_members("LayerEntry")}
    for layer_type in literal_values("LayerType"):
        assert layer_type in doc, layer_type
        # The entry ties the name to its own parameters.
        assert f"{layer_type}Entry" in entries
        assert record_fields(f"{layer_type}Entry") == {"layer_type": f"Literal['{layer_type}']",
                                                       "layer_params": f"{layer_type}Params"}
        assert f"{layer_type}Params" in classes
