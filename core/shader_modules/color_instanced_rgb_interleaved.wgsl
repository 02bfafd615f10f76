// Red, green and blue of element i at 3i, 3i + 1 and 3i + 2 of one column, 0 to 255 scale.
@group(0) @binding({{fill_color_rgb_bidx}}) var fill_color_rgb: texture_2d<{{fill_color_rgb_dtype}}>;

fn get_fill_color(instance_index: u32) -> vec3<f32> {
    let w = textureDimensions(fill_color_rgb).x;
    let base = 3u * instance_index;
    let r = f32(textureLoad(fill_color_rgb, flat_texel_coord(base, w), 0).x);
    let g = f32(textureLoad(fill_color_rgb, flat_texel_coord(base + 1u, w), 0).x);
    let b = f32(textureLoad(fill_color_rgb, flat_texel_coord(base + 2u, w), 0).x);
    return vec3<f32>(r, g, b) / 255.0;
}
