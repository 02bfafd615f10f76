// What the one-quad-per-element marks (rectangles, lines) share in their vertex stage.
// Positions live in the 0-1 space of the plot rectangle; the camera and the aspect-ratio
// matrix act in clip space between the two conversions. Needs the matrix helpers, the
// constants UNITS_DATA and UNITS_NORMALIZED and a uniform block `u` with the placement
// fields.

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

// From the 0-1 space to clip space.
fn unit_to_clip() -> mat4x4<f32> {
    return translate(-1.0, -1.0, 0.0) * scale(2.0, 2.0, 1.0);
}

// The camera and the aspect-ratio matrix, taking the 0-1 space to itself.
fn plot_view(size: vec2<f32>) -> mat4x4<f32> {
    let aspect = get_aspect_ratio_mat(size.x / size.y, u.aspect_ratio_mode, u.aspect_ratio_alignment_mode);
    let from_clip = translate(0.5, 0.5, 0.0) * scale(0.5, 0.5, 1.0);
    return from_clip * aspect * u.camera_view * unit_to_clip();
}

// A point (after the model matrix) in the 0-1 space, axis by axis: pixel and normalized
// coordinates ignore the camera and the aspect ratio.
fn place_in_plot(p: vec4<f32>, view: mat4x4<f32>, size: vec2<f32>) -> vec2<f32> {
    var n = vec2<f32>(p.x / size.x, p.y / size.y);
    if (u.data_unit_mode_x == UNITS_NORMALIZED) {
        n.x = p.x;
    }
    if (u.data_unit_mode_y == UNITS_NORMALIZED) {
        n.y = p.y;
    }
    let m = view * p;
    if (u.data_unit_mode_x == UNITS_DATA) {
        n.x = m.x;
    }
    if (u.data_unit_mode_y == UNITS_DATA) {
        n.y = m.y;
    }
    return n;
}

// A width in data units measured by its height, as a fraction of the plot's height.
fn data_height(w: f32, view: mat4x4<f32>) -> f32 {
    return abs((view * (u.model_matrix * vec4<f32>(w, w, 0.0, 0.0))).y);
}
