/*
 * Reads typed values out of JSON nodes and throws a ReadError whose text names what was found and
 * what was expected. The message helpers at the top build those texts, and the scalar and list
 * readers check a node's kind and range before converting it. A packed node passes for the array
 * it stands for: list readers convert it in one pass, and Record and the adjacently tagged scan
 * make its elements on demand. Record gives field access to a struct written as an object or as a
 * sequence. TaggedScan and InternalTagged find the variant of adjacently and internally tagged
 * enums, and TaggedScan must run locate before check_rest.
 */
#include "core/json_read.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/number_text.hpp"

namespace kelvo::json {

// A packed node is binary underneath, so it is caught first; otherwise it would be described as
// "byte array" rather than the sequence it stands for.
std::string describe_value(const Json& v) {
    if (is_packed(v)) return "sequence";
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
        // A discarded node matches no case and falls through to the generic "value".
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

// Uses a bare `throw;`, so it must be called only while `e` is being handled; with no current
// exception the program terminates. An error that already carries a path was raised deeper down
// and passes through unchanged, as it does when the form is empty; otherwise the form is appended,
// as in "reason; form".
void rethrow_noting_form(const ReadError& e, std::string_view form) {
    if (!e.path().empty() || form.empty()) throw;
    throw ReadError(fmt::format("{}; {}", e.reason(), form));
}

// Example: length 3 with 2 taken, not Direct, gives "invalid length 3, expected 2 elements in
// sequence"; with 1 taken the noun is singular. Direct input always gets "fewer elements in
// array".
void too_many_elements(std::size_t length, std::size_t taken, Origin origin) {
    if (origin == Origin::Direct) invalid_length(length, "fewer elements in array");
    invalid_length(length, fmt::format("{} element{} in sequence", taken, taken == 1 ? "" : "s"));
}

std::string list_names(std::span<const std::string_view> names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

// One name gives `a`, two give `a` or `b`, and three or more give one of `a`, `b`, `c`.
std::string expected_names(std::span<const std::string_view> names) {
    if (names.size() == 1) return fmt::format("`{}`", names[0]);
    if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
    return "one of " + list_names(names);
}

// An enum with no variants gets its own wording, because "expected" would have nothing to list.
void unknown_variant(std::string_view found, std::span<const std::string_view> expected) {
    if (expected.empty()) throw ReadError(fmt::format("unknown variant `{}`, there are no variants", found));
    throw ReadError(fmt::format("unknown variant `{}`, expected {}", found, expected_names(expected)));
}

// Makes a deep copy in which every packed node, nested at any depth, becomes a plain array built
// from element() or to_array(). Records are tried first. Arrays and objects are rebuilt member by
// member so that packed nodes inside them are expanded, and object members keep their order. Any
// other value is copied as it is.
Json unpacked(const Json& v) {
    if (const auto records = packed_records(v)) return records->to_array();
    if (const auto list = packed_list(v)) {
        Json out = Json::array();
        auto& items = out.get_ref<Json::array_t&>();
        items.reserve(list->size());
        for (std::size_t i = 0; i < list->size(); ++i) items.push_back(list->element(i));
        return out;
    }
    if (v.is_array()) {
        Json out = Json::array();
        auto& items = out.get_ref<Json::array_t&>();
        items.reserve(v.size());
        for (const auto& e : v) items.push_back(unpacked(e));
        return out;
    }
    if (v.is_object()) {
        Json out = Json::object();
        auto& members = out.get_ref<Json::object_t&>();
        members.reserve(v.size());
        for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), unpacked(it.value()));
        return out;
    }
    return v;
}

bool read_bool(const Json& v) {
    if (!v.is_boolean()) invalid_type(v, "a boolean");
    return v.get<bool>();
}

std::string read_string(const Json& v) {
    if (!v.is_string()) invalid_type(v, "a string");
    return v.get<std::string>();
}

namespace {
// A NaN or an infinity given as a record's field reaches its reader as that number
// (in a list it reaches it as null): refused as the value it is, by the field's name.
double finite_f64(const Json& v, std::string_view expected) {
    // Integers are accepted too. A NaN or an infinity is refused as an invalid value, not an
    // invalid type, so the message shows the number.
    if (!v.is_number()) invalid_type(v, expected);
    const double x = v.get<double>();
    if (!std::isfinite(x)) invalid_value(describe_value(v), expected);
    return x;
}
}  // namespace

double read_f64(const Json& v) { return finite_f64(v, number_words<double>()); }

float read_f32(const Json& v) {
    // Integers round once, straight to the nearest float, not through a double.
    if (v.is_number_unsigned()) return static_cast<float>(v.get<std::uint64_t>());
    if (v.is_number_integer()) return static_cast<float>(v.get<std::int64_t>());
    return static_cast<float>(finite_f64(v, number_words<float>()));
}

namespace {
template <class Int>
Int read_integer(const Json& v) {
    constexpr std::string_view name = number_words<Int>();
    if (v.is_number_unsigned()) {
        auto x = v.get<std::uint64_t>();
        if (x > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
            invalid_value(fmt::format("integer `{}`", x), name);
        return static_cast<Int>(x);
    }
    if (v.is_number_integer()) {
        auto x = v.get<std::int64_t>();
        if constexpr (std::is_unsigned_v<Int>) {
            // The cast to uint64_t is done only after x is known to be non-negative, so the
            // comparison with the maximum is exact.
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

std::uint8_t read_u8(const Json& v) { return read_integer<std::uint8_t>(v); }
std::uint32_t read_u32(const Json& v) { return read_integer<std::uint32_t>(v); }
std::int32_t read_i32(const Json& v) { return read_integer<std::int32_t>(v); }
std::uint64_t read_u64(const Json& v) { return read_integer<std::uint64_t>(v); }
std::int64_t read_i64(const Json& v) { return read_integer<std::int64_t>(v); }

// Runs the throw inside a try so that rethrow_noting_form has a current exception. An object with
// a "values" member gets a hint; any other value gets an empty form and is rethrown unchanged.
void refuse_as_number_list(const Json& v) {
    try {
        invalid_type(v, "a sequence");
    } catch (const ReadError& e) {
        const bool column = v.is_object() && v.contains("values");
        rethrow_noting_form(e, column ? R"(a list of numbers goes here, not a column: its "values" alone)" : "");
    }
}

namespace {

// Reads a list as read_vec(v, read) does, converting a packed list in one pass.
template <class T, class Read, class Convert>
Elements<T> read_number_list(const Json& v, Read&& read, Convert&& convert) {
    // The packed check must come before is_array, because a packed node is binary, not an array. A
    // packed list goes to convert_packed with both the per-element reader and the converter; a
    // plain array is read element by element.
    if (const auto list = packed_list(v)) return convert_packed<T>(*list, read, convert);
    if (!v.is_array()) refuse_as_number_list(v);
    return read_elements<Elements<T>>(v, read);
}

// read_f32 and read_f64: any number; null (a NaN of a packed float list) is refused.
template <class T>
auto float_from() {
    // A converter that returns false to refuse an element. A NaN, which is null in a packed float
    // list, is refused. Float sources pass through double. Integer sources become a float in one
    // rounding, the same as read_f32.
    return [](auto x, T& out) {
        using S = decltype(x);
        if constexpr (std::is_floating_point_v<S>) {
            if (std::isnan(x)) return false;
            out = static_cast<T>(static_cast<double>(x));
        } else if constexpr (std::is_same_v<T, float>) {
            out = static_cast<float>(x);  // integers round once, as read_f32 rounds them
        } else {
            out = static_cast<T>(x);
        }
        return true;
    };
}

template <class T>
auto integer_from() {
    return [](auto x, T& out) { return integer_within(x, out); };
}

}  // namespace

// A float node is taken without the finite check, so a NaN or an infinity that code put there
// passes. Every other node goes through read_f32's checks.
float read_any_f32(const Json& v) {
    if (v.is_number_float()) return static_cast<float>(v.get<double>());
    return read_f32(v);
}
double read_any_f64(const Json& v) {
    if (v.is_number_float()) return v.get<double>();
    return read_f64(v);
}

// A NaN or an infinity of the document reaches a list as null, which read_f32 and read_f64
// refuse; one that code put there is the caller's.
Elements<float> read_f32_list(const Json& v) { return read_number_list<float>(v, read_any_f32, float_from<float>()); }
Elements<double> read_f64_list(const Json& v) { return read_number_list<double>(v, read_any_f64, float_from<double>()); }
Elements<std::uint8_t> read_u8_list(const Json& v) {
    return read_number_list<std::uint8_t>(v, read_u8, integer_from<std::uint8_t>());
}
Elements<std::uint32_t> read_u32_list(const Json& v) {
    return read_number_list<std::uint32_t>(v, read_u32, integer_from<std::uint32_t>());
}
Elements<std::int32_t> read_i32_list(const Json& v) {
    return read_number_list<std::int32_t>(v, read_i32, integer_from<std::int32_t>());
}
Elements<std::uint64_t> read_u64_list(const Json& v) {
    return read_number_list<std::uint64_t>(v, read_u64, integer_from<std::uint64_t>());
}
Elements<std::int64_t> read_i64_list(const Json& v) {
    return read_number_list<std::int64_t>(v, read_i64, integer_from<std::int64_t>());
}

// Linear search, and on repeated names the first match wins. unknown_variant always throws, so a
// missing name never returns.
std::size_t variant_index(std::string_view name, std::span<const std::string_view> names) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return i;
    unknown_variant(name, names);
}

// Accepts "A" or {"A": null}. A map with zero or two keys gives "invalid value: map, expected map
// with a single key". The name is checked before the value, so {"A": 1} with a known A fails with
// "invalid type: integer `1`, expected unit".
std::size_t read_unit_enum(const Json& v, std::span<const std::string_view> names) {
    if (v.is_string()) return variant_index(v.get_ref<const std::string&>(), names);
    if (v.is_object()) {
        if (v.size() != 1) invalid_value("map", "map with a single key");
        auto it = v.begin();
        std::size_t index = variant_index(it.key(), names);
        if (!it.value().is_null()) invalid_type(it.value(), "unit");
        return index;
    }
    invalid_type(v, "string or map");
}

Record::Record(const Json& value, std::string_view struct_name, std::initializer_list<std::string_view> fields)
    : Record(value, struct_name, fields, Origin::Direct) {}

Record::Record(const Json& value, std::string_view struct_name, std::initializer_list<std::string_view> fields,
               Origin origin)
    : Record(value, struct_name, std::span<const std::string_view>(fields.begin(), fields.size()), origin) {}

// A sequence, as is_sequence judges it, is read by position. Extra elements are refused here,
// while too few are reported only when a missing field is required. A packed list has no element
// nodes to point into, so its elements are made into elements_. Any value that is neither a
// sequence nor an object is refused, with the struct name as the expected kind.
Record::Record(const Json& value, std::string_view struct_name, std::span<const std::string_view> fields, Origin origin)
    : value_(value), struct_name_(struct_name), fields_(fields.begin(), fields.end()), origin_(origin) {
    if (is_sequence(value)) {
        positional_ = true;
        length_ = sequence_length(value);
        if (length_ > fields_.size()) too_many_elements(length_, fields_.size(), origin);
        // A packed list has no element nodes to point at: its few elements are made here.
        if (const auto list = packed_list(value)) {
            elements_.reserve(length_);
            for (std::size_t i = 0; i < length_; ++i) elements_.push_back(list->element(i));
        }
    } else if (value.is_object()) {
        // Objects built from parsed text cannot repeat a key, but objects assembled
        // from other sources can; a repeated field must not be silently shadowed.
        std::vector<bool> seen(fields_.size(), false);
        // Keys that are not among the fields are passed over here, and only repeats of declared
        // fields throw.
        for (auto it = value.begin(); it != value.end(); ++it) {
            for (std::size_t i = 0; i < fields_.size(); ++i) {
                if (fields_[i] != it.key()) continue;
                if (seen[i]) duplicate_field(fields_[i]);
                seen[i] = true;
            }
        }
    } else {
        invalid_type(value, struct_name);
    }
}

// Element 0 goes to first and any other index to second. read_fixed is given the count of 2 and
// the tuple wording for its length errors.
std::pair<double, double> read_f64_pair(const Json& v, Origin origin) {
    std::pair<double, double> out;
    read_fixed(v, 2, "a tuple of size 2", origin,
               [&out](std::size_t i, const Json& e) { (i == 0 ? out.first : out.second) = read_f64(e); });
    return out;
}

// A field that is not declared gives fields_.size().
std::size_t Record::field_index(std::string_view field) const {
    return static_cast<std::size_t>(std::find(fields_.begin(), fields_.end(), field) - fields_.begin());
}

// In positional form, an undeclared field or one past the length gives null. elements_ is filled
// only for a packed list; an empty packed list has length_ 0, so it returns before elements_ is
// indexed. In object form, lookup is by key.
const Json* Record::find(std::string_view field) const {
    if (positional_) {
        const std::size_t i = field_index(field);
        if (i >= fields_.size() || i >= length_) return nullptr;
        return elements_.empty() ? &value_[i] : &elements_[i];
    }
    auto it = value_.find(field);
    return it == value_.end() ? nullptr : &*it;
}

// Example: a 2-element sequence for a 3-field struct named Point gives "invalid length 2, expected
// Point with 3 elements". Both error paths throw, so no value is returned after them.
const Json& Record::required(std::string_view field) const {
    const Json* v = find(field);
    if (v) return *v;
    if (positional_)
        invalid_length(length_, fmt::format("{} with {} element{}", struct_name_, fields_.size(),
                                                  fields_.size() == 1 ? "" : "s"));
    missing_field(field);
}

// A field that is present but null counts as absent.
const Json* Record::optional(std::string_view field) const {
    const Json* v = find(field);
    return (v && !v->is_null()) ? v : nullptr;
}

namespace detail {

namespace {
// The next tag or content key at or after `it`; other keys are skipped.
Json::const_iterator next_relevant(const Json& v, Json::const_iterator it, const TaggedEnum& tagging) {
    for (; it != v.end(); ++it)
        if (it.key() == tagging.tag_key || it.key() == tagging.content_key) return it;
    return it;
}
}  // namespace

namespace {
// The enum's form for an error about `found` as a whole.
std::string form_for(const TaggedEnum& tagging, const Json& found) {
    // When form_of is set, it chooses the form text from the offending value; otherwise the fixed
    // form is used.
    return tagging.form_of ? tagging.form_of(found) : std::string(tagging.form);
}
}  // namespace

// Errors raised at this level get the enum's form appended; errors that already carry a path pass
// through unchanged.
Tagged TaggedScan::locate() {
    try {
        return find_tag_and_content();
    } catch (const ReadError& e) {
        rethrow_noting_form(e, form_for(tagging, value));
    }
}

void TaggedScan::check_rest() const {
    try {
        check_nothing_follows();
    } catch (const ReadError& e) {
        rethrow_noting_form(e, form_for(tagging, value));
    }
}

// The sequence form is [tag, content]. A tag may be an integer index only when the scan's origin
// is HeldBack. A negative index is refused as a type error, and one out of range as a value error:
// with 3 variants, 5 gives "expected variant index 0 <= i < 3". The tag is checked before the
// length, so a one-element sequence with a bad tag reports the tag.
Tagged TaggedScan::find_tag_and_content() {
    std::string expecting = fmt::format("adjacently tagged enum {}", tagging.enum_name);
    if (is_sequence(value)) {
        const std::size_t length = sequence_length(value);
        if (length == 0) invalid_length(0, expecting);
        // The elements of a packed list are made as they are needed.
        const auto list = packed_list(value);
        const Json packed_tag = list ? list->element(0) : Json();
        const Json& tag = list ? packed_tag : value[0];
        std::size_t index = 0;
        if (tag.is_string()) {
            index = variant_index(tag.get_ref<const std::string&>(), tagging.variants);
        } else if (origin == Origin::HeldBack && (tag.is_number_unsigned() || tag.is_number_integer())) {
            auto expected = fmt::format("variant index 0 <= i < {}", tagging.variants.size());
            // A negative number is the only integer node not flagged unsigned, which is why both
            // flags are tested.
            if (tag.is_number_integer() && !tag.is_number_unsigned() && tag.get<std::int64_t>() < 0)
                invalid_type(tag, "variant identifier");
            auto i = tag.get<std::uint64_t>();
            if (i >= tagging.variants.size()) invalid_value(fmt::format("integer `{}`", i), expected);
            index = static_cast<std::size_t>(i);
        } else {
            invalid_type(tag, "variant identifier");
        }
        if (length < 2) invalid_length(1, expecting);
        if (list) {
            // A packed list has no node for the content, so one is made and handed to the returned
            // Tagged along with the reference to it. This keeps the referenced node alive after
            // this call.
            auto held = std::make_shared<const Json>(list->element(1));
            return Tagged{index, *held, origin, held, true};
        }
        return Tagged{index, value[1], origin, nullptr, true};
    }
    if (!value.is_object()) invalid_type(value, expecting);

    // Only the tag and content keys take part here. Others are skipped, and rest is set past the
    // second relevant key for check_nothing_follows.
    auto first = next_relevant(value, value.begin(), tagging);
    if (first == value.end()) missing_field(tagging.tag_key);
    if (first.key() == tagging.tag_key) {
        std::size_t index = read_unit_enum(first.value(), tagging.variants);
        auto second = next_relevant(value, std::next(first), tagging);
        if (second == value.end()) missing_field(tagging.content_key);
        // Two tag keys with no content between them mean the tag is repeated.
        if (second.key() == tagging.tag_key) duplicate_field(tagging.tag_key);
        rest = std::next(second);
        return Tagged{index, second.value(), origin};
    }
    // The content came first: it is kept as it stands until the tag says how to read it.
    auto second = next_relevant(value, std::next(first), tagging);
    if (second == value.end()) missing_field(tagging.tag_key);
    if (second.key() == tagging.content_key) duplicate_field(tagging.content_key);
    std::size_t index = read_unit_enum(second.value(), tagging.variants);
    rest = std::next(second);
    // Content found before the tag is returned as HeldBack, which lets a later tag-driven read
    // accept forms that are allowed only for such values.
    return Tagged{index, first.value(), Origin::HeldBack};
}

// Depends on locate having run first, because for an object it starts at the rest it set. Any
// later tag or content key is a duplicate. A sequence longer than 2 is refused, and
// name_long_arrays chooses whether the message names the enum.
void TaggedScan::check_nothing_follows() const {
    if (is_sequence(value)) {
        const std::size_t length = sequence_length(value);
        if (length > 2 && tagging.name_long_arrays)
            invalid_length(length, fmt::format("adjacently tagged enum {}", tagging.enum_name));
        if (length > 2) too_many_elements(length, 2, origin);
        return;
    }
    auto again = next_relevant(value, rest, tagging);
    if (again != value.end()) duplicate_field(again.key() == tagging.tag_key ? tagging.tag_key : tagging.content_key);
}

}  // namespace detail

namespace {
// A tag must be a string here; integer indices are not accepted.
std::size_t internal_tag_index(const Json& tag, const InternalTagging& tagging) {
    if (!tag.is_string()) invalid_type(tag, "variant identifier");
    return variant_index(tag.get_ref<const std::string&>(), tagging.variants);
}
}  // namespace

InternalTagged::InternalTagged(const Json& value, const InternalTagging& tagging) : value_(value), tagging_(tagging) {
    // The form is left empty when written_as_tagged holds for the value, so errors from such
    // values are not given the form; otherwise tagging.form is noted on any error find_variant
    // throws.
    noting_form(written_as_tagged(value, tagging.tag_key) ? std::string_view{} : tagging.form, [&] { find_variant(); });
}

// In object form, every key is scanned and the tag must appear exactly once, while other keys are
// not checked here. In array form, element 0 is the tag and the rest are the variant's fields by
// position. More elements than fields are refused, while too few are caught in required.
void InternalTagged::find_variant() {
    const Json& value = value_;
    const InternalTagging& tagging = tagging_;
    if (value.is_object()) {
        bool found = false;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it.key() != tagging.tag_key) continue;
            if (found) duplicate_field(tagging.tag_key);
            index_ = internal_tag_index(it.value(), tagging);
            found = true;
        }
        if (!found) missing_field(tagging.tag_key);
        return;
    }
    if (!value.is_array()) invalid_type(value, fmt::format("internally tagged enum {}", tagging.enum_name));
    if (value.empty()) missing_field(tagging.tag_key);
    index_ = internal_tag_index(value[0], tagging);
    const std::size_t n = tagging.fields[index_].size();
    // Safe from underflow because an empty array was refused just above.
    if (value.size() - 1 > n) too_many_elements(value.size() - 1, n, Origin::Direct);
}

// Returns fields.size() when the key is not a field of the chosen variant.
std::size_t InternalTagged::field_of(std::string_view key) const {
    const std::span<const std::string_view> fields = tagging_.fields[index_];
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i] == key) return i;
    return fields.size();
}

// In array form, field i is element i + 1 because element 0 is the tag. Example: ["move", 1] for a
// variant with 2 fields gives "invalid length 1, expected <enum> `move` with 2 elements", counting
// fields only.
const Json& InternalTagged::required(std::size_t i) const {
    const std::span<const std::string_view> fields = tagging_.fields[index_];
    if (value_.is_object()) {
        const auto it = value_.find(fields[i]);
        if (it == value_.end()) missing_field(fields[i]);
        return *it;
    }
    if (i + 1 >= value_.size()) {
        invalid_length(value_.size() - 1, fmt::format("{} `{}` with {} element{}", tagging_.enum_name,
                                                      tagging_.variants[index_], fields.size(),
                                                      fields.size() == 1 ? "" : "s"));
    }
    return value_[i + 1];
}

// locate must come before check_rest, because the check begins where the scan stopped.
Tagged read_tagged(const Json& v, std::string_view enum_name, std::string_view tag_key, std::string_view content_key,
                   std::span<const std::string_view> variants) {
    TaggedEnum tagging{enum_name, tag_key, content_key, variants};
    detail::TaggedScan scan{v, tagging};
    Tagged found = scan.locate();
    scan.check_rest();
    return found;
}

}  // namespace kelvo::json
