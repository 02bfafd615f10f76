// The style of one element of a stroked primitive. Needs the stroke's style modules, the
// path projection and a uniform block `u` with the stroke fields.

{{stroke_background}}

// Half the stroke width in pixels; an unselected element takes the background width when
// its switch is set.
fn stroke_half_width(index: u32) -> f32 {
    return stroke_pixels(stroke_width_at(index), u.stroke_width_unit_mode) * 0.5;
}

// The straight-alpha colour of the element's fragments; an element the filter excludes
// draws nothing. Fragment stage only.
fn stroke_fragment(index: u32) -> vec4<f32> {
    if (!is_filtered_in(index)) {
        discard;
    }
    return stroke_rgba_at(index, is_selected_in(index));
}

// The triangle over the whole plot rectangle (and clipped to it) that clears a stroke's
// stencil marks.
@vertex
fn vs_clear(@builtin(vertex_index) vertex_index: u32) -> @builtin(position) vec4<f32> {
    let corner = vec2<f32>(f32(vertex_index & 1u), f32(vertex_index >> 1u));
    return vec4<f32>(corner * 4.0 - 1.0, 0.0, 1.0);
}

@fragment
fn fs_clear() {}
