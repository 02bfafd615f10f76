#include "core/composite_layers/legend_text.hpp"

#include <memory>
#include <utility>

#include "core/fonts/builtin_fonts.hpp"

namespace kelvo::composite_layers::legend_text {

double text_width(const std::string& text) {
    // The layers name no family, so they draw in the built-in face.
    return layers::text_layer::text_width(fonts::default_face(), std::string(layers::text_layer::kDefaultFontKey), text,
                                          kTextSize);
}

render_traits::LayerPtr screen_text_layer(const render_traits::ViewParams& view, std::string layer_id,
                                          Elements<float> x, Elements<float> y, std::vector<std::string> texts,
                                          layers::text_layer::TextAlignMode align,
                                          layers::text_layer::TextBaselineMode baseline) {
    using numeric_data::NumericData;
    using render_traits::UnitsMode;
    layers::text_layer::TextLayerParams text;
    text.layer_id = std::move(layer_id);
    text.position_x = NumericData::from_vector(std::move(x));
    text.position_y = NumericData::from_vector(std::move(y));
    text.text_vec = std::make_shared<const std::vector<std::string>>(std::move(texts));
    text.bounds = kWholeOutput;
    text.data_unit_mode_x = UnitsMode::Pixels;
    text.data_unit_mode_y = UnitsMode::Pixels;
    text.text_size = kTextSize;
    text.text_size_unit_mode = UnitsMode::Pixels;
    text.text_align_mode = align;
    text.text_baseline_mode = baseline;
    return std::make_unique<layers::text_layer::TextLayer>(view.clone(), std::move(text));
}

}  // namespace kelvo::composite_layers::legend_text
