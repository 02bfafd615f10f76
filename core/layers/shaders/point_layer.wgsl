// One quad per point, four strip vertices, drawn as an instance of a strip or as two
// triangles of a list (quad_strips.wgsl, quad_list.wgsl): a screen-aligned quad that the
// fragment stage shades as an anti-aliased disc or a square, with an inward stroke band.
// Positions and data-unit sizes are placed by the placement the CPU made
// (gpu_placement.wgsl), which holds the model matrix, the camera and the aspect ratio.

{{gpu_placement}}
{{flat_texel_coord}}
{{quad_form}}

struct PointLayerUniforms {
    layer_size: vec2<f32>,
    placement: GpuPlacement,
    data_unit_mode_x: u32,
    data_unit_mode_y: u32,
    point_radius: f32,
    point_radius_unit_mode_x: u32,
    point_radius_unit_mode_y: u32,
    point_shape_mode: u32,
    fill_opacity: f32,
    aspect_ratio_mode: u32,
    aspect_ratio_alignment_mode: u32,
    model_matrix: mat4x4<f32>,
    fill_color_mode: u32,
    fill_color: vec4<f32>,
    fill_color_reverse: u32,
    fill_color_domain: vec2<f32>,
    stroke_width: f32,
    stroke_width_unit_mode: u32,
    stroke_color_mode: u32,
    stroke_color: vec4<f32>,
    stroke_color_reverse: u32,
    stroke_color_domain: vec2<f32>,
    stroke_opacity: f32,
    background_fill_color: vec4<f32>,
    background_stroke_color: vec4<f32>,
    background_fill_opacity: f32,
    background_stroke_opacity: f32,
    background_point_radius: f32,
    background_stroke_width: f32,
    enable_background_fill_color: u32,
    enable_background_stroke_color: u32,
    enable_background_fill_opacity: u32,
    enable_background_stroke_opacity: u32,
    enable_background_point_radius: u32,
    enable_background_stroke_width: u32,
}

@group(0) @binding(0) var<uniform> u: PointLayerUniforms;
@group(0) @binding(1) var x_coords: texture_2d<{{x_coords_dtype}}>;
@group(0) @binding(2) var y_coords: texture_2d<{{y_coords_dtype}}>;

{{fill_color_module}}
{{stroke_color_module}}
{{size_module}}
{{stroke_width_module}}
{{fill_opacity_module}}
{{stroke_opacity_module}}
{{filtering_module}}
{{selection_module}}

const UNITS_PIXELS: u32 = 0u;
const UNITS_DATA: u32 = 1u;
const UNITS_NORMALIZED: u32 = 2u;
const SHAPE_CIRCLE: u32 = 1u;
const MAX_F32: f32 = 3.40282347e38;
// Clip space spans -1 to 1 over the plot; vertices beyond twice that are moved in.
const CLIP_REACH: f32 = 2.0;

// What the fragment stage needs of a point that is the same at its four vertices travels
// flat in one location: the element index, and the pixel radius and stroke width as bits.
struct VertexOutput {
    @builtin(position) position: vec4<f32>,
    @location(0) @interpolate(flat) point: vec3<u32>,
    @location(1) corner: vec2<f32>,
}

// A length v given in `mode` as a clip-space offset (clip space spans 2 over the plot
// rectangle); `data` is the clip-space vector of (v, v) in data units.
fn clip_half_x(mode: u32, v: f32, data: vec2<f32>, size: vec2<f32>) -> f32 {
    if (mode == UNITS_DATA) {
        return abs(data.x);
    }
    if (mode == UNITS_NORMALIZED) {
        return 2.0 * v * size.y / size.x;
    }
    return 2.0 * v / size.x;
}

fn clip_half_y(mode: u32, v: f32, data: vec2<f32>, size: vec2<f32>) -> f32 {
    if (mode == UNITS_DATA) {
        return abs(data.y);
    }
    if (mode == UNITS_NORMALIZED) {
        return 2.0 * v;
    }
    return 2.0 * v / size.y;
}

// The same length in pixels; a normalized length is a fraction of the inner height. A
// negative length stays negative in every unit (a data-unit one takes the sign of v, not
// of the view's extents), so that it draws nothing.
fn pixel_length(mode: u32, v: f32, data: vec2<f32>, size: vec2<f32>) -> f32 {
    if (mode == UNITS_DATA) {
        let length = (abs(data.x) * size.x + abs(data.y) * size.y) / 4.0;
        return select(length, -length, v < 0.0);
    }
    if (mode == UNITS_NORMALIZED) {
        return v * size.y;
    }
    return v;
}

@vertex
fn vs_main(@builtin(vertex_index) form_vertex: u32, @builtin(instance_index) form_instance: u32) -> VertexOutput {
    let i = quad_element(form_vertex, form_instance);
    let vertex_index = quad_strip_vertex(form_vertex, form_instance);
    let size = u.layer_size;
    // Both coordinate columns hold one element per point, so their textures share a layout.
    let texel = flat_texel_coord(i, textureDimensions(x_coords).x);
    let x = f32(textureLoad(x_coords, texel, 0).x);
    let y = f32(textureLoad(y_coords, texel, 0).x);
    let selected = is_selected_in(i);

    var r = get_point_radius(i);
    if (!selected && u.enable_background_point_radius == 1u) {
        r = u.background_point_radius;
    }
    // A negative radius draws nothing, as SVG readers draw no circle of one.
    r = max(r, 0.0);

    // Vertex 0 to 3 of the strip: (-1, -1), (1, -1), (-1, 1), (1, 1).
    let corner = vec2<f32>(f32(vertex_index & 1u), f32((vertex_index >> 1u) & 1u)) * 2.0 - 1.0;

    // Lengths in data units are displacements taken through the model matrix and the view.
    var radius_data = vec2<f32>();
    if (u.point_radius_unit_mode_x == UNITS_DATA || u.point_radius_unit_mode_y == UNITS_DATA) {
        radius_data = data_vector_clip(u.placement, vec2<f32>(r, r));
    }
    let half_extent = vec2<f32>(
        clip_half_x(u.point_radius_unit_mode_x, r, radius_data, size),
        clip_half_y(u.point_radius_unit_mode_y, r, radius_data, size),
    );
    let offset = corner * half_extent;
    // An infinite radius would make every distance NaN; the largest float covers as much.
    let pixel_radius = min(pixel_length(u.point_radius_unit_mode_x, r, radius_data, size), MAX_F32);

    var s = get_stroke_width(i);
    if (!selected && u.enable_background_stroke_width == 1u) {
        s = u.background_stroke_width;
    }
    var stroke_data = vec2<f32>();
    if (u.stroke_width_unit_mode == UNITS_DATA) {
        stroke_data = data_vector_clip(u.placement, vec2<f32>(s, s));
    }
    let pixel_stroke_width = pixel_length(u.stroke_width_unit_mode, s, stroke_data, size);

    // Each axis in its own units: the placement holds which.
    let centre = place_clip(u.placement, vec2<f32>(x, y));
    let clip = centre + offset;

    // A vertex far outside the plot is moved to the edge of a square a little larger than
    // the plot, and its corner with it, so that every pixel keeps its distance from the
    // centre. The rasterizer's fixed-point coordinates cannot hold far-off vertices (a
    // quad of 2e9 pixels came out as half the plot, an overflowing one as nothing), and a
    // radius that covers the plot must fill it.
    let bounded = clamp(clip, vec2<f32>(-CLIP_REACH), vec2<f32>(CLIP_REACH));
    let moved = bounded != clip;

    var out: VertexOutput;
    out.position = vec4<f32>(bounded, 0.0, 1.0);
    out.point = vec3<u32>(i, bitcast<u32>(pixel_radius), bitcast<u32>(pixel_stroke_width));
    out.corner = select(corner, (bounded - centre) / half_extent, moved);
    return out;
}

@fragment
fn fs_main(in: VertexOutput) -> @location(0) vec4<f32> {
    let i = in.point.x;
    if (!is_filtered_in(i)) {
        discard;
    }
    let selected = is_selected_in(i);
    var fill_color = get_fill_color(i);
    var fill_opacity = get_fill_opacity(i);
    var stroke_color = get_stroke_color(i);
    var stroke_opacity = get_stroke_opacity(i);
    if (!selected) {
        if (u.enable_background_fill_color == 1u) {
            fill_color = u.background_fill_color.rgb;
        }
        if (u.enable_background_fill_opacity == 1u) {
            fill_opacity = u.background_fill_opacity;
        }
        if (u.enable_background_stroke_color == 1u) {
            stroke_color = u.background_stroke_color.rgb;
        }
        if (u.enable_background_stroke_opacity == 1u) {
            stroke_opacity = u.background_stroke_opacity;
        }
    }

    let radius = bitcast<f32>(in.point.y);
    let stroke = bitcast<f32>(in.point.z);
    let inner = radius - stroke;

    if (u.point_shape_mode == SHAPE_CIRCLE) {
        let d = length(in.corner) * radius;
        let coverage = clamp(radius - d + 0.475, 0.0, 1.0);
        if (coverage < 0.001) {
            discard;
        }
        if (stroke > 0.0 && d > inner) {
            return vec4<f32>(stroke_color, coverage * stroke_opacity);
        }
        return vec4<f32>(fill_color, coverage * fill_opacity);
    }

    // Squares are not anti-aliased: every covered pixel is inside the marker.
    let px = abs(in.corner.x) * radius;
    let py = abs(in.corner.y) * radius;
    if (stroke > 0.0 && (px > inner || py > inner)) {
        return vec4<f32>(stroke_color, stroke_opacity);
    }
    return vec4<f32>(fill_color, fill_opacity);
}
