// A value per element, normalised by the domain, optionally reversed, then mapped
// through the colormap function inserted below.
{{fill_color_values_column}}

{{colormap_fn_source}}

fn get_fill_color(instance_index: u32) -> vec3<f32> {
    let x = fill_color_values_at(instance_index);
    let lo = {{fill_color_domain}}.x;
    let hi = {{fill_color_domain}}.y;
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
    if ({{fill_color_reverse}} == 1u) {
        t = 1.0 - t;
    }
    return {{colormap_fn_name}}(t).rgb;
}
