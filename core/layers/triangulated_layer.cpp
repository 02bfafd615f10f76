#include "core/layers/triangulated_layer.hpp"

#include <algorithm>

#include "core/gpu/resources.hpp"
#include "core/layers/path_layer.hpp"
#include "core/scalar_mode.hpp"
#include "core/shader_modules.hpp"

namespace kelvo::layers::triangulated_layer {

std::vector<VertexRange> plan_vertex_draws(std::uint64_t vertices, std::uint64_t max_texels) {
    // Whole triangles only, and never less than one per part.
    const std::uint64_t part = std::max<std::uint64_t>(max_texels / 2 / 3 * 3, 3);
    std::vector<VertexRange> parts;
    for (std::uint64_t first = 0; first < vertices; first += part)
        parts.push_back({first, std::min(part, vertices - first)});
    return parts;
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

    gpu::UniformWriter u =
        mark_layer::uniform_head(kUniformSize, rect, view_, p.data_unit_mode_x, p.data_unit_mode_y);
    mark_layer::write_aspect_ratio(u, view_, 88);
    u.mat4(96, p.model_matrix.value_or(positioning::identity()))
        .f32(208, opacity.value)
        .vec4(224, mark_layer::background_rgba(p.background_fill_color))
        .f32(240, p.background_fill_opacity.value_or(0.0f))
        .u32(244, flag(p.enable_background_fill_color))
        .u32(248, flag(p.enable_background_fill_opacity && p.background_fill_opacity));
    mark_layer::write_color(u, fill, 160, 176, 192, 200);
    const gpu::Buffer uniform_buffer = gpu::create_uniform_buffer(gpu, "Triangulated Uniform", u.bytes());

    // One part uploads the columns whole; longer lists upload each part's own elements.
    const std::uint64_t vertex_count = p.vertices.len() / 2;
    const std::vector<VertexRange> parts = plan_vertex_draws(vertex_count, max_texels);
    const auto part_textures = [&](const VertexRange& part) {
        if (parts.size() == 1) {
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
    for (const VertexRange& part : parts) {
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
                             WGPUPrimitiveTopology_TriangleList);
        }
        pipeline->draw(gpu, pass, view_, rect, bindings, static_cast<std::uint32_t>(part.count), 1);
    }
}

}  // namespace kelvo::layers::triangulated_layer
