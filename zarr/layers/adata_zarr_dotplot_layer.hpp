// AdataZarrDotPlotLayer: a gene-expression dot plot of an AnnData table stored in Zarr.
// One axis lists genes, the other the categories of a categorical obs column; at each
// crossing a dot's radius is the fraction of the category's cells that express the gene
// and its colour their mean expression, with a colour legend and a size legend to the
// right of the plot area.
//
// On the Zarr-layer frame (zarr_layer.hpp) this file adds: the record and its reader, the
// two load races (var names with the obs column, then every gene's summaries at once, so
// that a late gene leaves only its own dots out), the layout on two band scales, and five
// sublayers: the dots (a PointLayer), two band axes and the two legends. Draws walk the
// sublayers; a pick on a dot answers its gene, category, mean and fraction.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/colormaps_quantitative.hpp"
#include "core/composite_layer.hpp"
#include "zarr/dotplot_data.hpp"
#include "zarr/layers/zarr_layer.hpp"

namespace kelvo::layers::adata_zarr_dotplot_layer {

using render_traits::MarginParams;
using render_traits::QuantitativeColormap;
using render_traits::ViewParams;

struct AdataZarrDotPlotLayerParams {
    std::string layer_id;  // prefix of the sublayer ids
    std::optional<MarginParams> bounds;  // absent: the request's margins
    bool swap_axes = false;              // true: genes on the left axis, categories along the bottom
    QuantitativeColormap cmap = QuantitativeColormap::Viridis;
    std::optional<std::string> title;  // kept; the legends have titles of their own
    float expression_cutoff = 0.0f;    // a cell expresses a gene above this value
    std::optional<std::string> store_name;
    std::string layer = "X";  // "X": the matrix "/X"; any other name "/layers/<name>"
    std::string groupby = "bulk_labels";
    std::optional<std::vector<std::string>> categories;  // absent: every category, stored order
    std::vector<std::string> var_names;                  // the genes, in axis order
    std::optional<std::string> gene_symbols;             // absent: the var index names the genes
    bool cache_data = true;  // kept; the memo follows the request's cache_enabled
};

// An object (absent keys keep their defaults, unknown keys are ignored) or an array of
// the fields in declaration order.
AdataZarrDotPlotLayerParams read_adata_zarr_dotplot_layer_params(const json::Json& v);

class AdataZarrDotPlotLayer final : public zarr_layer::ZarrLayer<AdataZarrDotPlotLayerParams> {
public:
    AdataZarrDotPlotLayer(AdataZarrDotPlotLayerParams params, ViewParams view, zarr_layer::LayerStore store);

    Task<render_types::PrepareResult> prepare(const gpu::Context* gpu) override;
    Task<void> draw_svg(two::SvgContext& svg) const override;
    Task<void> draw_raster_gpu(const gpu::Context& gpu, gpu::RenderPassEncoder& pass) const override;
    // The dot nearest the point (through the dot sublayer), answered with the dot
    // sublayer's id and "var_name", "obs_value", "mean_expression" and
    // "fraction_expressing" (numbers as shortest f32 text); none before a prepare.
    std::optional<render_traits::LayerPickingResult> pick(const std::optional<render_traits::DataCoord>& data_coord,
                                                          float screen_x, float screen_y) const override;

    // Element i describes dot i of the dot sublayer.
    const std::vector<dotplot_data::GeneSummary>& summaries() const noexcept { return summaries_; }

private:
    // The joined loads, the genes' summaries and the categories shown; `complete` false
    // when something did not load in time.
    struct Loaded {
        std::vector<std::string> categories;
        std::vector<dotplot_data::GeneSummary> summaries;
        bool complete = true;
    };
    Task<Loaded> load();

    composite_layer::Sublayers sublayers_;
    std::vector<dotplot_data::GeneSummary> summaries_;
};

// The factory registered as "AdataZarrDotPlotLayer".
render_traits::LayerPtr make_adata_zarr_dotplot_layer(const json::Json& params, const ViewParams& view);

// A dot's mean expression (sum / cells) and fraction expressing (expressing / cells),
// both 0 for a category without cells.
float mean_expression(const dotplot_data::GeneSummary& s);
float fraction_expressing(const dotplot_data::GeneSummary& s);

}  // namespace kelvo::layers::adata_zarr_dotplot_layer
