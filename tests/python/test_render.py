"""The render driver end to end: raster read-back, the vector road, backends, GPU errors."""
import os
import subprocess
import sys
import textwrap

import lzstring
import pytest

from conftest import layers, _testing_dir

EMPTY_SVG = '<svg height="100" width="100" xmlns="http://www.w3.org/2000/svg">\n<g height="100" width="100"/>\n</svg>'


def fill(color, **kw):
    return layers(("TestPremultipliedColorLayer", {"color": color}), **kw)


@pytest.mark.parametrize("width, height", [(65, 3), (64, 2), (1, 1), (3, 65), (300, 7)])
async def test_odd_sizes_read_back_without_padding(kt, width, height):
    out = await kt.render_py(**fill([1.0, 0.0, 0.0, 1.0], width=width, height=height))
    assert len(out) == width * height * 4 + 1
    assert out[:-1] == bytes([255, 0, 0, 255]) * (width * height)
    assert out[-1] == 0


async def test_unpremultiply_gives_straight_alpha(kt):
    out = await kt.render_py(**fill([64 / 255, 0.0, 0.0, 128 / 255], width=4, height=4))
    r, g, b, a = out[:4]
    assert r in (127, 128) and (g, b, a) == (0, 0, 128)
    # Alpha 0 keeps its colour values.
    out = await kt.render_py(**fill([0.2, 0.4, 0.6, 0.0], width=2, height=2))
    assert out[:4] == bytes([51, 102, 153, 0])


async def test_incomplete_prepare_still_draws_and_sets_status(kt):
    doc = layers(("TestPremultipliedColorLayer", {"color": [0, 0, 1, 1], "incomplete": True}), width=2, height=2)
    out = await kt.render_py(**doc)
    assert out[:4] == bytes([0, 0, 255, 255])
    assert out[-1] == 1


@pytest.mark.parametrize("output, fmt", [("a raster", "Raster"), ("an SVG", "Vector")])
@pytest.mark.parametrize("doc, text", [
    (dict(width=0, height=10), "width: Cannot render {} of 0 x 10 pixels: each side must be at least 1"),
    (dict(width=10, height=0), "height: Cannot render {} of 10 x 0 pixels: each side must be at least 1"),
    (dict(margin_left=float("inf")), "margin_left: Cannot render with a margin of inf pixels: margins must be finite"),
    (dict(margin_bottom=-float("nan")), "margin_bottom: Cannot render with a margin of NaN pixels: margins must be finite"),
    # Finite for Python, but not as the 32-bit float a margin is.
    (dict(margin_top=1e39), "margin_top: Cannot render with a margin of inf pixels: margins must be finite"),
])
async def test_sizes_and_margins_that_no_output_can_show_are_refused_by_key(k, output, fmt, doc, text):
    with pytest.raises(k.TaskPanicError) as e:
        await k.render_py(**layers(("PointLayer", {}), format=fmt, **doc))
    assert str(e.value).endswith(": " + text.format(output))


async def test_rasters_past_the_device_limit_are_refused_by_key(k):
    with pytest.raises(k.TaskPanicError) as e:
        await k.render_py(**layers(width=1, height=8193))
    assert str(e.value).endswith(": height: Cannot render a raster of 1 x 8193 pixels: each side must be between 1 and 8192")
    # An SVG has no texture to fit.
    svg = await k.render_py(**layers(width=8193, height=1, format="Vector"))
    assert svg[:-1].decode().startswith('<svg height="1" width="8193"')


async def test_vector_documents(k):
    out = await k.render_py(**layers(format="Vector"))
    assert out[:-1].decode() == EMPTY_SVG and out[-1] == 0
    group = await k.render_py(**layers(format="Vector", svg_include_document=False, width=30, height=20))
    assert group[:-1].decode() == '<g height="20" width="30"/>'


async def test_compressed_vector_output_round_trips(k):
    out = await k.render_py(**layers(format="Vector", svg_compression_enabled=True, plot_id="ünïcödé 😀"))
    payload = out[:-1]
    assert len(payload) % 2 == 0 and out[-1] == 0
    units = "".join(chr(int.from_bytes(payload[i:i + 2], "big")) for i in range(0, len(payload), 2))
    assert lzstring.LZString().decompress(units) == EMPTY_SVG


@pytest.mark.parametrize(
    "render_backend, compute_backend, fmt, message",
    [
        ("Cpu", "Cpu", "Raster", "GPU context should be available for raster rendering"),
        ("Cpu", "Cpu", "Vector", None),
        ("Cpu", None, "Raster", None),
        (None, "Cpu", "Raster", None),
        ("Gpu", "Cpu", "Vector", None),
    ],
)
async def test_backend_policy(k, render_backend, compute_backend, fmt, message):
    doc = layers(render_backend=render_backend, compute_backend=compute_backend, format=fmt)
    if message:
        with pytest.raises(k.TaskPanicError, match=message):
            await k.render_py(**doc)
    else:
        assert (await k.render_py(**doc))[-1] == 0


async def test_cpu_backends_still_prepare_before_failing(kt):
    # The layers are prepared (the wait runs) before the missing GPU is reported.
    doc = layers(("TestWaitLayer", {"wait_ms": 5}), render_backend="Cpu", compute_backend="Cpu")
    with pytest.raises(kt.TaskPanicError, match="GPU context should be available"):
        await kt.render_py(**doc)


async def test_shader_that_fails_validation_fails_the_request(kt):
    with pytest.raises(kt.TaskPanicError) as e:
        await kt.render_py(**layers(("TestBadShaderLayer", {})))
    text = str(e.value)
    assert "TestBadShaderLayer Shader" in text or "expected" in text.lower()


def test_without_a_vulkan_driver():
    # With the Vulkan driver and the EGL vendors (for the GL back end) hidden there is no
    # adapter: a required GPU fails, an optional
    # one is done without for vector output, and raster output reports the missing GPU.
    code = textwrap.dedent("""
        import asyncio, kelvo_bound._internal as k
        doc = dict(plot_type="LayeredPlot", plot_params={"layers": []})
        async def outcome(**kw):
            try:
                out = await k.render_py(**doc, **kw)
                return "ok", out[-1]
            except k.TaskPanicError as e:
                return "error", str(e)
        async def main():
            print(await outcome(render_backend="Gpu"))
            print(await outcome(format="Vector"))
            print(await outcome())
        asyncio.run(main())
    """)
    env = dict(os.environ, VK_ICD_FILENAMES="/nonexistent.json", VK_DRIVER_FILES="/nonexistent.json",
               __EGL_VENDOR_LIBRARY_FILENAMES="/nonexistent.json")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, env=env)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.strip().splitlines()
    assert lines == [
        "('error', 'request task panicked: No suitable GPU adapters found on the system!')",
        "('ok', 0)",
        "('error', 'request task panicked: GPU context should be available for raster rendering')",
    ]
