#include "core/scalar_mode.hpp"

#include <fmt/format.h>

#include "core/length_check.hpp"

namespace kelvo::render_traits {
namespace {

using json::Json;
using json::Origin;

// The two modes differ only in their names; Mode is SizeMode or OpacityMode.
template <class Mode, class Instanced>
std::optional<Mode> read_scalar_mode(const Json& v, Origin origin, const json::TaggedEnum& tagging,
                                     std::string_view record_name) {
    if (v.is_null()) return std::nullopt;
    return json::read_tagged(
        v, tagging,
        [&](const json::Tagged& t) -> Mode {
            if (t.index == 0) {
                using Uniform = std::variant_alternative_t<0, decltype(Mode::value)>;
                if constexpr (std::is_same_v<Uniform, double>) return Mode{json::read_f64(t.content)};
                else return Mode{json::read_f32(t.content)};
            }
            json::Record r(t.content, record_name, {"values"}, t.origin);
            return Mode{Instanced{r.required(
                "values", [&](const Json& values) { return numeric_data::read_numeric_data(values, t.origin); })}};
        },
        origin);
}

template <class Uniform, class Instanced>
void check_values(std::string_view key, std::string_view content_key, const std::variant<Uniform, Instanced>& value,
                  ElementCount count, LengthRule rule) {
    if (const auto* p = std::get_if<Instanced>(&value))
        check_len(p->values.len(), fmt::format("{}.{}.values", key, content_key), count, rule);
}

}  // namespace

void SizeMode::validate_len(std::string_view key, ElementCount count, LengthRule rule) const {
    check_values(key, "size_params", value, count, rule);
}
void OpacityMode::validate_len(std::string_view key, ElementCount count, LengthRule rule) const {
    check_values(key, "opacity_params", value, count, rule);
}

std::optional<SizeMode> read_size_mode(const json::Json& v, json::Origin origin) {
    static constexpr json::TaggedEnum kSpec{"SizeMode", "size_mode", "size_params", kSizeModeNames};
    return read_scalar_mode<SizeMode, InstancedSizeParams>(v, origin, kSpec, "struct InstancedSizeParams");
}

std::optional<OpacityMode> read_opacity_mode(const json::Json& v, json::Origin origin) {
    static constexpr json::TaggedEnum kSpec{"OpacityMode", "opacity_mode", "opacity_params", kOpacityModeNames};
    return read_scalar_mode<OpacityMode, InstancedOpacityParams>(v, origin, kSpec, "struct InstancedOpacityParams");
}

}  // namespace kelvo::render_traits
