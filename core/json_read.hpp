// The record-reading toolkit: every reader of a JSON record (layer parameters, store
// entries, columns, scales, style modes) is written with it, so that all of them share
// one behaviour and one vocabulary of messages:
//   missing field `x` / duplicate field `x` /
//   unknown variant `v`, expected one of `A`, `B`, `C` / ... expected `A` or `B` /
//   unknown variant `v`, expected `A` /
//   invalid type: <what was found>, expected <what was wanted> /
//   invalid length N, expected <what was wanted> / invalid value: <found>, expected <wanted>
// A record is a JSON object (unknown keys ignored) or an array of its fields in
// declaration order. A tagged variant is an object with a tag key and a content key in
// either order, or a two-element array [tag, content].
//
// When the content key of a tagged variant comes before its tag, the content is held
// back until the tag names its variant, and is then read with `Origin::HeldBack`. Held
// content differs in two ways its readers must honour: an array longer than its reader
// takes reports "N elements in sequence" instead of "fewer elements in array", and an
// identifier (an element type, a variant name in positional form) may be given by index.
//
// Long number lists may be packed (json_packed.hpp). A list of at least
// `kPackedMinimum` plain numbers in a layer's parameters (a Python list or tuple of only
// floats or only integers, a memoryview or array.array of a plain number format) reaches
// the layer as one packed node, not as a JSON array. Every reader in this file,
// `numeric_data::read_numeric_data` and the script exporter read a packed node exactly as
// the array it stands for: same values, same messages. Code that reads layer parameters
// must therefore not use nlohmann's own array view of a value where a list may stand
// (is_array, size, empty, operator[], iteration, dump, ==): a long list is not an array
// there. Use is_sequence / sequence_length, read_vec, read_fixed, Record, the typed list
// readers (read_f32_list, ...) or numeric_data::read_numeric_data; `unpacked(v)` gives a
// plain copy where one is truly needed (it costs a JSON node per number). Short lists,
// objects, strings and lists of anything but plain numbers are never packed. A packed
// node can be read while the document it came from lives (its layer entry keeps the
// lists): a layer keeps what it read, never the JSON.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_packed.hpp"

namespace kelvo::json {

using Json = nlohmann::ordered_json;

// The shortest list the document reader packs.
inline constexpr std::size_t kPackedMinimum = 64;

// "string \"abc\"", "integer `5`", "floating point `2.5`", "boolean `true`", "null",
// "sequence", "map": how a found value is named in "invalid type" messages.
std::string describe_value(const Json& value);

// What a number of type T must be, in the words of the people who write the documents
// ("a whole number from 0 to 255" rather than "u8"): the `expected` of the messages that
// refuse a value read as T.
template <class T>
constexpr std::string_view number_words() {
    if constexpr (std::is_floating_point_v<T>) return "a finite number";
    else if constexpr (std::is_same_v<T, std::uint8_t>) return "a whole number from 0 to 255";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "a whole number from 0 to 65,535";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "a whole number from 0 to 4,294,967,295";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "a whole number from 0 to 18,446,744,073,709,551,615";
    else if constexpr (std::is_same_v<T, std::int8_t>) return "a whole number from -128 to 127";
    else if constexpr (std::is_same_v<T, std::int16_t>) return "a whole number from -32,768 to 32,767";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "a whole number from -2,147,483,648 to 2,147,483,647";
    else {
        static_assert(std::is_same_v<T, std::int64_t>, "a number type of the documents");
        return "a whole number from -9,223,372,036,854,775,808 to 9,223,372,036,854,775,807";
    }
}

[[noreturn]] void invalid_type(const Json& found, std::string_view expected);
[[noreturn]] void invalid_value(std::string_view found, std::string_view expected);
[[noreturn]] void invalid_length(std::size_t length, std::string_view expected);
[[noreturn]] void missing_field(std::string_view name);
[[noreturn]] void duplicate_field(std::string_view name);
[[noreturn]] void unknown_variant(std::string_view found, std::span<const std::string_view> expected);

// Where a value being read came from: straight from the document, or from content that
// a tagged variant held back until its tag was known (see the top of this file).
enum class Origin { Direct, HeldBack };

// An array of `length` elements of which the reader took only `taken`:
// "invalid length 5, expected fewer elements in array" (Direct) or
// "invalid length 5, expected 4 elements in sequence" (HeldBack).
[[noreturn]] void too_many_elements(std::size_t length, std::size_t taken, Origin origin);

// "`A`, `B`, `C`" (or "one of" form used by unknown_variant).
std::string list_names(std::span<const std::string_view> names);
// "`A`", "`A` or `B`", "one of `A`, `B`, `C`": the expectation of unknown_variant.
std::string expected_names(std::span<const std::string_view> names);

// Whether a value is written in the shape of a tagged variant, as an object holding its
// tag key or as an array led by a name: its errors then say what is wrong in words of
// that shape, and a form shown beside them would only repeat it.
inline bool written_as_tagged(const Json& found, std::string_view tag_key) {
    return (found.is_object() && found.contains(tag_key)) || (found.is_array() && !found.empty() && found[0].is_string());
}

// Called in a handler of `e`: rethrows it, with `form` added as noting_form says.
[[noreturn]] void rethrow_noting_form(const ReadError& e, std::string_view form);

// Runs `read`; a ReadError it raises about the value as a whole (one whose path is
// empty: a wrong type, a wrong length, a missing key) gains `form` after "; ", so that a
// value written in some other shape is met with the shape that was wanted. Errors inside
// the value's parts name their own place and are passed on unchanged.
template <class F>
decltype(auto) noting_form(std::string_view form, F&& read) {
    try {
        return read();
    } catch (const ReadError& e) {
        rethrow_noting_form(e, form);
    }
}

namespace detail {
// Runs `read`; `name(where)` names the frame on the path of a ReadError it throws.
template <class Name, class F>
decltype(auto) named_by(Name&& name, F&& read) {
    try {
        return read();
    } catch (ReadError& e) {
        name(e);
        throw;
    }
}
}  // namespace detail

// Runs `read` and, when it fails with a ReadError, names the key (or the index) under
// which the value it read stood in front of the error's path. Every reader below puts the
// fields and elements it reads in their frame, so a record reader written with them needs
// nothing more; code that reads a field's value by itself wraps the read in one.
// `index` is read only when `read` failed: a loop over elements may pass its own counter
// and wrap the whole loop in one frame.
template <class F>
decltype(auto) within_key(std::string_view key, F&& read) {
    return detail::named_by([key](auto& where) { where.within_key(key); }, std::forward<F>(read));
}
template <class F>
decltype(auto) within_index(const std::size_t& index, F&& read) {
    return detail::named_by([&index](auto& where) { where.within_index(index); }, std::forward<F>(read));
}

// Whether the value is a list: a JSON array or a packed node.
inline bool is_sequence(const Json& v) noexcept { return v.is_array() || is_packed(v); }
// The number of elements of a list (0 for anything else).
inline std::size_t sequence_length(const Json& v) noexcept { return v.is_array() ? v.size() : packed_size(v); }

// A plain copy of the value: every packed node inside it becomes the JSON array it stands
// for. For output that must show plain JSON (tests, debug text); it costs a node per number.
Json unpacked(const Json& v);

// Scalars. Integers are strict: a float fails even when whole. Floats accept integers,
// and refuse a NaN or an infinity ("invalid value: floating point `NaN`, expected ...").
bool read_bool(const Json& v);
std::string read_string(const Json& v);
float read_f32(const Json& v);
double read_f64(const Json& v);
// Any number, NaN and infinities too: for values that are taken as they come (a brush
// vertex, as a pick's screen point is; a list's element that code put there).
float read_any_f32(const Json& v);
double read_any_f64(const Json& v);
std::uint8_t read_u8(const Json& v);
std::uint32_t read_u32(const Json& v);
std::int32_t read_i32(const Json& v);
std::uint64_t read_u64(const Json& v);
std::int64_t read_i64(const Json& v);

// A fixed-size array (a tuple): elements are read in order by `element(i, value)`; a
// value that is not an array is an invalid type and a short one an invalid length, both
// expecting `expected` (for example "a tuple of size 3"); a longer one reports
// too_many_elements after its first `n` elements were read.
template <class F>
void read_fixed(const Json& v, std::size_t n, std::string_view expected, Origin origin, F&& element) {
    if (const auto list = packed_list(v)) {
        for (std::size_t i = 0; i < n; ++i) {
            if (i >= list->size()) invalid_length(list->size(), expected);
            const Json e = list->element(i);
            within_index(i, [&] { element(i, e); });
        }
        if (list->size() > n) too_many_elements(list->size(), n, origin);
        return;
    }
    if (!v.is_array()) invalid_type(v, expected);
    for (std::size_t i = 0; i < n; ++i) {
        if (i >= v.size()) invalid_length(v.size(), expected);
        within_index(i, [&] { element(i, v[i]); });
    }
    if (v.size() > n) too_many_elements(v.size(), n, origin);
}

// Exactly two numbers, [first, second] (a tuple of size 2).
std::pair<double, double> read_f64_pair(const Json& v, Origin origin = Origin::Direct);

// A sequence whose every element is read by `element`, into a container of type Out (a
// vector). For long lists of numbers prefer the typed list readers below, which read a
// packed list without a JSON node per element.
template <class Out, class F>
Out read_elements(const Json& v, F&& element) {
    Out out;
    // One frame around the whole loop: the index is named only when an element fails.
    std::size_t i = 0;
    if (const auto list = packed_list(v)) {
        out.reserve(list->size());
        return within_index(i, [&] {
            for (; i < list->size(); ++i) {
                const Json e = list->element(i);
                out.push_back(element(e));
            }
            return std::move(out);
        });
    }
    if (!v.is_array()) invalid_type(v, "a sequence");
    out.reserve(v.size());
    return within_index(i, [&] {
        for (; i < v.size(); ++i) out.push_back(element(v[i]));
        return std::move(out);
    });
}
template <class F>
auto read_vec(const Json& v, F&& element) -> std::vector<decltype(element(v))> {
    return read_elements<std::vector<decltype(element(v))>>(v, element);
}

// Reads a packed list into T in one pass. `convert(x, out)` takes an element in the list's
// own type and answers false for one that the element reader would not take as it stands;
// that element goes to `read` as its JSON value, which refuses it with the message a plain
// array would give (or takes it).
template <class T, class Read, class Convert>
Elements<T> convert_packed(const PackedList& list, Read&& read, Convert&& convert) {
    Elements<T> out(list.size());
    std::visit(
        [&](const auto& values) {
            const std::size_t n = values->size();
            for (std::size_t i = 0; i < n; ++i)
                if (!convert((*values)[i], out[i])) out[i] = within_index(i, [&] { return read(list.element(i)); });
        },
        list.storage());
    return out;
}

// x as the integer type T when x is an integer within T's range, as the integer readers
// take an element; false for a float or an integer out of range.
template <class T, class S>
bool integer_within(S x, T& out) {
    if constexpr (std::is_floating_point_v<S>) {
        return false;
    } else if constexpr (std::is_signed_v<S>) {
        const auto wide = static_cast<std::int64_t>(x);
        if constexpr (std::is_unsigned_v<T>) {
            if (wide < 0 || static_cast<std::uint64_t>(wide) > std::numeric_limits<T>::max()) return false;
        } else {
            if (wide < std::numeric_limits<T>::min() || wide > std::numeric_limits<T>::max()) return false;
        }
        out = static_cast<T>(wide);
        return true;
    } else {
        const auto wide = static_cast<std::uint64_t>(x);
        if (wide > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
        out = static_cast<T>(wide);
        return true;
    }
}

// Refuses `v` where a list of numbers goes. A column ({"dtype": ..., "values": [...]}) is
// the likeliest slip there, and is told to give its values alone.
[[noreturn]] void refuse_as_number_list(const Json& v);

// Lists of numbers, element by element exactly as read_vec(v, read_f32) and its siblings
// read them (same values, same messages), but a packed list is converted in one pass.
Elements<float> read_f32_list(const Json& v);
Elements<double> read_f64_list(const Json& v);
Elements<std::uint8_t> read_u8_list(const Json& v);
Elements<std::uint32_t> read_u32_list(const Json& v);
Elements<std::int32_t> read_i32_list(const Json& v);
Elements<std::uint64_t> read_u64_list(const Json& v);
Elements<std::int64_t> read_i64_list(const Json& v);

// A unit-only enum written as its name, or as a one-entry map {name: null}.
// Returns the index of the name in `names`. A name that is not listed is reported
// before a non-null map value ("invalid type: ..., expected unit").
std::size_t read_unit_enum(const Json& v, std::span<const std::string_view> names);

// The index of `name` in `names`; another name fails with unknown_variant.
std::size_t variant_index(std::string_view name, std::span<const std::string_view> names);

// Reads one record. Construct it on the JSON value with the record's name (as in
// "struct PointLayerParams") and its field names in declaration order; then ask for each
// field, in declaration order, so that errors come in the order of the fields. Unknown
// object members are ignored; a field given twice fails with "duplicate field `x`".
// In the positional form an array longer than the field list fails with
// too_many_elements, and a required field beyond its end with
// "invalid length N, expected struct X with M elements".
class Record {
public:
    Record(const Json& value, std::string_view struct_name, std::initializer_list<std::string_view> fields);
    Record(const Json& value, std::string_view struct_name, std::initializer_list<std::string_view> fields,
           Origin origin);
    // For a field list assembled from others (a record that extends another's fields).
    Record(const Json& value, std::string_view struct_name, std::span<const std::string_view> fields,
           Origin origin = Origin::Direct);

    // The field's value, or nullptr when it is absent. In the positional form a field
    // beyond the array's end is absent.
    const Json* find(std::string_view field) const;
    // The field's value; absent fails with "missing field `x`" (object form) or with
    // the invalid length of the positional form.
    const Json& required(std::string_view field) const;
    // Null counts as absent, as an optional field reads it.
    const Json* optional(std::string_view field) const;

    // The readers below read a field's value in its frame (within_key, or within_index in
    // the positional form), so that an error names the field; `within` does the same for
    // a field read through find, required or optional.
    template <class F>
    decltype(auto) within(std::string_view field, F&& read) const {
        if (positional_)  // the index is looked up only for an error's path
            return detail::named_by([this, field](auto& where) { where.within_index(field_index(field)); },
                                    std::forward<F>(read));
        return within_key(field, std::forward<F>(read));
    }
    template <class F>
    auto required(std::string_view field, F&& reader) const -> decltype(reader(std::declval<const Json&>())) {
        const Json& v = required(field);
        return within(field, [&]() -> decltype(auto) { return reader(v); });
    }

    // Sets `target` from the field when it is present; an absent field leaves it as it
    // is (the record's default). Asked field by field in declaration order, a record
    // reader reads as a list of its fields.
    template <class T, class F>
    void take(std::string_view field, T& target, F&& reader) const {
        if (const Json* v = find(field)) within(field, [&] { target = reader(*v); });
    }

    template <class T, class F>
    T get_or(std::string_view field, T fallback, F&& reader) const {
        const Json* v = find(field);
        if (!v) return fallback;
        return within(field, [&]() -> T { return reader(*v); });
    }
    template <class F>
    auto get_optional(std::string_view field, F&& reader) const -> std::optional<decltype(reader(std::declval<const Json&>()))> {
        const Json* v = optional(field);
        if (!v) return std::nullopt;
        return within(field, [&] { return reader(*v); });
    }

    bool positional() const { return positional_; }
    Origin origin() const { return origin_; }

private:
    // The position of `field` in the field list (its size when it is none).
    std::size_t field_index(std::string_view field) const;

    const Json& value_;
    std::string struct_name_;
    std::vector<std::string_view> fields_;
    bool positional_ = false;
    Origin origin_ = Origin::Direct;
    std::size_t length_ = 0;     // the number of elements in the positional form
    std::vector<Json> elements_;  // the elements of a packed positional form
};

// An adjacently tagged variant: {"<tag_key>": "Name", "<content_key>": ...} with the two
// keys in either order (other keys ignored), or ["Name", content]. The tag in the object
// form is a name or a one-entry map {name: null}; in the array form a string. The content
// key is required for every variant.
struct Tagged {
    std::size_t index;
    const Json& content;
    // HeldBack when the content key came before the tag key.
    Origin origin = Origin::Direct;
    // The content when it is an element of a packed list, which has no node of its own.
    std::shared_ptr<const Json> held = nullptr;
    // Written as the array [tag, content]: the content stands at index 1, not under its key.
    bool positional = false;
};

// Runs `read` in the frame of the variant's content (see within_key).
template <class F>
decltype(auto) within_content(const Tagged& found, std::string_view content_key, F&& read) {
    if (found.positional) return within_index(1, std::forward<F>(read));
    return within_key(content_key, std::forward<F>(read));
}

// Describes a tagged variant for read_tagged: its enum name (as in "ColorMode"), its
// two keys and its variant names in order. An array form longer than two elements is
// refused as "fewer elements in array" unless `name_long_arrays` is set: the records read
// from the Zarr layers' parameters name the enum for every wrong length. `form`, when
// given, shows what a value of the enum looks like; it is added after "; " to every error
// about the value's form (its tag, its keys, its length), not to errors in its content, so
// that a value written in some other shape (a plain list for a column) is met with the
// shape that was wanted. `form_of`, when given instead, makes that text from the value
// found, so that a bare number where a size mode goes is shown inside the mode it needs.
struct TaggedEnum {
    std::string_view enum_name;
    std::string_view tag_key;
    std::string_view content_key;
    std::span<const std::string_view> variants;
    bool name_long_arrays = false;
    std::string_view form = {};
    std::string (*form_of)(const Json& found) = nullptr;
};

namespace detail {
// The steps of reading a tagged variant in document order; the content reader runs
// between them, so that an error in the content is reported before a key repeated
// after it, and an unknown tag before anything in the content.
struct TaggedScan {
    const Json& value;
    const TaggedEnum& tagging;
    Origin origin = Origin::Direct;
    // Finds the tag and the content; fails on what precedes reading the content.
    Tagged locate();
    // Fails when the tag or content key appears again after the later of the two, or
    // when the array form has more than two elements.
    void check_rest() const;

private:
    Tagged find_tag_and_content();
    void check_nothing_follows() const;

public:

    Json::const_iterator rest{};
};
}  // namespace detail

// Reads the variant and its content with `read_content(const Tagged&)`, returning what
// that returns. `origin` is where `v` itself came from: a variant inside held-back
// content passes its held-back origin on to its content, and its array form may name
// the variant by index.
template <class F>
auto read_tagged(const Json& v, const TaggedEnum& tagging, F&& read_content, Origin origin = Origin::Direct)
    -> decltype(read_content(std::declval<const Tagged&>())) {
    detail::TaggedScan scan{v, tagging, origin};
    Tagged found = scan.locate();
    auto read = [&]() -> decltype(auto) { return read_content(found); };
    if constexpr (std::is_void_v<decltype(read_content(found))>) {
        within_content(found, tagging.content_key, read);
        scan.check_rest();
    } else {
        auto result = within_content(found, tagging.content_key, read);
        scan.check_rest();
        return result;
    }
}

// An internally tagged variant: an object whose `tag_key` member names the variant and
// whose other members are the variant's fields (unknown members ignored), or an array
// [tag, field 0, field 1, ...] with the fields in declaration order. `fields[i]` lists
// the field names of variant i.
// `form`, when given, shows what a value of the enum looks like, added as TaggedEnum's is
// to the errors about a value's form (its type, its tag, its length).
struct InternalTagging {
    std::string_view enum_name;
    std::string_view tag_key;
    std::span<const std::string_view> variants;
    std::span<const std::span<const std::string_view>> fields;
    std::string_view form = {};
};

// The variant an internally tagged value names, and its fields, found on demand without
// copying anything: readers of long lists of small records (path commands) stay cheap.
class InternalTagged {
public:
    // Fails on a value that is neither an object nor an array ("invalid type: ...,
    // expected internally tagged enum X"), a missing tag ("missing field `type`"), a tag
    // that is not a string ("expected variant identifier"), an unknown tag
    // ("unknown variant ...") and an array with more elements than the variant's fields.
    // The members of an object are walked in stored order: the first tag met is read,
    // and a second one fails with "duplicate field `type`".
    InternalTagged(const Json& value, const InternalTagging& tagging);

    std::size_t index() const noexcept { return index_; }
    // Field `i` of the variant, in declaration order. Absent fails with
    // "missing field `x`" (object form) or "invalid length N, expected X `tag` with M
    // elements" (array form, N counting the fields given).
    const Json& required(std::size_t i) const;
    // Runs `read` in the frame of field `i` (see within_key): its key, or its index in the
    // array form.
    template <class F>
    decltype(auto) within(std::size_t i, F&& read) const {
        if (!value_.is_object()) return within_index(i + 1, std::forward<F>(read));
        return within_key(tagging_.fields[index_][i], std::forward<F>(read));
    }

    // Reads the variant's fields in the order the object stores its members, so that the
    // first bad member is the one reported whatever the field order: `read(i, value)` is
    // called for each field i given; members that are not fields of the variant are
    // skipped whatever their value, and a field given twice fails with
    // "duplicate field `x`". Then the first field left out, in declaration order, that
    // `may_be_absent` does not list fails as `required` does. The array form is read in
    // declaration order.
    template <class F>
    void read_fields_in_stored_order(F&& read, std::span<const bool> may_be_absent = {}) const {
        const std::span<const std::string_view> fields = tagging_.fields[index_];
        std::vector<bool> given(fields.size(), false);
        if (value_.is_object()) {
            for (auto it = value_.begin(); it != value_.end(); ++it) {
                const std::size_t i = field_of(it.key());
                if (i == fields.size()) continue;
                if (given[i]) duplicate_field(fields[i]);
                given[i] = true;
                within(i, [&] { read(i, it.value()); });
            }
        } else {
            for (std::size_t i = 0; i < fields.size() && i + 1 < value_.size(); ++i) {
                given[i] = true;
                within(i, [&] { read(i, value_[i + 1]); });
            }
        }
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (!given[i] && !(i < may_be_absent.size() && may_be_absent[i])) required(i);
        }
    }

private:
    // Reads the tag: the constructor's work, before the enum's form is added to its errors.
    void find_variant();
    // The position of `key` among the variant's fields; their count when it is none.
    std::size_t field_of(std::string_view key) const;

    const Json& value_;
    const InternalTagging& tagging_;
    std::size_t index_ = 0;
};

// Returns the variant index and the content, unread; the whole object is checked for
// repeated keys first.
Tagged read_tagged(const Json& v, std::string_view enum_name, std::string_view tag_key, std::string_view content_key,
                   std::span<const std::string_view> variants);

}  // namespace kelvo::json
