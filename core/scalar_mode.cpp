/*
 * Reads size and opacity modes from JSON through one template, builds the hint that shows how a
 * mode is written, and checks per-element columns against an element count. read_size_mode and
 * read_opacity_mode differ only in the TaggedEnum spec they pass, whose hint function is size_form
 * or opacity_form. validate_len visits the mode's columns through each_element_column and hands
 * each one to check_len.
 */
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
            // Index 0 is the uniform alternative, whose content is a bare number. It is read as a
            // double when the variant's first type is double (SizeMode) and as a float otherwise
            // (OpacityMode).
            if (t.index == 0) {
                using Uniform = std::variant_alternative_t<0, decltype(Mode::value)>;
                if constexpr (std::is_same_v<Uniform, double>) return Mode{json::read_f64(t.content)};
                else return Mode{json::read_f32(t.content)};
            }
            // Any other index is the per-element mode: its content must be a record named
            // `record_name` whose required key "values" is read as a numeric column, keeping the
            // tag's origin.
            json::Record r(t.content, record_name, {"values"}, t.origin);
            return Mode{Instanced{r.required(
                "values", [&](const Json& values) { return numeric_data::read_numeric_data(values, t.origin); })}};
        },
        origin);
}

// How a size or an opacity is written, shown with the value found where it fits: a bare
// number as the uniform mode's content, a list as the instanced mode's values.
std::string scalar_form(const Json& found, std::string_view noun, std::string_view tag_key,
                        std::string_view content_key, std::string_view uniform, std::string_view instanced,
                        std::string_view example) {
    const std::string per_element = fmt::format(
        R"({} per element is {{"{}": "{}", "{}": {{"values": {{"dtype": "Float32", "values": [...]}}}}}})", noun,
        tag_key, instanced, content_key);
    // A value already written in the tagged form gets an empty hint.
    if (json::written_as_tagged(found, tag_key)) return {};
    if (json::is_sequence(found)) return per_element;
    // Example with size_form: found = 3 gives `a size is {"size_mode": "UniformSize",
    // "size_params": 3}` only. Found = "big" puts the example 2 in place of the number and appends
    // ", and " with the per-element form.
    const std::string number = found.is_number() ? found.dump() : std::string(example);
    const std::string one = fmt::format(R"({} is {{"{}": "{}", "{}": {}}})", noun, tag_key, uniform, content_key, number);
    return found.is_number() ? one : one + ", and " + per_element;
}

std::string size_form(const Json& found) {
    return scalar_form(found, "a size", "size_mode", "size_params", "UniformSize", "InstancedSize", "2");
}

std::string opacity_form(const Json& found) {
    return scalar_form(found, "an opacity", "opacity_mode", "opacity_params", "UniformOpacity", "InstancedOpacity",
                       "0.5");
}

template <class Mode>
void check_values(std::string_view key, std::string_view content_key, const Mode& mode, ElementCount count,
                  LengthRule rule) {
    // Only the per-element alternative has a column, so a uniform mode checks nothing. A column is
    // named as, for example, "<key>.size_params.values".
    each_element_column(mode, [&](std::string_view field, const NumericData& column, std::size_t) {
        check_len(column.len(), fmt::format("{}.{}.{}", key, content_key, field), count, rule);
    });
}

}  // namespace

void SizeMode::validate_len(std::string_view key, ElementCount count, LengthRule rule) const {
    check_values(key, "size_params", *this, count, rule);
}
void OpacityMode::validate_len(std::string_view key, ElementCount count, LengthRule rule) const {
    check_values(key, "opacity_params", *this, count, rule);
}

std::optional<SizeMode> read_size_mode(const json::Json& v, json::Origin origin) {
    static constexpr json::TaggedEnum kSpec{"SizeMode",     "size_mode", "size_params", kSizeModeNames, false, {},
                                            size_form};
    return read_scalar_mode<SizeMode, InstancedSizeParams>(v, origin, kSpec, "struct InstancedSizeParams");
}

std::optional<OpacityMode> read_opacity_mode(const json::Json& v, json::Origin origin) {
    static constexpr json::TaggedEnum kSpec{
        "OpacityMode", "opacity_mode", "opacity_params", kOpacityModeNames, false, {}, opacity_form};
    return read_scalar_mode<OpacityMode, InstancedOpacityParams>(v, origin, kSpec, "struct InstancedOpacityParams");
}

}  // namespace kelvo::render_traits
