// Round-joined, round-capped strokes of polylines. Every segment B -> C of a polyline is
// one instance of a 4-vertex strip: the rectangle around the segment reaching half a
// width past both ends and to both sides. The fragment stage keeps the pixels within half
// a width of the segment, so that each segment paints a capsule; the capsules of one
// polyline together are its stroke with round joins and caps, and the stencil lets the
// polyline paint each pixel once where they overlap. All geometry is in pixels of the
// inner plot area.

{{scale}}
{{translate}}
{{get_aspect_ratio_mat}}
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
    @location(0) px: vec2<f32>,
    @location(1) @interpolate(flat) b: vec2<f32>,
    @location(2) @interpolate(flat) c: vec2<f32>,
    @location(3) @interpolate(flat) half: f32,
}

fn point_px(data_to_norm: mat4x4<f32>, index: u32) -> vec2<f32> {
    let p = points[index];
    return ndc_to_px(project_point_with(data_to_norm, p.x, p.y));
}

@vertex
fn vs_main(@builtin(instance_index) instance_index: u32, @builtin(vertex_index) vertex_index: u32) -> VertexOutput {
    let seg = segments[instance_index];
    let b_index = seg.poly_start + seg.local_b;
    let data_to_norm = path_data_to_norm();
    let pb = point_px(data_to_norm, b_index);
    let pc = point_px(data_to_norm, min(b_index + 1u, seg.poly_end));
    // A curve is one element.
    let half = stroke_half_width(data_to_norm, 0u);

    // A segment too short to have a direction is a dot: any square around it holds it.
    let l = length(pc - pb);
    var t = vec2<f32>(1.0, 0.0);
    if (l > 1e-6) {
        t = (pc - pb) / l;
    }
    let n = vec2<f32>(-t.y, t.x);
    let along = select(-1.0, 1.0, (vertex_index & 1u) == 1u);
    let across = select(-1.0, 1.0, (vertex_index & 2u) == 2u);
    let end = select(pb, pc, along > 0.0);
    let position = end + half * (along * t + across * n);

    var out: VertexOutput;
    out.position = vec4<f32>(px_to_ndc(position), 0.0, 1.0);
    out.px = position;
    out.b = pb;
    out.c = pc;
    out.half = half;
    return out;
}

@fragment
fn fs_main(in: VertexOutput) -> @location(0) vec4<f32> {
    // The rectangle's long sides lie at exactly half a width, where the rasteriser's own
    // rule settles a centre on the edge; the margin keeps the interpolated position from
    // overruling it there.
    let bc = in.c - in.b;
    let bp = in.px - in.b;
    let l2 = dot(bc, bc);
    var s = 0.0;
    if (l2 > 0.0) {
        s = clamp(dot(bp, bc) / l2, 0.0, 1.0);
    }
    let d = bp - s * bc;
    let reach = in.half + 1.0 / 64.0;
    if (dot(d, d) > reach * reach) {
        discard;
    }
    return stroke_fragment(0u);
}
