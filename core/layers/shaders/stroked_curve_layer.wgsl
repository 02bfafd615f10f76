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
    // The segment's start B and its direction, then its length and half the stroke
    // width, all in pixels of the plot area. The fragment stage measures its own centre
    // from B: a position interpolated across the triangle would carry the rounding of
    // coordinates thousands of pixels large, and the two centres astride a stroke 1 pixel
    // wide, each half a width from its axis, could then both fall outside.
    @location(0) @interpolate(flat) start: vec4<f32>,
    @location(1) @interpolate(flat) size: vec2<f32>,
}

// A centre this much farther than half a width from the segment is still kept, where
// half a width is more than 0: the two centres astride a stroke 1 pixel wide lie half a
// width from its axis together, and rounding must not leave both out. It is far less
// than the nudge below, which still settles a line along a pixel boundary.
const RIM_SLACK: f32 = 1.0 / 8192.0;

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
    // The one triangle that holds the rectangle from -r to l + r along the segment and
    // -r to r across it: its base, twice the rectangle's length, lies along the
    // rectangle's -r side and its apex 4 r above, so that it is as wide as the rectangle
    // at the +r side. r is a little more than half the width: were the base on the
    // capsule's own side, the rasteriser's rule for centres on a triangle's edge would
    // drop there the centres the fragment stage keeps, and a steep segment crossing a
    // column boundary down and to the right would lose rows to neither column.
    let r = half + QUAD_MARGIN;
    let w = l + 2.0 * r;
    var along = 0.5 * l;
    var across = 3.0 * r;
    if (corner == 0u) {
        along = -r - 0.5 * w;
        across = -r;
    } else if (corner == 1u) {
        along = l + r + 0.5 * w;
        across = -r;
    }
    let position = pb + along * t + across * n;

    var out: VertexOutput;
    out.position = vec4<f32>(px_to_ndc(position), 0.0, 1.0);
    out.start = vec4<f32>(pb, t);
    out.size = vec2<f32>(l, half);
    return out;
}

@fragment
fn fs_main(in: VertexOutput) -> @location(0) vec4<f32> {
    let centre = plot_centre(in.position, u.origin);
    // A centre exactly half a width away counts as the rasteriser counts one on an edge:
    // kept on the top and left sides, not on the bottom and right. The shape tested is
    // moved by 1/512 pixel up and to the left for that, so that a line 1 pixel wide along
    // a row or column boundary paints one row or column, not both or none.
    let nudge = vec2<f32>(-1.0, 1.0) / 512.0;
    let d = (centre - in.start.xy) - nudge;
    let t = in.start.zw;
    let along = dot(d, t);
    let across = dot(d, vec2<f32>(-t.y, t.x));
    let l = in.size.x;
    let half = in.size.y;
    // Within half a width of the segment. A stroke of no width paints nothing, as SVG
    // readers paint none, though its triangle may still hold a pixel centre.
    let reach = half + RIM_SLACK;
    let past_end = along - clamp(along, 0.0, l);
    if (!(half > 0.0) || past_end * past_end + across * across > reach * reach) {
        discard;
    }
    return stroke_fragment(0u);
}
