// One quad per segment, four strip vertices, drawn as an instance of a strip or as two
// triangles of a list (quad_strips.wgsl, quad_list.wgsl), around the segment's band:
// running from the source to the target point (flat ends, no joins) and reaching half the
// width to each side, perpendicular to the segment on screen. End points are placed in
// clip space (quad_mark.wgsl), then in pixels of the plot area. The quad reaches a little
// past the band and the fragment stage keeps the pixel centres inside it
// (stroke_background.wgsl).

{{gpu_placement}}
{{flat_texel_coord}}
{{quad_form}}

struct LineLayerUniforms {
    layer_size: vec2<f32>,
    // The plot area's bottom-left corner in pixels of the render target (x from its left,
    // y down from its top): where a fragment lies in the plot area.
    origin: vec2<f32>,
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

struct VertexOutput {
    @builtin(position) position: vec4<f32>,
    @location(0) @interpolate(flat) instance_index: u32,
    // The segment's source point and its direction on screen, then its length and half
    // its width, all in pixels of the plot area (y up).
    @location(1) @interpolate(flat) start: vec4<f32>,
    @location(2) @interpolate(flat) size: vec2<f32>,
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

@vertex
fn vs_main(@builtin(vertex_index) form_vertex: u32, @builtin(instance_index) form_instance: u32) -> VertexOutput {
    let i = quad_element(form_vertex, form_instance);
    let vertex_index = quad_strip_vertex(form_vertex, form_instance);
    let size = u.layer_size;
    let sw = stroke_width_at(i);
    let corner = quad_corner(vertex_index);

    // Half the width in pixels: exact for a width in pixels, which the band's rim depends on.
    let half = stroke_width_pixels(sw) * 0.5;

    // End points in pixels of the plot area.
    let p0 = place_in_plot(vec2<f32>(load_source_x(i), load_source_y(i))) * size;
    let p1 = place_in_plot(vec2<f32>(load_target_x(i), load_target_y(i))) * size;

    var out: VertexOutput;
    out.instance_index = i;
    out.start = vec4<f32>(0.0);
    out.size = vec2<f32>(0.0);
    // Without a direction (ends that coincide on screen or are not finite) all four
    // vertices meet at one point: the quad has no area and draws nothing.
    let len = length(p1 - p0);
    if (!(is_finite(p0.x) && is_finite(p0.y) && is_finite(p1.x) && is_finite(p1.y) && is_finite(len) && len > 0.0)) {
        out.position = vec4<f32>(0.0, 0.0, 0.0, 1.0);
        return out;
    }
    let t = (p1 - p0) / len;
    let n = vec2<f32>(-t.y, t.x);
    // corner.x -1 at the source end, +1 at the target end; corner.y the side.
    let along = select(-QUAD_MARGIN, len + QUAD_MARGIN, corner.x > 0.0);
    let position = p0 + along * t + corner.y * (half + QUAD_MARGIN) * n;
    out.position = vec4<f32>(position / size * 2.0 - 1.0, 0.0, 1.0);
    out.start = vec4<f32>(p0, t);
    out.size = vec2<f32>(len, half);
    return out;
}

@fragment
fn fs_main(in: VertexOutput) -> @location(0) vec4<f32> {
    let i = in.instance_index;
    let c = plot_centre(in.position, u.origin);
    let start = in.start.xy;
    let t = in.start.zw;
    // Between the flat ends, each end's rim moved as in_band moves the sides: of two
    // segments one after the other along one line, one keeps a centre where they meet.
    let along = dot(c - start, t);
    let from_start = along + select(-BAND_NUDGE, BAND_NUDGE, rim_kept(-t));
    let to_end = in.size.x - along + select(-BAND_NUDGE, BAND_NUDGE, rim_kept(t));
    if (!(from_start >= 0.0 && to_end > 0.0 && in_band(c, start, t, in.size.y)) || !is_filtered_in(i)) {
        discard;
    }
    return stroke_rgba_at(i, is_selected_in(i));
}
