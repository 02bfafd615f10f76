// The text layer's glyph data: every text laid out and rasterised by the font engine,
// the bitmaps packed into one single-channel atlas, and one instance record per visible
// glyph for the GPU draw. Built once per prepare (or taken from the memo),
// then shared read-only.
//
// Layout and rasterisation run at twice the text size, and every length is halved into
// the instances, so glyphs are drawn at the text size from bitmaps of twice the
// resolution.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/fonts/font_face.hpp"
#include "core/numeric_data.hpp"

namespace kelvo::layers {

// One visible glyph as the GPU reads it, 44 bytes per instance.
struct GlyphInstance {
    std::array<float, 2> elem_pos;  // the element's position_x and position_y, untransformed
    // Lower-left corner of the glyph's quad relative to the anchor (x, y up), then the
    // quad's width and height; pixels at the text size, before rotation.
    std::array<float, 4> glyph_px;
    std::array<float, 4> uv_rect;  // u_left, v_top, u_right, v_bottom in the atlas
    // The element's index, as an integer: a float holds indices exactly only to 2^24.
    std::uint32_t elem_index;
};
static_assert(sizeof(GlyphInstance) == 44, "the vertex buffer layout has a 44-byte stride");

struct CachedInternalTextLayerData {
    std::vector<std::uint8_t> atlas;  // coverage 0-255, atlas_width bytes per row, top row first
    std::vector<GlyphInstance> instances;
    std::uint32_t atlas_width = 0;  // both 0 when there is no glyph
    std::uint32_t atlas_height = 0;
};

}  // namespace kelvo::layers

namespace kelvo::layers::text_layer {

// Codes 0, 1, 2: the text's left edge, centre or right edge on the anchor.
enum class TextAlignMode : std::uint32_t { Start = 0, Middle = 1, End = 2 };
inline constexpr std::array<std::string_view, 3> kTextAlignModeNames{"Start", "Middle", "End"};

// Codes 0 to 3: hang below the anchor, centre on it, sit above it, baseline on it.
enum class TextBaselineMode : std::uint32_t { Top = 0, Middle = 1, Bottom = 2, Alphabetic = 3 };
inline constexpr std::array<std::string_view, 4> kTextBaselineModeNames{"Top", "Middle", "Bottom", "Alphabetic"};

// The atlas's limits: the largest 2-D texture the device accepts.
inline constexpr std::uint32_t kAtlasMaxSide = 8192;

// Cells packed in rows left to right, a new row starting before a cell would cross
// x = kAtlasMaxSide (a row holds at least one cell).
struct ShelfPacking {
    std::vector<std::array<std::uint32_t, 2>> cells;  // top-left corner of each cell
    std::uint64_t width = 0;   // the widest row
    std::uint64_t height = 0;  // every row
};
ShelfPacking pack_shelves(std::span<const std::array<std::uint32_t, 2>> cell_sizes);

// The font key of the built-in face drawn for a layer without a family.
inline constexpr std::string_view kDefaultFontKey = "_default";

// The width `text` is aligned by in the glyph data: its advances at `text_size`, in the
// face cached under `font_key` on this thread (parsing `font` only when the key is not
// cached yet). 0 for a size that lays out no glyph.
double text_width(const fonts::FontBytes& font, const std::string& font_key, std::string_view text, float text_size);

// The box around a text's ink as the glyph data draws it (the glyph bitmaps, their
// antialiased rim included), relative to the anchor: pixels at the text size, x right,
// y up, before rotation.
struct InkBox {
    double left = 0.0;
    double right = 0.0;
    double bottom = 0.0;
    double top = 0.0;
};

// The ink box of each of `texts` laid out as `build_internal_text_layer_data` lays them
// out; absent for a text without ink. Repeated glyphs are rasterised once.
std::vector<std::optional<InkBox>> text_ink_boxes(const fonts::FontBytes& font, const std::string& font_key,
                                                  std::span<const std::string> texts, float text_size,
                                                  TextAlignMode align, TextBaselineMode baseline);

// Lays out and rasterises `texts` (one glyph per UTF-8 code point, no kerning) in the
// face cached under `font_key` on this thread, parsing `font` only when the key is not
// cached yet. A text size that is NaN, infinite or not positive lays out no glyph.
// Throws "load font: ..." for bytes the engine cannot read, and a clear error when the
// glyphs or the atlas would not fit the GPU's texture limits.
CachedInternalTextLayerData build_internal_text_layer_data(const fonts::FontBytes& font, const std::string& font_key,
                                                           std::span<const std::string> texts, float text_size,
                                                           const numeric_data::NumericData& position_x,
                                                           const numeric_data::NumericData& position_y,
                                                           TextAlignMode align, TextBaselineMode baseline);

}  // namespace kelvo::layers::text_layer
