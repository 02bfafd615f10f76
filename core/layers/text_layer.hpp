// TextLayer: one text per element, anchored at an x/y position, in one face for the
// whole layer (built in, or a font file from the font store "__fonts__").
//
// Lifecycle: the factory reads TextLayerParams (or a composite fills one field by field
// from its defaults) and constructs the layer, whose constructor runs the checks ->
// prepare resolves the font and builds the glyph data (text_glyphs.hpp), or takes it from
// the memo; a font the store does not have yet is drawn in the built-in face
// and the prepare reports itself incomplete -> the GPU draw uploads the atlas and one
// instance per visible glyph; the SVG draw and the pick need no glyph data.
//
// On the mark frame (mark_layer.hpp) this file adds: the record and its reader, the
// checks, prepare, the 256-byte uniform block and "text_layer.wgsl" fed through a
// per-instance vertex buffer and a sampled atlas, the SVG texts, and the nearest-anchor
// pick.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/color_mode.hpp"
#include "core/emphasis_mode.hpp"
#include "core/layers/mark_layer.hpp"
#include "core/layers/text_glyphs.hpp"

namespace kelvo::layers::text_layer {

using numeric_data::NumericData;
using render_traits::ColorMode;
using render_traits::EmphasisCriteriaList;
using render_traits::FontStyle;
using render_traits::FontWeight;
using render_traits::MarginParams;
using render_traits::Rgb8;
using render_traits::UnitsMode;
using render_traits::ViewParams;

TextAlignMode read_text_align_mode(const json::Json& v);
TextBaselineMode read_text_baseline_mode(const json::Json& v);

using Texts = std::shared_ptr<const std::vector<std::string>>;

// Every default here is what a composite's text starts from.
struct TextLayerParams {
    std::string layer_id;
    std::optional<MarginParams> bounds;
    UnitsMode data_unit_mode_x = UnitsMode::Data;
    UnitsMode data_unit_mode_y = UnitsMode::Data;
    float text_size = 12.0f;  // pixels
    // Checked against the data units only; text is always sized in pixels.
    UnitsMode text_size_unit_mode = UnitsMode::Pixels;
    TextAlignMode text_align_mode = TextAlignMode::Start;
    TextBaselineMode text_baseline_mode = TextBaselineMode::Alphabetic;
    std::optional<float> text_rotation;  // degrees, clockwise on screen; absent: none
    std::optional<positioning::Mat4> model_matrix;
    std::optional<std::string> font_family;  // absent: the built-in sans-serif face
    FontWeight font_weight = FontWeight::Normal;
    FontStyle font_style = FontStyle::Normal;
    std::optional<ColorMode> fill_color;  // absent: black
    NumericData position_x;
    NumericData position_y;
    Texts text_vec = std::make_shared<const std::vector<std::string>>();  // its length is the element count
    EmphasisCriteriaList selection_criteria;
    EmphasisCriteriaList filtering_criteria;
    std::optional<Rgb8> background_fill_color;  // absent: (200, 200, 200)
    bool enable_background_fill_color = true;
    // Every member that holds something per element, in declaration order: what a copy of
    // the elements kept in view gathers (placement::kept_elements).
    static constexpr auto per_element() {
        using P = TextLayerParams;
        return std::tuple{&P::fill_color, &P::position_x, &P::position_y, &P::text_vec, &P::selection_criteria,
                          &P::filtering_criteria};
    }
};

// Reads the record from a layer entry's parameters: an object (absent keys keep their
// defaults, unknown keys are ignored) or an array of the fields in declaration order.
TextLayerParams read_text_layer_params(const json::Json& v);

// "{family}/{weight}/{style}", as in "Helvetica/Bold/Normal": the key of the face in the
// per-thread font cache and the last text of the glyph-data memo key.
std::string font_key(const std::string& family, FontWeight weight, FontStyle style);

class TextLayer final : public mark_layer::MarkLayer<TextLayerParams> {
public:
    // Throws kelvo::Error when the text size is in data units while a position is not,
    // or a colour, criteria or position column does not hold one value per text.
    TextLayer(ViewParams view, TextLayerParams params);

    Task<render_types::PrepareResult> prepare(const gpu::Context* gpu) override;
    Task<void> draw_svg(two::SvgContext& svg) const override;
    // Throws "Internal data was not prepared. Call prepare() first." before any prepare.
    Task<void> draw_raster_gpu(const gpu::Context& gpu, gpu::RenderPassEncoder& pass) const override;
    std::optional<render_traits::LayerPickingResult> pick(const std::optional<render_traits::DataCoord>& data_coord,
                                                          float screen_x, float screen_y) const override;

    // The glyph data of the last prepare; null before the first.
    const std::shared_ptr<const CachedInternalTextLayerData>& glyph_data() const noexcept { return glyph_data_; }

private:
    Task<std::optional<CachedInternalTextLayerData>> load_font_and_build(std::string key) const;
    // The GPU draw's work, all done at once: the glyphs of the texts that may touch the view,
    // their anchors shifted where the CPU places an axis, then their draw recorded.
    void draw_glyphs(const gpu::Context& gpu, gpu::RenderPassEncoder& pass) const;
    CachedInternalTextLayerData build(const fonts::FontBytes& font, const std::string& key) const;

    std::shared_ptr<const CachedInternalTextLayerData> glyph_data_;
};

// The factory registered as "TextLayer".
render_traits::LayerPtr make_text_layer(const json::Json& params, const ViewParams& view);

}  // namespace kelvo::layers::text_layer
