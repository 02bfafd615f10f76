// FilledCurveLayer: the filled half of a curve layer. The curve is one element (index 0
// for every style and criterion). On the GPU it draws its triangles, which the curve
// layer makes when it builds it, through a TriangulatedLayer; in SVG it writes one path
// per subpath, sampled anew from the cubic segments.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/layers/curve_and_polygon_utils.hpp"
#include "core/layers/mark_layer.hpp"
#include "core/scalar_mode.hpp"

namespace kelvo::layers::filled_curve_layer {

using curve_and_polygon_utils::PathCommands;
using curve_and_polygon_utils::Subpath;
using curve_and_polygon_utils::Triangulation;
using render_traits::ColorMode;
using render_traits::EmphasisCriteriaList;
using render_traits::MarginParams;
using render_traits::OpacityMode;
using render_traits::Rgb8;
using render_traits::UnitsMode;
using render_traits::ViewParams;

struct FilledCurveLayerParams {
    std::string layer_id;  // the curve layer passes "{layer_id}_filled"
    std::optional<MarginParams> bounds;
    UnitsMode data_unit_mode_x = UnitsMode::Data;
    UnitsMode data_unit_mode_y = UnitsMode::Data;
    std::optional<positioning::Mat4> model_matrix;
    PathCommands commands = std::make_shared<const curve_and_polygon_utils::PathCommandList>();
    std::uint32_t subdivisions = 32;  // samples per cubic segment; 0 acts as 1
    std::optional<ColorMode> fill_color;                       // absent: black
    std::optional<OpacityMode> fill_opacity = OpacityMode{1.0f};  // absent: 1
    EmphasisCriteriaList selection_criteria;
    EmphasisCriteriaList filtering_criteria;
    std::optional<Rgb8> background_fill_color;  // absent: (200, 200, 200)
    std::optional<float> background_fill_opacity;
    bool enable_background_fill_color = true;
    bool enable_background_fill_opacity = false;
};

class FilledCurveLayer final : public mark_layer::MarkLayer<FilledCurveLayerParams> {
public:
    // `subpaths` are commands_to_subpaths of the commands, measured from the model point
    // `base` (curve_and_polygon_utils.hpp, Measured from). Throws when sampling the
    // subpaths with `subdivisions` would pass what a curve holds.
    FilledCurveLayer(ViewParams view, FilledCurveLayerParams params, std::vector<Subpath> subpaths,
                     std::array<double, 2> base = {0.0, 0.0});
    // With its triangles made beforehand.
    FilledCurveLayer(ViewParams view, FilledCurveLayerParams params, std::vector<Subpath> subpaths,
                     Triangulation triangles);

    // Measured from base().
    const std::vector<Subpath>& subpaths() const noexcept { return subpaths_; }
    std::array<double, 2> base() const noexcept { return base_; }
    // The fill's triangles, made on first use: only a raster draw needs them.
    const Triangulation& triangles() const;

    Task<void> draw_svg(two::SvgContext& svg) const override;
    Task<void> draw_raster_gpu(const gpu::Context& gpu, gpu::RenderPassEncoder& pass) const override;
    // The triangles.
    void make_raster_geometry() const override { triangles(); }

private:
    std::vector<Subpath> subpaths_;
    std::array<double, 2> base_{};
    mutable std::once_flag triangulated_;
    mutable Triangulation triangles_;
};

}  // namespace kelvo::layers::filled_curve_layer
