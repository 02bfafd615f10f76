// The fill of one element with the background rule: an element outside the selection
// takes each background value whose switch is set. Needs the fill's colour and opacity
// modules and a uniform block `u` with the fill's background fields.

// The straight-alpha fill colour of the element.
fn fill_rgba_at(index: u32, selected: bool) -> vec4<f32> {
    var color = get_fill_color(index);
    var opacity = get_fill_opacity(index);
    if (!selected && u.enable_background_fill_color == 1u) {
        color = u.background_fill_color.rgb;
    }
    if (!selected && u.enable_background_fill_opacity == 1u) {
        opacity = u.background_fill_opacity;
    }
    return vec4<f32>(color, opacity);
}
