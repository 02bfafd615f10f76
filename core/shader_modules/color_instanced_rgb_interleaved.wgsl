// Red, green and blue of element i at 3i, 3i + 1 and 3i + 2 of one column, 0 to 255 scale.
{{fill_color_rgb_column}}
fn get_fill_color(instance_index: u32) -> vec3<f32> {
    // 3i would wrap for such indices; they lie past every column anyway.
    if (instance_index >= 0x55555555u) {
        return vec3<f32>(0.0, 0.0, 0.0);
    }
    let base = 3u * instance_index;
    return vec3<f32>(fill_color_rgb_at(base), fill_color_rgb_at(base + 1u), fill_color_rgb_at(base + 2u)) / 255.0;
}
