// One quad per rectangle, four strip vertices, drawn as an instance of a strip or as two
// triangles of a list (quad_strips.wgsl, quad_list.wgsl): covering the rectangle and its
// border, which is centred on the edge (half outside, half inside). The fragment stage
// tells the border band from the interior by the fragment's place in the quad. Positions
// are placed in the 0-1 space of the plot rectangle (quad_mark.wgsl).

{{gpu_placement}}
{{flat_texel_coord}}
{{quad_form}}

struct RectLayerUniforms {
    layer_size: vec2<f32>,
    placement: GpuPlacement,
    data_unit_mode_x: u32,
    data_unit_mode_y: u32,
    stroke_width: f32,
    stroke_width_unit_mode: u32,
    aspect_ratio_mode: u32,
    aspect_ratio_alignment_mode: u32,
    model_matrix: mat4x4<f32>,
    fill_color_mode: u32,
    fill_color: vec4<f32>,
    fill_color_reverse: u32,
    fill_color_domain: vec2<f32>,
    fill_opacity: f32,
    stroke_color_mode: u32,
    stroke_color: vec4<f32>,
    stroke_color_reverse: u32,
    stroke_color_domain: vec2<f32>,
    stroke_opacity: f32,
    background_fill_color: vec4<f32>,
    background_stroke_color: vec4<f32>,
    background_fill_opacity: f32,
    background_stroke_opacity: f32,
    background_stroke_width: f32,
    enable_background_fill_color: u32,
    enable_background_stroke_color: u32,
    enable_background_fill_opacity: u32,
    enable_background_stroke_opacity: u32,
    enable_background_stroke_width: u32,
}

@group(0) @binding(0) var<uniform> u: RectLayerUniforms;
@group(0) @binding(1) var x0_coords: texture_2d<{{position_x0_coords_dtype}}>;
@group(0) @binding(2) var y0_coords: texture_2d<{{position_y0_coords_dtype}}>;
@group(0) @binding(3) var x1_coords: texture_2d<{{position_x1_coords_dtype}}>;
@group(0) @binding(4) var y1_coords: texture_2d<{{position_y1_coords_dtype}}>;

{{fill_color_module}}
{{stroke_color_module}}
{{stroke_width_module}}
{{fill_opacity_module}}
{{stroke_opacity_module}}
{{filtering_module}}
{{selection_module}}
{{quad_mark}}
{{stroke_background}}
{{fill_background}}

struct VertexOutput {
    @builtin(position) position: vec4<f32>,
    // (0, 0) to (1, 1) across the quad.
    @location(0) quad: vec2<f32>,
    @location(1) @interpolate(flat) instance_index: u32,
    // The rectangle without its border, in pixels.
    @location(2) @interpolate(flat) size_px: vec2<f32>,
    @location(3) @interpolate(flat) stroke_px: f32,
}

fn load_x0(i: u32) -> f32 {
    return f32(textureLoad(x0_coords, flat_texel_coord(i, textureDimensions(x0_coords).x), 0).x);
}

fn load_y0(i: u32) -> f32 {
    return f32(textureLoad(y0_coords, flat_texel_coord(i, textureDimensions(y0_coords).x), 0).x);
}

fn load_x1(i: u32) -> f32 {
    return f32(textureLoad(x1_coords, flat_texel_coord(i, textureDimensions(x1_coords).x), 0).x);
}

fn load_y1(i: u32) -> f32 {
    return f32(textureLoad(y1_coords, flat_texel_coord(i, textureDimensions(y1_coords).x), 0).x);
}

@vertex
fn vs_main(@builtin(vertex_index) form_vertex: u32, @builtin(instance_index) form_instance: u32) -> VertexOutput {
    let i = quad_element(form_vertex, form_instance);
    let vertex_index = quad_strip_vertex(form_vertex, form_instance);
    let size = u.layer_size;
    let sw = stroke_width_at(i);
    let corner = quad_corner(vertex_index);

    // The border width in pixels.
    let s = stroke_width_pixels(sw);

    // The two corners in the 0-1 space.
    let a = place_in_plot(vec2<f32>(load_x0(i), load_y0(i)));
    let b = place_in_plot(vec2<f32>(load_x1(i), load_y1(i)));

    // Half the border on each side; sign(0) is 0, so a rectangle without width or
    // height keeps a quad of no area and draws nothing.
    let centre = (a + b) / 2.0;
    let half = (b - a) / 2.0;
    let expanded = half + sign(half) * vec2<f32>(s / (2.0 * size.x), s / (2.0 * size.y));

    var out: VertexOutput;
    out.position = vec4<f32>(2.0 * (centre + expanded * corner) - 1.0, 0.0, 1.0);
    out.quad = (corner + 1.0) / 2.0;
    out.instance_index = i;
    out.size_px = abs(b - a) * size;
    out.stroke_px = s;
    return out;
}

@fragment
fn fs_main(in: VertexOutput) -> @location(0) vec4<f32> {
    let i = in.instance_index;
    if (!is_filtered_in(i)) {
        discard;
    }
    let selected = is_selected_in(i);
    let s = in.stroke_px;
    // The band is s pixels thick from the quad's outer edge inwards. Without a border a
    // fragment on the quad's very edge is interior too.
    let f = vec2<f32>(s / (in.size_px.x + s), s / (in.size_px.y + s));
    let q = in.quad;
    let interior = !(s > 0.0) || (q.x > f.x && q.x < 1.0 - f.x && q.y > f.y && q.y < 1.0 - f.y);

    if (interior) {
        return fill_rgba_at(i, selected);
    }
    return stroke_rgba_at(i, selected);
}
