// The record-reading toolkit: every reader of a JSON record (layer parameters, store
// entries, columns, scales, style modes) is written with it, so that all of them share
// one behaviour and one vocabulary of messages:
//   missing field `x` / duplicate field `x` /
//   unknown variant `v`, expected one of `A`, `B` / unknown variant `v`, expected `A` /
//   invalid type: <what was found>, expected <what was wanted> /
//   invalid length N, expected <what was wanted> / invalid value: <found>, expected <wanted>
// A record is a JSON object (unknown keys ignored) or an array of its fields in
// declaration order. A tagged variant is an object with a tag key and a content key in
// either order, or a two-element array [tag, content].
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace kelvo::json {

using Json = nlohmann::ordered_json;

// "string \"abc\"", "integer `5`", "floating point `2.5`", "boolean `true`", "null",
// "sequence", "map": how a found value is named in "invalid type" messages.
std::string describe_value(const Json& value);

[[noreturn]] void invalid_type(const Json& found, std::string_view expected);
[[noreturn]] void invalid_value(std::string_view found, std::string_view expected);
[[noreturn]] void invalid_length(std::size_t length, std::string_view expected);
[[noreturn]] void missing_field(std::string_view name);
[[noreturn]] void duplicate_field(std::string_view name);
[[noreturn]] void unknown_variant(std::string_view found, std::span<const std::string_view> expected);

// "`A`, `B`, `C`" (or "one of" form used by unknown_variant).
std::string list_names(std::span<const std::string_view> names);

// Scalars. Integers are strict: a float fails even when whole. Floats accept integers.
bool read_bool(const Json& v);
std::string read_string(const Json& v);
float read_f32(const Json& v);
double read_f64(const Json& v);
std::uint8_t read_u8(const Json& v);
std::uint32_t read_u32(const Json& v);
std::int32_t read_i32(const Json& v);
std::uint64_t read_u64(const Json& v);
std::int64_t read_i64(const Json& v);

// A sequence whose every element is read by `element`.
template <class F>
auto read_vec(const Json& v, F&& element) -> std::vector<decltype(element(v))> {
    if (!v.is_array()) invalid_type(v, "a sequence");
    std::vector<decltype(element(v))> out;
    out.reserve(v.size());
    for (const auto& e : v) out.push_back(element(e));
    return out;
}

// A unit-only enum written as its name, or as a one-entry map {name: null}.
// Returns the index of the name in `names`.
std::size_t read_unit_enum(const Json& v, std::span<const std::string_view> names);

// Reads one record. Construct it on the JSON value with the record's name (as in
// "struct PointLayerParams") and its field names in declaration order; then ask for each
// field. Unknown object members are ignored.
class Record {
public:
    Record(const Json& value, std::string_view struct_name, std::initializer_list<std::string_view> fields);

    // The field's value, or nullptr when it is absent. In the positional form a field
    // beyond the array's end is absent.
    const Json* find(std::string_view field) const;
    // The field's value; absent fails with "missing field `x`".
    const Json& required(std::string_view field) const;
    // Null counts as absent, as an optional field reads it.
    const Json* optional(std::string_view field) const;

    template <class T, class F>
    T get_or(std::string_view field, T fallback, F&& reader) const {
        const Json* v = find(field);
        return v ? reader(*v) : fallback;
    }
    template <class F>
    auto get_optional(std::string_view field, F&& reader) const -> std::optional<decltype(reader(std::declval<const Json&>()))> {
        const Json* v = optional(field);
        if (!v) return std::nullopt;
        return reader(*v);
    }

    bool positional() const { return positional_; }

private:
    const Json& value_;
    std::vector<std::string_view> fields_;
    bool positional_ = false;
};

// An adjacently tagged variant: {"<tag_key>": "Name", "<content_key>": ...} with the two
// keys in either order (other keys ignored), or ["Name", content]. The content key is
// required for every variant. Returns the variant index and the content.
struct Tagged {
    std::size_t index;
    const Json& content;
};
Tagged read_tagged(const Json& v, std::string_view enum_name, std::string_view tag_key, std::string_view content_key,
                   std::span<const std::string_view> variants);

}  // namespace kelvo::json
