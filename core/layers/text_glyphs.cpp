#include "core/layers/text_glyphs.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "core/error.hpp"
#include "core/utf8.hpp"

namespace kelvo::layers::text_layer {

namespace {

// FONT_ATLAS: this thread's parsed faces by font key. The key alone decides a hit: once a
// face is parsed under a key (the built-in stand-in for a store font that was missing or
// late, too), later builds on this thread use it whatever bytes they bring. Entries stay
// for the thread's life. Never inlined, so that the map is always the running thread's.
[[gnu::noipa]] std::unordered_map<std::string, fonts::FontFace>& font_atlas() {
    thread_local std::unordered_map<std::string, fonts::FontFace> atlas;
    return atlas;
}

fonts::FontFace& cached_face(const std::string& font_key, const fonts::FontBytes& font) {
    auto& atlas = font_atlas();
    if (auto it = atlas.find(font_key); it != atlas.end()) return it->second;
    fonts::FontFace face(font);
    return atlas.emplace(font_key, std::move(face)).first->second;
}

// Where the baseline sits relative to the anchor, in ems, y up: on it for Alphabetic; the
// ascender line on the anchor for Top, the descender line for Bottom, and for Middle the
// middle of the x-height, the lines an SVG viewer puts on the anchor for these modes
// (text-before-edge, text-after-edge, middle) from the same metrics.
double baseline_offset(TextBaselineMode baseline, const fonts::VerticalMetrics& m) {
    switch (baseline) {
        case TextBaselineMode::Top: return -m.ascender;
        case TextBaselineMode::Middle: return -m.x_height / 2.0;
        case TextBaselineMode::Bottom: return -m.descender;
        case TextBaselineMode::Alphabetic: break;
    }
    return 0.0;
}

float horizontal_shift(TextAlignMode align, float width) {
    switch (align) {
        case TextAlignMode::Start: return 0.0f;
        case TextAlignMode::Middle: return -width / 2.0f;
        case TextAlignMode::End: break;
    }
    return -width;
}

std::array<std::uint32_t, 2> cell_size(const fonts::GlyphImage& image) {
    // A blank glyph still takes a cell; every cell has a blank border for the sampler.
    return {std::max<std::uint32_t>(image.width, 1) + 2, std::max<std::uint32_t>(image.height, 1) + 2};
}

}  // namespace

ShelfPacking pack_shelves(std::span<const std::array<std::uint32_t, 2>> cell_sizes) {
    ShelfPacking out;
    out.cells.reserve(cell_sizes.size());
    std::uint64_t x = 0, y = 0, row_height = 0;
    for (const auto& [w, h] : cell_sizes) {
        if (x > 0 && x + w > kAtlasMaxSide) {
            y += row_height;
            x = 0;
            row_height = 0;
        }
        // Only an atlas far past any texture limit, which callers reject, has rows below
        // 2^32; its corners are clamped rather than wrapped.
        const auto top = static_cast<std::uint32_t>(std::min<std::uint64_t>(y, UINT32_MAX));
        out.cells.push_back({static_cast<std::uint32_t>(x), top});
        x += w;
        out.width = std::max(out.width, x);
        row_height = std::max<std::uint64_t>(row_height, h);
    }
    out.height = y + row_height;
    return out;
}

double text_width(const fonts::FontBytes& font, const std::string& font_key, std::string_view text, float text_size) {
    fonts::FontFace& face = cached_face(font_key, font);
    if (!std::isfinite(text_size) || !(text_size > 0.0f)) return 0.0;
    // At twice the size and halved, as the glyph data measures.
    face.set_pixel_size(2.0 * static_cast<double>(text_size));
    double sum = 0.0;
    utf8::for_each_code_point(text, [&](char32_t cp) { sum += face.advance(face.glyph_index(cp)); });
    return sum / 2.0;
}

CachedInternalTextLayerData build_internal_text_layer_data(const fonts::FontBytes& font, const std::string& font_key,
                                                           std::span<const std::string> texts, float text_size,
                                                           const numeric_data::NumericData& position_x,
                                                           const numeric_data::NumericData& position_y,
                                                           TextAlignMode align, TextBaselineMode baseline) {
    CachedInternalTextLayerData out;
    fonts::FontFace& face = cached_face(font_key, font);
    if (!std::isfinite(text_size) || !(text_size > 0.0f)) return out;

    // The global glyph list: every text in element order, one glyph per code point.
    std::vector<std::uint32_t> glyph_ids;
    std::vector<std::size_t> first_glyph;
    first_glyph.reserve(texts.size() + 1);
    for (const std::string& text : texts) {
        first_glyph.push_back(glyph_ids.size());
        utf8::for_each_code_point(text, [&](char32_t cp) { glyph_ids.push_back(face.glyph_index(cp)); });
    }
    first_glyph.push_back(glyph_ids.size());
    if (glyph_ids.empty()) return out;

    const double P = 2.0 * static_cast<double>(text_size);
    // Bounded before anything is rasterised, so that a huge size fails here instead of
    // in an enormous bitmap.
    if (const auto box = face.bounding_box_pixels(P)) {
        const double cell_w = std::ceil((*box)[0]) + 3.0, cell_h = std::ceil((*box)[1]) + 3.0;
        if (cell_w > kAtlasMaxSide || cell_h > kAtlasMaxSide)
            fail("text_size {} is too large: a glyph could need a {} x {} pixel cell in the glyph atlas, which holds "
                 "cells of at most {} x {} pixels",
                 text_size, cell_w, cell_h, kAtlasMaxSide, kAtlasMaxSide);
    }
    face.set_pixel_size(P);

    // Every occurrence is a glyph of its own, but occurrences of one glyph share its
    // bitmap: the rasteriser gives them the same pixels anyway.
    std::vector<fonts::GlyphImage> images;
    std::vector<std::uint32_t> image_of(glyph_ids.size());
    {
        std::unordered_map<std::uint32_t, std::uint32_t> known;
        for (std::size_t g = 0; g < glyph_ids.size(); ++g) {
            auto [it, added] = known.try_emplace(glyph_ids[g], static_cast<std::uint32_t>(images.size()));
            if (added) images.push_back(face.rasterise(glyph_ids[g]));
            image_of[g] = it->second;
        }
    }

    // One cell per occurrence. When that would need more rows than a texture may have,
    // the repeats of a glyph share the cell of its first occurrence (the same pixels).
    std::vector<std::uint32_t> cell_of(glyph_ids.size());
    std::vector<std::array<std::uint32_t, 2>> sizes(glyph_ids.size());
    for (std::size_t g = 0; g < glyph_ids.size(); ++g) {
        cell_of[g] = static_cast<std::uint32_t>(g);
        sizes[g] = cell_size(images[image_of[g]]);
    }
    ShelfPacking packing = pack_shelves(sizes);
    // The cell whose pixels come from each image: in the shared form, cell i is image i.
    std::vector<std::uint32_t> image_in_cell(image_of);
    if (packing.height > kAtlasMaxSide) {
        sizes.resize(images.size());
        for (std::size_t i = 0; i < images.size(); ++i) sizes[i] = cell_size(images[i]);
        packing = pack_shelves(sizes);
        cell_of = image_of;
        image_in_cell.resize(images.size());
        for (std::size_t i = 0; i < images.size(); ++i) image_in_cell[i] = static_cast<std::uint32_t>(i);
        if (packing.height > kAtlasMaxSide)
            fail("the glyph atlas of this text needs {} x {} pixels, more than the {} x {} a GPU texture may have",
                 packing.width, packing.height, kAtlasMaxSide, kAtlasMaxSide);
    }
    if (packing.width == 0 || packing.height == 0) return out;

    out.atlas_width = static_cast<std::uint32_t>(packing.width);
    out.atlas_height = static_cast<std::uint32_t>(packing.height);
    out.atlas.assign(std::size_t{out.atlas_width} * out.atlas_height, 0);
    for (std::size_t c = 0; c < packing.cells.size(); ++c) {
        const fonts::GlyphImage& image = images[image_in_cell[c]];
        // A blank bitmap has no pixels to copy (nor, from a tiny size, any buffer).
        if (image.coverage.empty()) continue;
        const auto [cx, cy] = packing.cells[c];
        // The bitmap's top-left pixel at (cell x, cell y + 1): one blank row above.
        for (std::uint32_t row = 0; row < image.height; ++row) {
            std::memcpy(out.atlas.data() + (std::size_t{cy} + 1 + row) * out.atlas_width + cx,
                        image.coverage.data() + std::size_t{row} * image.width, image.width);
        }
    }

    const float aw = static_cast<float>(out.atlas_width), ah = static_cast<float>(out.atlas_height);
    // The baseline's height above the anchor, in pixels at the text size.
    const double baseline_y = baseline_offset(baseline, face.vertical_metrics()) * text_size;
    for (std::size_t k = 0; k < texts.size(); ++k) {
        const std::size_t g0 = first_glyph[k], g1 = first_glyph[k + 1];
        if (g0 == g1) continue;
        const std::array<float, 2> anchor{position_x.get_f32(k), position_y.get_f32(k)};
        double advance_sum = 0.0;
        for (std::size_t g = g0; g < g1; ++g) advance_sum += images[image_of[g]].advance;
        const float hshift = horizontal_shift(align, static_cast<float>(advance_sum / 2.0));
        // Glyphs are spaced by their exact advances; each bitmap starts at its own left
        // bearing from the pen.
        double pen = 0.0;
        for (std::size_t g = g0; g < g1; ++g) {
            const fonts::GlyphImage& image = images[image_of[g]];
            const double x = pen + image.left;
            pen += image.advance;
            if (image.width == 0 || image.height == 0) continue;
            const auto [cx, cy] = packing.cells[cell_of[g]];
            GlyphInstance instance;
            instance.elem_pos = anchor;
            instance.glyph_px = {hshift + static_cast<float>(x / 2.0),
                                 static_cast<float>(baseline_y + image.bottom / 2.0),
                                 static_cast<float>(image.width) / 2.0f, static_cast<float>(image.height) / 2.0f};
            instance.uv_rect = {static_cast<float>(cx) / aw, static_cast<float>(cy + 1) / ah,
                                static_cast<float>(cx + image.width) / aw,
                                static_cast<float>(cy + 1 + image.height) / ah};
            instance.elem_index = static_cast<std::uint32_t>(k);
            out.instances.push_back(instance);
        }
    }
    return out;
}

std::vector<std::optional<InkBox>> text_ink_boxes(const fonts::FontBytes& font, const std::string& font_key,
                                                  std::span<const std::string> texts, float text_size,
                                                  TextAlignMode align, TextBaselineMode baseline) {
    // Every text on one anchor at the origin: its glyphs' quads are then its ink box.
    const auto origin = numeric_data::NumericData::from_vector(Elements<float>(texts.size(), 0.0f));
    const CachedInternalTextLayerData data =
        build_internal_text_layer_data(font, font_key, texts, text_size, origin, origin, align, baseline);
    std::vector<std::optional<InkBox>> boxes(texts.size());
    for (const GlyphInstance& glyph : data.instances) {
        const auto [x, y, w, h] = glyph.glyph_px;
        std::optional<InkBox>& box = boxes[glyph.elem_index];
        if (!box) {
            box = InkBox{x, x + w, y, y + h};
            continue;
        }
        box->left = std::min<double>(box->left, x);
        box->right = std::max<double>(box->right, x + w);
        box->bottom = std::min<double>(box->bottom, y);
        box->top = std::max<double>(box->top, y + h);
    }
    return boxes;
}

}  // namespace kelvo::layers::text_layer
