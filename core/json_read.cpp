#include "core/json_read.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/number_text.hpp"

namespace kelvo::json {

std::string describe_value(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
        case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Json::value_t::number_float: return fmt::format("floating point `{}`", float_text_with_point(v.get<double>()));
        case Json::value_t::string: return fmt::format("string {}", kelvo::quoted(v.get_ref<const std::string&>()));
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        case Json::value_t::binary: return "byte array";
        case Json::value_t::discarded: break;
    }
    return "value";
}

void invalid_type(const Json& found, std::string_view expected) {
    throw ReadError(fmt::format("invalid type: {}, expected {}", describe_value(found), expected));
}
void invalid_value(std::string_view found, std::string_view expected) {
    throw ReadError(fmt::format("invalid value: {}, expected {}", found, expected));
}
void invalid_length(std::size_t length, std::string_view expected) {
    throw ReadError(fmt::format("invalid length {}, expected {}", length, expected));
}
void missing_field(std::string_view name) { throw ReadError(fmt::format("missing field `{}`", name)); }
void duplicate_field(std::string_view name) { throw ReadError(fmt::format("duplicate field `{}`", name)); }

std::string list_names(std::span<const std::string_view> names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

void unknown_variant(std::string_view found, std::span<const std::string_view> expected) {
    if (expected.empty()) throw ReadError(fmt::format("unknown variant `{}`, there are no variants", found));
    if (expected.size() == 1) throw ReadError(fmt::format("unknown variant `{}`, expected `{}`", found, expected[0]));
    throw ReadError(fmt::format("unknown variant `{}`, expected one of {}", found, list_names(expected)));
}

bool read_bool(const Json& v) {
    if (!v.is_boolean()) invalid_type(v, "a boolean");
    return v.get<bool>();
}

std::string read_string(const Json& v) {
    if (!v.is_string()) invalid_type(v, "a string");
    return v.get<std::string>();
}

double read_f64(const Json& v) {
    if (!v.is_number()) invalid_type(v, "f64");
    return v.get<double>();
}

float read_f32(const Json& v) {
    if (!v.is_number()) invalid_type(v, "f32");
    return static_cast<float>(v.get<double>());
}

namespace {
template <class Int>
Int read_integer(const Json& v, std::string_view name) {
    if (v.is_number_unsigned()) {
        auto x = v.get<std::uint64_t>();
        if (x > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
            invalid_value(fmt::format("integer `{}`", x), name);
        return static_cast<Int>(x);
    }
    if (v.is_number_integer()) {
        auto x = v.get<std::int64_t>();
        if constexpr (std::is_unsigned_v<Int>) {
            if (x < 0 || static_cast<std::uint64_t>(x) > std::numeric_limits<Int>::max())
                invalid_value(fmt::format("integer `{}`", x), name);
        } else {
            if (x < std::numeric_limits<Int>::min() || x > std::numeric_limits<Int>::max())
                invalid_value(fmt::format("integer `{}`", x), name);
        }
        return static_cast<Int>(x);
    }
    invalid_type(v, name);
}
}  // namespace

std::uint8_t read_u8(const Json& v) { return read_integer<std::uint8_t>(v, "u8"); }
std::uint32_t read_u32(const Json& v) { return read_integer<std::uint32_t>(v, "u32"); }
std::int32_t read_i32(const Json& v) { return read_integer<std::int32_t>(v, "i32"); }
std::uint64_t read_u64(const Json& v) { return read_integer<std::uint64_t>(v, "u64"); }
std::int64_t read_i64(const Json& v) { return read_integer<std::int64_t>(v, "i64"); }

namespace {
std::size_t variant_index(std::string_view name, std::span<const std::string_view> names) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return i;
    unknown_variant(name, names);
}
}  // namespace

std::size_t read_unit_enum(const Json& v, std::span<const std::string_view> names) {
    if (v.is_string()) return variant_index(v.get_ref<const std::string&>(), names);
    if (v.is_object()) {
        if (v.size() != 1) invalid_value("map", "map with a single key");
        auto it = v.begin();
        std::size_t index = variant_index(it.key(), names);
        if (!it.value().is_null()) invalid_type(it.value(), "unit variant");
        return index;
    }
    invalid_type(v, "string or map");
}

Record::Record(const Json& value, std::string_view struct_name, std::initializer_list<std::string_view> fields)
    : value_(value), fields_(fields) {
    if (value.is_array()) {
        positional_ = true;
        if (value.size() > fields_.size())
            invalid_length(value.size(), fmt::format("{} with {} elements", struct_name, fields_.size()));
    } else if (!value.is_object()) {
        invalid_type(value, struct_name);
    }
}

const Json* Record::find(std::string_view field) const {
    if (positional_) {
        for (std::size_t i = 0; i < fields_.size(); ++i)
            if (fields_[i] == field) return i < value_.size() ? &value_[i] : nullptr;
        return nullptr;
    }
    auto it = value_.find(field);
    return it == value_.end() ? nullptr : &*it;
}

const Json& Record::required(std::string_view field) const {
    const Json* v = find(field);
    if (!v) missing_field(field);
    return *v;
}

const Json* Record::optional(std::string_view field) const {
    const Json* v = find(field);
    return (v && !v->is_null()) ? v : nullptr;
}

Tagged read_tagged(const Json& v, std::string_view enum_name, std::string_view tag_key, std::string_view content_key,
                   std::span<const std::string_view> variants) {
    std::string expecting = fmt::format("adjacently tagged enum {}", enum_name);
    if (v.is_array()) {
        if (v.size() != 2) invalid_length(v.size(), expecting);
        if (!v[0].is_string()) invalid_type(v[0], "variant identifier");
        return Tagged{variant_index(v[0].get_ref<const std::string&>(), variants), v[1]};
    }
    if (!v.is_object()) invalid_type(v, expecting);
    const Json* tag = nullptr;
    const Json* content = nullptr;
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (it.key() == tag_key) {
            if (tag) duplicate_field(tag_key);
            tag = &it.value();
        } else if (it.key() == content_key) {
            if (content) duplicate_field(content_key);
            content = &it.value();
        }
    }
    if (!tag) missing_field(tag_key);
    if (!tag->is_string()) invalid_type(*tag, "variant identifier");
    // The tag is checked before the content so that an unknown name is reported first.
    std::size_t index = variant_index(tag->get_ref<const std::string&>(), variants);
    if (!content) missing_field(content_key);
    return Tagged{index, *content};
}

}  // namespace kelvo::json
