// A value per element, normalised by the domain, optionally reversed, then mapped
// through the colormap function inserted below.
@group(0) @binding({{fill_color_values_bidx}}) var fill_color_values: texture_2d<{{fill_color_values_dtype}}>;

{{colormap_fn_source}}

fn get_fill_color(instance_index: u32) -> vec3<f32> {
    let x = f32(textureLoad(fill_color_values, flat_texel_coord(instance_index, textureDimensions(fill_color_values).x), 0).x);
    let lo = u.fill_color_domain.x;
    let hi = u.fill_color_domain.y;
    // NaN tests on the bits: comparisons of a value with itself may be folded away.
    var d = hi - lo;
    if ((bitcast<u32>(d) & 0x7fffffffu) > 0x7f800000u) {
        d = 1e-20;
    }
    d = max(d, 1e-20);
    var t = (x - lo) / d;
    if ((bitcast<u32>(t) & 0x7fffffffu) > 0x7f800000u) {
        return vec3<f32>(0.0, 0.0, 0.0);
    }
    t = clamp(t, 0.0, 1.0);
    if (u.fill_color_reverse == 1u) {
        t = 1.0 - t;
    }
    return {{colormap_fn_name}}(t).rgb;
}
