// Turns the premultiplied colour left by the layered pass into straight alpha.

@group(0) @binding(0) var src_tex: texture_2d<f32>;

struct VertexOutput {
    @builtin(position) position: vec4<f32>,
};

// One triangle larger than the target covers every pixel, so no vertex buffer is needed.
@vertex
fn vs_main(@builtin(vertex_index) vertex_index: u32) -> VertexOutput {
    var corners = array<vec2<f32>, 3>(
        vec2<f32>(-1.0, -1.0),
        vec2<f32>(3.0, -1.0),
        vec2<f32>(-1.0, 3.0),
    );
    var out: VertexOutput;
    out.position = vec4<f32>(corners[vertex_index], 0.0, 1.0);
    return out;
}

@fragment
fn fs_main(@builtin(position) position: vec4<f32>) -> @location(0) vec4<f32> {
    let texel = textureLoad(src_tex, vec2<i32>(floor(position.xy)), 0);
    // Fully transparent texels keep their colour: there is nothing to divide by.
    if (texel.a > 0.0) {
        return vec4<f32>(texel.rgb / texel.a, texel.a);
    }
    return texel;
}
