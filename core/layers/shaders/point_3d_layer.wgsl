// One quad per point, four strip vertices, drawn as an instance of a strip or as two
// triangles of a list (quad_strips.wgsl, quad_list.wgsl): a screen-aligned quad around
// the point's projection (a fixed 45-degree perspective after the request's camera),
// widened in proportion to w so that the marker keeps its pixel radius at every depth.
// Circles are anti-aliased over one screen-space derivative of the distance.

{{flat_texel_coord}}
{{quad_form}}

struct Point3dLayerUniforms {
    layer_size: vec2<f32>,
    // The camera relative to the eye: it takes shifted coordinates (below).
    camera_view: mat4x4<f32>,
    point_radius: f32,
    point_shape_mode: u32,
    fill_color_mode: u32,
    fill_color: vec4<f32>,
    fill_color_reverse: u32,
    fill_color_domain: vec2<f32>,
    // A coordinate v as its texture holds it is shifted to (v - shift_origin) *
    // shift_scale: the eye subtracted, a power of two applied. 0 and 1 on an axis whose
    // coordinates the CPU shifted.
    shift_origin: vec4<f32>,
    shift_scale: vec4<f32>,
}

@group(0) @binding(0) var<uniform> u: Point3dLayerUniforms;
@group(0) @binding(1) var x_coords: texture_2d<{{x_coords_dtype}}>;
@group(0) @binding(2) var y_coords: texture_2d<{{y_coords_dtype}}>;
@group(0) @binding(3) var z_coords: texture_2d<{{z_coords_dtype}}>;

{{color_module}}

const SHAPE_CIRCLE: u32 = 1u;
const FOV_Y: f32 = 0.785398;
const NEAR: f32 = 0.1;
const FAR: f32 = 100.0;

struct VertexOutput {
    @builtin(position) position: vec4<f32>,
    @location(0) corner: vec2<f32>,
    @location(1) @interpolate(flat) instance_index: u32,
}

fn load_x(i: u32) -> f32 {
    return f32(textureLoad(x_coords, flat_texel_coord(i, textureDimensions(x_coords).x), 0).x);
}

fn load_y(i: u32) -> f32 {
    return f32(textureLoad(y_coords, flat_texel_coord(i, textureDimensions(y_coords).x), 0).x);
}

fn load_z(i: u32) -> f32 {
    return f32(textureLoad(z_coords, flat_texel_coord(i, textureDimensions(z_coords).x), 0).x);
}

fn perspective(aspect: f32) -> mat4x4<f32> {
    let f = 1.0 / tan(FOV_Y / 2.0);
    let nf = 1.0 / (NEAR - FAR);
    return mat4x4<f32>(
        vec4<f32>(f / aspect, 0.0, 0.0, 0.0),
        vec4<f32>(0.0, f, 0.0, 0.0),
        vec4<f32>(0.0, 0.0, (FAR + NEAR) * nf, -1.0),
        vec4<f32>(0.0, 0.0, 2.0 * FAR * NEAR * nf, 0.0),
    );
}

@vertex
fn vs_main(@builtin(vertex_index) form_vertex: u32, @builtin(instance_index) form_instance: u32) -> VertexOutput {
    let i = quad_element(form_vertex, form_instance);
    let vertex_index = quad_strip_vertex(form_vertex, form_instance);
    let size = u.layer_size;
    let v = vec3<f32>(load_x(i), load_y(i), load_z(i));
    let p = vec4<f32>((v - u.shift_origin.xyz) * u.shift_scale.xyz, 1.0);
    let c = perspective(size.x / size.y) * u.camera_view * p;

    var corners = array<vec2<f32>, 4>(
        vec2<f32>(-1.0, -1.0),
        vec2<f32>(1.0, -1.0),
        vec2<f32>(-1.0, 1.0),
        vec2<f32>(1.0, 1.0),
    );
    let corner = corners[vertex_index % 4u];
    // Clip units per pixel of radius, scaled by w to survive the perspective division.
    let offset = vec2<f32>(u.point_radius * 2.0 / size.x, u.point_radius * 2.0 / size.y);

    var out: VertexOutput;
    out.position = vec4<f32>(c.xy + corner * offset * c.w, c.z, c.w);
    out.corner = corner;
    out.instance_index = i;
    return out;
}

@fragment
fn fs_main(in: VertexOutput) -> @location(0) vec4<f32> {
    var alpha = 1.0;
    if (u.point_shape_mode == SHAPE_CIRCLE) {
        let d = length(in.corner);
        let e = fwidth(d);
        alpha = 1.0 - smoothstep(1.0 - e, 1.0 + e, d);
        if (alpha < 0.001) {
            discard;
        }
    }
    return vec4<f32>(get_fill_color(in.instance_index), alpha);
}
