// The placement the path primitives share with the mark layers (and with the CPU's
// positioning::get_point_position): the model matrix first, then per axis a Pixels or
// Normalized position in the plot rectangle, or a Data position through the aspect-ratio
// matrix and the camera, which act in clip space. Needs `scale`, `translate`,
// `get_aspect_ratio_mat` and a uniform block `u` with layer_size, camera_view,
// model_matrix, data_unit_mode_x/y, aspect_ratio_mode and aspect_ratio_alignment_mode.

const PATH_UNITS_DATA: u32 = 1u;
const PATH_UNITS_NORMALIZED: u32 = 2u;

// 0-1 placement of data coordinates: NDC_TO_NORM * (aspect * camera) * NORM_TO_NDC. It
// is the same for every point of a draw: a shader that places several points computes it
// once and hands it to the `_with` forms below.
fn path_data_to_norm() -> mat4x4<f32> {
    let norm_to_ndc = translate(-1.0, -1.0, 0.0) * scale(2.0, 2.0, 1.0);
    let ndc_to_norm = translate(0.5, 0.5, 0.0) * scale(0.5, 0.5, 1.0);
    let mvp = get_aspect_ratio_mat(u.layer_size.x / u.layer_size.y, u.aspect_ratio_mode,
                                   u.aspect_ratio_alignment_mode) * u.camera_view;
    return ndc_to_norm * mvp * norm_to_ndc;
}

// The clip-space (NDC) x and y of the model point (x, y).
fn project_point(x: f32, y: f32) -> vec2<f32> {
    return project_point_with(path_data_to_norm(), x, y);
}

fn project_point_with(data_to_norm: mat4x4<f32>, x: f32, y: f32) -> vec2<f32> {
    let o = u.model_matrix * vec4<f32>(x, y, 0.0, 1.0);
    let norm_to_ndc = translate(-1.0, -1.0, 0.0) * scale(2.0, 2.0, 1.0);
    var pn = vec2<f32>(o.x / u.layer_size.x, o.y / u.layer_size.y);
    if (u.data_unit_mode_x == PATH_UNITS_NORMALIZED) {
        pn.x = o.x;
    }
    if (u.data_unit_mode_y == PATH_UNITS_NORMALIZED) {
        pn.y = o.y;
    }
    let pixel_path = (norm_to_ndc * vec4<f32>(pn, 0.0, 1.0)).xy;
    let x_data = u.data_unit_mode_x == PATH_UNITS_DATA;
    let y_data = u.data_unit_mode_y == PATH_UNITS_DATA;
    if (!x_data && !y_data) {
        return pixel_path;
    }
    let q = data_to_norm * o;
    var out = (norm_to_ndc * vec4<f32>(q.xy, 0.0, 1.0)).xy;
    if (!x_data) {
        out.x = pixel_path.x;
    }
    if (!y_data) {
        out.y = pixel_path.y;
    }
    return out;
}

// Pixels of the inner plot area from its bottom-left corner, and back.
fn ndc_to_px(ndc: vec2<f32>) -> vec2<f32> {
    return (ndc + 1.0) * 0.5 * u.layer_size;
}

fn px_to_ndc(px: vec2<f32>) -> vec2<f32> {
    return px / u.layer_size * 2.0 - 1.0;
}

// A stroke width in its unit as pixels: Data widths go through the model matrix and the
// data placement as a displacement (w = 0) and are measured on y; Normalized widths are
// a fraction of the inner height.
fn stroke_pixels_with(data_to_norm: mat4x4<f32>, w: f32, unit_mode: u32) -> f32 {
    if (unit_mode == PATH_UNITS_DATA) {
        let d = data_to_norm * (u.model_matrix * vec4<f32>(w, w, 0.0, 0.0));
        return abs(d.y) * u.layer_size.y;
    }
    if (unit_mode == PATH_UNITS_NORMALIZED) {
        return w * u.layer_size.y;
    }
    return w;
}
