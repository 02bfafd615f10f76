// Closed outlines with miter joins. Every edge of every ring is two triangles, vertices
// 6 e to 6 e + 5 for edge e, whose corners are the miter points at its two ends; an edge computes
// each end from the same four ring vertices as its neighbour does, so adjacent quads
// share their corners exactly. Each ring is one element for styles and criteria.

{{gpu_placement}}
{{flat_texel_coord}}

{{stroke_uniforms}}

// The edge of ring poly_index (vertices ring_start ..= ring_end) from its vertex
// local_idx to the next one, the last wrapping to the first.
struct SegmentEntry {
    ring_start: u32,
    ring_end: u32,
    local_idx: u32,
    poly_index: u32,
}

@group(0) @binding(0) var<uniform> u: StrokeUniforms;
@group(0) @binding(1) var points: texture_2d<{{points_dtype}}>;
@group(0) @binding(2) var<storage, read> segments: array<SegmentEntry>;

{{path_projection}}
{{stroke_style}}

{{stroke_color_module}}
{{stroke_width_module}}
{{stroke_opacity_module}}
{{filtering_module}}
{{selection_module}}

const MITER_LIMIT: f32 = 4.0;

struct VertexOutput {
    @builtin(position) position: vec4<f32>,
    @location(0) @interpolate(flat) poly_index: u32,
}

fn load_element(element: u32) -> f32 {
    return f32(textureLoad(points, flat_texel_coord(element, textureDimensions(points).x), 0).x);
}

fn project_to_px(vertex: u32) -> vec2<f32> {
    return ndc_to_px(project_point(load_element(2u * vertex), load_element(2u * vertex + 1u)));
}

fn perp(d: vec2<f32>) -> vec2<f32> {
    return vec2<f32>(-d.y, d.x);
}

// The corner on side s (+1 left, -1 right) at `curr` between the edges from `prev` and
// to `next`, h being half the stroke width. An edge shorter than half a pixel has no
// direction: the other edge's plain perpendicular is used.
fn miter_corner(prev: vec2<f32>, curr: vec2<f32>, next: vec2<f32>, s: f32, h: f32) -> vec2<f32> {
    let a = curr - prev;
    let b = next - curr;
    let la = length(a);
    let lb = length(b);
    if (la < 0.5 && lb < 0.5) {
        return curr;
    }
    if (la < 0.5) {
        return curr + s * perp(b / lb) * h;
    }
    if (lb < 0.5) {
        return curr + s * perp(a / la) * h;
    }
    let pa = perp(a / la);
    let pb = perp(b / lb);
    let sum = pa + pb;
    let sum_length = length(sum);
    if (sum_length < 1e-6) {
        // An exact reversal: the outgoing edge's perpendicular.
        return curr + s * pb * h;
    }
    let dir = sum / sum_length;
    let sin_half = dot(dir, pb);
    let miter_scale = min(1.0 / max(sin_half, 1.0 / MITER_LIMIT), MITER_LIMIT);
    return curr + s * dir * h * miter_scale;
}

@vertex
fn vs_main(@builtin(vertex_index) vertex_index: u32) -> VertexOutput {
    let seg = segments[vertex_index / 6u];
    let size = seg.ring_end - seg.ring_start + 1u;
    let li = seg.local_idx;
    let prev = project_to_px(seg.ring_start + (li + size - 1u) % size);
    let src = project_to_px(seg.ring_start + li);
    let dst = project_to_px(seg.ring_start + (li + 1u) % size);
    let next = project_to_px(seg.ring_start + (li + 2u) % size);

    let half = stroke_half_width(seg.poly_index);

    var quad = array<vec2<f32>, 4>(
        vec2<f32>(-1.0, -1.0),
        vec2<f32>(1.0, -1.0),
        vec2<f32>(-1.0, 1.0),
        vec2<f32>(1.0, 1.0),
    );
    let corner = quad[array<u32, 6>(0u, 1u, 2u, 2u, 1u, 3u)[vertex_index % 6u]];
    var position: vec2<f32>;
    if (corner.x < 0.0) {
        position = miter_corner(prev, src, dst, corner.y, half);
    } else {
        position = miter_corner(src, dst, next, corner.y, half);
    }

    var out: VertexOutput;
    out.position = vec4<f32>(px_to_ndc(position), 0.0, 1.0);
    out.poly_index = seg.poly_index;
    return out;
}

@fragment
fn fs_main(in: VertexOutput) -> @location(0) vec4<f32> {
    return stroke_fragment(in.poly_index);
}
