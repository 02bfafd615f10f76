/*
 * Builds an AnnData dot plot layer from JSON params and a Zarr store. load() fetches the var
 * names, the groupby obs column and every gene's category summaries. prepare() turns the result
 * into positioned dots, two band axes and two legends. The point sublayer is added first, and
 * summaries_ keeps the summaries in dot order; pick() depends on both to map a picked dot's
 * "index" back to its gene and category. Drawing is delegated to the sublayers. Loads that miss
 * their deadline leave parts of the plot empty and make prepare report Incomplete instead of
 * failing.
 */
#include "zarr/layers/adata_zarr_dotplot_layer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "core/composite_layers/axis_band_layer.hpp"
#include "core/composite_layers/legend_colormap_quantitative_layer.hpp"
#include "core/composite_layers/legend_point_size_quantitative_layer.hpp"
#include "core/composite_layers/legend_text.hpp"
#include "core/d3/scale.hpp"
#include "core/layers/mark_layer.hpp"
#include "core/layers/point_layer.hpp"
#include "core/log.hpp"
#include "core/number_text.hpp"
#include "core/numeric_cast.hpp"
#include "core/time_limit.hpp"

namespace kelvo::layers::adata_zarr_dotplot_layer {

namespace legend_text = composite_layers::legend_text;
using composite_layers::axis_band_layer::AxisBandLayer;
using composite_layers::axis_band_layer::AxisBandLayerParams;
using composite_layers::axis_linear_layer::AxisPosition;
using composite_layers::bar_plot_layer::BarOrientation;
using composite_layers::legend_colormap_quantitative_layer::LegendColormapQuantitativeLayer;
using composite_layers::legend_colormap_quantitative_layer::LegendColormapQuantitativeLayerParams;
using composite_layers::legend_point_size_quantitative_layer::LegendPointSizeQuantitativeLayer;
using composite_layers::legend_point_size_quantitative_layer::LegendPointSizeQuantitativeLayerParams;
using d3::scale::ScaleBand;
using d3::scale::ScaleLinear;
using dotplot_data::GeneSummary;
using numeric_data::NumericData;
using render_types::PrepareResult;

namespace {

constexpr std::string_view kLayerType = "AdataZarrDotPlotLayer";

std::vector<std::string> read_texts(const json::Json& v) { return json::read_vec(v, json::read_string); }
// A JSON null for categories means the plot uses every label of the obs column.
std::optional<std::vector<std::string>> read_optional_texts(const json::Json& v) {
    if (v.is_null()) return std::nullopt;
    return read_texts(v);
}

// A shared list of names for the axes.
composite_layers::axis_band_layer::SharedNames share(const std::vector<std::string>& names) {
    // Copies the names into a shared immutable vector that an axis can hold as its domain.
    return std::make_shared<const std::vector<std::string>>(names);
}

// An unsigned decimal integer: an optional "+", then digits only, without overflow.
std::optional<std::size_t> parse_index(std::string_view text) {
    // std::from_chars does not accept a leading '+', hence the strip. "+12" gives 12, while "+",
    // "-1" and " 1" give nothing.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A value beyond size_t, for example 30 digits, makes from_chars report an error, and the
    // result is nothing.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

AdataZarrDotPlotLayerParams read_adata_zarr_dotplot_layer_params(const json::Json& v) {
    // Each key is read with its own reader: title, store_name and gene_symbols may be absent as
    // strings, and categories may be null.
    json::Record r(v, "struct AdataZarrDotPlotLayerParams",
                   {"layer_id", "bounds", "swap_axes", "cmap", "title", "expression_cutoff", "store_name", "layer",
                    "groupby", "categories", "var_names", "gene_symbols", "cache_data"});
    AdataZarrDotPlotLayerParams p;
    r.take("layer_id", p.layer_id, json::read_string);
    r.take("bounds", p.bounds, render_traits::read_margin_params);
    r.take("swap_axes", p.swap_axes, json::read_bool);
    r.take("cmap", p.cmap, render_traits::read_quantitative_colormap);
    r.take("title", p.title, mark_layer::read_optional_string);
    r.take("expression_cutoff", p.expression_cutoff, json::read_f32);
    r.take("store_name", p.store_name, mark_layer::read_optional_string);
    r.take("layer", p.layer, json::read_string);
    r.take("groupby", p.groupby, json::read_string);
    r.take("categories", p.categories, read_optional_texts);
    r.take("var_names", p.var_names, read_texts);
    r.take("gene_symbols", p.gene_symbols, mark_layer::read_optional_string);
    r.take("cache_data", p.cache_data, json::read_bool);
    return p;
}

// Both ratios are 0 for a category with no cells, instead of 0/0. Example: sum 6 over 4 cells with
// 3 expressing gives mean 1.5 and fraction 0.75.
float mean_expression(const GeneSummary& s) { return s.n_cells == 0 ? 0.0f : s.sum / static_cast<float>(s.n_cells); }
float fraction_expressing(const GeneSummary& s) {
    return s.n_cells == 0 ? 0.0f : static_cast<float>(s.n_expressing) / static_cast<float>(s.n_cells);
}

AdataZarrDotPlotLayer::AdataZarrDotPlotLayer(AdataZarrDotPlotLayerParams params, ViewParams view,
                                             zarr_layer::LayerStore store)
    : ZarrLayer(std::move(params), std::move(view), std::move(store), zarr_layer::PickQuery::None) {}

Task<AdataZarrDotPlotLayer::Loaded> AdataZarrDotPlotLayer::load() {
    const AdataZarrDotPlotLayerParams& p = params_;
    // The view's cache switch sets memo for every load in this call.
    const bool memo = view_.cache_enabled;
    Loaded out;

    // The var names and the obs column, together.
    auto names = dotplot_data::load_var_names(store_.storage, store_.memo_name, p.gene_symbols, memo);
    auto obs = dotplot_data::load_obs_categorical(store_.storage, store_.memo_name, p.groupby, memo);
    auto joined = zarr_layer::load_all(kLayerType, zarr_layer::load_deadline(view_), std::move(names), std::move(obs));
    auto data = co_await std::move(joined);
    // An empty joined result leaves the layer incomplete, with no categories and no summaries.
    if (!data) {
        out.complete = false;
        co_return out;
    }
    const auto& [var_names, categorical] = *data;

    // Without requested categories, every label of the column is used, in label order.
    out.categories = p.categories.value_or(*categorical.labels);
    // Missing genes are only logged; prepare() builds the gene axis from p.var_names, so they
    // still get an empty band.
    const dotplot_data::FoundGenes genes = dotplot_data::find_genes(*var_names, p.var_names);
    for (const std::string& gene : genes.missing)
        log::info(fmt::format("dotplot_data: gene \"{}\" not found in var names; skipping", gene));
    dotplot_data::CategoryCells cells =
        dotplot_data::collect_category_cells(out.categories, *categorical.labels, *categorical.codes);
    for (const std::string& category : cells.missing)
        log::info(fmt::format("dotplot_data: obs category \"{}\" not found; skipping", category));

    // Every gene at once, raced against a deadline of their own: a gene still loading
    // when it passes (or whose column the store could not give yet) has no dots, the
    // others keep theirs.
    auto request = std::make_shared<dotplot_data::SummaryRequest>();
    request->store_name = store_.memo_name;
    // "X" selects the main matrix, and any other name selects "/layers/<name>".
    if (p.layer != "X") request->layer = p.layer;
    // "index" matches the key that load_var_names uses when gene_symbols is absent, and it names
    // the gene source in summaries.
    request->var_column = p.gene_symbols.value_or("index");
    request->obs_column = p.groupby;
    request->categories = out.categories;
    request->cells = std::move(cells.cells);
    request->expression_cutoff = p.expression_cutoff;
    request->memo = memo;
    // A row-compressed matrix is walked once for all the genes.
    request->csr_walk = adata_io::CsrColumnWalk::make(store_.storage, dotplot_data::matrix_path(request->layer));
    std::vector<Task<std::optional<std::vector<GeneSummary>>>> loads;
    loads.reserve(genes.found.size());
    for (const auto& [gene, column] : genes.found)
        loads.push_back(dotplot_data::load_gene_summaries_for_gene(store_.storage, request, gene, column));
    // race_each gives one slot per found gene, in found order. An empty slot is a gene the
    // deadline cut off; an empty result is a gene whose read timed out.
    auto race = time_limit::race_each(zarr_layer::load_deadline(view_), std::move(loads));
    auto slots = co_await std::move(race);
    for (auto& slot : slots) {
        if (!slot || !*slot) {
            out.complete = false;
            continue;
        }
        // Summaries are appended gene by gene, each gene's in category order, so a summary's
        // position here is its dot's index.
        for (GeneSummary& s : **slot) out.summaries.push_back(std::move(s));
    }
    co_return out;
}

Task<PrepareResult> AdataZarrDotPlotLayer::prepare(const gpu::Context* gpu) {
    const AdataZarrDotPlotLayerParams& p = params_;
    auto loading = load();
    Loaded loaded = co_await std::move(loading);

    // The plot area, at least a pixel each way.
    const MarginParams margins = p.bounds.value_or(view_.margins.value_or(MarginParams{}));
    const auto W = static_cast<float>(view_.width);
    const auto H = static_cast<float>(view_.height);
    // Example: a 400-pixel view with margins 60 and 120 gives w 220. A view narrower than its
    // margins still gets 1.
    const float w = std::max(W - (margins.left() + margins.right()), 1.0f);
    const float h = std::max(H - (margins.bottom() + margins.top()), 1.0f);

    ScaleBand gene_scale;
    gene_scale.range = {0.0, p.swap_axes ? h : w};
    // The bands follow the requested genes, found or not, so a gene that was not found leaves an
    // empty band.
    gene_scale.set_domain(p.var_names);
    ScaleBand category_scale;
    category_scale.range = {0.0, p.swap_axes ? w : h};
    category_scale.set_domain(loaded.categories);

    // The largest radius is 45% of the narrower band, that is half the band shrunk by 0.9, and
    // never under 1. Bands of 40 and 30 give 13.5.
    const float rmax = std::max(
        static_cast<float>(std::min(gene_scale.bandwidth, category_scale.bandwidth)) * 0.5f * 0.9f, 1.0f);
    // A fraction expressing from 0 to 1 maps linearly to a radius from 0 to rmax.
    const ScaleLinear size_scale{{0.0, 1.0}, {0.0, rmax}, false};
    // The size legend starts at fraction 0.2, drawn at the same radius the dots use for 0.2.
    const ScaleLinear legend_size_scale{{0.2, 1.0}, {size_scale.scale(0.2), rmax}, false};

    const std::size_t n = loaded.summaries.size();
    Elements<float> xs(n), ys(n), radii(n), means(n);
    float low = std::numeric_limits<float>::infinity(), high = -std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < n; ++i) {
        const GeneSummary& s = loaded.summaries[i];
        // The scale gives a band's start, so half a bandwidth is added to centre the dot.
        const float gene_centre = narrowed(gene_scale.scale(s.gene) + 0.5 * gene_scale.bandwidth);
        const float category_centre = narrowed(category_scale.scale(s.category) + 0.5 * category_scale.bandwidth);
        xs[i] = p.swap_axes ? category_centre : gene_centre;
        ys[i] = p.swap_axes ? gene_centre : category_centre;
        means[i] = mean_expression(s);
        radii[i] = static_cast<float>(size_scale.scale(fraction_expressing(s)));
        // NaN means stay out of the colour range. If no mean was counted, or one is infinite, the
        // domain falls back to 0..1.
        if (!std::isnan(means[i])) {
            low = std::min(low, means[i]);
            high = std::max(high, means[i]);
        }
    }
    const std::pair<float, float> colour_domain =
        std::isfinite(low) && std::isfinite(high) ? std::pair{low, high} : std::pair{0.0f, 1.0f};
    // Kept in dot order for pick().
    summaries_ = std::move(loaded.summaries);

    // The sublayers, each built and prepared before the next.
    composite_layer::Sublayers sublayers;
    // Each sublayer is prepared before it joins the list, so the list holds prepared layers in
    // build order.
    auto add = [&](render_traits::LayerPtr layer) -> Task<void> {
        Task<PrepareResult> prepare = layer->prepare(gpu);
        co_await std::move(prepare);
        sublayers.push_back(std::move(layer));
    };

    point_layer::PointLayerParams dots;
    dots.layer_id = fmt::format("{}_point_sublayer", p.layer_id);
    dots.bounds = p.bounds;
    dots.position_x = NumericData::from_vector(std::move(xs));
    dots.position_y = NumericData::from_vector(std::move(ys));
    dots.point_radius = render_traits::SizeMode{render_traits::InstancedSizeParams{NumericData::from_vector(std::move(radii))}};
    dots.fill_color = render_traits::ColorMode{
        render_traits::QuantitativeParams{NumericData::from_vector(std::move(means)), p.cmap, false, colour_domain}};
    // Positions and radii are pixel values, computed above from the bands.
    dots.data_unit_mode_x = dots.data_unit_mode_y = render_traits::UnitsMode::Pixels;
    dots.point_radius_unit_mode_x = dots.point_radius_unit_mode_y = render_traits::UnitsMode::Pixels;
    auto dots_layer = std::make_unique<point_layer::PointLayer>(view_.clone(), std::move(dots));
    // The dots go in first; pick() reads sublayers_.front().
    Task<void> added = add(std::move(dots_layer));
    co_await std::move(added);

    AxisBandLayerParams x_axis;
    x_axis.layer_id = fmt::format("{}_x_axis_sublayer", p.layer_id);
    x_axis.position = AxisPosition::Bottom;
    // With swap_axes, the categories run along the bottom and the genes up the left.
    x_axis.domain = share(p.swap_axes ? loaded.categories : p.var_names);
    added = add(std::make_unique<AxisBandLayer>(view_.clone(), std::move(x_axis)));
    co_await std::move(added);

    AxisBandLayerParams y_axis;
    y_axis.layer_id = fmt::format("{}_y_axis_sublayer", p.layer_id);
    y_axis.position = AxisPosition::Left;
    y_axis.domain = share(p.swap_axes ? p.var_names : loaded.categories);
    added = add(std::make_unique<AxisBandLayer>(view_.clone(), std::move(y_axis)));
    co_await std::move(added);

    // The legends stand right of the plot area, 5 pixels from it and from the canvas edge.
    const float legend_left = W - margins.right() + 5.0f;
    LegendColormapQuantitativeLayerParams colour_legend;
    colour_legend.layer_id = fmt::format("{}_legend_sublayer", p.layer_id);
    colour_legend.title = "Mean expression";
    colour_legend.colormap = p.cmap;
    colour_legend.reverse = false;
    colour_legend.scale = ScaleLinear{{colour_domain.first, colour_domain.second}, {0.0, 1.0}, false};
    colour_legend.orientation = BarOrientation::Horizontal;
    colour_legend.bounds = MarginParams{legend_left, 5.0f, margins.top(), 0.0f};
    auto colour_layer = std::make_unique<LegendColormapQuantitativeLayer>(view_.clone(), std::move(colour_legend));
    // The colour legend's text ink is read before the layer is moved into the list, for the size
    // legend's placement below.
    const std::vector<legend_text::InkBox> colour_ink = colour_layer->text_ink();
    added = add(std::move(colour_layer));
    co_await std::move(added);

    LegendPointSizeQuantitativeLayerParams size_legend;
    size_legend.layer_id = fmt::format("{}_size_legend_sublayer", p.layer_id);
    size_legend.title = "Fraction expressing";
    size_legend.scale = legend_size_scale;
    size_legend.orientation = BarOrientation::Vertical;
    size_legend.bounds = MarginParams{legend_left, 5.0f, margins.top() + 80.0f, 0.0f};
    // size_legend is copied here, not moved, so it can be lowered and reused if the legend has to
    // move.
    auto size_layer = std::make_unique<LegendPointSizeQuantitativeLayer>(view_.clone(), size_legend);
    // The colour legend's end labels read downwards: long ones reach into the size
    // legend's place, which then moves down just below them.
    if (const double drop = legend_text::drop_below(size_layer->text_ink(), colour_ink); drop > 0.0) {
        size_legend.bounds->margin_top = margins.top() + 80.0f + static_cast<float>(drop);
        // The size layer is rebuilt because the first one was made with the old bounds.
        size_layer = std::make_unique<LegendPointSizeQuantitativeLayer>(view_.clone(), std::move(size_legend));
    }
    added = add(std::move(size_layer));
    co_await std::move(added);

    sublayers_ = std::move(sublayers);
    // Every sublayer is built either way; Incomplete reports that a load missed its deadline.
    co_return loaded.complete ? PrepareResult::Complete : PrepareResult::Incomplete;
}

Task<void> AdataZarrDotPlotLayer::draw_svg(two::SvgContext& svg) const {
    return composite_layer::base_draw_composite_layer_svg(sublayers_, svg);
}

Task<void> AdataZarrDotPlotLayer::draw_raster_gpu(const gpu::Context& gpu, gpu::RenderPassEncoder& pass) const {
    return composite_layer::base_draw_composite_layer(sublayers_, gpu, pass);
}

std::optional<render_traits::LayerPickingResult> AdataZarrDotPlotLayer::pick(
    const std::optional<render_traits::DataCoord>& data_coord, float screen_x, float screen_y) const {
    // Picking asks only the point sublayer, then maps its "index" entry back to summaries_. A
    // missing, unparsable or out-of-range index gives no pick.
    if (sublayers_.empty()) return std::nullopt;
    std::optional<render_traits::LayerPickingResult> dot = sublayers_.front()->pick(data_coord, screen_x, screen_y);
    if (!dot) return std::nullopt;
    const auto index = std::find_if(dot->info.begin(), dot->info.end(), [](const auto& kv) { return kv.first == "index"; });
    if (index == dot->info.end()) return std::nullopt;
    const std::optional<std::size_t> i = parse_index(index->second);
    if (!i || *i >= summaries_.size()) return std::nullopt;
    const GeneSummary& s = summaries_[*i];
    // The result keeps the point layer's id and reports the gene, the category and both ratios as
    // shortest text.
    return render_traits::LayerPickingResult{std::move(dot->layer_id),
                                             {{"var_name", s.gene},
                                              {"obs_value", s.category},
                                              {"mean_expression", shortest_text(mean_expression(s))},
                                              {"fraction_expressing", shortest_text(fraction_expressing(s))}}};
}

render_traits::LayerPtr make_adata_zarr_dotplot_layer(const json::Json& params, const ViewParams& view) {
    return zarr_layer::make<AdataZarrDotPlotLayer>(params, view, read_adata_zarr_dotplot_layer_params);
}

}  // namespace kelvo::layers::adata_zarr_dotplot_layer
