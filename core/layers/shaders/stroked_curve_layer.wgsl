// Round-joined, round-capped strokes of polylines. Every segment B -> C of a polyline is
// one triangle, vertices 3 s to 3 s + 2 for segment s, around the rectangle that reaches
// half a width past both ends and to both sides of the segment. The fragment stage keeps
// the pixels within half a width of the segment, so that each segment paints a capsule;
// the capsules of one polyline together are its stroke with round joins and caps, and
// the stencil lets the polyline paint each pixel once where they overlap. All geometry
// is in pixels of the inner plot area.

{{gpu_placement}}
{{flat_texel_coord}}

{{stroke_uniforms}}

// Segment local_b of the polyline whose points are poly_start ..= poly_end.
struct SegmentEntry {
    poly_start: u32,
    poly_end: u32,
    local_b: u32,
}

@group(0) @binding(0) var<uniform> u: StrokeUniforms;
@group(0) @binding(1) var<storage, read> points: array<vec2<f32>>;
@group(0) @binding(2) var<storage, read> segments: array<SegmentEntry>;

{{path_projection}}
{{stroke_style}}

{{stroke_color_module}}
{{stroke_width_module}}
{{stroke_opacity_module}}
{{filtering_module}}
{{selection_module}}

struct VertexOutput {
    @builtin(position) position: vec4<f32>,
    // The position in the segment's own frame (along it from B, across it), then the
    // segment's length and half the stroke width, all in pixels.
    @location(0) local: vec4<f32>,
}

fn point_px(index: u32) -> vec2<f32> {
    let p = points[index];
    return ndc_to_px(project_point(p.x, p.y));
}

@vertex
fn vs_main(@builtin(vertex_index) vertex_index: u32) -> VertexOutput {
    let seg = segments[vertex_index / 3u];
    let corner = vertex_index % 3u;
    let b_index = seg.poly_start + seg.local_b;
    let pb = point_px(b_index);
    let pc = point_px(min(b_index + 1u, seg.poly_end));
    // A curve is one element.
    let half = stroke_half_width(0u);

    // A segment too short to have a direction is a dot: any square around it holds it.
    let l = length(pc - pb);
    var t = vec2<f32>(1.0, 0.0);
    if (l > 1e-6) {
        t = (pc - pb) / l;
    }
    let n = vec2<f32>(-t.y, t.x);
    // The one triangle that holds the rectangle from -half to l + half along the segment
    // and -half to half across it: its base, twice the rectangle's length, lies along
    // the rectangle's -half side and its apex 4 half widths above, so that it is as wide
    // as the rectangle at the +half side.
    let w = l + 2.0 * half;
    var along = 0.5 * l;
    var across = 3.0 * half;
    if (corner == 0u) {
        along = -half - 0.5 * w;
        across = -half;
    } else if (corner == 1u) {
        along = l + half + 0.5 * w;
        across = -half;
    }
    let position = pb + along * t + across * n;

    // A centre exactly half a width away counts as the rasteriser counts one on an edge:
    // kept on the top and left sides, not on the bottom and right. The shape tested is
    // moved by 1/512 pixel up and to the left for that, so that a line 1 pixel wide along
    // a row or column boundary paints one row or column, not both or none.
    let nudge = vec2<f32>(-1.0, 1.0) / 512.0;
    var out: VertexOutput;
    out.position = vec4<f32>(px_to_ndc(position), 0.0, 1.0);
    out.local = vec4<f32>(along - dot(nudge, t), across - dot(nudge, n), l, half);
    return out;
}

@fragment
fn fs_main(in: VertexOutput) -> @location(0) vec4<f32> {
    // Within half a width of the segment. A stroke of no width paints nothing, as SVG
    // readers paint none, though its triangle, flat along the segment, may still hold a
    // pixel centre after rounding.
    let past_end = in.local.x - clamp(in.local.x, 0.0, in.local.z);
    if (!(in.local.w > 0.0) || past_end * past_end + in.local.y * in.local.y > in.local.w * in.local.w) {
        discard;
    }
    return stroke_fragment(0u);
}
