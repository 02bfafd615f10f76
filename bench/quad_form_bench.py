"""The two forms a quad mark can take on the GPU, and the floor under them: which form is
faster for each mark, and how far kelvo's 1 M points stand above what the GPU stack
itself needs to draw as many quads.

    python bench/quad_form_bench.py [--sizes 10000,100000,1000000] [--repeats 5] [--build build/py]

Every element is one quad. A quad can be drawn as one instance of a 4-vertex triangle
strip (one instanced draw) or as 6 vertices of one non-instanced triangle list; both make
the same picture to the byte. Sides, each rendering a 1000 x 1000 canvas and reading its
pixels back:
  - floor: the raw stack, through the same wgpu-native that kelvo links (wgpu-py): a new
    device, the x and y columns uploaded as Float32 data textures, one draw of 2 x 2 px
    quads through a minimal shader (position from the textures, one colour, kelvo's
    blend), the copy and the read-back, in both forms;
  - PointLayer, RectLayer, LineLayer: a whole `render_py` call of the documents of
    point_bench.py and rect_line_bench.py (Float32 columns, Viridis by value), and the
    100,000-segment random walk of fixed_cost_bench.py as "LineLayer walk", each drawn in
    both forms through the test-only layer "TestQuadFormLayer" of the build's testing
    extension (--build);
  - "PointLayer inside": the same points moved 2 % of the side away from every edge, so
    that no quad crosses the edge of the plot area;
  - "as drawn": each of those documents as the layer draws it, in the form it chooses.
No PNG is written on any side. For each size, one fresh process runs every side once,
then `--repeats` times with the sides taking turns; the medians count. CPU is the
process's CPU time over all its threads (the software GPU's among them): steadier than
the time while others load the machine. The load is printed beside every figure.
"""
import argparse
import os
import statistics
import sys

from bench_support import in_fresh_process, load_average, ratio_words, timed_call

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

SIZE = 1000
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FORMS = ("InstancedStrips", "List")
MARKS = ("PointLayer", "PointLayer inside", "RectLayer", "LineLayer", "LineLayer walk")
# What inside keeps between the points and the edges of the unit square.
INSIDE_MARGIN = 0.02

FLOOR_WGSL = """
@group(0) @binding(0) var xs: texture_2d<f32>;
@group(0) @binding(1) var ys: texture_2d<f32>;

// Vertex v (0 to 3) of the strip of element i: a square of 2 x 2 pixels around its point.
fn quad_vertex(i: u32, v: u32) -> vec4<f32> {
    let w = textureDimensions(xs).x;
    let texel = vec2<u32>(i % w, i / w);
    let p = vec2<f32>(textureLoad(xs, texel, 0).x, textureLoad(ys, texel, 0).x) * 2.0 - 1.0;
    let corner = vec2<f32>(f32(v & 1u), f32(v >> 1u)) * 2.0 - 1.0;
    return vec4<f32>(p + corner * (2.0 / SIZE), 0.0, 1.0);
}

@vertex
fn vs_strips(@builtin(vertex_index) v: u32, @builtin(instance_index) i: u32) -> @builtin(position) vec4<f32> {
    return quad_vertex(i, v);
}

@vertex
fn vs_list(@builtin(vertex_index) v: u32) -> @builtin(position) vec4<f32> {
    var strip = array<u32, 6>(0u, 1u, 2u, 1u, 3u, 2u);
    return quad_vertex(v / 6u, strip[v % 6u]);
}

@fragment
fn fs_main() -> @location(0) vec4<f32> {
    return vec4<f32>(0.27, 0.0, 0.33, 1.0);
}
""".replace("SIZE", f"{SIZE:.1f}")


def floor_side(n, form):
    """A render of n quads on the raw stack: device, columns, one draw, read-back."""
    import numpy as np
    import wgpu

    from point_bench import make_points

    x, y, _ = make_points(n)
    adapter = wgpu.gpu.request_adapter_sync()
    width = max(1, min(n, 8192))
    rows = max(1, -(-n // width))
    padded_row = (SIZE * 4 + 255) // 256 * 256
    blend = {"color": {"src_factor": "src-alpha", "dst_factor": "one-minus-src-alpha", "operation": "add"},
             "alpha": {"src_factor": "one", "dst_factor": "one-minus-src-alpha", "operation": "add"}}

    def run():
        device = adapter.request_device_sync()

        def column(values):
            texture = device.create_texture(size=(width, rows, 1), format="r32float",
                                            usage=wgpu.TextureUsage.TEXTURE_BINDING | wgpu.TextureUsage.COPY_DST)
            texels = np.zeros(width * rows, np.float32)
            texels[:n] = values
            device.queue.write_texture({"texture": texture}, texels, {"bytes_per_row": 4 * width, "rows_per_image": rows},
                                       (width, rows, 1))
            return texture

        xs, ys = column(x), column(y)
        target = device.create_texture(size=(SIZE, SIZE, 1), format="rgba8unorm",
                                       usage=wgpu.TextureUsage.RENDER_ATTACHMENT | wgpu.TextureUsage.COPY_SRC)
        module = device.create_shader_module(code=FLOOR_WGSL)
        layout = device.create_bind_group_layout(entries=[
            {"binding": b, "visibility": wgpu.ShaderStage.VERTEX,
             "texture": {"sample_type": "unfilterable-float", "view_dimension": "2d"}} for b in (0, 1)])
        group = device.create_bind_group(layout=layout, entries=[{"binding": 0, "resource": xs.create_view()},
                                                                 {"binding": 1, "resource": ys.create_view()}])
        strips = form == "InstancedStrips"
        pipeline = device.create_render_pipeline(
            layout=device.create_pipeline_layout(bind_group_layouts=[layout]),
            vertex={"module": module, "entry_point": "vs_strips" if strips else "vs_list", "buffers": []},
            primitive={"topology": "triangle-strip" if strips else "triangle-list"},
            fragment={"module": module, "entry_point": "fs_main", "targets": [{"format": "rgba8unorm", "blend": blend}]})
        encoder = device.create_command_encoder()
        rendering = encoder.begin_render_pass(color_attachments=[
            {"view": target.create_view(), "load_op": "clear", "store_op": "store", "clear_value": (0, 0, 0, 0)}])
        rendering.set_pipeline(pipeline)
        rendering.set_bind_group(0, group)
        if strips:
            rendering.draw(4, n)
        else:
            rendering.draw(6 * n, 1)
        rendering.end()
        out = device.create_buffer(size=padded_row * SIZE, usage=wgpu.BufferUsage.COPY_DST | wgpu.BufferUsage.MAP_READ)
        encoder.copy_texture_to_buffer({"texture": target}, {"buffer": out, "bytes_per_row": padded_row},
                                       (SIZE, SIZE, 1))
        device.queue.submit([encoder.finish()])
        out.map_sync(wgpu.MapMode.READ)
        pixels = np.frombuffer(out.read_mapped(), np.uint8).reshape(SIZE, padded_row)[:, :SIZE * 4].tobytes()
        out.unmap()
        device.destroy()
        return pixels

    return run


def document_of(mark, n):
    """The render document of the bench that `mark` names, at n elements."""
    if mark.startswith("PointLayer"):
        import numpy as np

        import point_bench

        doc = point_bench.kelvo_document(n)
        if mark == "PointLayer inside":
            params = doc["plot_params"]["layers"][0]["layer_params"]
            for key in ("position_x", "position_y"):
                values = np.frombuffer(params[key]["values"], np.float32)
                inside = np.float32(INSIDE_MARGIN) + values * np.float32(1 - 2 * INSIDE_MARGIN)
                params[key] = {"dtype": "Float32", "values": memoryview(inside)}
        return doc
    if mark == "LineLayer walk":
        import fixed_cost_bench

        return fixed_cost_bench.line_document(n, SIZE)
    import rect_line_bench

    return rect_line_bench.kelvo_document("rect" if mark == "RectLayer" else "line", n)


def kelvo_side(mark, n, form, build):
    """A render of the mark's document through the build's testing extension, its quads
    in `form`, or in the form the layer chooses when `form` is None."""
    import asyncio

    sys.path.insert(0, os.path.join(ROOT, build, "testing"))
    import kelvo_testing._internal as kt

    doc = document_of(mark, n)
    if form is not None:
        (entry,) = doc["plot_params"]["layers"]
        doc = dict(doc, plot_params={"layers": [{"layer_type": "TestQuadFormLayer", "layer_params": {
            "quad_form": form, "layer_type": entry["layer_type"], "layer_params": entry["layer_params"]}}]})
    loop = asyncio.new_event_loop()

    async def render():
        return await kt.render_py(**doc)

    return lambda: loop.run_until_complete(render())


def sides_of(n, build):
    sides = {("floor", form): (floor_side, n, form) for form in FORMS}
    for mark in MARKS:
        # The walk is the fixed cost bench's short series: its own size only.
        if mark == "LineLayer walk" and n != 100_000:
            continue
        for form in FORMS + (None,):
            sides[(mark, form)] = (kelvo_side, mark, n, form, build)
    return sides


def timed_sides(n, build, repeats, queue):
    runs = {name: make(*args) for name, (make, *args) in sides_of(n, build).items()}
    for run in runs.values():
        run()
    wall = {name: [] for name in runs}
    cpu = {name: [] for name in runs}
    for _ in range(repeats):
        for name, run in runs.items():
            seconds, cpu_seconds, _ = timed_call(run)
            wall[name].append(seconds)
            cpu[name].append(cpu_seconds)
    queue.put({name: (statistics.median(wall[name]), statistics.median(cpu[name])) for name in runs})


def faster_form(results, mark):
    strips, listed = results[(mark, "InstancedStrips")], results[(mark, "List")]
    return "strips" if strips[1] <= listed[1] else "the list"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", default="10000,100000,1000000")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--build", default="build/py", help="the build whose testing extension draws both forms")
    args = parser.parse_args()
    print(f"{SIZE} x {SIZE}, no PNG; median of {args.repeats} calls in one fresh process per size, sides in turn; "
          f"CPU = the process's CPU time over all threads")
    for n in (int(s) for s in args.sizes.split(",")):
        results = in_fresh_process(timed_sides, n, args.build, args.repeats)
        print(f"{n:,} quads ({load_average()})")
        for mark in ("floor",) + MARKS:
            if (mark, "List") not in results:
                continue
            strips, listed = results[(mark, "InstancedStrips")], results[(mark, "List")]
            line = (f"  {mark:<17} strips {strips[0]:6.3f} s, CPU {strips[1]:6.3f} s   "
                    f"list {listed[0]:6.3f} s, CPU {listed[1]:6.3f} s   ")
            if (mark, None) in results:
                chosen = results[(mark, None)]
                line += f"as drawn {chosen[0]:6.3f} s, CPU {chosen[1]:6.3f} s   "
            print(line + f"list/strips CPU {listed[1] / strips[1]:.2f}: {faster_form(results, mark)} is faster")
        points, floor = results[("PointLayer", None)], results[("floor", "InstancedStrips")]
        print(f"  {n:,} points as drawn: {points[0] / floor[0]:.1f}× the floor's time and {points[1] / floor[1]:.1f}× "
              f"its CPU (its instanced strips); {ratio_words(points[0], floor[0], 'the floor')}")


if __name__ == "__main__":
    main()
