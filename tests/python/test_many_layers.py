"""Plots of many small layers: layers that share a shader still draw their own data and
colours, and the memory a raster render takes does not grow by a compiled pipeline a
layer."""
from __future__ import annotations

import subprocess
import sys
import textwrap

from conftest import col, layers, rgb, uniform_size


def one_point(x, y, colour):
    return ("PointLayer", dict(position_x=col([x]), position_y=col([y]), point_radius=uniform_size(2.0),
                               fill_color=rgb(*colour)))


async def test_layers_with_one_shader_draw_their_own_points_and_colours(k):
    # Three layers of one shader and state, told apart only by their data and uniforms.
    points = [((0.25, 0.25), (255, 0, 0)), ((0.5, 0.75), (0, 255, 0)), ((0.75, 0.5), (0, 0, 255))]
    size = 40
    out = await k.render_py(**layers(*(one_point(x, y, c) for (x, y), c in points), width=size, height=size,
                                     aspect_ratio_mode="Ignore"))
    assert out[-1] == 0
    for (x, y), colour in points:
        column, row = int(x * size), int((1 - y) * size)
        i = (row * size + column) * 4
        assert tuple(out[i:i + 4]) == (*colour, 255), ((x, y), tuple(out[i:i + 4]))


_PEAK = """
import asyncio, resource
import kelvo_bound._internal as k

def doc(count):
    entries = []
    for i in range(count):
        v = {"dtype": "Float32", "values": [(i % 97) / 97]}
        entries.append({"layer_type": "PointLayer", "layer_params": dict(
            position_x=v, position_y=v, point_radius={"size_mode": "UniformSize", "size_params": 2.0})})
    return dict(width=64, height=64, plot_type="LayeredPlot", plot_params={"layers": entries})

def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1]) * 1024

async def main():
    await k.render_py(**doc(1))
    many = doc(500)
    before = status("VmRSS:")
    open("/proc/self/clear_refs", "w").write("5")
    assert (await k.render_py(**many))[-1] == 0
    print((status("VmHWM:") - before) // (1024 * 1024))

asyncio.run(main())
"""


def test_a_raster_of_500_one_point_layers_stays_within_a_few_hundred_megabytes():
    # A pipeline compiled for each layer took about 1.3 MB a layer (650 MB here); the
    # layers' own textures, buffers and bind groups take a small part of that.
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(_PEAK)], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    added_mb = int(done.stdout.split()[-1])
    assert added_mb < 250, added_mb
