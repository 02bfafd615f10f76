// Helpers the mark-layer tests share: build a layer through its registry factory, read
// its construction error, its SVG marks and its pick answers.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json_read.hpp"
#include "core/registry.hpp"
#include "core/render_traits.hpp"
#include "core/two/svg.hpp"
#include "tests/cpp/test_support.hpp"

namespace kelvo::test {

using json::Json;

inline Json f32s(std::vector<double> values) { return Json{{"dtype", "Float32"}, {"values", values}}; }
// Values as JSON, so that integer columns get integers.
inline Json column(const char* dtype, Json values) { return Json{{"dtype", dtype}, {"values", std::move(values)}}; }

inline Json sizes(std::vector<double> values) {
    return Json{{"size_mode", "InstancedSize"}, {"size_params", {{"values", f32s(values)}}}};
}
inline Json opacities(std::vector<double> values) {
    return Json{{"opacity_mode", "InstancedOpacity"}, {"opacity_params", {{"values", f32s(values)}}}};
}
inline Json uniform_size(double v) { return Json{{"size_mode", "UniformSize"}, {"size_params", v}}; }
inline Json rgb(int r, int g, int b) { return Json{{"color_mode", "UniformRgb"}, {"color_params", {r, g, b}}}; }
// One-criterion lists.
inline Json quantitative(std::vector<double> values) {
    return Json::array({Json{{"criteria_mode", "Quantitative"}, {"criteria_params", {{"values", f32s(values)}}}}});
}
inline Json categorical(std::vector<double> codes, std::vector<int> included) {
    return Json::array({Json{{"criteria_mode", "Categorical"},
                             {"criteria_params", {{"codes", f32s(codes)}, {"included_codes", included}}}}});
}

// `base` with every key of `extra` set over it.
inline Json with(Json base, const Json& extra) {
    for (auto it = extra.begin(); it != extra.end(); ++it) base[it.key()] = it.value();
    return base;
}

inline render_traits::LayerPtr make_layer(std::string_view type, const Json& params,
                                          const render_traits::ViewParams& view = {}) {
    const auto* entry = registry::head();
    while (entry && entry->name != type) entry = entry->next;
    if (!entry) throw std::runtime_error(std::string(type) + " is not registered");
    return entry->factory(params, view);
}

// The message that stops construction, or "<built>".
inline std::string construction_error(std::string_view type, const Json& params) {
    const std::string e = error_text([&] { make_layer(type, params); });
    return e.empty() ? "<built>" : e;
}

// One row of a table of documents: the message constructing the layer stops with, or
// "<built>".
struct ErrorCase {
    const char* label;
    Json params;
    std::string expected;
};

// Builds a layer of `type` from each row's document and checks the message, row by row.
inline void expect_construction_errors(std::string_view type, const std::vector<ErrorCase>& cases) {
    for (const auto& c : cases) EXPECT_EQ(construction_error(type, c.params), c.expected) << c.label;
}

// The positional form with n fields, all null: one more than a record holds is too long.
inline Json nulls(std::size_t n) { return Json(std::vector<std::nullptr_t>(n, nullptr)); }

// The marks of the one group a layer appends, one text each.
inline std::vector<std::string> svg_marks(const render_traits::LayerPtr& layer) {
    two::SvgContext ctx;
    run_task(layer->draw_svg(ctx));
    if (ctx.current.children.size() != 1) throw std::runtime_error("the layer did not append one group");
    const auto& group = std::get<two::svg::Element>(ctx.current.children.at(0).value);
    std::vector<std::string> out;
    for (const auto& child : group.children) out.push_back(std::get<two::svg::Element>(child.value).to_string());
    return out;
}

// The picked index, or "none".
inline std::string picked_index(const render_traits::LayerPtr& layer, std::optional<render_traits::DataCoord> coord,
                                float sx = 0.0f, float sy = 0.0f) {
    auto r = layer->pick(coord, sx, sy);
    if (!r) return "none";
    return r->info.at(0).second;
}

}  // namespace kelvo::test
