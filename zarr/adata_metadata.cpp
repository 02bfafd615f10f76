/*
 * Reads an AnnData element's attribute object into AnnDataEncoding, and renders one back as debug
 * text. kTagging pairs each encoding-type name with the attribute keys of that variant's fields.
 * json::InternalTagged picks the variant from the tag. read_variant then switches on its index and
 * fills each field as the tagged reader hands it over, telling fields apart by their position in
 * that variant's key list. Both reading and printing rely on the alternatives, kFields and
 * kVariantNames all following the order of kEncodingTypes.
 */
#include "zarr/adata_metadata.hpp"

#include <span>
#include <utility>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/number_text.hpp"

namespace kelvo::adata_metadata {
namespace {

using json::Json;
using E = AnnDataEncoding;

// The attribute keys of each variant's fields, in the fields' declaration order.
constexpr std::string_view kVersionOnly[] = {"encoding-version"};
constexpr std::string_view kNullableStringArray[] = {"na-value", "encoding-version"};
constexpr std::string_view kAwkwardArray[] = {"form", "length", "encoding-version"};
constexpr std::string_view kSparse[] = {"shape", "encoding-version"};
constexpr std::string_view kCategorical[] = {"ordered", "encoding-version"};
constexpr std::string_view kDataFrame[] = {"column-order", "_index", "encoding-version"};
// One key list per variant, indexed like kEncodingTypes: 5 is nullable-string-array, 6
// awkward-array, 7 and 8 the two sparse matrices, 14 categorical and 15 dataframe. The field
// positions in each list are the indices that read_variant's callbacks test.
constexpr std::span<const std::string_view> kFields[] = {
    kVersionOnly, kVersionOnly, kVersionOnly,  kVersionOnly, kVersionOnly,    kNullableStringArray,
    kAwkwardArray, kSparse,     kSparse,       kVersionOnly, kVersionOnly,    kVersionOnly,
    kVersionOnly, kVersionOnly, kCategorical,  kDataFrame};
// These checks tie the key table and the variant to the number of encoding-type names, so a
// variant added without its key list does not compile.
static_assert(std::size(kFields) == kEncodingTypes.size());
static_assert(std::variant_size_v<E::Variant> == kEncodingTypes.size());
constexpr json::InternalTagging kTagging{"AnnDataEncoding", "encoding-type", kEncodingTypes, kFields};

// "na-value" alone may be left out.
constexpr bool kNaValueMayBeAbsent[] = {true, false};

// V0_1_0 accepts "0.1.0"; every other version type accepts "0.2.0".
template <class Version>
constexpr std::string_view kLiteral = std::is_same_v<Version, V0_1_0> ? "0.1.0" : "0.2.0";

template <class Version>
Version read_version(const Json& v) {
    if (!v.is_string()) json::invalid_type(v, "a string");
    const std::string& found = v.get_ref<const std::string&>();
    // The whole text is compared, so "0.1" or "0.1.0 " is refused, and the message gives both the
    // expected and the found text.
    if (found != kLiteral<Version>)
        throw ReadError(fmt::format("expected literal \"{}\", got \"{}\"", kLiteral<Version>, found));
    return Version{};
}

std::optional<std::string> read_optional_text(const Json& v) {
    // A JSON null stands for no na-value; anything else is read as a string.
    if (v.is_null()) return std::nullopt;
    return json::read_string(v);
}

std::vector<std::uint64_t> read_shape(const Json& v) { return json::read_vec(v, json::read_u64); }
std::vector<std::string> read_texts(const Json& v) { return json::read_vec(v, json::read_string); }

// A variant whose only field is its version.
template <class T>
T read_version_only(const json::InternalTagged& tagged) {
    T e;
    // Every key of a version-only list is the version, so the field index passed to the callback
    // is not needed.
    tagged.read_fields_in_stored_order([&](std::size_t, const Json& v) {
        e.encoding_version = read_version<decltype(e.encoding_version)>(v);
    });
    return e;
}

E::Variant read_variant(const json::InternalTagged& tagged) {
    switch (tagged.index()) {
        case 0: return read_version_only<E::AnnData>(tagged);
        case 1: return read_version_only<E::Raw>(tagged);
        case 2: return read_version_only<E::Dict>(tagged);
        case 3: return read_version_only<E::NullableInteger>(tagged);
        case 4: return read_version_only<E::NullableBoolean>(tagged);
        case 5: {
            E::NullableStringArray e;
            // Field 0, na-value, is marked as allowed to be absent by kNaValueMayBeAbsent, so an
            // object without it is accepted, while the version stays required.
            tagged.read_fields_in_stored_order(
                [&](std::size_t i, const Json& v) {
                    if (i == 0) e.na_value = read_optional_text(v);
                    else e.encoding_version = read_version<V0_1_0>(v);
                },
                kNaValueMayBeAbsent);
            return e;
        }
        case 6: {
            E::AwkwardArray e;
            tagged.read_fields_in_stored_order([&](std::size_t i, const Json& v) {
                if (i == 0) e.form = json::read_string(v);
                else if (i == 1) e.length = json::read_u64(v);
                else e.encoding_version = read_version<V0_1_0>(v);
            });
            return e;
        }
        // Both sparse encodings share the keys shape and encoding-version. Only the tag index
        // decides whether a CsrMatrix (7) or a CscMatrix (8) is built.
        case 7:
        case 8: {
            std::vector<std::uint64_t> shape;
            V0_1_0 version;
            tagged.read_fields_in_stored_order([&](std::size_t i, const Json& v) {
                if (i == 0) shape = read_shape(v);
                else version = read_version<V0_1_0>(v);
            });
            if (tagged.index() == 7) return E::CsrMatrix{std::move(shape), version};
            return E::CscMatrix{std::move(shape), version};
        }
        case 9: return read_version_only<E::Array>(tagged);
        case 10: return read_version_only<E::StringArray>(tagged);
        case 11: return read_version_only<E::String>(tagged);
        case 12: return read_version_only<E::NumericScalar>(tagged);
        case 13: return read_version_only<E::RecArray>(tagged);
        case 14: {
            E::Categorical e;
            tagged.read_fields_in_stored_order([&](std::size_t i, const Json& v) {
                if (i == 0) e.ordered = json::read_bool(v);
                else e.encoding_version = read_version<V0_2_0>(v);
            });
            return e;
        }
        // Index 15, dataframe, is the last alternative, and it is read here.
        default: {
            E::DataFrame e;
            tagged.read_fields_in_stored_order([&](std::size_t i, const Json& v) {
                // Fields 0, 1 and 2 are the keys column-order, _index and encoding-version of
                // kDataFrame.
                if (i == 0) e.column_order = read_texts(v);
                else if (i == 1) e.index = json::read_string(v);
                else e.encoding_version = read_version<V0_2_0>(v);
            });
            return e;
        }
    }
}

// ---- Text form ------------------------------------------------------------------------

constexpr std::string_view kVariantNames[] = {
    "AnnData",  "Raw",       "Dict",   "NullableInteger", "NullableBoolean", "NullableStringArray",
    "AwkwardArray", "CsrMatrix", "CscMatrix", "Array",     "StringArray",     "String",
    "NumericScalar", "RecArray", "Categorical", "DataFrame"};

// Versions print as their type names, texts are quoted, and an absent optional text prints as
// None, matching the form described for debug_text.
std::string text(V0_1_0) { return "V0_1_0"; }
std::string text(V0_2_0) { return "V0_2_0"; }
std::string text(const std::string& s) { return kelvo::quoted(s); }
std::string text(bool b) { return b ? "true" : "false"; }
std::string text(std::uint64_t n) { return std::to_string(n); }
std::string text(const std::optional<std::string>& s) { return s ? "Some(" + kelvo::quoted(*s) + ")" : "None"; }
// A list is bracketed and comma-separated: for example, a shape of {5, 3} gives "[5, 3]", and an
// empty list gives "[]".
template <class T>
std::string text(const std::vector<T>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += text(items[i]);
    }
    return out + "]";
}

using Fields = std::vector<std::pair<std::string_view, std::string>>;

// This template covers each variant whose only field is its version. The non-template overloads
// below are preferred for the variants with more fields.
template <class T>
Fields fields_of(const T& e) {
    return {{"encoding_version", text(e.encoding_version)}};
}
Fields fields_of(const E::NullableStringArray& e) {
    return {{"na_value", text(e.na_value)}, {"encoding_version", text(e.encoding_version)}};
}
Fields fields_of(const E::AwkwardArray& e) {
    return {{"form", text(e.form)}, {"length", text(e.length)}, {"encoding_version", text(e.encoding_version)}};
}
Fields fields_of(const E::CsrMatrix& e) {
    return {{"shape", text(e.shape)}, {"encoding_version", text(e.encoding_version)}};
}
Fields fields_of(const E::CscMatrix& e) {
    return {{"shape", text(e.shape)}, {"encoding_version", text(e.encoding_version)}};
}
Fields fields_of(const E::Categorical& e) {
    return {{"ordered", text(e.ordered)}, {"encoding_version", text(e.encoding_version)}};
}
Fields fields_of(const E::DataFrame& e) {
    return {{"column_order", text(e.column_order)}, {"index", text(e.index)}, {"encoding_version", text(e.encoding_version)}};
}

}  // namespace

std::string AnnDataEncoding::debug_text() const {
    const Fields fields = std::visit([](const auto& e) { return fields_of(e); }, value);
    // Worked example: a CscMatrix of shape {2, 4} becomes "CscMatrix { " plus "shape: [2, 4],
    // encoding_version: V0_1_0" plus " }". The name is looked up in kVariantNames by the index of
    // the held alternative.
    std::string out = fmt::format("{} {{ ", kVariantNames[value.index()]);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("{}: {}", fields[i].first, fields[i].second);
    }
    return out + " }";
}

AnnDataEncoding read_anndata_encoding(const Json& attributes) {
    // The tagged reader chooses the variant from encoding-type using kTagging's name and key
    // lists, and read_variant then fills that variant's fields.
    const json::InternalTagged tagged(attributes, kTagging);
    return AnnDataEncoding{read_variant(tagged)};
}

}  // namespace kelvo::adata_metadata
