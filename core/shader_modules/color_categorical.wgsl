// An integer code per element picks a palette entry, wrapping around the palette length
// from either end (code -1 is the last colour).
{{fill_color_labels_column}}
@group(0) @binding({{fill_color_palette_bidx}}) var fill_color_palette: texture_2d<f32>;

fn get_fill_color(instance_index: u32) -> vec3<f32> {
    // The code is read as the CPU reads it: the texel as f32, truncated toward zero to a
    // 64-bit integer that saturates at the ends of its range, NaN counting as 0. Its
    // remainder is formed from exact pieces, since no 64-bit integer type exists here.
    let x = fill_color_labels_at(instance_index);
    let n = textureDimensions(fill_color_palette).x;
    var idx = 0u;
    if ((bitcast<u32>(x) & 0x7fffffffu) <= 0x7f800000u) {
        let t = trunc(x);
        let a = abs(t);
        // r = |code| mod n; every product below stays under 2^26 as n is a texture width.
        var r = 0u;
        if (a < 2147483648.0) {
            r = u32(a) % n;
        } else {
            let two31 = 2147483648u % n;
            if (a >= 0x1p63f) {
                let two63 = (((two31 * two31) % n) * 2u) % n;
                r = select(two63, (two63 + n - 1u) % n, t > 0.0);
            } else {
                let high = floor(a / 2147483648.0);
                let low = a - high * 2147483648.0;
                r = ((u32(high) % n) * two31 + u32(low) % n) % n;
            }
        }
        idx = select(r, (n - r) % n, t < 0.0);
    }
    return textureLoad(fill_color_palette, vec2<u32>(idx, 0u), 0).rgb;
}
