// The stroke of one element with the background rule: an element outside the selection
// takes each background value whose switch is set. Needs the stroke's style modules, the
// selection module and a uniform block `u` with the stroke's background fields.

// A negative width draws no stroke, as SVG readers draw none of one.
fn stroke_width_at(index: u32) -> f32 {
    var w = get_stroke_width(index);
    if (!is_selected_in(index) && u.enable_background_stroke_width == 1u) {
        w = u.background_stroke_width;
    }
    return max(w, 0.0);
}

// The straight-alpha stroke colour of the element.
fn stroke_rgba_at(index: u32, selected: bool) -> vec4<f32> {
    var color = get_stroke_color(index);
    var opacity = get_stroke_opacity(index);
    if (!selected && u.enable_background_stroke_color == 1u) {
        color = u.background_stroke_color.rgb;
    }
    if (!selected && u.enable_background_stroke_opacity == 1u) {
        opacity = u.background_stroke_opacity;
    }
    return vec4<f32>(color, opacity);
}
