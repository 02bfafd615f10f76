// A flat list of triangles, three vertices each, read by vertex index from two data
// textures: the interleaved x, y coordinates and, per vertex, the element whose colour,
// opacity and criteria apply. A tangled outline's fan is drawn with "fs_winding", which
// only counts its windings in the stencil; its cover then paints with "fs_main".

{{gpu_placement}}
{{flat_texel_coord}}

struct TriangulatedLayerUniforms {
    layer_size: vec2<f32>,
    placement: GpuPlacement,
    data_unit_mode_x: u32,
    data_unit_mode_y: u32,
    aspect_ratio_mode: u32,
    aspect_ratio_alignment_mode: u32,
    model_matrix: mat4x4<f32>,
    fill_color_mode: u32,
    fill_color: vec4<f32>,
    fill_color_reverse: u32,
    fill_color_domain: vec2<f32>,
    fill_opacity: f32,
    background_fill_color: vec4<f32>,
    background_fill_opacity: f32,
    enable_background_fill_color: u32,
    enable_background_fill_opacity: u32,
}

@group(0) @binding(0) var<uniform> u: TriangulatedLayerUniforms;
@group(0) @binding(1) var vertices: texture_2d<{{vertices_dtype}}>;
@group(0) @binding(2) var vertex_color_index: texture_2d<{{vertex_color_index_dtype}}>;

{{path_projection}}

{{fill_color_module}}
{{fill_opacity_module}}
{{filtering_module}}
{{selection_module}}
{{fill_background}}

struct VertexOutput {
    @builtin(position) position: vec4<f32>,
    @location(0) @interpolate(flat) color_index: u32,
}

fn load_coordinate(element: u32) -> f32 {
    return f32(textureLoad(vertices, flat_texel_coord(element, textureDimensions(vertices).x), 0).x);
}

@vertex
fn vs_main(@builtin(vertex_index) vertex_index: u32) -> VertexOutput {
    let ndc = project_point(load_coordinate(2u * vertex_index), load_coordinate(2u * vertex_index + 1u));
    let index_texel = flat_texel_coord(vertex_index, textureDimensions(vertex_color_index).x);
    var out: VertexOutput;
    out.position = vec4<f32>(ndc, 0.0, 1.0);
    out.color_index = u32(textureLoad(vertex_color_index, index_texel, 0).x);
    return out;
}

@fragment
fn fs_main(in: VertexOutput) -> @location(0) vec4<f32> {
    let index = in.color_index;
    if (!is_filtered_in(index)) {
        discard;
    }
    return fill_rgba_at(index, is_selected_in(index));
}

// Counts the fragment in the stencil and paints nothing; an element filtered out counts
// nowhere, as its cover paints nowhere and so leaves the stencil as it was.
@fragment
fn fs_winding(in: VertexOutput) -> @location(0) vec4<f32> {
    if (!is_filtered_in(in.color_index)) {
        discard;
    }
    return vec4<f32>(0.0);
}
