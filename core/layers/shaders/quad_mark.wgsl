// What the one-quad-per-element marks (rectangles, lines) share in their vertex stage.
// Needs gpu_placement.wgsl and a uniform block `u` whose `placement` places the layer's
// coordinates, `layer_size` is the plot area's size in pixels and `stroke_width_unit_mode`
// the unit of its stroke widths.

const UNITS_DATA: u32 = 1u;
const UNITS_NORMALIZED: u32 = 2u;

// Vertex 0 to 3 of the strip: (-1, -1), (1, -1), (-1, 1), (1, 1).
fn quad_corner(vertex_index: u32) -> vec2<f32> {
    var corners = array<vec2<f32>, 4>(
        vec2<f32>(-1.0, -1.0),
        vec2<f32>(1.0, -1.0),
        vec2<f32>(-1.0, 1.0),
        vec2<f32>(1.0, 1.0),
    );
    return corners[vertex_index % 4u];
}

// A point as the coordinate textures hold it, in the 0-1 space of the plot rectangle: the
// placement the CPU made (gpu_placement.wgsl) holds the model matrix, the camera, the
// aspect ratio and each axis's units.
fn place_in_plot(v: vec2<f32>) -> vec2<f32> {
    return (place_clip(u.placement, v) + 1.0) / 2.0;
}

// A width in data units measured by its height, as a fraction of the plot's height.
fn data_height(w: f32) -> f32 {
    return abs(data_vector_clip(u.placement, vec2<f32>(w, w)).y) / 2.0;
}

// A stroke width in pixels; a width in data units is measured by its height.
fn stroke_width_pixels(sw: f32) -> f32 {
    if (u.stroke_width_unit_mode == UNITS_DATA) {
        return data_height(sw) * u.layer_size.y;
    }
    if (u.stroke_width_unit_mode == UNITS_NORMALIZED) {
        return sw * u.layer_size.y;
    }
    return sw;
}
