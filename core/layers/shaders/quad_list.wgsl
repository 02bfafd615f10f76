// The quads of the one-quad-per-element marks drawn as one triangle list: vertices 6 e to
// 6 e + 5 are the two triangles of element e, its strip vertices 0, 1, 2 and 1, 3, 2, the
// triangles a strip of 4 makes, in the order it makes them, so that each quad is
// rasterised and interpolated as the strip's. The draw is one instance.

// The element a vertex of the list belongs to.
fn quad_element(vertex_index: u32, instance_index: u32) -> u32 {
    return vertex_index / 6u;
}

// Its vertex 0 to 3 of the element's strip.
fn quad_strip_vertex(vertex_index: u32, instance_index: u32) -> u32 {
    var strip = array<u32, 6>(0u, 1u, 2u, 1u, 3u, 2u);
    return strip[vertex_index % 6u];
}
