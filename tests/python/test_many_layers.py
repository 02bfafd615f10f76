"""Plots of many small layers: layers that share a shader still draw their own data and
colours, and the memory a raster render takes does not grow by a compiled pipeline a
layer."""
from __future__ import annotations

import subprocess
import sys
import textwrap

import pytest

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


_MANY = """
import asyncio, sys
import numpy as np
import kelvo_bound._internal as k

PIXELS = dict(data_unit_mode_x="Pixels", data_unit_mode_y="Pixels", point_radius_unit_mode_x="Pixels",
              point_radius_unit_mode_y="Pixels", point_shape_mode="Square")

def square(x, y, colour, radius=0.5):
    # A square of whole pixels around the centre of pixel (x, y), y up from the bottom.
    return {"layer_type": "PointLayer", "layer_params": dict(
        PIXELS, position_x={"dtype": "Float32", "values": [x + 0.5]},
        position_y={"dtype": "Float32", "values": [y + 0.5]},
        point_radius={"size_mode": "UniformSize", "size_params": radius},
        fill_color={"color_mode": "UniformRgb", "color_params": list(colour)})}

def image(out, width, height):
    assert out[-1] == 0, out[-1]
    return np.frombuffer(out[:-1], np.uint8).reshape(height, width, 4)

async def points(count):
    # Each layer one pixel of its own colour: the answer is known pixel by pixel.
    side = 320
    colour = lambda i: (i % 256, (i // 256) % 256, 255 - (i * 7) % 256)
    entries = [square(i % side, i // side, colour(i)) for i in range(count)]
    img = image(await k.render_py(width=side, height=side, plot_type="LayeredPlot",
                                  plot_params={"layers": entries}), side, side)
    want = np.zeros_like(img)
    i = np.arange(count)
    want[side - 1 - i // side, i % side] = np.stack([i % 256, (i // 256) % 256, 255 - (i * 7) % 256,
                                                     np.full(count, 255)], axis=1)
    return int((img != want).any(axis=2).sum())

async def axes(count):
    # Axes drawn over each other stop changing a pixel after a few hundred: the picture of
    # many is that of 1,000 (one batch on up to 8 cores). A square drawn before them must
    # last through every batch.
    def doc(n):
        entries = [square(70, 40, (255, 0, 0), radius=3)]
        entries += [{"layer_type": "AxisLinearLayer", "layer_params": {"layer_id": f"a{i}"}} for i in range(n)]
        return dict(width=128, height=96, margin_left=40, margin_bottom=30, plot_type="LayeredPlot",
                    plot_params={"layers": entries})
    many = image(await k.render_py(**doc(count)), 128, 96)
    known = image(await k.render_py(**doc(1000)), 128, 96)
    assert tuple(known[96 - 1 - (30 + 40), 40 + 70]) == (255, 0, 0, 255)
    assert (known[..., 3] > 0).sum() > 1000
    return int((many != known).any(axis=2).sum())

kind, count = sys.argv[1], int(sys.argv[2])
print("wrong pixels", asyncio.run(points(count) if kind == "points" else axes(count)))
"""


@pytest.mark.parametrize("kind, count", [("points", 100_000), ("axes", 40_000)],
                         ids=["100,000 one-point layers", "40,000 linear axes"])
def test_any_number_of_layers_draws_the_known_picture(kind, count):
    # One pass over this many layers held every layer's bind group at once, each a
    # memory mapping of the software driver's, until the process had no more and the
    # driver crashed (SIGSEGV) making the next one.
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(_MANY), kind, str(count)], capture_output=True,
                          text=True, timeout=900)
    assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
    assert done.stdout.split()[-1] == "0", done.stdout
