// Red, green and blue per element from three columns on a 0 to 255 scale.
{{fill_color_r_column}}
{{fill_color_g_column}}
{{fill_color_b_column}}
fn get_fill_color(instance_index: u32) -> vec3<f32> {
    let i = instance_index;
    return vec3<f32>(fill_color_r_at(i), fill_color_g_at(i), fill_color_b_at(i)) / 255.0;
}
