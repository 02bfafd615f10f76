// A multichannel image: every fragment reads its image pixel's value in each channel,
// windows it and adds the channel's colour times the result. One run-time loop over the
// storage array serves any channel count; the strides serve every axis order.

{{gpu_placement}}
{{flat_texel_coord}}

struct Channel {
    window: vec2<f32>,
    color: vec3<f32>,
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
@group(0) @binding(1) var img_data: texture_2d<{{img_data_dtype}}>;

{{image_frame}}

// NaN is recognised by its bits: a comparison of a value with itself may be folded away.
fn is_nan(x: f32) -> bool {
    return (bitcast<u32>(x) & 0x7fffffffu) > 0x7f800000u;
}

@fragment
fn fs_main(in: VSOut) -> @location(0) vec4<f32> {
    let texel = image_texel(in.tex_coord);
    let width = textureDimensions(img_data).x;
    var colour = vec3<f32>(0.0, 0.0, 0.0);
    var has_nan = false;
    for (var c = 0u; c < u.num_channels; c = c + 1u) {
        let idx = texel.y * u.y_stride + texel.x * u.x_stride + c * u.c_stride;
        let v = f32(textureLoad(img_data, flat_texel_coord(idx, width), 0).x);
        let channel = u.channels[c];
        var span = channel.window.y - channel.window.x;
        if (is_nan(span) || span < 0.0005) {
            span = 0.0005;
        }
        let t = (v - channel.window.x) / span;
        // clamp leaves NaN undefined; a NaN intensity turns the whole pixel black.
        if (is_nan(t)) {
            has_nan = true;
        } else {
            colour = colour + channel.color * clamp(t, 0.0, 1.0);
        }
    }
    if (has_nan) {
        colour = vec3<f32>(0.0, 0.0, 0.0);
    }
    // Bright channels saturate at full intensity.
    return vec4<f32>(byte_levels(colour), u.opacity);
}
