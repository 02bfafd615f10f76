// The quads of the one-quad-per-element marks drawn as instanced triangle strips: element
// e is instance e, a strip of vertices 0 to 3.

// The element a vertex belongs to.
fn quad_element(vertex_index: u32, instance_index: u32) -> u32 {
    return instance_index;
}

// Its vertex 0 to 3 of the element's strip.
fn quad_strip_vertex(vertex_index: u32, instance_index: u32) -> u32 {
    return vertex_index;
}
