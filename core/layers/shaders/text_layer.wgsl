// One instance per visible glyph, four strip vertices per instance: a quad placed at its
// element's anchor (projected like the mark layers' positions), offset and rotated in
// pixels, and textured with the glyph's coverage from the atlas. Glyph offsets and sizes
// are pixels at the text size; the anchor is placed in clip space.

{{rotate_z}}
{{gpu_placement}}
{{flat_texel_coord}}

struct TextLayerUniforms {
    layer_size: vec2<f32>,
    placement: GpuPlacement,
    data_unit_mode_x: u32,
    data_unit_mode_y: u32,
    text_size: f32,
    text_size_unit_mode: u32,
    aspect_ratio_mode: u32,
    aspect_ratio_alignment_mode: u32,
    model_matrix: mat4x4<f32>,
    text_rotation: f32,
    fill_color_mode: u32,
    fill_color: vec4<f32>,
    fill_color_reverse: u32,
    fill_color_domain: vec2<f32>,
    background_fill_color: vec4<f32>,
    enable_background_fill_color: u32,
}

@group(0) @binding(0) var<uniform> u: TextLayerUniforms;
@group(0) @binding(1) var glyph_tex: texture_2d<f32>;
@group(0) @binding(2) var glyph_sampler: sampler;

{{color_module}}
{{filtering_module}}
{{selection_module}}

struct GlyphInstance {
    @location(0) elem_pos: vec2<f32>,
    // Lower-left corner (x, y) of the glyph's quad relative to the anchor, then its width
    // and height, in pixels at the text size, y up, before rotation.
    @location(1) glyph_px: vec4<f32>,
    // u_left, v_top, u_right, v_bottom of the glyph's bitmap in the atlas.
    @location(2) uv_rect: vec4<f32>,
    // Carried as an integer: a float holds element indices exactly only up to 2^24.
    @location(3) elem_index: u32,
}

struct VertexOutput {
    @builtin(position) position: vec4<f32>,
    @location(0) uv: vec2<f32>,
    @location(1) @interpolate(flat) elem_index: u32,
}

@vertex
fn vs_main(@builtin(vertex_index) vertex_index: u32, g: GlyphInstance) -> VertexOutput {
    let size = u.layer_size;

    var corners = array<vec2<f32>, 4>(
        vec2<f32>(-1.0, -1.0),
        vec2<f32>(1.0, -1.0),
        vec2<f32>(-1.0, 1.0),
        vec2<f32>(1.0, 1.0),
    );
    let corner = corners[vertex_index % 4u];
    // The quad's bottom edge samples the bitmap's bottom row, its top edge the top row.
    let cx = f32(vertex_index & 1u);
    let cy = f32((vertex_index >> 1u) & 1u);
    let uv = vec2<f32>(g.uv_rect.x + cx * (g.uv_rect.z - g.uv_rect.x), g.uv_rect.w + cy * (g.uv_rect.y - g.uv_rect.w));

    // The anchor in its units, through the model matrix and, on Data axes, the camera and
    // the aspect ratio: the placement the CPU made (gpu_placement.wgsl).
    let anchor = place_clip(u.placement, g.elem_pos);

    let rotation = rotate_z(u.text_rotation);
    let half = g.glyph_px.zw / 2.0;
    let centre = (rotation * vec4<f32>(g.glyph_px.xy + half, 0.0, 0.0)).xy / size;
    let centre_clip = anchor + centre * 2.0;
    let offset = (rotation * vec4<f32>(corner * half, 0.0, 0.0)).xy * 2.0 / size;

    var out: VertexOutput;
    out.position = vec4<f32>(centre_clip + offset, 0.0, 1.0);
    out.uv = uv;
    out.elem_index = g.elem_index;
    return out;
}

@fragment
fn fs_main(in: VertexOutput) -> @location(0) vec4<f32> {
    // Sampled before anything may discard, so that the sample stays in uniform control flow.
    let coverage = textureSample(glyph_tex, glyph_sampler, in.uv).r;
    let i = in.elem_index;
    if (!is_filtered_in(i)) {
        discard;
    }
    var color = get_fill_color(i);
    if (!is_selected_in(i) && u.enable_background_fill_color == 1u) {
        color = u.background_fill_color.rgb;
    }
    return vec4<f32>(color, coverage);
}
