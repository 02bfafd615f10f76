// What the stroked marks and primitives share: the stroke of one element with the
// background rule, where an element outside the selection takes each background value
// whose switch is set (needs the stroke's style modules, the selection module and a
// uniform block `u` with the stroke's background fields); and which pixel centres a
// straight stroke's band holds (needs nothing).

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

// ---- The band of a straight stroke

// Which pixel centres the band holds is told by the fragment stage from its own centre,
// not by the rasteriser from the edges of a quad. The rasteriser snaps a quad's corners
// to a grid of 1/256 pixel: a stroke 1 pixel wide whose sides lie 1/512 pixel past two
// pixel centres has both sides half way between two grid steps, where the rounding of
// coordinates thousands of pixels large chooses, and it could paint the wrong column, or
// none. Measured here, both centres astride such a stroke are measured from one line, so
// that one of them is kept.

// A centre on the rim of a shape is kept as the rasteriser keeps one on a triangle's
// edge: where the shape lies to its right, or below it on a level edge (rim_kept). The
// rim is moved by this much, outwards where its centres are kept and inwards elsewhere,
// so that rounding does not choose: it is more than the rounding of a placement 8192
// pixels wide, so that a line 1 pixel wide along a pixel boundary keeps painting the
// column left of it or the row above, and less than the 1/512 pixel that the sides of
// the stroke above lie past their centres, so that it paints the column it holds.
const BAND_NUDGE: f32 = 1.0 / 1024.0;

// How far a stroke's quad (or triangle) reaches past the band or shape it stands for, so
// that the fragment stage alone says which pixel centres on its rim are kept: far more
// than the rasteriser's snapping moves a corner, and than BAND_NUDGE.
const QUAD_MARGIN: f32 = 1.0 / 64.0;

// The centre of the fragment at `position` (pixels of the render target, y down) in
// pixels of the plot area (y up) whose bottom-left corner in the render target is
// `origin`.
fn plot_centre(position: vec4<f32>, origin: vec2<f32>) -> vec2<f32> {
    return vec2<f32>(position.x - origin.x, origin.y - position.y);
}

// Whether centres on a straight rim whose outward normal is `outward` (y up) are kept:
// those of a left rim, or of a top one that is level.
fn rim_kept(outward: vec2<f32>) -> bool {
    return outward.x < 0.0 || (outward.x == 0.0 && outward.y > 0.0);
}

// Whether the centre c (plot_centre) lies within `half` of the line through `start` in
// the direction of the unit vector t. It is measured along the pixel row through c where
// the line is steep, along the pixel column where it is shallow, from where the line
// crosses that row or column: every centre of a row measures from the same crossing,
// each exactly, so the centres kept are those of a half-open span at least 2 half wide,
// and a band 1 pixel wide keeps one centre of every row it crosses, never none, never
// two. The span's end that rim_kept keeps is moved out by BAND_NUDGE, the other in: the
// left end of a row's span; the upper end of a column's where the line rises or is
// level, else the lower one.
fn in_band(c: vec2<f32>, start: vec2<f32>, t: vec2<f32>, half: f32) -> bool {
    if (abs(t.y) >= abs(t.x)) {
        // Half the span across the row: at least `half`, and exactly that for a
        // vertical line, whose direction may not have come out exactly 1 long.
        let w = select(max(half / abs(t.y), half), half, t.x == 0.0);
        let off = c.x - (start.x + (c.y - start.y) * (t.x / t.y));
        return -w - BAND_NUDGE <= off && off < w - BAND_NUDGE;
    }
    let w = select(max(half / abs(t.x), half), half, t.y == 0.0);
    let off = c.y - (start.y + (c.x - start.x) * (t.y / t.x));
    if (t.x * t.y >= 0.0) {
        return -w + BAND_NUDGE < off && off <= w + BAND_NUDGE;
    }
    return -w - BAND_NUDGE <= off && off < w - BAND_NUDGE;
}
