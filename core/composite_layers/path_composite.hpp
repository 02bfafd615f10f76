// The frame of the composite CurveLayer and PolygonLayer (curve_layer.hpp,
// polygon_layer.hpp), which draw by building the path primitives of core/layers/
// (path_layer.hpp): at most two parts, a filled one drawn first and a stroked one drawn
// over it, both built once by the constructor and never rebuilt. Unlike the rebuilding
// composites (composite_layer.hpp) there is no sublayer list: prepare has nothing to do,
// and picks are answered from the parts' geometry, the filled part first and the stroked
// part only when the fill answers nothing.
//
// Both records carry the same style fields around their own geometry; the helpers below
// read them and copy them into the parts, so that the two layer files hold only what
// differs.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/color_mode.hpp"
#include "core/emphasis_mode.hpp"
#include "core/json_read.hpp"
#include "core/layers/mark_layer.hpp"
#include "core/render_traits.hpp"
#include "core/scalar_mode.hpp"

namespace kelvo::composite_layers::path_composite {

using render_traits::LayerPickingResult;

template <class Filled, class Stroked>
class PathComposite : public render_traits::PreparedAndDraw {
public:
    // Present exactly when the record asked for them.
    const Filled* filled() const noexcept { return filled_.get(); }
    const Stroked* stroked() const noexcept { return stroked_.get(); }

    Task<render_types::PrepareResult> prepare(const gpu::Context*) override {
        co_return render_types::PrepareResult::Complete;
    }

    Task<void> draw_raster_gpu(const gpu::Context& gpu, gpu::RenderPassEncoder& pass) const override {
        if (filled_) co_await filled_->draw_raster_gpu(gpu, pass);
        if (stroked_) co_await stroked_->draw_raster_gpu(gpu, pass);
    }

    void make_raster_geometry() const override {
        if (filled_) filled_->make_raster_geometry();
    }

    Task<void> draw_svg(two::SvgContext& svg) const override {
        if (filled_) co_await filled_->draw_svg(svg);
        if (stroked_) co_await stroked_->draw_svg(svg);
    }

    std::optional<LayerPickingResult> pick(const std::optional<render_traits::DataCoord>& data_coord, float,
                                           float) const override {
        if (filled_) {
            if (auto found = pick_filled(*filled_, data_coord)) return found;
        }
        if (stroked_) return pick_stroked(*stroked_, data_coord);
        return std::nullopt;
    }

protected:
    // Each part's pick, behind the same gates: a two-dimensional data coordinate, Data
    // units on both axes, and a model matrix that can be undone (mark_layer::data_query_f64).
    virtual std::optional<LayerPickingResult> pick_filled(const Filled& part,
                                                          const std::optional<render_traits::DataCoord>& coord) const = 0;
    virtual std::optional<LayerPickingResult> pick_stroked(const Stroked& part,
                                                           const std::optional<render_traits::DataCoord>& coord) const = 0;

    std::unique_ptr<Filled> filled_;
    std::unique_ptr<Stroked> stroked_;
};

// ---- The style fields both records carry ----------------------------------------------

// Fields 0 to 5: layer_id, bounds, data_unit_mode_x, data_unit_mode_y,
// stroke_width_unit_mode, model_matrix.
template <class Params>
void read_head(const json::Record& r, Params& p) {
    layers::mark_layer::take_placement(r, p);
    r.take("stroke_width_unit_mode", p.stroke_width_unit_mode, render_traits::read_units_mode);
    r.take("model_matrix", p.model_matrix, layers::mark_layer::read_model_matrix);
}

// Fields 15 to 26: the criteria and the background values with their switches.
template <class Params>
void read_tail(const json::Record& r, Params& p) {
    using layers::mark_layer::read_criteria;
    using layers::mark_layer::read_optional_f32;
    using layers::mark_layer::read_rgb;
    r.take("selection_criteria", p.selection_criteria, read_criteria);
    r.take("filtering_criteria", p.filtering_criteria, read_criteria);
    r.take("background_stroke_color", p.background_stroke_color, read_rgb);
    r.take("background_fill_color", p.background_fill_color, read_rgb);
    r.take("background_stroke_opacity", p.background_stroke_opacity, read_optional_f32);
    r.take("background_fill_opacity", p.background_fill_opacity, read_optional_f32);
    r.take("background_stroke_width", p.background_stroke_width, layers::mark_layer::read_optional_f64);
    r.take("enable_background_stroke_color", p.enable_background_stroke_color, json::read_bool);
    r.take("enable_background_fill_color", p.enable_background_fill_color, json::read_bool);
    r.take("enable_background_stroke_opacity", p.enable_background_stroke_opacity, json::read_bool);
    r.take("enable_background_fill_opacity", p.enable_background_fill_opacity, json::read_bool);
    r.take("enable_background_stroke_width", p.enable_background_stroke_width, json::read_bool);
}

// The stroked part's record: the composite's id followed by "_stroked", its frame and
// its stroke styles, criteria and stroke background values.
template <class StrokedParams, class Params>
StrokedParams stroked_params_of(const Params& p) {
    StrokedParams s;
    s.layer_id = p.layer_id + "_stroked";
    s.bounds = p.bounds;
    s.data_unit_mode_x = p.data_unit_mode_x;
    s.data_unit_mode_y = p.data_unit_mode_y;
    s.stroke_width_unit_mode = p.stroke_width_unit_mode;
    s.model_matrix = p.model_matrix;
    s.stroke_color = p.stroke_color;
    s.stroke_width = p.stroke_width;
    s.stroke_opacity = p.stroke_opacity;
    s.selection_criteria = p.selection_criteria;
    s.filtering_criteria = p.filtering_criteria;
    s.background_stroke_color = p.background_stroke_color;
    s.background_stroke_opacity = p.background_stroke_opacity;
    s.background_stroke_width = p.background_stroke_width;
    s.enable_background_stroke_color = p.enable_background_stroke_color;
    s.enable_background_stroke_opacity = p.enable_background_stroke_opacity;
    s.enable_background_stroke_width = p.enable_background_stroke_width;
    return s;
}

// The filled part's record: the composite's id followed by "_filled", its frame and its
// fill styles, criteria and fill background values.
template <class FilledParams, class Params>
FilledParams filled_params_of(const Params& p) {
    FilledParams f;
    f.layer_id = p.layer_id + "_filled";
    f.bounds = p.bounds;
    f.data_unit_mode_x = p.data_unit_mode_x;
    f.data_unit_mode_y = p.data_unit_mode_y;
    f.model_matrix = p.model_matrix;
    f.fill_color = p.fill_color;
    f.fill_opacity = p.fill_opacity;
    f.selection_criteria = p.selection_criteria;
    f.filtering_criteria = p.filtering_criteria;
    f.background_fill_color = p.background_fill_color;
    f.background_fill_opacity = p.background_fill_opacity;
    f.enable_background_fill_color = p.enable_background_fill_color;
    f.enable_background_fill_opacity = p.enable_background_fill_opacity;
    return f;
}

// The fill's per-element columns and criteria must hold a value for each of the n
// elements, since the fill draws and picks read them; longer columns are accepted.
template <class Params>
void validate_fill_len(const Params& p, const ElementCount& count) {
    layers::mark_layer::check_lengths(count, p.selection_criteria, p.filtering_criteria, LengthRule::AtLeast,
                                      layers::mark_layer::keyed("fill_color", p.fill_color),
                                      layers::mark_layer::keyed("fill_opacity", p.fill_opacity));
}

}  // namespace kelvo::composite_layers::path_composite
