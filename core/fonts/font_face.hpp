// One parsed font face on FreeType: what the text layer needs of a font engine, and no
// more. Glyphs are unhinted: advances keep their fractions, bitmaps are 8-bit coverage of
// the exact outline, and nothing is kerned.
//
// FreeType is not thread-safe per library, so every worker thread has its own library,
// made on first use; a face belongs to the library of the thread that parsed it and must
// only be used on that thread. The face keeps both the library and its font bytes alive.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace kelvo::fonts {

// The bytes of a font file. `owner` keeps them alive while a face reads them; embedded
// fonts need no owner.
struct FontBytes {
    std::span<const std::uint8_t> bytes;
    std::shared_ptr<const void> owner;
};

// A face's vertical metrics in ems, y up from the baseline: the ascender line, the
// descender line (below the baseline, so usually negative) and the x-height.
struct VerticalMetrics {
    double ascender = 1.0;
    double descender = 0.0;
    double x_height = 0.45;
};

// The metrics from font units. A face with 0 units per em has none to scale: its
// ascender stands at 1 em. A face without an x-height gets 45 % of the distance from
// descender to ascender, the stand-in SVG viewers use for such faces.
VerticalMetrics vertical_metrics_in_em(std::int32_t ascender, std::int32_t descender,
                                       std::optional<std::int32_t> x_height, std::uint32_t units_per_em);

// One rasterised glyph at the face's current size, in pixels, y up from the baseline.
struct GlyphImage {
    std::uint32_t width = 0;   // bitmap columns
    std::uint32_t height = 0;  // bitmap rows
    std::int32_t left = 0;     // x of the first column relative to the pen
    std::int32_t bottom = 0;   // y of the lower edge of the last row, up from the baseline
    double advance = 0.0;      // exact, with its fraction
    std::vector<std::uint8_t> coverage;  // rows top first, `width` bytes each
};

// The largest glyph bitmap side the atlas can hold.
inline constexpr std::uint32_t kMaxGlyphSide = 8190;

class FontFace {
public:
    // Parses `bytes` (collection index 0). Throws kelvo::Error "load font: <reason>" when
    // FreeType cannot read them or the face has no scalable outlines.
    explicit FontFace(FontBytes bytes);
    ~FontFace();
    FontFace(FontFace&&) noexcept;
    FontFace& operator=(FontFace&&) noexcept;
    FontFace(const FontFace&) = delete;
    FontFace& operator=(const FontFace&) = delete;

    // The width and height of the face's bounding box (the union of all its glyphs) at
    // `size` pixels per em, in pixels; absent when the face has 0 units per em. It bounds
    // every glyph bitmap before anything is rasterised.
    std::optional<std::array<double, 2>> bounding_box_pixels(double size) const;

    // Sets the size in pixels per em for the glyphs that follow. Any positive size,
    // however small, scales the outlines and advances in proportion.
    void set_pixel_size(double size);

    // The ascender, descender and x-height as FreeType reports them, in ems.
    VerticalMetrics vertical_metrics() const;

    // The glyph of a character; 0 (the missing glyph) when the face has none.
    std::uint32_t glyph_index(char32_t code_point) const;

    // The glyph at the current size. Fails when its bitmap would exceed kMaxGlyphSide on
    // a side; the outline is measured before any bitmap is made.
    GlyphImage rasterise(std::uint32_t glyph_index) const;

    // The glyph's exact advance at the current size, without rasterising it.
    double advance(std::uint32_t glyph_index) const;

private:
    // Loads the glyph's outline at the current size into the face's slot.
    void load(std::uint32_t glyph_index) const;
    // The exact advance of the glyph in the slot.
    double loaded_advance() const;

    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kelvo::fonts
