// How an AnnData element stored in Zarr is laid out: the "encoding-type" and
// "encoding-version" attributes every group and array of an AnnData table carries, read
// into AnnDataEncoding before anything else of the element is read. The readers then
// choose by it how to read the rest (a sparse matrix and its shape, a data frame and its
// index column, a string array, ...).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json_read.hpp"

namespace kelvo::adata_metadata {

// The two encoding versions. Each accepts exactly one text, compared whole.
struct V0_1_0 {
    bool operator==(const V0_1_0&) const = default;
};
struct V0_2_0 {
    bool operator==(const V0_2_0&) const = default;
};

struct AnnDataEncoding {
    struct AnnData {
        V0_1_0 encoding_version;
        bool operator==(const AnnData&) const = default;
    };
    struct Raw {
        V0_1_0 encoding_version;
        bool operator==(const Raw&) const = default;
    };
    struct Dict {
        V0_1_0 encoding_version;
        bool operator==(const Dict&) const = default;
    };
    struct NullableInteger {
        V0_1_0 encoding_version;
        bool operator==(const NullableInteger&) const = default;
    };
    struct NullableBoolean {
        V0_1_0 encoding_version;
        bool operator==(const NullableBoolean&) const = default;
    };
    struct NullableStringArray {
        std::optional<std::string> na_value;
        V0_1_0 encoding_version;
        bool operator==(const NullableStringArray&) const = default;
    };
    struct AwkwardArray {
        std::string form;
        std::uint64_t length = 0;
        V0_1_0 encoding_version;
        bool operator==(const AwkwardArray&) const = default;
    };
    struct CsrMatrix {
        std::vector<std::uint64_t> shape;
        V0_1_0 encoding_version;
        bool operator==(const CsrMatrix&) const = default;
    };
    struct CscMatrix {
        std::vector<std::uint64_t> shape;
        V0_1_0 encoding_version;
        bool operator==(const CscMatrix&) const = default;
    };
    struct Array {
        V0_2_0 encoding_version;
        bool operator==(const Array&) const = default;
    };
    struct StringArray {
        V0_2_0 encoding_version;
        bool operator==(const StringArray&) const = default;
    };
    struct String {
        V0_2_0 encoding_version;
        bool operator==(const String&) const = default;
    };
    struct NumericScalar {
        V0_2_0 encoding_version;
        bool operator==(const NumericScalar&) const = default;
    };
    struct RecArray {
        V0_2_0 encoding_version;
        bool operator==(const RecArray&) const = default;
    };
    struct Categorical {
        bool ordered = false;
        V0_2_0 encoding_version;
        bool operator==(const Categorical&) const = default;
    };
    struct DataFrame {
        std::vector<std::string> column_order;
        std::string index;
        V0_2_0 encoding_version;
        bool operator==(const DataFrame&) const = default;
    };

    // The alternatives in the order of kEncodingTypes.
    using Variant = std::variant<AnnData, Raw, Dict, NullableInteger, NullableBoolean, NullableStringArray, AwkwardArray,
                                 CsrMatrix, CscMatrix, Array, StringArray, String, NumericScalar, RecArray, Categorical,
                                 DataFrame>;
    Variant value;

    template <class T>
    const T* get_if() const noexcept {
        return std::get_if<T>(&value);
    }
    template <class T>
    bool is() const noexcept {
        return std::holds_alternative<T>(value);
    }
    bool operator==(const AnnDataEncoding&) const = default;

    // "CsrMatrix { shape: [5, 3], encoding_version: V0_1_0 }": the variant and its fields
    // in declaration order, texts quoted, an absent text None, a present one Some("...").
    std::string debug_text() const;
};

// The "encoding-type" values, in the order of the alternatives (and of the names listed
// by an unknown-variant message).
inline constexpr std::array<std::string_view, 16> kEncodingTypes{
    "anndata",      "raw",           "dict",   "nullable-integer", "nullable-boolean", "nullable-string-array",
    "awkward-array", "csr_matrix",   "csc_matrix", "array",        "string-array",     "string",
    "numeric-scalar", "rec-array",   "categorical", "dataframe"};

// Reads the encoding from an element's attribute object: the tag "encoding-type" anywhere
// among the members, then the chosen variant's fields from the other members in their
// stored order (keys of no field of that variant are skipped), then the first required
// field left out. Throws kelvo::ReadError with the reader's message ("missing field
// `encoding-type`", "expected literal \"0.1.0\", got \"0.2.0\"", ...).
AnnDataEncoding read_anndata_encoding(const json::Json& attributes);

}  // namespace kelvo::adata_metadata
