// The colour of every element is the uniform colour (black when the layer has no mode).
fn get_fill_color(instance_index: u32) -> vec3<f32> {
    return {{fill_color_static}}.rgb;
}
