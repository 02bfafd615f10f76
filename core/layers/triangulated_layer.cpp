#include "core/layers/triangulated_layer.hpp"

#include <algorithm>
#include <span>

#include "core/error.hpp"
#include "core/gpu/render_pass.hpp"
#include "core/gpu/resources.hpp"
#include "core/layers/path_layer.hpp"
#include "core/scalar_mode.hpp"
#include "core/shader_modules.hpp"

namespace kelvo::layers::triangulated_layer {

namespace fill_triangulation = geometry::fill_triangulation;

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

std::vector<FillDraw> plan_fill_draws(std::uint64_t vertices, std::span<const WindingRun> runs) {
    constexpr std::uint64_t kCover = 6;
    std::vector<FillDraw> draws;
    std::uint64_t at = 0;
    const auto paint = [&](std::uint64_t end) {
        if (end > at) draws.push_back({{at, end - at}, gpu::StencilUse::Keep});
    };
    for (const WindingRun& run : runs) {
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
    : MarkLayer(std::move(view), std::move(params)) {
    mark_layer::check_coordinate_columns({{"vertices", &params_.vertices}});
}

namespace {

constexpr std::size_t kUniformSize = 256;
using mark_layer::flag;
using mark_layer::kBothStages;
using mark_layer::kFragmentStage;
using mark_layer::kVertexStage;

// Whether an indexed fill is drawn from its triangles written out: it has more vertices
// than one texture holds, or a list longer than one part of them (an index buffer past
// the device's largest buffer), and only a list written out is cut into parts.
bool needs_writing_out(const TriangulatedLayerParams& p, std::uint64_t max_texels) {
    return !p.indices.empty() &&
           std::max<std::uint64_t>(p.vertices.len() / 2, p.indices.len()) > part_vertices(max_texels);
}

// The same fill with every corner written out where its triangle list names it.
TriangulatedLayerParams written_out(const TriangulatedLayerParams& p) {
    TriangulatedLayerParams written = p;
    Triangulation t =
        fill_triangulation::written_out({p.vertices, p.vertex_color_index, p.indices, p.winding_runs});
    written.vertices = std::move(t.vertices);
    written.vertex_color_index = std::move(t.vertex_color_index);
    written.indices = NumericData::from_vector(Elements<std::uint32_t>{});
    return written;
}

// The style modules of a fill, bound in shader order from binding 3 and all read by the
// fragment stage, the criteria too. They index elements, not vertices: every part of a
// draw shares them.
struct FillModules {
    color_mode::PreparedColorMode fill;
    scalar_mode::PreparedScalarMode opacity;
    emphasis_mode::PreparedEmphasisCriteria filtering;
    emphasis_mode::PreparedEmphasisCriteria selection;

    void bind(mark_layer::Bindings& bindings) const {
        mark_layer::bind_module(bindings, fill, kFragmentStage);
        mark_layer::bind_module(bindings, opacity, kFragmentStage);
        mark_layer::bind_module(bindings, filtering, kFragmentStage);
        mark_layer::bind_module(bindings, selection, kFragmentStage);
    }
};

FillModules prepare_fill_modules(const gpu::Context& gpu, const TriangulatedLayerParams& p) {
    constexpr std::uint32_t kFirstModuleBinding = 3;
    FillModules m;
    std::uint32_t next = kFirstModuleBinding;
    m.fill = color_mode::prepare_color_mode(gpu, p.fill_color, next);
    next += mark_layer::binding_count(m.fill);
    m.opacity = scalar_mode::prepare_fill_opacity_mode(gpu, p.fill_opacity, next);
    next += mark_layer::binding_count(m.opacity);
    mark_layer::check_criteria_textures(gpu, p.filtering_criteria, p.selection_criteria, next - kFirstModuleBinding,
                                        std::nullopt);
    auto criteria = mark_layer::prepare_criteria(gpu, p.filtering_criteria, p.selection_criteria, next);
    m.filtering = std::move(criteria.filtering);
    m.selection = std::move(criteria.selection);
    return m;
}

// The uniform block of triangulated_layer.wgsl.
gpu::UniformWriter fill_uniforms(const TriangulatedLayerParams& p, const ViewParams& view,
                                 const mark_layer::PlotRect& rect, const FillModules& m) {
    // Vertices the layer placed relative to the view came shifted on both axes.
    const placement::PixelPlacement frame(rect, view, p.data_unit_mode_x, p.data_unit_mode_y, p.model_matrix);
    gpu::UniformWriter u = mark_layer::uniform_head(kUniformSize, rect, frame.gpu({p.placed, p.placed}),
                                                    p.data_unit_mode_x, p.data_unit_mode_y);
    mark_layer::write_aspect_ratio(u, view, 88);
    u.mat4(96, p.model_matrix.value_or(positioning::identity()))
        .f32(208, m.opacity.value)
        .vec4(224, mark_layer::background_rgba(p.background_fill_color))
        .f32(240, p.background_fill_opacity.value_or(0.0f))
        .u32(244, flag(p.enable_background_fill_color))
        .u32(248, flag(p.enable_background_fill_opacity && p.background_fill_opacity));
    mark_layer::write_color(u, m.fill, 160, 176, 192, 200);
    return u;
}

// Records the draws of one fill. Every draw of a list that fits one part reads the whole
// columns, uploaded once; longer lists upload each part's own elements, parts cut within
// each draw. A fan cut into parts counts the same, and its cover follows it. Each binding
// of vertex textures sits beside the uniform block and style modules all parts share; the
// pipeline is made with the first binding.
class FillDraws {
public:
    FillDraws(const gpu::Context& gpu, gpu::RenderPassEncoder& pass, const ViewParams& view,
              const mark_layer::PlotRect& rect, const TriangulatedLayerParams& p, const FillModules& modules,
              const gpu::Buffer& uniforms)
        : gpu_(gpu), pass_(pass), view_(view), rect_(rect), p_(p), modules_(modules), uniforms_(uniforms) {}

    // Every draw over the whole columns, bound once: by index when the fill has a triangle
    // list.
    void draw_whole(std::span<const FillDraw> draws) {
        const bool indexed = !p_.indices.empty();
        gpu::Buffer index_buffer;
        if (indexed) {
            index_buffer = gpu::create_buffer_with_data(gpu_, "Triangulated Index Buffer",
                                                        WGPUBufferUsage_Index | WGPUBufferUsage_CopyDst,
                                                        std::as_bytes(fill_triangulation::triangle_list(p_.indices)));
        }
        const auto vertices = p_.vertices.create_data_texture(gpu_, "Triangulated Vertices Texture");
        const auto color_index = p_.vertex_color_index.create_data_texture(gpu_, "Triangulated Vertex Color Index Texture");
        if (!bind(vertices, color_index)) return;
        if (indexed) pass_.set_index_buffer(index_buffer.get(), WGPUIndexFormat_Uint32);
        for (const FillDraw& d : draws) {
            const auto first = static_cast<std::uint32_t>(d.range.first);
            const auto count = static_cast<std::uint32_t>(d.range.count);
            if (indexed) pipeline_->draw_indexed_range(pass_, d.use, first, count);
            else pipeline_->draw_range(pass_, d.use, first, count);
        }
        gpu_.check();
    }

    // Every draw cut into parts whose textures hold at most `max_texels` elements, each
    // part bound with its own vertices.
    void draw_in_parts(std::span<const FillDraw> draws, std::uint64_t max_texels) {
        for (const FillDraw& d : draws) {
            for (const VertexRange& cut : plan_vertex_draws(d.range.count, max_texels)) {
                if (!bind_part({d.range.first + cut.first, cut.count})) return;
                pipeline_->draw_range(pass_, d.use, 0, static_cast<std::uint32_t>(cut.count));
            }
        }
        gpu_.check();
    }

private:
    // Binds the textures of the vertices `part` and of their element indices; false when
    // the plot area shows nothing.
    bool bind_part(const VertexRange& part) {
        const std::uint64_t indices = p_.vertex_color_index.len();
        const std::uint64_t first_index = std::min(part.first, indices);
        const auto vertices =
            p_.vertices.create_data_texture(gpu_, "Triangulated Vertices Texture", 2 * part.first, 2 * part.count);
        const auto color_index = p_.vertex_color_index.create_data_texture(
            gpu_, "Triangulated Vertex Color Index Texture", first_index, std::min(part.count, indices - first_index));
        return bind(vertices, color_index);
    }

    // Binds the vertex textures with the shared bindings; false when the plot area shows
    // nothing.
    bool bind(const numeric_data::DataTexture& vertices, const numeric_data::DataTexture& color_index) {
        mark_layer::Bindings bindings;
        bindings.set_buffer(bindings.uniform_buffer(kUniformSize, kBothStages), uniforms_);
        bindings.texture(vertices, kVertexStage);
        bindings.texture(color_index, kVertexStage);
        modules_.bind(bindings);
        if (!pipeline_) make_pipeline(bindings, vertices.format, color_index.format);
        return pipeline_->bind(gpu_, pass_, view_, rect_, bindings);
    }

    void make_pipeline(const mark_layer::Bindings& bindings, WGPUTextureFormat vertices,
                       WGPUTextureFormat color_index) {
        const std::string wgsl = mark_layer::assemble_wgsl(
            "layers/shaders/triangulated_layer.wgsl", {{"vertices", vertices}, {"vertex_color_index", color_index}},
            {{"path_projection", path_layer::projection_wgsl()},
             {"fill_color_module", modules_.fill.wgsl},
             {"fill_opacity_module", modules_.opacity.wgsl},
             {"filtering_module", modules_.filtering.wgsl},
             {"selection_module", modules_.selection.wgsl},
             {"fill_background", shaders::source("layers/shaders/fill_background.wgsl")}});
        pipeline_.emplace(gpu_, bindings, wgsl,
                          mark_layer::DrawLabels{"Triangulated BGL", "Triangulated BG", "triangulated_layer.wgsl",
                                                 "Triangulated PLD", "Triangulated RPD"},
                          WGPUPrimitiveTopology_TriangleList, nullptr,
                          p_.winding_runs.empty() ? mark_layer::StencilPrograms::None
                                                  : mark_layer::StencilPrograms::CountWindings);
    }

    const gpu::Context& gpu_;
    gpu::RenderPassEncoder& pass_;
    const ViewParams& view_;
    const mark_layer::PlotRect& rect_;
    const TriangulatedLayerParams& p_;
    const FillModules& modules_;
    const gpu::Buffer& uniforms_;
    std::optional<mark_layer::LayerPipeline> pipeline_;
};

}  // namespace

Task<void> TriangulatedLayer::draw_raster_gpu(const gpu::Context& gpu, gpu::RenderPassEncoder& pass) const {
    draw_in_parts(gpu, pass, mark_layer::data_texture_capacity(gpu));
    co_return;
}

void TriangulatedLayer::draw_in_parts(const gpu::Context& gpu, gpu::RenderPassEncoder& pass,
                                      std::uint64_t max_texels) const {
    const TriangulatedLayerParams& p = params_;
    if (p.vertices.empty()) return;
    if (needs_writing_out(p, max_texels)) {
        TriangulatedLayer(view_.clone(), written_out(p)).draw_in_parts(gpu, pass, max_texels);
        return;
    }
    const mark_layer::PlotRect rect = plot_rect();
    const FillModules modules = prepare_fill_modules(gpu, p);
    const gpu::Buffer uniforms =
        gpu::create_uniform_buffer(gpu, "Triangulated Uniform", fill_uniforms(p, view_, rect, modules).bytes());
    const bool indexed = !p.indices.empty();
    const std::uint64_t vertex_count = p.vertices.len() / 2;
    const std::vector<FillDraw> draws = plan_fill_draws(indexed ? p.indices.len() : vertex_count, p.winding_runs);
    if (draws.empty()) return;
    FillDraws fill(gpu, pass, view_, rect, p, modules, uniforms);
    if (indexed || vertex_count <= part_vertices(max_texels)) fill.draw_whole(draws);
    else fill.draw_in_parts(draws, max_texels);
}

}  // namespace kelvo::layers::triangulated_layer
