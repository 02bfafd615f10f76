#include "core/layers/triangulated_layer.hpp"

#include <algorithm>
#include <span>

#include "core/error.hpp"
#include "core/gpu/resources.hpp"
#include "core/layers/path_layer.hpp"
#include "core/scalar_mode.hpp"
#include "core/shader_modules.hpp"

namespace kelvo::layers::triangulated_layer {

namespace {

// The vertices one part's textures hold: whole triangles only, and never less than one.
std::uint64_t part_vertices(std::uint64_t max_texels) { return std::max<std::uint64_t>(max_texels / 2 / 3 * 3, 3); }

}  // namespace

std::vector<VertexRange> plan_vertex_draws(std::uint64_t vertices, std::uint64_t max_texels) {
    const std::uint64_t part = part_vertices(max_texels);
    std::vector<VertexRange> parts;
    for (std::uint64_t first = 0; first < vertices; first += part)
        parts.push_back({first, std::min(part, vertices - first)});
    return parts;
}

std::vector<FillDraw> plan_fill_draws(std::uint64_t vertices, std::span<const curve_and_polygon_utils::WindingRun> runs) {
    constexpr std::uint64_t kCover = 6;
    std::vector<FillDraw> draws;
    std::uint64_t at = 0;
    const auto paint = [&](std::uint64_t end) {
        if (end > at) draws.push_back({{at, end - at}, gpu::StencilUse::Keep});
    };
    for (const curve_and_polygon_utils::WindingRun& run : runs) {
        if (run.first < at || run.fan > vertices || run.first > vertices - run.fan ||
            vertices - run.first - run.fan < kCover)
            fail("A fill's winding run at vertex {} with {} vertices does not fit its {} vertices", run.first, run.fan,
                 vertices);
        paint(run.first);
        draws.push_back({{run.first, run.fan}, gpu::StencilUse::CountWindings});
        draws.push_back({{run.first + run.fan, kCover}, gpu::StencilUse::CoverNonzero});
        at = run.first + run.fan + kCover;
    }
    paint(vertices);
    return draws;
}

TriangulatedLayer::TriangulatedLayer(ViewParams view, TriangulatedLayerParams params)
    : MarkLayer(std::move(view), std::move(params)) {}

namespace {

constexpr std::size_t kUniformSize = 256;
using mark_layer::flag;
using mark_layer::kBothStages;
using mark_layer::kFragmentStage;
using mark_layer::kVertexStage;

}  // namespace

Task<void> TriangulatedLayer::draw_raster_gpu(const gpu::Context& gpu, gpu::RenderPassEncoder& pass) const {
    draw_in_parts(gpu, pass, mark_layer::data_texture_capacity(gpu));
    co_return;
}

void TriangulatedLayer::draw_in_parts(const gpu::Context& gpu, gpu::RenderPassEncoder& pass,
                                      std::uint64_t max_texels) const {
    const TriangulatedLayerParams& p = params_;
    if (p.vertices.empty()) return;
    const bool indexed = !p.indices.empty();
    if (indexed && std::max<std::uint64_t>(p.vertices.len() / 2, p.indices.len()) > part_vertices(max_texels)) {
        // More vertices than one texture holds, or a list longer than one part of them
        // (an index buffer past the device's largest buffer): drawn from the triangles
        // written out, which the draws below cut into parts.
        TriangulatedLayerParams written = p;
        curve_and_polygon_utils::Triangulation t = curve_and_polygon_utils::written_out(
            {p.vertices, p.vertex_color_index, p.indices, p.winding_runs});
        written.vertices = std::move(t.vertices);
        written.vertex_color_index = std::move(t.vertex_color_index);
        written.indices = NumericData::from_vector(Elements<std::uint32_t>{});
        TriangulatedLayer(view_.clone(), std::move(written)).draw_in_parts(gpu, pass, max_texels);
        return;
    }
    const mark_layer::PlotRect rect = plot_rect();

    // The style modules index elements, not vertices: every part shares them.
    constexpr std::uint32_t kFirstModuleBinding = 3;
    std::uint32_t next = kFirstModuleBinding;
    const auto fill = color_mode::prepare_color_mode(gpu, p.fill_color, next);
    next += mark_layer::binding_count(fill);
    const auto opacity = scalar_mode::prepare_fill_opacity_mode(gpu, p.fill_opacity, next);
    next += mark_layer::binding_count(opacity);
    // The style modules, criteria too, are all read by the fragment stage.
    mark_layer::check_criteria_textures(gpu, p.filtering_criteria, p.selection_criteria, next - kFirstModuleBinding,
                                        std::nullopt);
    const auto filtering =
        emphasis_mode::prepare_emphasis_criteria(gpu, p.filtering_criteria, "is_filtered_in", "filter_data", next);
    next += mark_layer::binding_count(filtering);
    const auto selection =
        emphasis_mode::prepare_emphasis_criteria(gpu, p.selection_criteria, "is_selected_in", "select_data", next);

    const mark_layer::Placement frame(rect, view_, p.data_unit_mode_x, p.data_unit_mode_y, p.model_matrix);
    gpu::UniformWriter u = mark_layer::uniform_head(kUniformSize, rect, frame.gpu({p.placed, p.placed}),
                                                    p.data_unit_mode_x, p.data_unit_mode_y);
    mark_layer::write_aspect_ratio(u, view_, 88);
    u.mat4(96, p.model_matrix.value_or(positioning::identity()))
        .f32(208, opacity.value)
        .vec4(224, mark_layer::background_rgba(p.background_fill_color))
        .f32(240, p.background_fill_opacity.value_or(0.0f))
        .u32(244, flag(p.enable_background_fill_color))
        .u32(248, flag(p.enable_background_fill_opacity && p.background_fill_opacity));
    mark_layer::write_color(u, fill, 160, 176, 192, 200);
    const gpu::Buffer uniform_buffer = gpu::create_uniform_buffer(gpu, "Triangulated Uniform", u.bytes());

    // Every draw of a list that fits one part reads the whole columns, uploaded once;
    // longer lists upload each part's own elements, parts cut within each draw. A fan cut
    // into parts counts the same, and its cover follows it.
    const std::uint64_t vertex_count = p.vertices.len() / 2;
    const std::vector<FillDraw> draws = plan_fill_draws(indexed ? p.indices.len() : vertex_count, p.winding_runs);
    if (draws.empty()) return;
    const bool whole = indexed || vertex_count <= part_vertices(max_texels);
    gpu::Buffer index_buffer;
    if (indexed) {
        index_buffer = gpu::create_buffer_with_data(gpu, "Triangulated Index Buffer",
                                                    WGPUBufferUsage_Index | WGPUBufferUsage_CopyDst,
                                                    std::as_bytes(curve_and_polygon_utils::triangle_list(p.indices)));
    }
    const auto part_textures = [&](const VertexRange& part) {
        if (whole) {
            return std::pair{p.vertices.create_data_texture(gpu, "Triangulated Vertices Texture"),
                             p.vertex_color_index.create_data_texture(gpu, "Triangulated Vertex Color Index Texture")};
        }
        const std::uint64_t indices = p.vertex_color_index.len();
        const std::uint64_t first_index = std::min(part.first, indices);
        return std::pair{
            p.vertices.create_data_texture(gpu, "Triangulated Vertices Texture", 2 * part.first, 2 * part.count),
            p.vertex_color_index.create_data_texture(gpu, "Triangulated Vertex Color Index Texture", first_index,
                                                     std::min(part.count, indices - first_index))};
    };

    std::optional<mark_layer::LayerPipeline> pipeline;
    // Binds the textures of `part`; false when the plot area shows nothing.
    const auto bind_part = [&](const VertexRange& part) {
        const auto [vertices, color_index] = part_textures(part);
        mark_layer::Bindings bindings;
        bindings.set_buffer(bindings.uniform_buffer(kUniformSize, kBothStages), uniform_buffer);
        bindings.texture(vertices, kVertexStage);
        bindings.texture(color_index, kVertexStage);
        mark_layer::bind_module(bindings, fill, kFragmentStage);
        mark_layer::bind_module(bindings, opacity, kFragmentStage);
        mark_layer::bind_module(bindings, filtering, kFragmentStage);
        mark_layer::bind_module(bindings, selection, kFragmentStage);

        if (!pipeline) {
            const std::string wgsl = mark_layer::assemble_wgsl(
                "layers/shaders/triangulated_layer.wgsl",
                {{"vertices", vertices.format}, {"vertex_color_index", color_index.format}},
                {{"path_projection", path_layer::projection_wgsl()},
                 {"fill_color_module", fill.wgsl},
                 {"fill_opacity_module", opacity.wgsl},
                 {"filtering_module", filtering.wgsl},
                 {"selection_module", selection.wgsl},
                 {"fill_background", shaders::source("layers/shaders/fill_background.wgsl")}});
            pipeline.emplace(gpu, bindings, wgsl,
                             mark_layer::DrawLabels{"Triangulated BGL", "Triangulated BG", "triangulated_layer.wgsl",
                                                    "Triangulated PLD", "Triangulated RPD"},
                             WGPUPrimitiveTopology_TriangleList, nullptr,
                             p.winding_runs.empty() ? mark_layer::StencilPrograms::None
                                                    : mark_layer::StencilPrograms::CountWindings);
        }
        return pipeline->bind(gpu, pass, view_, rect, bindings);
    };

    if (whole) {
        if (!bind_part({0, vertex_count})) return;
        if (indexed) pass.set_index_buffer(index_buffer.get(), WGPUIndexFormat_Uint32);
        for (const FillDraw& d : draws) {
            const auto first = static_cast<std::uint32_t>(d.range.first);
            const auto count = static_cast<std::uint32_t>(d.range.count);
            if (indexed) pipeline->draw_indexed_range(pass, d.use, first, count);
            else pipeline->draw_range(pass, d.use, first, count);
        }
    } else {
        for (const FillDraw& d : draws) {
            for (const VertexRange& cut : plan_vertex_draws(d.range.count, max_texels)) {
                if (!bind_part({d.range.first + cut.first, cut.count})) return;
                pipeline->draw_range(pass, d.use, 0, static_cast<std::uint32_t>(cut.count));
            }
        }
    }
    gpu.check();
}

}  // namespace kelvo::layers::triangulated_layer
