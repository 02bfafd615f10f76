// Where a layer's coordinates land in clip space: the placement the CPU made in double
// (model matrix, camera, aspect ratio and units together), handed over relative to the
// view so that 32 bits hold it (gpu_placement.hpp). A mark layer's uniform block holds it
// at byte 16.
struct GpuPlacement {
    // Clip x of shifted coordinates d: x.x * d.x + x.y * d.y + x.z. x.w scales data-unit
    // lengths before `length` takes them.
    x: vec4<f32>,
    // Clip y likewise; y.w is 0.
    y: vec4<f32>,
    // A coordinate v as its texture holds it is shifted to d = (v - shift.xy) * shift.zw:
    // the view's middle subtracted and a power of two applied. (0, 0, 1, 1) on an axis
    // whose coordinates the CPU shifted.
    shift: vec4<f32>,
    // The linear part of the all-Data placement, row by row: a data-unit vector (a radius
    // or width on both axes, through the model matrix, the camera and the aspect ratio).
    length: vec4<f32>,
}

// The clip-space position of coordinates v as the layer's textures hold them.
fn place_clip(g: GpuPlacement, v: vec2<f32>) -> vec2<f32> {
    let d = vec3<f32>((v - g.shift.xy) * g.shift.zw, 1.0);
    return vec2<f32>(dot(g.x.xyz, d), dot(g.y.xyz, d));
}

// The clip-space vector of a displacement a in data units (translations drop out).
fn data_vector_clip(g: GpuPlacement, a: vec2<f32>) -> vec2<f32> {
    let s = a * g.x.w;
    return vec2<f32>(g.length.x * s.x + g.length.y * s.y, g.length.z * s.x + g.length.w * s.y);
}
