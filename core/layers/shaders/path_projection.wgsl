// The placement the path primitives share with the mark layers (and with the CPU's
// positioning::clip_placement): the model matrix, the units of each axis, the camera and
// the aspect ratio, all in the block `u.placement` (gpu_placement.wgsl), which takes the
// coordinates as the layer handed them, relative to the view. Needs a uniform block `u`
// with layer_size and placement.

const PATH_UNITS_DATA: u32 = 1u;
const PATH_UNITS_NORMALIZED: u32 = 2u;

// The clip-space (NDC) x and y of the point (x, y) as the layer's data holds it.
fn project_point(x: f32, y: f32) -> vec2<f32> {
    return place_clip(u.placement, vec2<f32>(x, y));
}

// Pixels of the inner plot area from its bottom-left corner, and back.
fn ndc_to_px(ndc: vec2<f32>) -> vec2<f32> {
    return (ndc + 1.0) * 0.5 * u.layer_size;
}

fn px_to_ndc(px: vec2<f32>) -> vec2<f32> {
    return px / u.layer_size * 2.0 - 1.0;
}

// A stroke width in its unit as pixels: Data widths go through the data placement as a
// displacement (w, w) and are measured on y, clip space spanning 2 across the plot;
// Normalized widths are a fraction of the inner height.
fn stroke_pixels(w: f32, unit_mode: u32) -> f32 {
    if (unit_mode == PATH_UNITS_DATA) {
        return abs(data_vector_clip(u.placement, vec2<f32>(w, w)).y) * 0.5 * u.layer_size.y;
    }
    if (unit_mode == PATH_UNITS_NORMALIZED) {
        return w * u.layer_size.y;
    }
    return w;
}
