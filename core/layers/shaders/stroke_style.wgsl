// The style of one element of a stroked primitive. Needs the stroke's style modules, the
// path projection and a uniform block `u` with the stroke fields.

// Half the stroke width in pixels; an unselected element takes the background width when
// its switch is set.
fn stroke_half_width(data_to_norm: mat4x4<f32>, index: u32) -> f32 {
    var w = get_stroke_width(index);
    if (!is_selected_in(index) && u.enable_background_stroke_width == 1u) {
        w = u.background_stroke_width;
    }
    return stroke_pixels_with(data_to_norm, w, u.stroke_width_unit_mode) * 0.5;
}

// The straight-alpha colour of the element's fragments; an element the filter excludes
// draws nothing. Fragment stage only.
fn stroke_fragment(index: u32) -> vec4<f32> {
    if (!is_filtered_in(index)) {
        discard;
    }
    let selected = is_selected_in(index);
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
