"""Documents built to break the reader: values nested past any stack, self-referencing
values, sequences that never end. Each must fail the call with an exception, never take
the interpreter down or hang it."""
import collections.abc
import json
import re
import subprocess
import sys
import textwrap

import pytest

from conftest import layers

# Every path into a recursive reader or printer, as a call that gets `value` somewhere
# deep inside its document. Run in a child process: a reader without a bound on the depth
# ends the process with a segmentation fault on each of these.
_DEPTH_SCRIPT = textwrap.dedent(r"""
    import json, sys, threading
    import kelvo_bound._internal as k

    def doc(**kw):
        d = dict(plot_type="LayeredPlot", plot_params={"layers": []})
        d.update(kw)
        return d

    def point(params):
        return dict(plot_type="LayeredPlot", plot_params={"layers": [{"layer_type": "PointLayer", "layer_params": params}]})

    brush = dict(brush_units_mode_x="Pixels", brush_units_mode_y="Pixels", brush_mode="Rect")
    PATHS = {
        "unknown key": lambda v: k.render_py(**doc(junk=v)),
        "unknown key, exported": lambda v: k.render_to_script_py(code_format="Json", **doc(junk=v)),
        "layer_params": lambda v: k.render_py(**point(v)),
        "layer_params, exported": lambda v: k.render_to_script_py(code_format="ScriptPython", **point(v)),
        "layers": lambda v: k.render_py(plot_type="LayeredPlot", plot_params={"layers": v}),
        "numeric column": lambda v: k.render_py(**point({"x": {"dtype": "Float32", "values": v}})),
        "stores": lambda v: k.render_py(**doc(stores={"s": {"store_type": "MemoryStore", "store_params": v}})),
        "brush vertices": lambda v: k.brush_py(dict(brush, screen_vertices=v), **doc()),
    }

    def nested(depth):
        v = 0.0
        for _ in range(depth):
            v = [v]
        return v

    def self_referencing():
        c = []
        c.append(c)
        return c

    VALUES = {
        "self-referencing": self_referencing,
        "20000 deep": lambda: nested(20000),
        "2000 deep, small stack": lambda: nested(2000),
        "120 deep, small stack": lambda: nested(120),
    }

    def attempt(path, value):
        try:
            PATHS[path](value)
            return "no error"
        except BaseException as e:
            return f"{type(e).__name__}: {e}"

    for path in PATHS:
        for name, make in VALUES.items():
            value = make()
            if "small stack" in name:
                out = []
                threading.stack_size(512 * 1024)
                t = threading.Thread(target=lambda: out.append(attempt(path, value)))
                t.start()
                t.join()
                threading.stack_size(0)
                result = out[0]
            else:
                result = attempt(path, value)
            print(json.dumps([path, name, result]), flush=True)
""")


def test_deep_and_self_referencing_values_fail_with_the_nesting_limit():
    done = subprocess.run([sys.executable, "-c", _DEPTH_SCRIPT], capture_output=True, text=True, timeout=120)
    rows = [json.loads(line) for line in done.stdout.splitlines()]
    assert done.returncode == 0, (rows[-1:], done.stderr[-2000:])
    assert len(rows) == 8 * 4
    # The message names where the limit was passed, down to the innermost element.
    limit = re.compile(r"PanicException: result check failed: \S+: "
                       r"recursion limit exceeded: values may nest at most 128 levels deep")
    for path, value, result in rows:
        if value.startswith("120 deep"):
            # Within the limit the value is read, and the call fails (or not) for reasons
            # of its own: never the limit.
            assert "recursion limit" not in result, (path, result)
        else:
            assert limit.fullmatch(result), (path, value, result)


class _Endless(collections.abc.Sequence):
    """Reports 16 elements and yields elements for ever."""

    def __len__(self):
        return 16

    def __getitem__(self, i):
        return 1.0


class _Sized(collections.abc.Sequence):
    def __init__(self, n):
        self.n = n

    def __len__(self):
        return self.n

    def __getitem__(self, i):
        if i >= self.n:
            raise IndexError(i)
        return 1.0


class _EndlessMapping(collections.abc.Mapping):
    """Reports one entry and iterates keys for ever."""

    def __len__(self):
        return 1

    def __getitem__(self, key):
        return 1

    def __iter__(self):
        i = 0
        while True:
            yield f"k{i}"
            i += 1


@pytest.mark.parametrize(
    "doc, message",
    [
        (layers(camera_view=_Endless()), "invalid length 17, expected an array of length 16"),
        # A well-behaved sequence of the wrong length is still measured in full.
        (layers(camera_view=_Sized(20)), "invalid length 20, expected an array of length 16"),
        (layers(camera_view=_Sized(15)), "invalid length 15, expected an array of length 16"),
        (layers(junk=_Endless()), "the sequence yields more than the 16 elements its length reports"),
        (layers(junk=_EndlessMapping()), "the mapping yields more than the 1 elements its length reports"),
        (layers(("PointLayer", {"x": {"dtype": "Float32", "values": _Endless()}})),
         "the sequence yields more than the 16 elements its length reports"),
    ],
    ids=["camera_view endless", "camera_view 20", "camera_view 15", "unknown key", "mapping", "numeric column"],
)
def test_sequences_that_never_end_are_read_one_element_past_their_length(k, doc, message):
    with pytest.raises(BaseException) as e:
        k.render_py(**doc)
    assert type(e.value) is k.PanicException
    assert message in str(e.value)


def test_registered_sequence_of_sixteen_is_a_camera(k):
    out = k.render_to_script_py(code_format="Json", **layers(camera_view=_Sized(16)))
    assert json.loads(out)["camera_view"] == [1.0] * 16
