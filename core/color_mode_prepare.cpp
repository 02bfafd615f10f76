// Colour modes for a GPU draw (WGSL module, textures, uniform values) and their CPU twin.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/color_mode.hpp"
#include "core/error.hpp"
#include "core/gpu/context.hpp"
#include "core/gpu/resources.hpp"
#include "core/numeric_cast.hpp"
#include "core/shader_modules.hpp"

namespace kelvo::color_mode {
namespace {

using shader_modules::ShaderBuilder;
using shader_modules::texel_type_of;

// The placeholder every template is written around; renamed swaps each occurrence, including those
// inside longer identifiers such as get_fill_color and the texture variables.
constexpr std::string_view kFill = "fill_color";

// The templates are written for the fill colour of a mark layer; another module is the
// same text with every "fill_color" (slots, texture variables, get_fill_color) renamed.
std::string renamed(std::string_view fill_template, std::string_view name) {
    // The fill name needs no rewriting, so the template text is returned unchanged.
    if (name == kFill) return std::string(fill_template);
    std::string out;
    out.reserve(fill_template.size() + 64);
    std::size_t from = 0;
    // Each pass copies the text between the previous match and this one, then the new name;
    // searching again from just past the match means inserted text is never rescanned. E.g. with
    // name "stroke_color", "get_fill_color" becomes "get_stroke_color".
    for (std::size_t at = fill_template.find(kFill); at != std::string_view::npos;
         at = fill_template.find(kFill, from)) {
        out.append(fill_template.substr(from, at - from)).append(name);
        from = at + kFill.size();
    }
    // The tail after the last match is kept; with no match at all this is the whole template.
    out.append(fill_template.substr(from));
    return out;
}

std::string key(std::string_view name, std::string_view suffix) { return std::string(name).append(suffix); }

// A module's template with its names and its uniform fields filled in.
ShaderBuilder module_template(std::string_view file, const ColorModuleNames& names, std::string& storage) {
    // The renamed text is written into the caller's storage, and the builder is constructed from
    // it; the three defines fill the _static, _domain and _reverse slots with the uniform
    // expressions carried in names.
    storage = renamed(shaders::source(file), names.name);
    return ShaderBuilder(storage)
        .define(key(names.name, "_static"), names.color)
        .define(key(names.name, "_domain"), names.domain)
        .define(key(names.name, "_reverse"), names.reverse);
}

// Uploads one column as the texture <name>_<part> and declares it with its reader.
ShaderBuilder bind_column(ShaderBuilder builder, const gpu::Context& gpu, const numeric_data::NumericData& column,
                          const ColorModuleNames& names, std::string_view part, std::uint32_t binding,
                          std::vector<PreparedColorTexture>& textures) {
    // The column is uploaded before the reader is declared because the format chosen by
    // create_data_texture decides the texel type in the WGSL. The label reads, e.g., "fill_color r
    // Texture".
    auto data = column.create_data_texture(gpu, fmt::format("{} {} Texture", names.label, part));
    // The variable is, e.g., "fill_color_r"; the template's slot "<var>_column" receives the
    // reader declared at the given binding.
    const std::string var = fmt::format("{}_{}", names.name, part);
    builder = std::move(builder).define(var + "_column", shader_modules::column_wgsl(var, binding, texel_type_of(data.format)));
    // Textures are appended in the same order as the bindings they were declared at, so
    // out.textures lines up with consecutive binding numbers.
    textures.push_back(PreparedColorTexture::from(std::move(data)));
    return builder;
}

// The labels column is read at first_binding and the palette at first_binding + 1; the palette
// slot gets only a binding index through define_bidx. storage is local because finish has produced
// the string before it goes out of scope.
std::string categorical_module(const ColorModuleNames& names, std::uint32_t first_binding,
                               WGPUTextureFormat labels_format) {
    std::string storage;
    const std::string labels = key(names.name, "_labels");
    return module_template("shader_modules/color_categorical.wgsl", names, storage)
        .define(labels + "_column", shader_modules::column_wgsl(labels, first_binding, texel_type_of(labels_format)))
        .define_bidx(key(names.name, "_palette"), first_binding + 1)
        .finish();
}

PreparedColorMode prepare(const gpu::Context& gpu, const std::optional<ColorMode>& mode, std::uint32_t first,
                          std::span<const QuantitativeColormap> defined_elsewhere, const ColorModuleNames& names) {
    PreparedColorMode out;
    std::string storage;
    // The uniform module is the default: an absent mode returns it with colour, mode and textures
    // left at their initial values, and an Rgb8 mode keeps it and only sets the colour.
    out.wgsl = module_template("shader_modules/color_uniform.wgsl", names, storage).finish();
    if (!mode) return out;
    // Set only after the absent case has returned, so an absent mode leaves out.mode at its
    // default.
    out.mode = mode->shader_mode();

    std::visit(
        [&](const auto& p) {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, render_traits::Rgb8>) {
                // Bytes become floats with alpha 1, e.g. (255, 128, 0) gives (1.0, about 0.502,
                // 0.0, 1.0).
                out.color = {p[0] / 255.0f, p[1] / 255.0f, p[2] / 255.0f, 1.0f};
            } else if constexpr (std::is_same_v<P, render_traits::InstancedRgbParams>) {
                // The three channels take bindings first, first + 1 and first + 2, which is the 3
                // texture_count reports for this mode.
                ShaderBuilder b = module_template("shader_modules/color_instanced_rgb.wgsl", names, storage);
                b = bind_column(std::move(b), gpu, p.r_values, names, "r", first, out.textures);
                b = bind_column(std::move(b), gpu, p.g_values, names, "g", first + 1, out.textures);
                b = bind_column(std::move(b), gpu, p.b_values, names, "b", first + 2, out.textures);
                out.wgsl = std::move(b).finish();
            } else if constexpr (std::is_same_v<P, render_traits::InstancedRgbInterleavedParams>) {
                ShaderBuilder b = module_template("shader_modules/color_instanced_rgb_interleaved.wgsl", names, storage);
                out.wgsl = bind_column(std::move(b), gpu, p.rgb_values, names, "rgb", first, out.textures).finish();
            } else if constexpr (std::is_same_v<P, render_traits::CategoricalParams> ||
                                 std::is_same_v<P, render_traits::CategoricalCustomParams>) {
                // Both categorical forms reduce to a codes column and a list of float colours: a
                // built-in palette is copied as is, and custom byte triples are divided by 255
                // with alpha 1.
                const numeric_data::NumericData* codes = nullptr;
                std::vector<Rgba> colors;
                if constexpr (std::is_same_v<P, render_traits::CategoricalParams>) {
                    codes = &p.codes;
                    const auto palette = colormaps_categorical::palette(p.colormap);
                    colors.assign(palette.begin(), palette.end());
                } else {
                    codes = &p.values;
                    for (const auto& c : p.colormap) colors.push_back({c[0] / 255.0f, c[1] / 255.0f, c[2] / 255.0f, 1.0f});
                }
                // Labels are pushed before the palette, matching bindings first and first + 1
                // declared by categorical_module.
                auto labels = codes->create_data_texture(gpu, fmt::format("{} labels Texture", names.label));
                out.wgsl = categorical_module(names, first, labels.format);
                out.textures.push_back(PreparedColorTexture::from(std::move(labels)));
                // An empty custom colour list still yields a texture, as create_palette_texture
                // substitutes one black texel.
                out.textures.push_back(create_palette_texture(gpu, colors, fmt::format("{} palette Texture", names.label)));
            } else if constexpr (std::is_same_v<P, render_traits::QuantitativeParams>) {
                ShaderBuilder b = module_template("shader_modules/color_quantitative.wgsl", names, storage);
                b = bind_column(std::move(b), gpu, p.values, names, "values", first, out.textures);
                const auto [source, name] = shader_modules::colormaps::wgsl_source_and_name(p.colormap);
                // When the colormap is listed in defined_elsewhere its function source is left out
                // so the shader holds a single definition; the function name is always defined so
                // this module can still call it.
                const bool elsewhere =
                    std::find(defined_elsewhere.begin(), defined_elsewhere.end(), p.colormap) != defined_elsewhere.end();
                out.wgsl = std::move(b)
                               .define("colormap_fn_source", elsewhere ? std::string_view{} : source)
                               .define("colormap_fn_name", name)
                               .finish();
                // Without a domain the range [0, 1] is used; reverse becomes 1 or 0 for the
                // uniform block.
                out.domain = p.domain ? std::array<float, 2>{p.domain->first, p.domain->second}
                                      : std::array<float, 2>{0.0f, 1.0f};
                out.reverse = p.reverse ? 1 : 0;
                out.colormap = p.colormap;
            }
        },
        mode->value);
    return out;
}

// The fill or stroke colour of a mark layer's uniform block.
ColorModuleNames mark_names(std::string_view property) {
    // E.g. "stroke_color" gives "u.stroke_color", "u.stroke_color_domain" and
    // "u.stroke_color_reverse"; the property itself fills both leading entries.
    const std::string uniform = fmt::format("u.{}", property);
    return {std::string(property), std::string(property), uniform, uniform + "_domain", uniform + "_reverse"};
}

// Non-negative remainder of a code by a palette length.
std::size_t wrap(std::int64_t code, std::size_t n) {
    // n must be non-zero. C++ remainder keeps the sign of code, so a negative result is shifted
    // up: code -1 with n 10 gives -1, then 9; code 23 gives 3.
    const auto len = static_cast<std::int64_t>(n);
    std::int64_t r = code % len;
    if (r < 0) r += len;
    return static_cast<std::size_t>(r);
}

std::int64_t code_at(const numeric_data::NumericData& codes, std::size_t i) {
    // Codes are read as f32 and converted with saturating_cast to a 64-bit integer before
    // wrapping.
    return saturating_cast<std::int64_t>(codes.get_f32(i));
}

}  // namespace

PreparedColorMode prepare_color_mode(const gpu::Context& gpu, const std::optional<ColorMode>& mode,
                                     std::uint32_t first_binding,
                                     std::span<const QuantitativeColormap> defined_elsewhere) {
    // The fill and stroke versions differ only in the names substituted into the modules and
    // uniform expressions.
    return prepare(gpu, mode, first_binding, defined_elsewhere, mark_names("fill_color"));
}

PreparedColorMode prepare_stroke_color(const gpu::Context& gpu, const std::optional<ColorMode>& mode,
                                       std::uint32_t first_binding,
                                       std::span<const QuantitativeColormap> defined_elsewhere) {
    return prepare(gpu, mode, first_binding, defined_elsewhere, mark_names("stroke_color"));
}

PreparedColorMode prepare_named_color_mode(const gpu::Context& gpu, const std::optional<ColorMode>& mode,
                                           std::uint32_t first_binding,
                                           std::span<const QuantitativeColormap> defined_elsewhere,
                                           const ColorModuleNames& names) {
    return prepare(gpu, mode, first_binding, defined_elsewhere, names);
}

std::uint32_t texture_count(const std::optional<ColorMode>& mode) {
    if (!mode) return 0;
    // Uniform, the three columns of InstancedRgb, one interleaved column, codes and
    // palette, one column of values: as prepare binds them.
    static constexpr std::array<std::uint32_t, 6> kTextures{0, 3, 1, 2, 2, 1};
    static_assert(kTextures.size() == std::variant_size_v<ColorMode::Value>);
    return kTextures[mode->value.index()];
}

PreparedColorTexture create_palette_texture(const gpu::Context& gpu, std::span<const Rgba> colors,
                                            std::string_view label) {
    static constexpr Rgba kBlack{0.0f, 0.0f, 0.0f, 1.0f};
    // An empty list becomes one opaque black texel, so the texture is never zero texels wide.
    const std::span<const Rgba> texels = colors.empty() ? std::span<const Rgba>(&kBlack, 1) : colors;
    // The palette is a single row whose width is the colour count, so that count is checked
    // against the device's 2D dimension limit.
    if (texels.size() > gpu.max_texture_dimension_2d()) {
        fail("A palette of {} colours exceeds the largest texture width {}", texels.size(),
             gpu.max_texture_dimension_2d());
    }
    gpu::Texture texture = gpu::create_texture_with_data(
        gpu, label, static_cast<std::uint32_t>(texels.size()), 1, WGPUTextureFormat_RGBA32Float,
        16, std::as_bytes(texels));
    gpu::TextureView view = gpu::default_view(texture.get());
    // Declared unfilterable-float, as WebGPU treats RGBA32Float without the float32-filterable
    // feature.
    return PreparedColorTexture{std::move(texture), std::move(view), WGPUTextureSampleType_UnfilterableFloat};
}

std::string categorical_wgsl(std::uint32_t first_binding, WGPUTextureFormat labels_format) {
    // Produces the same module prepare builds for a categorical fill, without uploading any
    // texture.
    return categorical_module(mark_names("fill_color"), first_binding, labels_format);
}

std::string categorical_stroke_wgsl(std::uint32_t first_binding, WGPUTextureFormat labels_format) {
    return categorical_module(mark_names("stroke_color"), first_binding, labels_format);
}

std::uint8_t channel_byte(float c) {
    // E.g. 0.5 scales to 127.5 and rounds to 128; anything at or below 0 gives 0 and at or above 1
    // gives 255.
    const float scaled = std::round(c * 255.0f);
    if (!(scaled > 0.0f)) return 0;  // NaN too
    if (scaled >= 255.0f) return 255;
    return static_cast<std::uint8_t>(scaled);
}

std::uint32_t cpu_fill_color(const std::optional<ColorMode>& mode, std::size_t i, std::array<float, 2> domain) {
    // The result packs red into the low byte, then green, then blue, leaving the top byte 0: (255,
    // 128, 0) gives 0x0080FF. An absent mode gives 0. The domain argument is used only by the
    // quantitative case.
    if (!mode) return 0;
    const auto pack = [](std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        return std::uint32_t{r} | std::uint32_t{g} << 8 | std::uint32_t{b} << 16;
    };
    const auto rgba = [&](const Rgba& c) { return pack(channel_byte(c[0]), channel_byte(c[1]), channel_byte(c[2])); };
    return std::visit(
        [&](const auto& p) -> std::uint32_t {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, render_traits::Rgb8>) {
                return pack(p[0], p[1], p[2]);
            } else if constexpr (std::is_same_v<P, render_traits::InstancedRgbParams>) {
                // Instance values are on a 0 to 255 scale; dividing and passing through
                // channel_byte rounds and clamps them, e.g. 300 gives 255 and 12.6 gives 13.
                return pack(channel_byte(p.r_values.get_f32(i) / 255.0f), channel_byte(p.g_values.get_f32(i) / 255.0f),
                            channel_byte(p.b_values.get_f32(i) / 255.0f));
            } else if constexpr (std::is_same_v<P, render_traits::InstancedRgbInterleavedParams>) {
                // Interleaved values hold instance i at 3i, 3i + 1 and 3i + 2.
                return pack(channel_byte(p.rgb_values.get_f32(3 * i) / 255.0f),
                            channel_byte(p.rgb_values.get_f32(3 * i + 1) / 255.0f),
                            channel_byte(p.rgb_values.get_f32(3 * i + 2) / 255.0f));
            } else if constexpr (std::is_same_v<P, render_traits::CategoricalParams>) {
                const auto palette = colormaps_categorical::palette(p.colormap);
                // Every built-in palette has entries, so wrap never receives a zero length here.
                return rgba(palette[wrap(code_at(p.codes, i), palette.size())]);
            } else if constexpr (std::is_same_v<P, render_traits::CategoricalCustomParams>) {
                const std::int64_t code = code_at(p.values, i);
                // An empty custom colour list gives 0 (black), and wrap is only reached with a
                // non-zero size.
                if (p.colormap.empty()) return 0;
                const auto& c = p.colormap.at(wrap(code, p.colormap.size()));
                return pack(c[0], c[1], c[2]);
            } else {
                const auto [lo, hi] = domain;
                const float v = p.values.get_f32(i);
                // A NaN or non-positive span (hi <= lo) is replaced by 1e-20. E.g. lo 0, hi 10, v
                // 5 gives e 0.5; v 2 gives 0.2, or 0.8 reversed; with lo = hi = 3, v 3 gives 0 and
                // v 4 gives 1e20, clamped to 1.
                float d = hi - lo;
                if (std::isnan(d)) d = 1e-20f;
                float e = (v - lo) / std::max(d, 1e-20f);
                // A NaN ratio, e.g. from a NaN value, gives 0; infinite ratios are clamped to the
                // ends.
                if (std::isnan(e)) return 0;
                e = std::clamp(e, 0.0f, 1.0f);
                const float t = p.reverse ? 1.0f - e : e;
                return rgba(colormaps_quantitative::sample(p.colormap, t));
            }
        },
        mode->value);
}

}  // namespace kelvo::color_mode
