// FilledCurveLayer: the filled half of a curve layer. The curve is one element (index 0
// for every style and criterion). On the GPU it draws its triangles, which the curve
// layer makes when it builds it, through a TriangulatedLayer; in SVG it writes one path
// per subpath, sampled anew from the cubic segments.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/geometry/fill_triangulation.hpp"
#include "core/layers/curve_and_polygon_utils.hpp"
#include "core/layers/mark_layer.hpp"
#include "core/placement/gpu_placement.hpp"
#include "core/placement/view_clip.hpp"
#include "core/scalar_mode.hpp"

namespace kelvo::layers::filled_curve_layer {

using curve_and_polygon_utils::PathCommands;
using curve_and_polygon_utils::Subpath;
using geometry::fill_triangulation::Triangulation;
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

// Where a curve's outlines go: the view box they are cut to, in their own coordinates;
// how the GPU takes them, placed relative to the view (absent: as they are,
// GpuPlacement::as_given); the view box in those placed coordinates, which fans drawn by
// their windings are fitted to; and the model point the outlines are measured from, which
// `at` adds to each point exactly (curve_and_polygon_utils.hpp, Measured from).
struct FillFrame {
    const placement::view_clip::ViewBox* cut = nullptr;
    const placement::GpuPlacement* at = nullptr;
    const placement::view_clip::ViewBox* fit = nullptr;
    std::array<double, 2> base{0.0, 0.0};
};

// Each subpath flattened with n samples per cubic (n at least 1), in double, its closing
// point dropped when it coincides with the first (coincide, at the subpath's extent,
// capped at the cut box's when one is given), cut to the box when it reaches beyond, and
// placed as `frame.at` says; subpaths of fewer than 3 points, or simple ones whose doubled
// signed area (summed in single precision) is at most 1e-12 of their extent's width
// times its height, are not filled (fill_triangulation.hpp, append_outline). Every
// corner's element is 0: a curve is one element. Fails, naming `subdivisions`, when the
// flattening would pass what a curve holds.
Triangulation triangulate_subpaths(std::span<const Subpath> subpaths, std::uint32_t n, FillFrame frame = {});

}  // namespace kelvo::layers::filled_curve_layer
