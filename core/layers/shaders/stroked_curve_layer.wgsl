// Round-joined, round-capped strokes of polylines. Every segment B -> C of a polyline is
// one instance of a 38-vertex strip: the first 19 vertices fan half of the join at B
// (a semicircular cap when B starts the polyline) and end on B's two sides, the other 19
// mirror that at C, and the two pairs of side vertices enclose the segment's body. All
// geometry is in pixels of the inner plot area; the neighbours A (before B) and D (after
// C) shape the joins.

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

const JOIN_RESOLUTION: u32 = 8u;
const MAX_RES_F: f32 = 16.0;
const VERTS_PER_HALF_F: f32 = 19.0;
const VERTS_PER_INSTANCE_F: f32 = 38.0;
const PI: f32 = 3.141592653589793;

struct VertexOutput {
    @builtin(position) position: vec4<f32>,
}

fn point_px(data_to_norm: mat4x4<f32>, index: u32, first: u32, last: u32) -> vec2<f32> {
    let p = points[clamp(index, first, last)];
    return ndc_to_px(project_point_with(data_to_norm, p.x, p.y));
}

// A direction and its length; a direction shorter than 1e-6 is left unnormalised.
fn unit_or_self(v: vec2<f32>) -> vec3<f32> {
    let l = length(v);
    if (l > 1e-6) {
        return vec3<f32>(v / l, l);
    }
    return vec3<f32>(v, l);
}

@vertex
fn vs_main(@builtin(instance_index) instance_index: u32, @builtin(vertex_index) vertex_index: u32) -> VertexOutput {
    let seg = segments[instance_index];
    let b = seg.poly_start + seg.local_b;
    var a_out = b == seg.poly_start;  // A = B - 1 lies before the polyline
    var d_out = b + 2u > seg.poly_end;
    let data_to_norm = path_data_to_norm();
    var pa = point_px(data_to_norm, b - select(1u, 0u, a_out), seg.poly_start, seg.poly_end);
    var pb = point_px(data_to_norm, b, seg.poly_start, seg.poly_end);
    var pc = point_px(data_to_norm, b + 1u, seg.poly_start, seg.poly_end);
    var pd = point_px(data_to_norm, b + 2u, seg.poly_start, seg.poly_end);

    // A curve is one element.
    let half = stroke_half_width(data_to_norm, 0u);

    // The second half builds the join at C from the other side.
    let idx = f32(vertex_index);
    let mirrored = idx >= VERTS_PER_HALF_F;
    var mirror_sign = 1.0;
    if (mirrored) {
        let t = pb;
        pb = pc;
        pc = t;
        let s = pa;
        pa = pd;
        pd = s;
        let o = a_out;
        a_out = d_out;
        d_out = o;
        mirror_sign = -1.0;
    }

    // At an end, A mirrors C so that the join turns into a semicircular cap.
    let cap = a_out;
    if (cap) {
        pa = pc;
    }
    if (d_out) {
        pd = 2.0 * pc - pb;
    }

    let bc = unit_or_self(pc - pb);
    let t_bc = bc.xy;
    let l_bc = bc.z;
    let n_bc = vec2<f32>(-t_bc.y, t_bc.x);
    let ab = unit_or_self(pb - pa);
    let t_ab = ab.xy;
    let l_ab = ab.z;
    let n_ab = vec2<f32>(-t_ab.y, t_ab.x);
    let cos_b = clamp(dot(t_ab, t_bc), -1.0, 1.0);

    var dir_b = -dot(t_bc, n_ab);
    let collinear = abs(dir_b) < 1e-4;
    let hairpin = collinear && cos_b < 0.0;
    if (collinear) {
        dir_b = -mirror_sign;
    } else {
        dir_b = sign(dir_b);
    }
    var miter = 0.5 * (n_ab + n_bc) * dir_b;
    if (hairpin) {
        miter = -t_bc;
    }

    var i = idx;
    if (mirrored) {
        i = VERTS_PER_INSTANCE_F - idx;
    }
    if (dir_b < 0.0) {
        i = i - 1.0;
    }
    if (mirrored) {
        i = i - 1.0;
    }
    i = max(i, 0.0);

    var x_axis = t_bc;
    var y_axis = n_bc * dir_b;
    var offset = vec2<f32>(0.0, 0.0);
    if (i == MAX_RES_F + 1.0) {
        // The inner corner, limited so that short segments do not fold over.
        let cross = t_ab.x * t_bc.y - t_ab.y * t_bc.x;
        var m = 0.0;
        if (cos_b > -0.9999) {
            m = cross / (1.0 + cos_b);
        }
        var limit = 1e9;
        if (half >= 1e-6) {
            limit = min(l_bc, l_ab) / max(half, 1e-6);
        }
        offset = vec2<f32>(min(abs(m), limit), -1.0);
    } else {
        let miter_length = length(miter);
        if (miter_length > 1e-6) {
            y_axis = miter / miter_length;
            x_axis = dir_b * vec2<f32>(y_axis.y, -y_axis.x);
        }
        if (i % 2.0 == 0.0) {
            // An outer arc vertex; a cap sweeps twice the angle of a join.
            let t = clamp(i, 0.0, MAX_RES_F) / MAX_RES_F;
            var cap_factor = 1.0;
            if (cap) {
                cap_factor = 2.0;
            }
            let theta = -0.5 * (acos(cos_b) * t - PI) * cap_factor;
            offset = vec2<f32>(cos(theta), sin(theta));
        }
    }

    let position = pb + half * (x_axis * offset.x + y_axis * offset.y);
    var out: VertexOutput;
    out.position = vec4<f32>(px_to_ndc(position), 0.0, 1.0);
    return out;
}

@fragment
fn fs_main() -> @location(0) vec4<f32> {
    return stroke_fragment(0u);
}
