#include "core/layers/text_layer.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "core/cache.hpp"
#include "core/error.hpp"
#include "core/fonts/builtin_fonts.hpp"
#include "core/gpu/resources.hpp"
#include "core/length_check.hpp"
#include "core/number_text.hpp"
#include "core/layers/mark_kept.hpp"
#include "core/placement/cull.hpp"
#include "core/registry.hpp"
#include "core/shader_modules.hpp"
#include "core/store_calls.hpp"
#include "core/time_limit.hpp"
#include "core/two/svg.hpp"

namespace kelvo::layers::text_layer {

using mark_layer::flag;
using mark_layer::kBothStages;
using mark_layer::kFragmentStage;
using mark_layer::kVertexStage;
using mark_layer::PlotRect;
using mark_layer::units_code;
using render_traits::LayerPickingResult;
using render_types::PrepareResult;

TextAlignMode read_text_align_mode(const json::Json& v) {
    return static_cast<TextAlignMode>(json::read_unit_enum(v, kTextAlignModeNames));
}

TextBaselineMode read_text_baseline_mode(const json::Json& v) {
    return static_cast<TextBaselineMode>(json::read_unit_enum(v, kTextBaselineModeNames));
}

TextLayerParams read_text_layer_params(const json::Json& v) {
    json::Record r(v, "struct TextLayerParams",
                   {"layer_id",
                    "bounds",
                    "data_unit_mode_x",
                    "data_unit_mode_y",
                    "text_size",
                    "text_size_unit_mode",
                    "text_align_mode",
                    "text_baseline_mode",
                    "text_rotation",
                    "model_matrix",
                    "font_family",
                    "font_weight",
                    "font_style",
                    "fill_color",
                    "position_x",
                    "position_y",
                    "text_vec",
                    "selection_criteria",
                    "filtering_criteria",
                    "background_fill_color",
                    "enable_background_fill_color"});
    using render_traits::read_units_mode;
    using mark_layer::read_color;
    using mark_layer::read_column;
    using mark_layer::read_criteria;
    TextLayerParams p;
    auto texts = [](const json::Json& j) {
        return std::make_shared<const std::vector<std::string>>(json::read_vec(j, json::read_string));
    };
    // Each field in declaration order, so that the first bad field is the one reported.
    mark_layer::take_placement(r, p);
    r.take("text_size", p.text_size, json::read_f32);
    r.take("text_size_unit_mode", p.text_size_unit_mode, read_units_mode);
    r.take("text_align_mode", p.text_align_mode, read_text_align_mode);
    r.take("text_baseline_mode", p.text_baseline_mode, read_text_baseline_mode);
    r.take("text_rotation", p.text_rotation, mark_layer::read_optional_f32);
    r.take("model_matrix", p.model_matrix, mark_layer::read_model_matrix);
    r.take("font_family", p.font_family, mark_layer::read_optional_string);
    r.take("font_weight", p.font_weight, render_traits::read_font_weight);
    r.take("font_style", p.font_style, render_traits::read_font_style);
    r.take("fill_color", p.fill_color, read_color);
    r.take("position_x", p.position_x, read_column);
    r.take("position_y", p.position_y, read_column);
    r.take("text_vec", p.text_vec, texts);
    r.take("selection_criteria", p.selection_criteria, read_criteria);
    r.take("filtering_criteria", p.filtering_criteria, read_criteria);
    r.take("background_fill_color", p.background_fill_color, mark_layer::read_rgb);
    r.take("enable_background_fill_color", p.enable_background_fill_color, json::read_bool);
    return p;
}

std::string font_key(const std::string& family, FontWeight weight, FontStyle style) {
    return fmt::format("{}/{}/{}", family, render_traits::kFontWeightNames[static_cast<std::size_t>(weight)],
                       render_traits::kFontStyleNames[static_cast<std::size_t>(style)]);
}

TextLayer::TextLayer(ViewParams view, TextLayerParams params) : MarkLayer(std::move(view), std::move(params)) {
    TextLayerParams& p = params_;
    if (!p.text_vec) p.text_vec = std::make_shared<const std::vector<std::string>>();
    mark_layer::check_data_length_units(p.text_size_unit_mode, p.data_unit_mode_x, p.data_unit_mode_y,
                                        "text_size_unit_mode");
    const std::size_t n = p.text_vec->size();
    mark_layer::check_lengths({n, "text_vec"}, p.selection_criteria, p.filtering_criteria, LengthRule::Exact,
                              mark_layer::keyed("fill_color", p.fill_color));
    mark_layer::check_columns(n, "text_vec", {{"position_x", &p.position_x}, {"position_y", &p.position_y}});
    mark_layer::check_coordinate_columns({{"position_x", &p.position_x}, {"position_y", &p.position_y}});
}

// ---- Prepare: font and glyph data -----------------------------------------------------

namespace {

constexpr std::string_view kFontStore = "__fonts__";

// Any deterministic text that differs when a text does: each text with its byte length.
std::string texts_key(const std::vector<std::string>& texts) {
    std::string out;
    for (const std::string& t : texts) fmt::format_to(std::back_inserter(out), "{}:{};", t.size(), t);
    return out;
}

}  // namespace

CachedInternalTextLayerData TextLayer::build(const fonts::FontBytes& font, const std::string& key) const {
    const TextLayerParams& p = params_;
    return build_internal_text_layer_data(font, key, *p.text_vec, p.text_size, p.position_x, p.position_y,
                                          p.text_align_mode, p.text_baseline_mode);
}

Task<std::optional<CachedInternalTextLayerData>> TextLayer::load_font_and_build(std::string key) const {
    const TextLayerParams& p = params_;
    if (auto builtin = fonts::builtin_face(*p.font_family, p.font_weight, p.font_style)) co_return build(*builtin, key);

    store_calls::StoreCalls& calls = store_calls::calls();
    const std::string store = std::string(kFontStore);
    const std::string store_key = key + ".ttf";
    // The peek and then the fetch each run under the load time limit, the fetch's timer
    // started with it: a store that runs past it, in either, is abandoned, and the
    // built-in face then stands in, under the requested key.
    const std::chrono::milliseconds limit = time_limit::load_time_limit(view_.timeout);
    // Made, then awaited: g++ 12 mishandles temporaries inside a co_await expression.
    auto peek = time_limit::within(calls.zarr_get_status(store, store_key), limit);
    const std::optional<store_calls::ZarrPeekResult> status = co_await std::move(peek);
    if (!status) co_return build(fonts::default_face(), key);
    switch (*status) {
        case store_calls::ZarrPeekResult::Pending: co_return std::nullopt;
        case store_calls::ZarrPeekResult::Missing: co_return build(fonts::default_face(), key);
        case store_calls::ZarrPeekResult::Ready: break;
    }
    auto race = time_limit::within(calls.zarr_get(store, store_key, store_calls::kAnyLength), limit);
    std::optional<zarr::Bytes> fetched = co_await std::move(race);
    if (!fetched) co_return build(fonts::default_face(), key);
    zarr::Bytes bytes = *fetched ? std::move(*fetched) : zarr::make_bytes({});
    const fonts::FontBytes font{std::span(bytes->data(), bytes->size()), bytes};
    co_return build(font, key);
}

Task<PrepareResult> TextLayer::prepare(const gpu::Context*) {
    const TextLayerParams& p = params_;
    // Everything the glyph data depends on but the face; the font key comes last.
    cache::MemoKey key{p.layer_id,
                       texts_key(*p.text_vec),
                       p.position_x.debug_text(),
                       p.position_y.debug_text(),
                       shortest_text(p.text_size),
                       std::string(kTextAlignModeNames[static_cast<std::size_t>(p.text_align_mode)]),
                       std::string(kTextBaselineModeNames[static_cast<std::size_t>(p.text_baseline_mode)])};

    // Each memo call is made into a named operation and then awaited: g++ 12 destroys
    // the temporaries of a call inside a co_await expression twice.
    std::shared_ptr<const CachedInternalTextLayerData> data;
    bool incomplete = false;
    if (p.font_family) {
        const std::string requested = font_key(*p.font_family, p.font_weight, p.font_style);
        cache::MemoKey font_memo_key = key;
        font_memo_key.push_back(requested);
        auto loader = [this, requested]() { return load_font_and_build(requested); };
        auto lookup = cache::use_memo_internal_text_layer_data(std::move(font_memo_key), view_.cache_enabled, loader);
        data = co_await std::move(lookup);
        // Nothing: the store does not have the font yet. This render uses the built-in
        // face, and the caller is told to render again later.
        incomplete = !data;
    }
    if (!data) {
        key.emplace_back(kDefaultFontKey);
        auto loader = [this]() -> Task<std::optional<CachedInternalTextLayerData>> {
            const std::string fallback_key(kDefaultFontKey);
            CachedInternalTextLayerData built = build(fonts::default_face(), fallback_key);
            co_return built;
        };
        auto lookup = cache::use_memo_internal_text_layer_data(std::move(key), view_.cache_enabled, loader);
        data = co_await std::move(lookup);
    }
    glyph_data_ = std::move(data);
    co_return incomplete ? PrepareResult::Incomplete : PrepareResult::Complete;
}

// ---- GPU ------------------------------------------------------------------------------

namespace {

constexpr std::size_t kUniformSize = 256;
constexpr std::string_view kShaderPath = "layers/shaders/text_layer.wgsl";


// The instance record as the vertex stage reads it.
constexpr std::array<WGPUVertexAttribute, 4> kInstanceAttributes{{
    {nullptr, WGPUVertexFormat_Float32x2, offsetof(GlyphInstance, elem_pos), 0},
    {nullptr, WGPUVertexFormat_Float32x4, offsetof(GlyphInstance, glyph_px), 1},
    {nullptr, WGPUVertexFormat_Float32x4, offsetof(GlyphInstance, uv_rect), 2},
    {nullptr, WGPUVertexFormat_Uint32, offsetof(GlyphInstance, elem_index), 3},
}};

// How far the glyphs reach from their anchors, in pixels, whatever the rotation: the
// farthest corner of any glyph's quad.
double glyph_reach(std::span<const GlyphInstance> instances) {
    double reach = 0.0;
    for (const GlyphInstance& g : instances) {
        const auto [x, y, w, h] = g.glyph_px;
        const double far_x = std::max(std::fabs(double{x}), std::fabs(double{x} + w));
        const double far_y = std::max(std::fabs(double{y}), std::fabs(double{y} + h));
        reach = std::max(reach, std::hypot(far_x, far_y));
    }
    return reach;
}

// The glyphs of the kept texts, each carrying its text's place among them.
std::vector<GlyphInstance> kept_glyphs(std::span<const GlyphInstance> instances, const placement::Kept& kept) {
    const std::span<const std::uint32_t> listed = kept.listed();
    std::vector<GlyphInstance> out;
    for (const GlyphInstance& g : instances) {
        const auto at = std::lower_bound(listed.begin(), listed.end(), g.elem_index);
        if (at == listed.end() || *at != g.elem_index) continue;
        GlyphInstance& kept_glyph = out.emplace_back(g);
        kept_glyph.elem_index = static_cast<std::uint32_t>(at - listed.begin());
    }
    return out;
}

// What a GPU draw hands on: the record of the texts that may touch the view (their
// anchors, words and styles) and the placement of their anchors, and their glyphs, the
// layer's own uncopied where no text is left out.
struct DrawnGlyphs {
    TextLayerParams params;
    placement::GpuPlacement at;
    const std::vector<GlyphInstance>* whole = nullptr;  // the layer's glyphs, every text kept
    std::vector<GlyphInstance> own;                     // else the kept texts' glyphs
    std::span<const GlyphInstance> glyphs() const {
        return whole ? std::span<const GlyphInstance>(*whole) : std::span<const GlyphInstance>(own);
    }
};

// Texts that cannot touch the view are left out, with their glyphs; the antialiased rim is
// inside the glyphs' quads.
DrawnGlyphs drawn_glyphs(const placement::PixelPlacement& frame, const TextLayerParams& record,
                         const std::vector<GlyphInstance>& instances) {
    const placement::Kept kept = mark_layer::cull_points(frame, glyph_reach(instances), record);
    mark_layer::GatheredPoints<TextLayerParams> gathered = mark_layer::gather_points(frame, record, kept);
    DrawnGlyphs out{std::move(gathered.params), gathered.at, nullptr, {}};
    if (kept.all())
        out.whole = &instances;
    else
        out.own = kept_glyphs(instances, kept);
    return out;
}

// The glyphs carry their text's anchor as 32 bits give it; where the CPU shifts an axis,
// each anchor is made again from the column in double.
void shift_anchors(DrawnGlyphs& drawn) {
    const placement::GpuPlacement& at = drawn.at;
    if (!at.axis(0).on_cpu && !at.axis(1).on_cpu) return;
    if (drawn.whole) {
        drawn.own = *drawn.whole;
        drawn.whole = nullptr;
    }
    for (GlyphInstance& g : drawn.own) {
        for (std::size_t a = 0; a < 2; ++a) {
            if (!at.axis(a).on_cpu) continue;
            const numeric_data::NumericData& column = a == 0 ? drawn.params.position_x : drawn.params.position_y;
            g.elem_pos[a] = at.coordinate(a, placement::coordinate(column, g.elem_index));
        }
    }
}

// Binds the atlas, the style modules and the uniform block in shader order and records one
// instanced strip per glyph drawn.
void record_glyph_draw(const gpu::Context& gpu, gpu::RenderPassEncoder& pass, const ViewParams& view,
                       const PlotRect& rect, const CachedInternalTextLayerData& glyphs, const DrawnGlyphs& drawn) {
    const TextLayerParams& p = drawn.params;
    const std::span<const GlyphInstance> instances = drawn.glyphs();
    mark_layer::Bindings bindings;
    const std::uint32_t uniform_binding = bindings.uniform_buffer(kUniformSize, kBothStages);
    const gpu::Texture atlas =
        gpu::create_texture_with_data(gpu, "Text Atlas", glyphs.atlas_width, glyphs.atlas_height,
                                      WGPUTextureFormat_R8Unorm, 1, std::as_bytes(std::span(glyphs.atlas)));
    const gpu::TextureView atlas_view = gpu::default_view(atlas.get());
    bindings.filterable_texture(atlas_view, kFragmentStage);
    const gpu::Sampler sampler = gpu::create_sampler(gpu, "Text Sampler", WGPUFilterMode_Linear);
    bindings.sampler(sampler, kFragmentStage);

    // Each module takes its textures from the next free binding, in shader order.
    const auto fill = color_mode::prepare_color_mode(gpu, p.fill_color, bindings.next());
    mark_layer::bind_module(bindings, fill, kFragmentStage);
    // Both criteria modules are read by the fragment stage only.
    mark_layer::check_criteria_textures(gpu, p.filtering_criteria, p.selection_criteria,
                                        bindings.textures_in(kFragmentStage), std::nullopt);
    const auto filtering = emphasis_mode::prepare_emphasis_criteria(gpu, p.filtering_criteria, "is_filtered_in",
                                                                    "filter_data", bindings.next());
    mark_layer::bind_module(bindings, filtering, kFragmentStage);
    const auto selection = emphasis_mode::prepare_emphasis_criteria(gpu, p.selection_criteria, "is_selected_in",
                                                                    "select_data", bindings.next());
    mark_layer::bind_module(bindings, selection, kFragmentStage);

    gpu::UniformWriter u =
        mark_layer::uniform_head(kUniformSize, rect, drawn.at, p.data_unit_mode_x, p.data_unit_mode_y);
    mark_layer::write_aspect_ratio(u, view, 96);
    u.f32(88, p.text_size)
        .u32(92, units_code(p.text_size_unit_mode))
        .mat4(112, p.model_matrix.value_or(positioning::identity()))
        .f32(176, p.text_rotation.value_or(0.0f))
        .u32(180, fill.mode)
        .vec4(192, fill.color)
        .u32(208, fill.reverse)
        .vec2(216, fill.domain)
        .vec4(224, mark_layer::background_rgba(p.background_fill_color))
        .u32(240, flag(p.enable_background_fill_color));
    const gpu::Buffer uniform_buffer = gpu::create_uniform_buffer(gpu, "Text Uniforms", u.bytes());
    bindings.set_buffer(uniform_binding, uniform_buffer);

    const gpu::Buffer instance_buffer =
        gpu::create_buffer_with_data(gpu, "Text Instances", WGPUBufferUsage_Vertex, std::as_bytes(instances));

    namespace sm = shader_modules;
    const std::string wgsl = sm::ShaderBuilder(shaders::source(kShaderPath))
                                 .define("rotate_z", sm::ROTATE_Z_WGSL)
                                 .define("gpu_placement", shaders::source("placement/gpu_placement.wgsl"))
                                 .define("flat_texel_coord", sm::FLAT_TEXEL_COORD_WGSL)
                                 .define("color_module", fill.wgsl)
                                 .define("filtering_module", filtering.wgsl)
                                 .define("selection_module", selection.wgsl)
                                 .finish();

    const mark_layer::DrawLabels labels{"Text BGL", "Text BG", "text_layer.wgsl", "Render Pipeline Layout",
                                        "Text Pipeline"};
    const mark_layer::InstanceBuffer per_glyph{instance_buffer.get(), sizeof(GlyphInstance), kInstanceAttributes};
    mark_layer::draw_instanced_strips(gpu, pass, view, rect, bindings, wgsl, labels,
                                      static_cast<std::uint32_t>(instances.size()), &per_glyph);
}

}  // namespace

Task<void> TextLayer::draw_raster_gpu(const gpu::Context& gpu, gpu::RenderPassEncoder& pass) const {
    draw_glyphs(gpu, pass);
    co_return;
}

void TextLayer::draw_glyphs(const gpu::Context& gpu, gpu::RenderPassEncoder& pass) const {
    if (!glyph_data_) fail("Internal data was not prepared. Call prepare() first.");
    const CachedInternalTextLayerData& glyphs = *glyph_data_;
    // No visible glyph: nothing to draw, and a 0 x 0 atlas or an empty instance buffer
    // would not be valid GPU objects.
    if (glyphs.instances.empty()) return;
    const placement::PixelPlacement frame(plot_rect(), view_, params_.data_unit_mode_x, params_.data_unit_mode_y,
                                          params_.model_matrix);
    DrawnGlyphs drawn = drawn_glyphs(frame, params_, glyphs.instances);
    if (drawn.glyphs().empty()) return;
    shift_anchors(drawn);
    record_glyph_draw(gpu, pass, view_, frame.rect, glyphs, drawn);
}

// ---- CPU twins: SVG and pick ----------------------------------------------------------

namespace {

two::TwoTextAnchor svg_anchor(TextAlignMode align) {
    switch (align) {
        case TextAlignMode::Start: return two::TwoTextAnchor::Start;
        case TextAlignMode::Middle: return two::TwoTextAnchor::Middle;
        case TextAlignMode::End: break;
    }
    return two::TwoTextAnchor::End;
}

const char* svg_font_style(FontStyle style) {
    switch (style) {
        case FontStyle::Normal: return "normal";
        case FontStyle::Italic: return "italic";
        case FontStyle::Oblique: break;
    }
    return "oblique";
}

two::TwoTextBaseline svg_baseline(TextBaselineMode baseline) {
    switch (baseline) {
        case TextBaselineMode::Top: return two::TwoTextBaseline::TextBeforeEdge;
        case TextBaselineMode::Middle: return two::TwoTextBaseline::Middle;
        case TextBaselineMode::Bottom: return two::TwoTextBaseline::TextAfterEdge;
        case TextBaselineMode::Alphabetic: break;
    }
    return two::TwoTextBaseline::Alphabetic;
}

}  // namespace

Task<void> TextLayer::draw_svg(two::SvgContext& svg) const {
    const TextLayerParams& p = params_;
    const PlotRect rect = plot_rect();
    const placement::PixelPlacement frame(rect, view_, p.data_unit_mode_x, p.data_unit_mode_y, p.model_matrix);
    const auto domain = mark_layer::quantitative_domain(p.fill_color);
    const std::vector<std::string>& texts = *p.text_vec;

    const emphasis_mode::CpuInclusionTest filtered_in(p.filtering_criteria), selected_in(p.selection_criteria);
    std::vector<two::TwoElement> marks;
    // A negative size draws no text (and is no font size SVG readers take).
    for (std::size_t i = 0; i < texts.size() && !(p.text_size < 0.0f); ++i) {
        if (!filtered_in(i)) continue;
        const positioning::Vec2d at = frame.position(p.position_x, p.position_y, i);
        // An anchor that is not a number has no place: the raster shows nothing there.
        if (!(std::isfinite(at.x) && std::isfinite(at.y))) continue;
        two::TwoText t;
        t.text = texts[i];
        t.x = at.x;
        t.y = mark_layer::svg_y(rect, at.y);
        t.font_size = p.text_size;
        t.font_family = p.font_family.value_or("Helvetica");
        t.font_weight = p.font_weight == FontWeight::Bold ? "bold" : "normal";
        t.font_style = svg_font_style(p.font_style);
        const bool background = p.enable_background_fill_color && !selected_in(i);
        t.fill = background ? mark_layer::background_color(p.background_fill_color)
                            : mark_layer::svg_color(p.fill_color, i, domain);
        t.opacity = 1.0;
        t.anchor = svg_anchor(p.text_align_mode);
        t.baseline = svg_baseline(p.text_baseline_mode);
        // Always written, so that every text turns about its own anchor.
        t.rotation = p.text_rotation.value_or(0.0f);
        marks.emplace_back(std::move(t));
    }
    mark_layer::append_group(svg, rect, p.layer_id, std::move(marks));
    co_return;
}

std::optional<LayerPickingResult> TextLayer::pick(const std::optional<render_traits::DataCoord>& data_coord, float,
                                                  float) const {
    const TextLayerParams& p = params_;
    const std::size_t n = p.position_x.len();
    // A negative size draws no text, so none is picked.
    if (n == 0 || p.text_size < 0.0f) return std::nullopt;
    const auto query = mark_layer::exact_data_query(data_coord, p.data_unit_mode_x, p.data_unit_mode_y, p.model_matrix);
    if (!query) return std::nullopt;

    // Measured from the query, which then stands at (0, 0).
    const auto anchor = [&](std::size_t i) { return query->from(p.position_x, p.position_y, i); };
    const std::optional<std::size_t> found =
        mark_layer::nearest_pickable(n, p.filtering_criteria, {0.0, 0.0}, anchor,
                                     placement::pick_scale_exponent(placement::pixel_placement(p, view_)));
    if (!found) return std::nullopt;
    return LayerPickingResult{p.layer_id, {{"index", std::to_string(*found)}, {"text", p.text_vec->at(*found)}}};
}

render_traits::LayerPtr make_text_layer(const json::Json& params, const ViewParams& view) {
    return mark_layer::make<TextLayer>(params, view, read_text_layer_params);
}

KELVO_REGISTER_LAYER("TextLayer", make_text_layer);

}  // namespace kelvo::layers::text_layer
