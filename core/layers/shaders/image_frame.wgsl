// What the image layers' shaders share: the vertex stage, one quad over the image placed
// from its size and pixel offset, through the model matrix, the camera and the aspect
// ratio on Data axes (texture coordinate (0, 0) is the image's top-left corner: image row 0 lies at
// the top); the texel under a fragment; and the rounding of output colours to the bytes
// the SVG raster holds.
//
// An image whose corners lie far beyond the view comes as its part inside the view box,
// placed and measured in double on the CPU (u.quad_cut): a quad reaching 1e10 pixels away
// is drawn only in part by the rasteriser, and a texture coordinate of the whole image in
// 32 bits cannot tell where a texel thousands of pixels wide begins. Its texture
// coordinates are then texels counted from u.texel_base, a texel near the middle of the
// part, so that they stay small and exact.

struct VSOut {
    @builtin(position) position: vec4<f32>,
    @location(0) tex_coord: vec2<f32>,
}

const UNITS_DATA: u32 = 1u;
const UNITS_NORMALIZED: u32 = 2u;

@vertex
fn vs_main(@builtin(vertex_index) vertex_index: u32) -> VSOut {
    var corners = array<vec2<f32>, 4>(
        vec2<f32>(0.0, 0.0),
        vec2<f32>(1.0, 0.0),
        vec2<f32>(0.0, 1.0),
        vec2<f32>(1.0, 1.0),
    );
    var tex_coords = array<vec2<f32>, 4>(
        vec2<f32>(0.0, 1.0),
        vec2<f32>(1.0, 1.0),
        vec2<f32>(0.0, 0.0),
        vec2<f32>(1.0, 0.0),
    );
    var out: VSOut;
    if (u.quad_cut == 1u) {
        let q = u.quad[vertex_index % 4u];
        out.position = vec4<f32>(q.xy, 0.0, 1.0);
        out.tex_coord = q.zw;
        return out;
    }
    let corner = corners[vertex_index % 4u];
    // Image space through the model matrix, the camera and the aspect ratio, each axis in
    // its units: the placement the CPU made (gpu_placement.wgsl), which starts at the
    // image's pixel offset (u.pixel_offset is then 0).
    out.position = vec4<f32>(place_clip(u.placement, corner * u.img_size + u.pixel_offset), 0.0, 1.0);
    out.tex_coord = tex_coords[vertex_index % 4u];
    return out;
}

// Where the fragment lies in the image, in texels from its top-left corner.
fn image_position(tex_coord: vec2<f32>) -> vec2<f32> {
    if (u.quad_cut == 1u) {
        return u.texel_base + tex_coord;
    }
    return tex_coord * u.img_size;
}

// The image pixel under the fragment; a coordinate on the far edge stays on the last one.
fn image_texel(tex_coord: vec2<f32>) -> vec2<u32> {
    var t = floor(tex_coord * u.img_size);
    if (u.quad_cut == 1u) {
        t = u.texel_base + floor(tex_coord);
    }
    return vec2<u32>(clamp(t, vec2<f32>(0.0, 0.0), u.img_size - vec2<f32>(1.0, 1.0)));
}

// The colour target rounds a component to the nearest byte with ties to even, the SVG
// raster with ties away from zero. Rounded here as the raster rounds, a colour reaches
// the target as an exact byte level, so that opaque pixels are the same bytes on both.
fn byte_levels(c: vec3<f32>) -> vec3<f32> {
    let x = clamp(c, vec3<f32>(0.0), vec3<f32>(1.0)) * 255.0;
    let f = floor(x);
    return (f + select(vec3<f32>(0.0), vec3<f32>(1.0), x - f >= vec3<f32>(0.5))) / 255.0;
}
