#include "core/layers/path_layer.hpp"

#include <cmath>

#include "core/number_text.hpp"
#include "core/shader_modules.hpp"

namespace kelvo::layers::path_layer {

std::string_view projection_wgsl() { return shaders::source("layers/shaders/path_projection.wgsl"); }

Vec2 SvgProjection::svg_point(Vec2 p) const {
    const Vec2 at = positioning::get_point_position(camera, x_units, y_units, aspect_mode, alignment, model_matrix, p.x,
                                                    p.y, rect.width, rect.height);
    return Vec2{at.x, rect.height - at.y};
}

float SvgProjection::stroke_pixels(UnitsMode units, float w) const {
    switch (units) {
        case UnitsMode::Pixels: return w;
        case UnitsMode::Normalized: return rect.height * w;
        case UnitsMode::Data: break;
    }
    const Vec2 d = positioning::get_point_size(camera, x_units, y_units, aspect_mode, alignment, model_matrix, w, w,
                                               rect.width, rect.height);
    return std::fabs(d.y);
}

void PathData::point(Vec2 svg) {
    d_ += d_.empty() ? "M " : " L ";
    // 32-bit values printed as the shortest 64-bit text: 0.3f is 0.30000001192092896.
    d_ += shortest_text(static_cast<double>(svg.x));
    d_ += ' ';
    d_ += shortest_text(static_cast<double>(svg.y));
}

std::string subpath_data(const Subpath& subpath, std::uint32_t n, const SvgProjection& projection) {
    PathData d;
    curve_and_polygon_utils::for_each_sample(subpath, n, [&](Vec2 p) { d.point(projection.svg_point(p)); });
    return d.take();
}

std::string ring_data(const Ring& ring, const SvgProjection& projection) {
    PathData d;
    for (const Vec2& p : ring) d.point(projection.svg_point(p));
    d.close();
    return d.take();
}

void StrokeModules::bind(mark_layer::Bindings& bindings) const {
    using namespace mark_layer;
    bind_module(bindings, color, kFragmentStage);
    // The width shapes the geometry; the selection picks the width and the colours.
    bind_module(bindings, width, kVertexStage);
    bind_module(bindings, opacity, kFragmentStage);
    bind_module(bindings, filtering, kFragmentStage);
    bind_module(bindings, selection, kBothStages);
}

mark_layer::Bindings StrokeDraws::bindings() const {
    mark_layer::Bindings b;
    b.set_buffer(b.uniform_buffer(kStrokeUniformSize, mark_layer::kBothStages), uniform_);
    return b;
}

void StrokeDraws::draw(const gpu::Context& gpu, gpu::RenderPassEncoder& pass, const ViewParams& view,
                       const PlotRect& rect, mark_layer::Bindings bindings, std::uint32_t vertices,
                       std::uint32_t instances) {
    modules_.bind(bindings);
    if (!pipeline_) {
        namespace sm = shader_modules;
        sm::ShaderBuilder builder = sm::ShaderBuilder(shaders::source(program_.template_path))
                                        .define("scale", sm::SCALE_WGSL)
                                        .define("translate", sm::TRANSLATE_WGSL)
                                        .define("get_aspect_ratio_mat", sm::GET_ASPECT_RATIO_MAT_WGSL);
        if (program_.points_texel) builder = std::move(builder).inject_dtype("points", *program_.points_texel);
        const std::string wgsl = std::move(builder)
                                     .define("flat_texel_coord", sm::FLAT_TEXEL_COORD_WGSL)
                                     .define("path_projection", projection_wgsl())
                                     .define("stroke_style", shaders::source("layers/shaders/stroke_style.wgsl"))
                                     .define("stroke_color_module", modules_.color.wgsl)
                                     .define("stroke_width_module", modules_.width.wgsl)
                                     .define("stroke_opacity_module", modules_.opacity.wgsl)
                                     .define("filtering_module", modules_.filtering.wgsl)
                                     .define("selection_module", modules_.selection.wgsl)
                                     .finish();
        pipeline_.emplace(gpu, bindings, wgsl, program_.labels, WGPUPrimitiveTopology_TriangleStrip);
    }
    pipeline_->draw(gpu, pass, view, rect, bindings, vertices, instances);
}

}  // namespace kelvo::layers::path_layer
