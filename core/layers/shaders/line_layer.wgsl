// One quad per segment, four strip vertices, drawn as an instance of a strip or as two
// triangles of a list (quad_strips.wgsl, quad_list.wgsl): running exactly from the source
// to the target point (flat ends, no joins) and reaching half the width to each side,
// perpendicular to the segment on screen. End points are placed in the 0-1 space of the
// plot rectangle (quad_mark.wgsl), then in clip space.

{{gpu_placement}}
{{flat_texel_coord}}
{{quad_form}}

struct LineLayerUniforms {
    layer_size: vec2<f32>,
    placement: GpuPlacement,
    data_unit_mode_x: u32,
    data_unit_mode_y: u32,
    stroke_width: f32,
    stroke_width_unit_mode: u32,
    stroke_opacity: f32,
    aspect_ratio_mode: u32,
    aspect_ratio_alignment_mode: u32,
    model_matrix: mat4x4<f32>,
    stroke_color_mode: u32,
    stroke_color: vec4<f32>,
    stroke_color_reverse: u32,
    stroke_color_domain: vec2<f32>,
    background_stroke_color: vec4<f32>,
    background_stroke_opacity: f32,
    background_stroke_width: f32,
    enable_background_stroke_color: u32,
    enable_background_stroke_opacity: u32,
    enable_background_stroke_width: u32,
}

@group(0) @binding(0) var<uniform> u: LineLayerUniforms;
@group(0) @binding(1) var source_x_coords: texture_2d<{{source_x_coords_dtype}}>;
@group(0) @binding(2) var source_y_coords: texture_2d<{{source_y_coords_dtype}}>;
@group(0) @binding(3) var target_x_coords: texture_2d<{{target_x_coords_dtype}}>;
@group(0) @binding(4) var target_y_coords: texture_2d<{{target_y_coords_dtype}}>;

{{stroke_color_module}}
{{stroke_width_module}}
{{stroke_opacity_module}}
{{filtering_module}}
{{selection_module}}
{{quad_mark}}
{{stroke_background}}

const UNITS_DATA: u32 = 1u;
const UNITS_NORMALIZED: u32 = 2u;

struct VertexOutput {
    @builtin(position) position: vec4<f32>,
    @location(0) @interpolate(flat) instance_index: u32,
}

fn load_source_x(i: u32) -> f32 {
    return f32(textureLoad(source_x_coords, flat_texel_coord(i, textureDimensions(source_x_coords).x), 0).x);
}

fn load_source_y(i: u32) -> f32 {
    return f32(textureLoad(source_y_coords, flat_texel_coord(i, textureDimensions(source_y_coords).x), 0).x);
}

fn load_target_x(i: u32) -> f32 {
    return f32(textureLoad(target_x_coords, flat_texel_coord(i, textureDimensions(target_x_coords).x), 0).x);
}

fn load_target_y(i: u32) -> f32 {
    return f32(textureLoad(target_y_coords, flat_texel_coord(i, textureDimensions(target_y_coords).x), 0).x);
}

// Tested on the bits: comparisons of a value with itself may be folded away.
fn is_finite(v: f32) -> bool {
    return (bitcast<u32>(v) & 0x7fffffffu) < 0x7f800000u;
}

// The vertex of the quad from p0 to p1 at `corner`: x -1 at the source end, +1 at the
// target end; y the side. `width` is in clip units of the plot's height. The direction
// is measured in screen proportions, so the offset is perpendicular on screen whatever
// the aspect.
fn extrude_line(p0: vec2<f32>, p1: vec2<f32>, corner: vec2<f32>, width: f32, aspect: f32) -> vec2<f32> {
    let d = normalize(vec2<f32>(p1.x - p0.x, (p1.y - p0.y) / aspect));
    let normal = vec2<f32>(-d.y, d.x);
    let offset = vec2<f32>(normal.x / aspect, normal.y) * width * 0.5;
    let base = mix(p0, p1, (corner.x + 1.0) / 2.0);
    return base + corner.y * offset;
}

@vertex
fn vs_main(@builtin(vertex_index) form_vertex: u32, @builtin(instance_index) form_instance: u32) -> VertexOutput {
    let i = quad_element(form_vertex, form_instance);
    let vertex_index = quad_strip_vertex(form_vertex, form_instance);
    let size = u.layer_size;
    let aspect = size.x / size.y;
    let sw = stroke_width_at(i);
    let corner = quad_corner(vertex_index);

    // The width in clip units of the plot's height; a data width is measured by its height.
    var width = sw / size.y * 2.0;
    if (u.stroke_width_unit_mode == UNITS_NORMALIZED) {
        width = sw * 2.0;
    } else if (u.stroke_width_unit_mode == UNITS_DATA) {
        width = data_height(sw) * 2.0;
    }

    // End points in clip space.
    let p0 = place_clip(u.placement, vec2<f32>(load_source_x(i), load_source_y(i)));
    let p1 = place_clip(u.placement, vec2<f32>(load_target_x(i), load_target_y(i)));

    var out: VertexOutput;
    out.instance_index = i;
    // Without a direction (ends that coincide on screen or are not finite) all four
    // vertices meet at one point: the quad has no area and draws nothing.
    let screen = vec2<f32>(p1.x - p0.x, (p1.y - p0.y) / aspect);
    let len = length(screen);
    if (!(is_finite(p0.x) && is_finite(p0.y) && is_finite(p1.x) && is_finite(p1.y) && is_finite(len) && len > 0.0)) {
        out.position = vec4<f32>(0.0, 0.0, 0.0, 1.0);
        return out;
    }
    out.position = vec4<f32>(extrude_line(p0, p1, corner, width, aspect), 0.0, 1.0);
    return out;
}

@fragment
fn fs_main(in: VertexOutput) -> @location(0) vec4<f32> {
    let i = in.instance_index;
    if (!is_filtered_in(i)) {
        discard;
    }
    return stroke_rgba_at(i, is_selected_in(i));
}
