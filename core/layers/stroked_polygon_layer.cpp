#include "core/layers/stroked_polygon_layer.hpp"

#include <algorithm>
#include <limits>

#include "core/error.hpp"
#include "core/gpu/resources.hpp"
#include "core/layers/curve_and_polygon_utils.hpp"
#include "core/layers/path_layer.hpp"

namespace kelvo::layers::stroked_polygon_layer {

std::vector<SegmentEntry> polygon_segments(const NumericData& polygons, const NumericData& offsets) {
    const auto spans = curve_and_polygon_utils::ring_spans(polygons, offsets);
    // Every vertex index a ring reaches lies below the vertex count, which a data texture
    // addresses in 32 bits.
    if (polygons.len() / 2 > std::numeric_limits<std::uint32_t>::max() || spans.size() > std::numeric_limits<std::uint32_t>::max())
        fail("polygons hold {} vertices in {} rings; at most {} can be drawn", polygons.len() / 2, spans.size(),
             std::numeric_limits<std::uint32_t>::max());
    std::vector<SegmentEntry> out;
    std::uint64_t total = 0;
    for (const auto& span : spans) total += span.count >= 2 ? span.count : 0;
    out.reserve(static_cast<std::size_t>(total));
    for (std::size_t r = 0; r < spans.size(); ++r) {
        if (spans[r].count < 2) continue;
        const auto start = static_cast<std::uint32_t>(spans[r].start);
        const auto end = static_cast<std::uint32_t>(spans[r].start + spans[r].count - 1);
        for (std::uint32_t k = 0; k <= end - start; ++k) out.push_back({start, end, k, static_cast<std::uint32_t>(r)});
    }
    return out;
}

std::vector<EdgeDraw> plan_edge_draws(const std::vector<SegmentEntry>& segments, std::uint64_t max_binding_bytes,
                                      std::uint64_t max_texels) {
    const std::uint64_t per_draw = std::max<std::uint64_t>(max_binding_bytes / sizeof(SegmentEntry), 1);
    const std::uint64_t max_vertices = max_texels / 2;
    std::vector<EdgeDraw> draws;
    std::size_t i = 0;
    while (i < segments.size()) {
        // A draw takes entries while they fit its binding and their rings its texture.
        std::uint32_t lo = segments[i].ring_start;
        std::uint32_t hi = segments[i].ring_end;
        if (std::uint64_t{hi} - lo + 1 > max_vertices) {
            fail("polygon ring {} has {} vertices; one draw holds at most {}", segments[i].poly_index,
                 std::uint64_t{hi} - lo + 1, max_vertices);
        }
        std::size_t j = i + 1;
        for (; j < segments.size() && j - i < per_draw; ++j) {
            const std::uint32_t next_lo = std::min(lo, segments[j].ring_start);
            const std::uint32_t next_hi = std::max(hi, segments[j].ring_end);
            if (std::uint64_t{next_hi} - next_lo + 1 > max_vertices) break;
            lo = next_lo;
            hi = next_hi;
        }
        EdgeDraw draw;
        draw.first_vertex = lo;
        draw.vertex_count = std::uint64_t{hi} - lo + 1;
        draw.entries.reserve(j - i);
        for (std::size_t k = i; k < j; ++k) {
            SegmentEntry e = segments[k];
            e.ring_start -= lo;
            e.ring_end -= lo;
            draw.entries.push_back(e);
        }
        draws.push_back(std::move(draw));
        i = j;
    }
    return draws;
}

StrokedPolygonLayer::StrokedPolygonLayer(ViewParams view, StrokedPolygonLayerParams params)
    : MarkLayer(std::move(view), std::move(params)),
      segments_(polygon_segments(params_.polygons, params_.polygon_offsets)) {}

Task<void> StrokedPolygonLayer::draw_raster_gpu(const gpu::Context& gpu, gpu::RenderPassEncoder& pass) const {
    draw_in_parts(gpu, pass, gpu.max_storage_buffer_binding_size(), mark_layer::data_texture_capacity(gpu));
    co_return;
}

void StrokedPolygonLayer::draw_in_parts(const gpu::Context& gpu, gpu::RenderPassEncoder& pass,
                                        std::uint64_t max_binding_bytes, std::uint64_t max_texels) const {
    if (segments_.empty()) return;
    const StrokedPolygonLayerParams& p = params_;
    const mark_layer::PlotRect rect = plot_rect();
    std::optional<path_layer::StrokeDraws> draws;
    const auto record = [&](const numeric_data::DataTexture& points, std::span<const SegmentEntry> entries) {
        if (!draws) {
            draws.emplace(gpu, p, view_, rect, "StrokedPolygon Uniform",
                          path_layer::StrokeDraws::Program{
                              "layers/shaders/stroked_polygon_layer.wgsl",
                              {"StrokedPolygon BGL", "StrokedPolygon BG", "stroked_polygon_layer.wgsl",
                               "StrokedPolygon PLD", "StrokedPolygon RPD"},
                              points.format});
        }
        const gpu::Buffer segments =
            gpu::create_buffer_with_data(gpu, "StrokedPolygon Segments", WGPUBufferUsage_Storage | WGPUBufferUsage_CopyDst,
                                         std::as_bytes(entries));
        mark_layer::Bindings bindings = draws->bindings();
        bindings.texture(points, mark_layer::kVertexStage);
        bindings.set_buffer(bindings.read_only_storage_buffer(entries.size_bytes(), mark_layer::kVertexStage), segments);
        draws->draw(gpu, pass, view_, rect, std::move(bindings), 4, static_cast<std::uint32_t>(entries.size()));
    };

    constexpr std::string_view kPointsLabel = "StrokedPolygon Points Texture";
    // The whole table and column in one draw when they fit, as is the common case.
    if (segments_.size() * sizeof(SegmentEntry) <= max_binding_bytes && p.polygons.len() <= max_texels) {
        record(p.polygons.create_data_texture(gpu, kPointsLabel), segments_);
        return;
    }
    for (const EdgeDraw& draw : plan_edge_draws(segments_, max_binding_bytes, max_texels)) {
        record(p.polygons.create_data_texture(gpu, kPointsLabel, 2 * draw.first_vertex, 2 * draw.vertex_count),
               draw.entries);
    }
}

Task<void> StrokedPolygonLayer::draw_svg(two::SvgContext& svg) const {
    const path_layer::Placement placement = path_layer::placement(params_, view_);
    // No join or cap attribute: viewers then use their default miter joins.
    auto paths = path_layer::ring_paths(params_, placement, [&](std::size_t r, bool selected, std::string d) {
        return path_layer::stroke_path(params_, r, selected, placement, std::move(d));
    });
    mark_layer::append_group(svg, placement.rect, params_.layer_id, std::move(paths));
    co_return;
}

}  // namespace kelvo::layers::stroked_polygon_layer
