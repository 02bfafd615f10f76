#include "core/layers/bitmask_layer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/gpu/resources.hpp"
#include "core/layers/bitmask_channel_shaders.hpp"
#include "core/numeric_cast.hpp"
#include "core/png_data_uri.hpp"
#include "core/registry.hpp"
#include "core/two/svg.hpp"

namespace kelvo::layers::bitmask_layer {

using bitmap_layer::ImageFields;
using bitmap_layer::ImageGeometry;
using mark_layer::PlotRect;
using render_traits::LayerPickingResult;

// ---- Readers --------------------------------------------------------------------------

BitmaskChannelSettings read_bitmask_channel_settings(const json::Json& v) {
    json::Record r(v, "struct BitmaskChannelSettings", kBitmaskChannelFields);
    BitmaskChannelSettings s;
    take_bitmask_channel_fields(r, s);
    return s;
}

void take_bitmask_channel_fields(const json::Record& r, BitmaskChannelSettings& s) {
    using mark_layer::read_color;
    using mark_layer::read_criteria;
    using mark_layer::read_opacity;
    using mark_layer::read_size;
    r.take("stroked", s.stroked, json::read_bool);
    r.take("filled", s.filled, json::read_bool);
    r.take("stroke_color", s.stroke_color, read_color);
    r.take("stroke_width", s.stroke_width, read_size);
    r.take("stroke_opacity", s.stroke_opacity, read_opacity);
    r.take("fill_color", s.fill_color, read_color);
    r.take("fill_opacity", s.fill_opacity, read_opacity);
    r.take("selection_criteria", s.selection_criteria, read_criteria);
    r.take("filtering_criteria", s.filtering_criteria, read_criteria);
    mark_layer::take_fill_and_stroke_backgrounds(r, s);
}

BitmaskLayerParams read_bitmask_layer_params(const json::Json& v) {
    json::Record r(v, "struct BitmaskLayerParams",
                   {"layer_id", "bounds", "data_unit_mode_x", "data_unit_mode_y", "stroke_width_unit_mode",
                    "pixel_offset", "model_matrix", "dimension_order", "shape", "channel_settings", "opacity", "data"});
    using render_traits::read_units_mode;
    BitmaskLayerParams p;
    mark_layer::take_placement(r, p);
    r.take("stroke_width_unit_mode", p.stroke_width_unit_mode, read_units_mode);
    bitmap_layer::take_image_fields(r, p, read_bitmask_channel_settings);
    return p;
}

// ---- Construction ---------------------------------------------------------------------

BitmaskLayer::BitmaskLayer(ViewParams view, BitmaskLayerParams params) : MarkLayer(std::move(view), std::move(params)) {
    const BitmaskLayerParams& p = params_;
    bitmap_layer::check_image(p.dimension_order, p.shape, p.data.len(), p.channel_settings.size());
    // A band width in data units is converted with the y extent of one image pixel.
    if (p.stroke_width_unit_mode == UnitsMode::Data && p.data_unit_mode_y != UnitsMode::Data) {
        fail("stroke_width_unit_mode cannot be 'data' when data_unit_mode_y is 'pixels' or 'normalized'");
    }
}

// ---- Objects --------------------------------------------------------------------------

namespace {

// How many objects a channel has values for: the shortest of the per-object lists it
// draws with (its criteria always, the fill's colour and opacity when it fills, the
// band's when it strokes). A label past them is no object in every draw and pick alike:
// it draws nothing and picks as "0", as a filtered-out object does. Band widths are left
// out: an object past them has no band.
std::size_t listed_objects(const BitmaskChannelSettings& s) {
    std::size_t n = std::numeric_limits<std::size_t>::max();
    const auto take = [&](std::string_view, const NumericData& column, std::size_t per_object) {
        n = std::min(n, column.len() / per_object);
    };
    const auto mode = [&](const auto& m) {
        if (m) each_element_column(*m, take);
    };
    for (const EmphasisCriteriaList* list : {&s.filtering_criteria, &s.selection_criteria})
        for (const auto& criterion : *list) each_element_column(criterion, take);
    if (s.filled) {
        mode(s.fill_color);
        mode(s.fill_opacity);
    }
    if (s.stroked) {
        mode(s.stroke_color);
        mode(s.stroke_opacity);
    }
    return n;
}

}  // namespace

// ---- GPU ------------------------------------------------------------------------------

namespace {

constexpr std::size_t kHeaderSize = bitmap_layer::kImageHeaderSize;
constexpr std::size_t kChannelSize = 192;
using mark_layer::flag;
using mark_layer::kFragmentStage;

// The per-object values of a scalar mode, or none for a uniform or absent one.
template <class Mode>
std::optional<NumericData> per_object_values(const std::optional<Mode>& mode) {
    if (mode && mode->value.index() == 1) return std::get<1>(mode->value).values;
    return std::nullopt;
}
template <class Mode>
float uniform_value(const std::optional<Mode>& mode) {
    if (mode) {
        if (mode->value.index() == 0) return narrowed(std::get<0>(mode->value));
    }
    return 1.0f;
}

void write_channel(gpu::UniformWriter& block, std::size_t c, const BitmaskChannelSettings& s,
                   const color_mode::PreparedColorMode& fill, const color_mode::PreparedColorMode& stroke,
                   const scalar_mode::PreparedScalarMode& fill_opacity,
                   const scalar_mode::PreparedScalarMode& stroke_opacity,
                   const scalar_mode::PreparedScalarMode& stroke_width) {
    const std::size_t at = kHeaderSize + kChannelSize * c;
    mark_layer::write_color(block, fill, at + 0, at + 16, at + 32, at + 40);
    mark_layer::write_color(block, stroke, at + 48, at + 64, at + 80, at + 88);
    block.f32(at + 96, fill_opacity.value)
        .f32(at + 100, stroke_opacity.value)
        .f32(at + 104, stroke_width.value)
        .u32(at + 108, flag(s.filled))
        .u32(at + 112, flag(s.stroked))
        .u32(at + 124, static_cast<std::uint32_t>(std::min<std::size_t>(listed_objects(s), 0xFFFFFFFFu)))
        .vec4(at + 128, mark_layer::background_rgba(s.background_fill_color))
        .vec4(at + 144, mark_layer::background_rgba(s.background_stroke_color))
        .f32(at + 160, s.background_fill_opacity.value_or(0.0f))
        .f32(at + 164, s.background_stroke_opacity.value_or(0.0f))
        .f32(at + 168, narrowed(s.background_stroke_width.value_or(0.0)))
        .u32(at + 172, flag(s.enable_background_fill_color))
        .u32(at + 176, flag(s.enable_background_stroke_color))
        .u32(at + 180, flag(s.enable_background_fill_opacity && s.background_fill_opacity))
        .u32(at + 184, flag(s.enable_background_stroke_opacity && s.background_stroke_opacity))
        .u32(at + 188, flag(s.enable_background_stroke_width && s.background_stroke_width));
}

// Fails, before anything reaches the GPU, when the channels need more textures in the
// fragment stage than the device binds (the mask's own among them: the styles' are named
// as channel_settings, the criteria's as their lists), or a block larger than one
// storage-buffer binding covers.
void check_gpu_limits(const gpu::Context& gpu, const std::vector<BitmaskChannelSettings>& channels) {
    const auto per_object = [](const auto& mode) -> std::uint64_t { return per_object_values(mode) ? 1 : 0; };
    std::uint64_t textures = 1;
    mark_layer::CriteriaTextures criteria;
    for (const BitmaskChannelSettings& s : channels) {
        textures += color_mode::texture_count(s.fill_color) + color_mode::texture_count(s.stroke_color) +
                    per_object(s.fill_opacity) + per_object(s.stroke_opacity) + per_object(s.stroke_width);
        criteria.add(s.filtering_criteria, s.selection_criteria);
    }
    const std::uint32_t limit = gpu.max_sampled_textures_per_shader_stage();
    if (textures > limit) {
        fail("channel_settings: {} channels need {} textures with the mask's, more than the {} one shader stage "
             "binds; per-object colours, opacities and widths each take at least one",
             channels.size(), textures, limit);
    }
    mark_layer::check_criteria_textures(gpu, criteria, static_cast<std::uint32_t>(textures), std::nullopt);
    const std::uint64_t bytes = kHeaderSize + std::uint64_t{kChannelSize} * std::max<std::size_t>(channels.size(), 1);
    if (bytes > gpu.max_storage_buffer_binding_size()) {
        fail("channel_settings: {} channels need {} bytes of channel records, more than the {} one storage buffer "
             "binding covers",
             channels.size(), bytes, gpu.max_storage_buffer_binding_size());
    }
}

// Every channel's colour, opacity and band width modules, each from the next free binding:
// their textures bound, their values written to the channel's record.
void prepare_channel_styles(const gpu::Context& gpu, const std::vector<BitmaskChannelSettings>& channels,
                            mark_layer::Bindings& bindings, gpu::UniformWriter& block, ChannelShaders& shaders) {
    for (std::uint32_t c = 0; c < channels.size(); ++c) {
        const BitmaskChannelSettings& s = channels[c];
        const auto bound = [&](std::string_view property, auto prepared) {
            mark_layer::bind_module(bindings, prepared, kFragmentStage);
            if (mark_layer::binding_count(prepared) > 0) shaders.add_getter(property, c, prepared.wgsl);
            return prepared;
        };
        const auto scalar = [&](std::string_view property, const auto& mode) {
            return bound(property,
                         prepare_channel(gpu, c, property, uniform_value(mode), per_object_values(mode), bindings.next()));
        };
        const auto fill = bound("fill_color", prepare_channel(gpu, c, "fill_color", s.fill_color, bindings.next()));
        const auto stroke =
            bound("stroke_color", prepare_channel(gpu, c, "stroke_color", s.stroke_color, bindings.next()));
        const auto fill_opacity = scalar("fill_opacity", s.fill_opacity);
        const auto stroke_opacity = scalar("stroke_opacity", s.stroke_opacity);
        const auto stroke_width = scalar("stroke_width", s.stroke_width);
        shaders.add_colormap(fill.colormap);
        shaders.add_colormap(stroke.colormap);
        write_channel(block, c, s, fill, stroke, fill_opacity, stroke_opacity, stroke_width);
    }
}

// Every channel's filtering and selection criteria: a list that answers alike for every
// object is a flag in the channel's record; any other a getter whose textures are bound
// from the next free binding.
void prepare_channel_criteria(const gpu::Context& gpu, const std::vector<BitmaskChannelSettings>& channels,
                              mark_layer::Bindings& bindings, gpu::UniformWriter& block, ChannelShaders& shaders) {
    for (std::uint32_t c = 0; c < channels.size(); ++c) {
        const BitmaskChannelSettings& s = channels[c];
        const std::size_t at = kHeaderSize + kChannelSize * c;
        const auto criteria = [&](const EmphasisCriteriaList& list, std::string_view property, std::string_view prefix,
                                  std::size_t offset) {
            if (const std::optional<bool> answer = emphasis_mode::answer_without_data(list)) {
                block.u32(at + offset, flag(*answer));
                return;
            }
            const auto prepared = emphasis_mode::prepare_emphasis_criteria(
                gpu, list, fmt::format("get_channel_{}_{}", property, c), fmt::format("{}_channel_{}", prefix, c),
                bindings.next());
            mark_layer::bind_module(bindings, prepared, kFragmentStage);
            shaders.add_getter(property, c, prepared.wgsl);
        };
        criteria(s.filtering_criteria, "is_filtered_in", "filter_data", 116);
        criteria(s.selection_criteria, "is_selected_in", "select_data", 120);
    }
}

}  // namespace

Task<void> BitmaskLayer::draw_raster_gpu(const gpu::Context& gpu, gpu::RenderPassEncoder& pass) const {
    const BitmaskLayerParams& p = params_;
    const PlotRect rect = plot_rect();
    const ImageFields f = bitmap_layer::image_fields(p);
    const std::size_t n = p.channel_settings.size();
    check_gpu_limits(gpu, p.channel_settings);
    const std::size_t size = kHeaderSize + kChannelSize * std::max<std::size_t>(n, 1);

    mark_layer::Bindings bindings;
    const std::uint32_t block_binding = bindings.read_only_storage_buffer(size, mark_layer::kBothStages);
    const numeric_data::DataTexture mask =
        bitmap_layer::image_data_texture(gpu, p.shape, p.data, "Bitmask Data Texture");
    bindings.texture(mask, kFragmentStage);

    gpu::UniformWriter block(size);
    bitmap_layer::write_image_header(block, rect, view_, f);
    block.u32(180, mark_layer::units_code(p.stroke_width_unit_mode))
        .u32(184, static_cast<std::uint32_t>(f.geometry.x_stride))
        .u32(188, static_cast<std::uint32_t>(f.geometry.y_stride))
        .u32(192, static_cast<std::uint32_t>(f.geometry.c_stride))
        .u32(196, static_cast<std::uint32_t>(n));
    if (!bitmap_layer::write_image_quad(block, rect, view_, f)) co_return;

    // Each module takes its textures from the next free binding: every channel's style
    // modules first, then every channel's criteria.
    ChannelShaders shaders;
    prepare_channel_styles(gpu, p.channel_settings, bindings, block, shaders);
    prepare_channel_criteria(gpu, p.channel_settings, bindings, block, shaders);
    const gpu::Buffer buffer =
        gpu::create_buffer_with_data(gpu, "BitmaskLayer Storage Buffer for Uniforms",
                                     WGPUBufferUsage_Storage | WGPUBufferUsage_CopyDst, block.bytes());
    bindings.set_buffer(block_binding, buffer);

    const mark_layer::DrawLabels labels{"BitmaskLayer BGL", "BitmaskLayer BG", "bitmask_layer.wgsl",
                                        "BitmaskLayer PLD", "BitmaskLayer RPD"};
    mark_layer::draw_instanced_strips(gpu, pass, view_, rect, bindings, shaders.wgsl(mask.format), labels, 1);
    co_return;
}

// ---- CPU twin: SVG raster and pick ----------------------------------------------------

namespace {

// A label as the shader reads it: the element as f32, truncated toward zero; NaN is 0.
std::int64_t label_of(float v) { return saturating_cast<std::int64_t>(v); }

// One channel's band width in mask texels: one value for every object, or one per object
// index (an index past the list has no band).
struct StrokeTexels {
    float single = 0.0f;
    std::vector<float> per_object;
    bool listed = false;

    float at(std::size_t index) const {
        if (!listed) return single;
        return index < per_object.size() ? per_object[index] : 0.0f;
    }
    template <class F>
    void for_each(F&& f) {
        if (!listed) f(single);
        for (float& w : per_object) f(w);
    }
};

// How band widths become texels for one draw: f texels per band unit, ppt screen pixels
// per texel (usable when neither 0 nor infinite nor NaN).
struct BandScale {
    float f = 0.0f;
    float ppt = 0.0f;
    bool usable() const { return ppt != 0.0f && std::isfinite(ppt); }

    // A whole number of screen pixels, at least one; widths that are no positive finite
    // number draw no band.
    float snapped(float texels) const {
        if (!(texels > 0.0f) || !std::isfinite(texels)) return 0.0f;
        if (!usable()) return texels;
        return std::max(std::round(texels * ppt), 1.0f) / ppt;
    }
};

BandScale band_scale(const BitmaskLayerParams& p, const ViewParams& view, const PlotRect& rect) {
    BandScale b;
    const positioning::Vec2d texel = positioning::get_point_size(
        placement::camera_or_identity(view), p.data_unit_mode_x, p.data_unit_mode_y, view.aspect_ratio_mode,
        view.aspect_ratio_alignment_mode, p.model_matrix, 1.0, 1.0, rect.width, rect.height);
    b.ppt = static_cast<float>(std::fabs(texel.y));
    if (p.stroke_width_unit_mode == UnitsMode::Data) {
        const Mat4 m = p.model_matrix.value_or(positioning::identity());
        const float wpt = std::fabs(m[1] + m[5]);  // y of M x (1, 1, 0, 0)
        b.f = wpt == 0.0f ? 0.0f : 1.0f / wpt;
    } else {
        const float unit = p.stroke_width_unit_mode == UnitsMode::Normalized ? rect.height : 1.0f;
        b.f = b.ppt == 0.0f ? 0.0f : unit / b.ppt;
    }
    return b;
}

// The band widths of a channel in texels, as given (none when it is not stroked).
StrokeTexels raw_stroke_texels(const BitmaskChannelSettings& s, const BandScale& scale) {
    StrokeTexels out;
    if (!s.stroked) return out;
    if (!s.stroke_width) {
        out.single = scale.f;
    } else if (const double* v = std::get_if<double>(&s.stroke_width->value)) {
        out.single = narrowed(*v * scale.f);
    } else {
        const NumericData& values = std::get<1>(s.stroke_width->value).values;
        out.listed = true;
        out.per_object.resize(values.len());
        for (std::size_t i = 0; i < values.len(); ++i) out.per_object[i] = values.get_f32(i) * scale.f;
    }
    return out;
}

// The band widths of a channel in texels, snapped to screen pixels.
StrokeTexels stroke_texels(const BitmaskChannelSettings& s, const BandScale& scale) {
    StrokeTexels out = raw_stroke_texels(s, scale);
    out.for_each([&](float& w) { w = scale.snapped(w); });
    return out;
}

std::array<float, 3> unit_rgb(std::uint32_t bgr) {
    return {static_cast<float>(bgr & 0xFFu) / 255.0f, static_cast<float>((bgr >> 8) & 0xFFu) / 255.0f,
            static_cast<float>((bgr >> 16) & 0xFFu) / 255.0f};
}

// The colour and opacity of one part of the objects (their band or their interior), and
// the background values that replace them for unselected objects when switched on.
struct Look {
    const std::optional<ColorMode>* color = nullptr;
    const std::optional<OpacityMode>* opacity = nullptr;
    std::array<float, 2> domain{0.0f, 1.0f};
    std::optional<std::array<float, 3>> background_color;
    std::optional<float> background_opacity;

    Look(const std::optional<ColorMode>& c, const std::optional<OpacityMode>& o, bool enable_background_color,
         const std::optional<Rgb8>& background, bool enable_background_opacity,
         const std::optional<float>& background_alpha)
        : color(&c), opacity(&o), domain(mark_layer::quantitative_domain(c)) {
        if (enable_background_color) {
            const Rgb8 rgb = background.value_or(mark_layer::kBackgroundGrey);
            background_color = std::array<float, 3>{rgb[0] / 255.0f, rgb[1] / 255.0f, rgb[2] / 255.0f};
        }
        if (enable_background_opacity) background_opacity = background_alpha;
    }

    // Colour (0 to 1) and opacity of object `index`, one of the channel's listed_objects.
    std::pair<std::array<float, 3>, float> at(std::size_t index, bool selected) const {
        const float alpha = !selected && background_opacity ? *background_opacity
                                                            : scalar_mode::cpu_opacity_value(*opacity, index, 1.0f);
        const std::array<float, 3> colour = !selected && background_color
                                                ? *background_color
                                                : unit_rgb(color_mode::cpu_fill_color(*color, index, domain));
        return {colour, alpha};
    }
};

// What one channel paints, ready for the raster loop.
struct ChannelPaint {
    const BitmaskChannelSettings* s;
    Look fill;
    Look stroke;
    StrokeTexels widths;
    std::size_t objects;  // listed_objects: the labels past them are no objects
    // The band of unselected objects, as the GPU draws it, when the channel has one.
    std::optional<float> background_width;
    // Asked once per painted texel: the codes are sorted once.
    emphasis_mode::CpuInclusionTest filtered_in;
    emphasis_mode::CpuInclusionTest selected_in;

    explicit ChannelPaint(const BitmaskChannelSettings& c)
        : s(&c),
          fill(c.fill_color, c.fill_opacity, c.enable_background_fill_color, c.background_fill_color,
               c.enable_background_fill_opacity, c.background_fill_opacity),
          stroke(c.stroke_color, c.stroke_opacity, c.enable_background_stroke_color, c.background_stroke_color,
                 c.enable_background_stroke_opacity, c.background_stroke_opacity),
          objects(listed_objects(c)),
          filtered_in(c.filtering_criteria),
          selected_in(c.selection_criteria) {}
};

std::uint32_t supersampling(std::vector<ChannelPaint>& paints, const BandScale& scale, std::uint64_t w,
                            std::uint64_t h) {
    std::vector<float> widths;
    for (ChannelPaint& c : paints) {
        c.widths.for_each([&](float wt) { widths.push_back(wt); });
        if (c.background_width) widths.push_back(*c.background_width);
    }
    return supersampling_factor(widths, scale.ppt, w, h);
}

struct Raster {
    std::vector<std::uint8_t> rgba;
    std::uint64_t width = 0, height = 0;
};

// The fragment stage's channel loop on the CPU, for every raster pixel.
template <class T>
Raster paint(const BitmaskLayerParams& p, const ImageGeometry& g, const std::vector<ChannelPaint>& paints,
             std::uint32_t s, const T* labels) {
    Raster out;
    out.width = std::uint64_t{g.width} * s;
    out.height = std::uint64_t{g.height} * s;
    out.rgba = png::blank_rgba(out.width, out.height);
    const std::uint64_t w = g.width, h = g.height;
    const auto label_at = [&](std::uint64_t c, std::uint64_t x, std::uint64_t y) {
        return label_of(static_cast<float>(labels[g.index(c, x, y)]));
    };
    const auto clamp_texel = [](float v, std::uint64_t n) -> std::uint64_t {
        const float f = std::floor(v);
        if (!(f > 0.0f)) return 0;
        return std::min(static_cast<std::uint64_t>(std::min(f, 1.8e19f)), n - 1);
    };
    const float fs = static_cast<float>(s);
    for (std::uint64_t r = 0; r < out.height; ++r) {
        const std::uint64_t y = r / s;
        const float py = (static_cast<float>(r) + 0.5f) / fs;
        for (std::uint64_t k = 0; k < out.width; ++k) {
            const std::uint64_t x = k / s;
            const float px = (static_cast<float>(k) + 0.5f) / fs;
            std::array<float, 3> value{0.0f, 0.0f, 0.0f};
            float alpha = 0.0f;
            bool drawn = false;
            for (std::size_t c = 0; c < paints.size(); ++c) {
                const ChannelPaint& paint = paints[c];
                const BitmaskChannelSettings& cs = *paint.s;
                if (!cs.stroked && !cs.filled) continue;
                const std::int64_t label = label_at(c, x, y);
                if (label == 0) continue;
                // In unsigned arithmetic, where the lowest label cannot overflow.
                const std::size_t index = static_cast<std::size_t>(label) - 1;
                if (index >= paint.objects || !paint.filtered_in(index)) continue;
                const bool selected = paint.selected_in(index);
                float width = paint.widths.at(index);
                if (!selected && paint.background_width) width = *paint.background_width;
                bool band = false;
                if (cs.stroked && width > 0.0f) {
                    const std::array<std::array<float, 2>, 8> offsets{{{width, 0.0f},
                                                                       {-width, 0.0f},
                                                                       {0.0f, width},
                                                                       {0.0f, -width},
                                                                       {width, width},
                                                                       {-width, width},
                                                                       {width, -width},
                                                                       {-width, -width}}};
                    for (const auto& [dx, dy] : offsets) {
                        if (label_at(c, clamp_texel(px + dx, w), clamp_texel(py + dy, h)) != label) {
                            band = true;
                            break;
                        }
                    }
                }
                if (!band && !cs.filled) continue;
                const auto [colour_c, alpha_c] = (band ? paint.stroke : paint.fill).at(index, selected);
                for (std::size_t i = 0; i < 3; ++i) value[i] = value[i] + alpha_c * (colour_c[i] - value[i]);
                alpha = std::max(alpha, alpha_c);
                drawn = true;
            }
            if (!drawn) continue;
            std::uint8_t* px_out = out.rgba.data() + 4 * (r * out.width + k);
            for (std::size_t i = 0; i < 3; ++i) px_out[i] = color_mode::channel_byte(value[i]);
            px_out[3] = color_mode::channel_byte(alpha * p.opacity);
        }
    }
    return out;
}

}  // namespace

std::uint32_t band_reach(const BitmaskLayerParams& p, const ViewParams& view) {
    const BandScale scale = band_scale(p, view, placement::plot_rect(p.bounds, view));
    float widest = 0.0f;
    const auto take = [&](float texels) {
        // Widths that are no positive finite number draw no band.
        if (texels > 0.0f && std::isfinite(texels)) widest = std::max({widest, texels, scale.snapped(texels)});
    };
    for (const BitmaskChannelSettings& s : p.channel_settings) {
        if (!s.stroked) continue;
        raw_stroke_texels(s, scale).for_each(take);
        if (s.enable_background_stroke_width && s.background_stroke_width)
            take(narrowed(*s.background_stroke_width * scale.f));
    }
    return saturating_cast<std::uint32_t>(std::ceil(widest));
}

std::uint32_t supersampling_factor(std::span<const float> widths, float ppt, std::uint64_t width,
                                   std::uint64_t height) {
    if (width == 0 || height == 0 || ppt == 0.0f || !std::isfinite(ppt)) return 1;
    float err = 0.0f;
    bool any = false;
    for (float wt : widths) {
        if (!(wt > 0.0f)) continue;
        any = true;
        err = std::max(err, std::fabs(ppt * std::max(std::round(wt), 1.0f) - wt * ppt));
    }
    if (!any || err <= 0.5001f) return 1;
    // Sizes below 2^32 each: their product cannot wrap, so a large image keeps s at 1.
    const std::uint64_t pixels = std::max<std::uint64_t>(width * height, 1);
    const auto fit = static_cast<std::uint64_t>(std::floor(std::sqrt(static_cast<double>(16777216 / pixels))));
    const std::uint64_t screen = std::max<std::uint64_t>(saturating_cast<std::uint64_t>(std::ceil(ppt)), 1);
    return static_cast<std::uint32_t>(std::min(std::max<std::uint64_t>(fit, 1), screen));
}

Task<void> BitmaskLayer::draw_svg(two::SvgContext& svg) const {
    const BitmaskLayerParams& p = params_;
    const PlotRect rect = plot_rect();
    const ImageFields f = bitmap_layer::image_fields(p);
    const ImageGeometry& g = f.geometry;
    const bitmap_layer::ImagePlacement at = bitmap_layer::place_image(view_, rect, f);
    // An image reaching far beyond the view is written as the part the raster draws of it.
    const auto cut = bitmap_layer::cut_image(rect, view_, f);
    // An image outside the layer area appends nothing, not even the layer group: one
    // reaching far is outside when its cut is empty (its placed corners lie too far apart
    // for their sum to tell). Else a side spans [start, start + size] either way round: a
    // model matrix that flips an axis makes its size negative. A size that is not a number
    // overlaps nothing.
    const auto meets = [](double start, double size, float area) {
        return size >= 0.0 ? start < area && start + size > 0.0 : start + size < area && start > 0.0;
    };
    if (cut ? cut->empty() : !(meets(at.pos.x, at.size.x, rect.width) && meets(at.top, at.size.y, rect.height)))
        co_return;

    const BandScale scale = band_scale(p, view_, rect);
    std::vector<ChannelPaint> paints;
    for (const BitmaskChannelSettings& s : p.channel_settings) {
        ChannelPaint c(s);
        c.widths = stroke_texels(s, scale);
        if (s.stroked && s.enable_background_stroke_width && s.background_stroke_width)
            c.background_width = scale.snapped(narrowed(*s.background_stroke_width * scale.f));
        paints.push_back(std::move(c));
    }
    const std::uint32_t s = supersampling(paints, scale, g.width, g.height);
    // No band narrower than half a raster pixel, or it could fall between samples.
    const float narrowest = 0.5f / static_cast<float>(s);
    for (ChannelPaint& c : paints) {
        const auto widen = [&](float& w) {
            if (w > 0.0f) w = std::max(w, narrowest);
        };
        c.widths.for_each(widen);
        if (c.background_width) widen(*c.background_width);
    }

    std::vector<two::TwoElement> marks;
    {
        const Raster raster = p.data.visit([&](const auto& labels) { return paint(p, g, paints, s, labels->data()); });
        // The layer opacity is in the raster's alpha already.
        auto part = cut ? bitmap_layer::cut_image_element(*cut, rect, f, raster.rgba, s, 1.0) : std::nullopt;
        if (part) {
            marks.push_back(std::move(*part));
        } else {
            marks.push_back(bitmap_layer::image_element(
                at, png::data_uri(raster.rgba, static_cast<std::uint32_t>(raster.width), static_cast<std::uint32_t>(raster.height)),
                raster.width, raster.height, 1.0));
        }
    }
    mark_layer::append_group(svg, rect, p.layer_id, std::move(marks));
    co_return;
}

std::optional<LayerPickingResult> BitmaskLayer::pick(const std::optional<render_traits::DataCoord>& data_coord,
                                                     float screen_x, float screen_y) const {
    const BitmaskLayerParams& p = params_;
    return bitmap_layer::pick_image(p, data_coord, [&](std::size_t c, std::uint64_t e) -> std::string {
        const std::int64_t label = label_of(p.data.get_f32(e));
        // A label without the channel's values or excluded by its filter is no object.
        const BitmaskChannelSettings& s = p.channel_settings[c];
        const std::size_t index = static_cast<std::size_t>(label) - 1;
        const bool shown = label == 0 || (index < listed_objects(s) &&
                                          emphasis_mode::cpu_is_included(s.filtering_criteria, index));
        return shown ? p.data.format_element(e) : "0";
    });
}

render_traits::LayerPtr make_bitmask_layer(const json::Json& params, const ViewParams& view) {
    return mark_layer::make<BitmaskLayer>(params, view, read_bitmask_layer_params);
}

KELVO_REGISTER_LAYER("BitmaskLayer", make_bitmask_layer);

}  // namespace kelvo::layers::bitmask_layer
