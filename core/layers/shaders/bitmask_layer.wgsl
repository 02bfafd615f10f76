// Label masks: every fragment loops over the channels at run time, reads the label under
// it, and paints the object's boundary band or its interior with the colour, opacity and
// band width that the generated getters give for that channel and object. Channels are
// mixed in channel order from black; a fragment no channel paints is discarded.

{{gpu_placement}}
{{flat_texel_coord}}

struct Channel {
    fill_color_mode: u32,
    fill_color_static: vec4<f32>,
    fill_color_reverse: u32,
    fill_color_domain: vec2<f32>,
    stroke_color_mode: u32,
    stroke_color_static: vec4<f32>,
    stroke_color_reverse: u32,
    stroke_color_domain: vec2<f32>,
    fill_opacity: f32,
    stroke_opacity: f32,
    stroke_width: f32,
    filled: u32,
    stroked: u32,
    // The answers of criteria lists that read no texture, 1 or 0.
    is_filtered_in: u32,
    is_selected_in: u32,
    // Labels from object_count + 1 on have no values in the channel's lists: no objects.
    object_count: u32,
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

struct Uniforms {
    layer_size: vec2<f32>,
    placement: GpuPlacement,
    data_unit_mode_x: u32,
    data_unit_mode_y: u32,
    aspect_ratio_mode: u32,
    aspect_ratio_alignment_mode: u32,
    img_size: vec2<f32>,
    pixel_offset: vec2<f32>,
    model_matrix: mat4x4<f32>,
    opacity: f32,
    stroke_width_unit_mode: u32,
    x_stride: u32,
    y_stride: u32,
    c_stride: u32,
    num_channels: u32,
    // The quad cut to the view (image_frame): when quad_cut is 1, each corner's clip-space
    // position (xy) and texel coordinates from texel_base (zw).
    @align(16) quad_cut: u32,
    texel_base: vec2<f32>,
    quad: array<vec4<f32>, 4>,
    channels: array<Channel>,
}

@group(0) @binding(0) var<storage, read> u: Uniforms;
@group(0) @binding(1) var mask_data: texture_2d<{{mask_data_dtype}}>;

{{image_frame}}

{{bitmask_sample}}
{{bitmask_is_edge}}
{{bitmask_stroke_width_texels}}

{{colormap_functions}}

{{channel_functions}}

{{channel_dispatchers}}

@fragment
fn fs_main(in: VSOut) -> @location(0) vec4<f32> {
    let p = image_position(in.tex_coord);
    let px = image_texel(in.tex_coord);
    let w = u32(u.img_size.x);
    let h = u32(u.img_size.y);
    var colour = vec3<f32>(0.0, 0.0, 0.0);
    var alpha = 0.0;
    var drawn = false;
    for (var c = 0u; c < u.num_channels; c = c + 1u) {
        let channel = u.channels[c];
        if (channel.filled != 1u && channel.stroked != 1u) {
            continue;
        }
        let raw = bitmask_sample(c, px);
        if (raw == 0) {
            continue;
        }
        let label_index = bitcast<u32>(raw) - 1u;
        if (label_index >= channel.object_count) {
            continue;
        }
        // A filtered-out object is no object.
        if (!get_channel_is_filtered_in(c, label_index)) {
            continue;
        }
        let selected = get_channel_is_selected_in(c, label_index);
        var width = get_channel_stroke_width(c, label_index);
        if (!selected && channel.enable_background_stroke_width == 1u) {
            width = channel.background_stroke_width;
        }
        var colour_c = vec3<f32>(0.0, 0.0, 0.0);
        var alpha_c = 0.0;
        if (channel.stroked == 1u && bitmask_is_edge(c, p, raw, w, h, bitmask_stroke_width_texels(width))) {
            colour_c = get_channel_stroke_color(c, label_index);
            if (!selected && channel.enable_background_stroke_color == 1u) {
                colour_c = channel.background_stroke_color.rgb;
            }
            alpha_c = get_channel_stroke_opacity(c, label_index);
            if (!selected && channel.enable_background_stroke_opacity == 1u) {
                alpha_c = channel.background_stroke_opacity;
            }
        } else if (channel.filled == 1u) {
            colour_c = get_channel_fill_color(c, label_index);
            if (!selected && channel.enable_background_fill_color == 1u) {
                colour_c = channel.background_fill_color.rgb;
            }
            alpha_c = get_channel_fill_opacity(c, label_index);
            if (!selected && channel.enable_background_fill_opacity == 1u) {
                alpha_c = channel.background_fill_opacity;
            }
        } else {
            continue;
        }
        // mix(colour, colour_c, alpha_c), in the form the CPU raster computes it.
        colour = colour + alpha_c * (colour_c - colour);
        alpha = max(alpha, alpha_c);
        drawn = true;
    }
    if (!drawn) {
        discard;
    }
    return vec4<f32>(byte_levels(colour), alpha * u.opacity);
}
