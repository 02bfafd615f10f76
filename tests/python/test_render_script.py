"""render_to_script_py through the module: `code_format` first, then the document."""
import json
import types

import pytest

from conftest import layers

NAMES = ("`ExpressionRust`, `ScriptRust`, `ExpressionPython`, `ScriptPython`, `ExpressionR`, `ScriptR`, "
         "`ExpressionJs`, `ScriptJs`, `ExpressionJsx`, `ScriptReact`, `ScriptHtml`, `ScriptHtmlReact`, `Json`, "
         "`ScriptBash`")


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({}, ValueError, "Missing required 'code_format' keyword argument"),
        (dict(width=3), ValueError, "Missing required 'code_format' keyword argument"),
        (dict(code_format="json"), Exception, f"unknown variant `json`, expected one of {NAMES}"),
        (dict(code_format={"Json": 1, "ScriptBash": 2}), ValueError, "expected tagged enum dict to have exactly 1 key"),
        (dict(code_format=3), TypeError, "expected either a str or dict for enum"),
    ],
)
def test_code_format_errors(k, kwargs, error, message):
    with pytest.raises(error) as e:
        k.render_to_script_py(**kwargs)
    assert type(e.value) is error
    assert str(e.value) == message


def test_code_format_is_read_before_the_document(k):
    # A bad document with a bad code_format reports the code_format.
    with pytest.raises(TypeError):
        k.render_to_script_py(code_format=3, width=1.5)
    with pytest.raises(BaseException) as e:
        k.render_to_script_py(code_format="Json", width=1.5)
    assert type(e.value) is k.PanicException


def test_json_round_trips_the_document(k):
    doc = layers(("PointLayer", {"position_x": {"dtype": "Float32", "values": [0.1, 2.0]}}),
                 width=300, margin_left=0.1, camera_view=[1.0] * 16, stores={
                     "s": {"store_type": "LocalStore", "store_params": {"path": "/data/x.zarr"}}})
    text = k.render_to_script_py(code_format={"Json": None}, **doc)
    written = json.loads(text)
    assert list(written)[:3] == ["schema_version", "width", "height"]
    assert len(written) == 25
    assert written["width"] == 300
    assert written["margin_left"] == 0.10000000149011612
    assert written["plot_params"]["layers"][0]["layer_params"] == doc["plot_params"]["layers"][0]["layer_params"]
    assert written["stores"]["s"]["store_params"] == {"path": "/data/x.zarr"}


def test_only_code_format_exports_the_default_document(k):
    written = json.loads(k.render_to_script_py(code_format="Json"))
    assert written["plot_params"] == {"layers": []}
    assert written["camera_view"] is None and written["render_backend"] is None


@pytest.mark.parametrize(
    "code_format",
    [{"Json": None}, {"Json": object()}, {"Json": {1: 2}}, types.MappingProxyType({"Json": 3})],
    ids=["none", "unconvertible", "int-keyed dict", "registered mapping"],
)
def test_code_format_mapping_value_is_ignored(k, code_format):
    assert k.render_to_script_py(code_format=code_format) == k.render_to_script_py(code_format="Json")


def test_code_format_mapping_value_is_still_part_of_the_document(k):
    # Read first and its value ignored, but the document reader then converts every
    # keyword, and an unconvertible value fails there.
    with pytest.raises(BaseException) as e:
        k.render_to_script_py(code_format={"Json": object()}, **layers())
    assert type(e.value) is k.PanicException
    assert "object" in str(e.value)


@pytest.mark.parametrize(
    "entry",
    [
        {"store_type": "LocalStore", "store_params": {"path": "p"}, 1: "x"},
        {"store_type": "LocalStore", "store_params": {"path": "p", 2: "x"}},
        {"store_type": "HttpStore", "store_params": {"url": "u", "options": {"headers": {1: "a"}}}},
    ],
    ids=["entry", "record", "headers"],
)
def test_store_entries_refuse_keys_that_are_not_text(k, entry):
    with pytest.raises(BaseException) as e:
        k.render_to_script_py(code_format="Json", **layers(stores={"s": entry}))
    assert type(e.value) is k.PanicException
    assert "mapping keys must be text, got int" in str(e.value)
