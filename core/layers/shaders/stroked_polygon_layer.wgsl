// Closed outlines with SVG's default joins: a miter where it reaches at most MITER_LIMIT
// half widths from its corner, a bevel where it would reach further. Every edge of every
// ring is two triangles, vertices 6 e to 6 e + 5 for edge e, around the rectangle half a
// width to either side of the edge and the join at its start, on the outer side of the
// turn (on the inner side the rectangles meet). The fragment stage keeps the pixel
// centres inside the rectangle (stroke_background.wgsl) or the join, so that a ring's pieces
// make its stroke as SVG's do, and the stencil lets the ring paint a pixel once where
// they overlap. All geometry is in pixels of the inner plot area; each ring is one
// element for styles and criteria.

{{gpu_placement}}
{{flat_texel_coord}}

{{stroke_uniforms}}

// The edge of ring poly_index from vertex src to vertex dst, joined at src to the edge
// from vertex prev; prev == src at the start of an open run, which has no join.
struct EdgeEntry {
    prev: u32,
    src: u32,
    dst: u32,
    poly_index: u32,
}

@group(0) @binding(0) var<uniform> u: StrokeUniforms;
@group(0) @binding(1) var points: texture_2d<{{points_dtype}}>;
@group(0) @binding(2) var<storage, read> edges: array<EdgeEntry>;

{{path_projection}}
{{stroke_style}}

{{stroke_color_module}}
{{stroke_width_module}}
{{stroke_opacity_module}}
{{filtering_module}}
{{selection_module}}

// SVG's default stroke-miterlimit: the longest miter, over the stroke's width.
const MITER_LIMIT: f32 = 4.0;
// An edge shorter than this, in pixels, has no direction: it draws nothing, and no join
// is made with it.
const SHORTEST_EDGE: f32 = 1e-3;

struct VertexOutput {
    @builtin(position) position: vec4<f32>,
    // The edge's start and direction in pixels of the plot area (y up): the fragment
    // stage measures its own centre in the edge's frame, along it from its start and
    // across it to the left.
    @location(0) @interpolate(flat) start: vec4<f32>,
    // The edge's length and half the stroke width, and whether it has a join (1 or 0).
    @location(1) @interpolate(flat) edge: vec3<f32>,
    // The join's corners in the same frame besides the edge's start and its rectangle's
    // outer corner there: the outer corner of the edge before, and the miter's tip (for a
    // bevel, the middle of the two outer corners).
    @location(2) @interpolate(flat) join: vec4<f32>,
    // The rectangle's outer corner at the start.
    @location(3) @interpolate(flat) outer: vec2<f32>,
    @location(4) @interpolate(flat) poly_index: u32,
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

@vertex
fn vs_main(@builtin(vertex_index) vertex_index: u32) -> VertexOutput {
    let edge = edges[vertex_index / 6u];
    let corner = vertex_index % 6u;
    let b = project_to_px(edge.src);
    let c = project_to_px(edge.dst);
    let half = stroke_half_width(edge.poly_index);

    var out: VertexOutput;
    out.poly_index = edge.poly_index;
    out.edge = vec3<f32>(0.0);
    out.join = vec4<f32>(0.0);
    out.outer = vec2<f32>(0.0);
    out.start = vec4<f32>(0.0);
    out.position = vec4<f32>(px_to_ndc(b), 0.0, 1.0);
    let l = length(c - b);
    // A stroke of no width paints nothing, not the pixel centres on the edge.
    if (l < SHORTEST_EDGE || !(half > 0.0)) {
        return out;
    }
    let t = (c - b) / l;
    let n = perp(t);
    // The box the pieces lie in, in the edge's frame.
    var lo = vec2<f32>(0.0, -half);
    var hi = vec2<f32>(l, half);
    var has_join = 0.0;
    if (edge.prev != edge.src) {
        let a = project_to_px(edge.prev);
        let la = length(b - a);
        let t_in = (b - a) / la;
        let turn = t_in.x * t.y - t_in.y * t.x;
        // A straight on or an exact reversal needs no join.
        if (la >= SHORTEST_EDGE && turn != 0.0) {
            // A left turn has its outer side on the right.
            let side = select(half, -half, turn > 0.0);
            let n_in = perp(t_in) * side;
            let n_out = n * side;
            let cos_turn = dot(t_in, t);
            // The miter reaches h / sin(half the inner angle) = h / sqrt((1 + cos_turn) / 2).
            var tip = 0.5 * (n_in + n_out);
            if ((1.0 + cos_turn) * 0.5 * MITER_LIMIT * MITER_LIMIT >= 1.0) {
                tip = (n_in + n_out) / (1.0 + cos_turn);
            }
            let p_in = vec2<f32>(dot(n_in, t), dot(n_in, n));
            let q = vec2<f32>(dot(tip, t), dot(tip, n));
            out.join = vec4<f32>(p_in, q);
            out.outer = vec2<f32>(0.0, side);
            lo = min(lo, min(p_in, q));
            hi = max(hi, max(p_in, q));
            has_join = 1.0;
        }
    }
    out.edge = vec3<f32>(l, half, has_join);

    // A little more than the shape, so that the fragment stage alone says which pixel
    // centres on its edges are kept.
    lo -= vec2<f32>(QUAD_MARGIN);
    hi += vec2<f32>(QUAD_MARGIN);
    let at_hi = corner == 1u || corner == 4u || corner == 5u;
    let across_hi = corner == 2u || corner == 3u || corner == 5u;
    let local = vec2<f32>(select(lo.x, hi.x, at_hi), select(lo.y, hi.y, across_hi));
    out.position = vec4<f32>(px_to_ndc(b + local.x * t + local.y * n), 0.0, 1.0);
    out.start = vec4<f32>(b, t);
    return out;
}

// Whether p lies on the same side of every edge of the convex polygon a b c d, corners
// that coincide and edges of no length aside.
fn in_convex(p: vec2<f32>, a: vec2<f32>, b: vec2<f32>, c: vec2<f32>, d: vec2<f32>) -> bool {
    let s = vec4<f32>(cross2(b - a, p - a), cross2(c - b, p - b), cross2(d - c, p - c), cross2(a - d, p - d));
    return all(s >= vec4<f32>(0.0)) || all(s <= vec4<f32>(0.0));
}

fn cross2(u: vec2<f32>, v: vec2<f32>) -> f32 {
    return u.x * v.y - u.y * v.x;
}

@fragment
fn fs_main(in: VertexOutput) -> @location(0) vec4<f32> {
    let c = plot_centre(in.position, u.origin);
    let b = in.start.xy;
    let t = in.start.zw;
    // A centre exactly on the edge of a join or at the end of the rectangle counts as
    // the rasteriser counts one on a triangle's edge where that edge is level or upright:
    // kept on the top and left sides, not on the bottom and right. The shape tested is
    // moved up and to the left for that.
    let d = c + vec2<f32>(BAND_NUDGE, -BAND_NUDGE) - b;
    let p = vec2<f32>(dot(d, t), dot(d, perp(t)));
    let in_rectangle = p.x >= 0.0 && p.x <= in.edge.x && in_band(c, b, t, in.edge.y);
    let in_join = in.edge.z > 0.0 && in_convex(p, vec2<f32>(0.0), in.join.xy, in.join.zw, in.outer);
    if (!in_rectangle && !in_join) {
        discard;
    }
    return stroke_fragment(in.poly_index);
}
