// What the image layers' shaders share: the vertex stage, one quad over the image placed
// from its size, pixel offset and model matrix, through the camera and the aspect ratio on
// Data axes (texture coordinate (0, 0) is the image's top-left corner: image row 0 lies at
// the top); and the rounding of output colours to the bytes the SVG raster holds.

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
    let corner = corners[vertex_index % 4u];
    let p = u.model_matrix * vec4<f32>(corner * u.img_size + u.pixel_offset, 0.0, 1.0);

    let norm_to_ndc = translate(-1.0, -1.0, 0.0) * scale(2.0, 2.0, 1.0);
    let ndc_to_norm = translate(0.5, 0.5, 0.0) * scale(0.5, 0.5, 1.0);
    let x_data = u.data_unit_mode_x == UNITS_DATA;
    let y_data = u.data_unit_mode_y == UNITS_DATA;

    // Pixels count from the plot rectangle's bottom-left corner; Normalized spans it 0 to 1.
    var n = vec2<f32>(p.x / u.layer_size.x, p.y / u.layer_size.y);
    if (u.data_unit_mode_x == UNITS_NORMALIZED) {
        n.x = p.x;
    }
    if (u.data_unit_mode_y == UNITS_NORMALIZED) {
        n.y = p.y;
    }
    let pixel = norm_to_ndc * vec4<f32>(n, 0.0, 1.0);
    var position = pixel;
    if (x_data || y_data) {
        let aspect = get_aspect_ratio_mat(u.layer_size.x / u.layer_size.y, u.aspect_ratio_mode, u.aspect_ratio_alignment_mode);
        let q = (ndc_to_norm * (aspect * u.camera_view) * norm_to_ndc) * p;
        position = norm_to_ndc * vec4<f32>(q.x, q.y, 0.0, 1.0);
        if (!x_data) {
            position.x = pixel.x;
        }
        if (!y_data) {
            position.y = pixel.y;
        }
    }

    var out: VSOut;
    out.position = position;
    out.tex_coord = tex_coords[vertex_index % 4u];
    return out;
}

// The colour target rounds a component to the nearest byte with ties to even, the SVG
// raster with ties away from zero. Rounded here as the raster rounds, a colour reaches
// the target as an exact byte level, so that opaque pixels are the same bytes on both.
fn byte_levels(c: vec3<f32>) -> vec3<f32> {
    let x = clamp(c, vec3<f32>(0.0), vec3<f32>(1.0)) * 255.0;
    let f = floor(x);
    return (f + select(vec3<f32>(0.0), vec3<f32>(1.0), x - f >= vec3<f32>(0.5))) / 255.0;
}
