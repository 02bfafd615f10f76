// Element data types of Zarr arrays and their fill values.
//
// Version 3 names a data type ("float32", "string", ...); version 2 writes a NumPy type
// string ("<f4", "|O", "<M8[ns]") or a list of fields. Both parse into one DataType.
// NumPy's fixed-width texts (v3 "fixed_length_utf32", v2 "<U…" and "|S…") read as text
// like "string". Types the reader can only describe (v2 datetimes, void bytes, structured
// types) are Opaque: they open, but have no version 3 name and cannot be read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_read.hpp"

namespace kelvo::zarr {

// String is variable-length UTF-8; FixedUtf32 holds `size` / 4 UTF-32 code units and
// FixedBytes `size` bytes, each padded with NULs at the end (NumPy's "U" and "S").
enum class ElementKind : std::uint8_t { Bool, Int, UInt, Float, Complex, String, Opaque, FixedUtf32, FixedBytes };

struct DataType {
    ElementKind kind = ElementKind::Opaque;
    // Bytes per element as stored; 0 for variable-length UTF-8 text.
    std::uint64_t size = 0;
    // The version 3 name, or the version 2 type text of a type that has none.
    std::string name;
    bool has_v3_name = false;

    std::optional<std::string_view> v3_name() const {
        if (!has_v3_name) return std::nullopt;
        return name;
    }
    bool variable_size() const { return kind == ElementKind::String; }
    // Read as std::string elements.
    bool is_text() const {
        return kind == ElementKind::String || kind == ElementKind::FixedUtf32 || kind == ElementKind::FixedBytes;
    }

    bool operator==(const DataType&) const = default;
};

// The value of elements that were never written: `size` bytes in the machine's byte
// order for fixed-size types (zeros for opaque ones), or the text of a text type.
struct FillValue {
    std::vector<std::uint8_t> bytes;
    std::string text;
};

// The version 3 type of `kind` and `size` ("int32", "string" for kind String); fails
// for an opaque or unknown combination.
DataType named_data_type(ElementKind kind, std::uint64_t size);
// The fixed-size unsigned 64-bit type of sharding indexes.
const DataType& uint64_data_type();

// A version 3 `data_type` value: a name, or {"name": ..., "configuration": ...}.
// Throws kelvo::Error naming an unsupported type.
DataType parse_v3_data_type(const json::Json& value);
// A version 2 `dtype`; `object_codec` is the id of the first filter for "|O" arrays.
// `byte_order` receives '<', '>' or '|' (the order stored chunks use).
DataType parse_v2_data_type(const json::Json& value, const std::optional<std::string>& object_codec, char& byte_order);

// A version 3 `fill_value`: numbers, "NaN", "Infinity", "-Infinity", "0x" hex bits,
// booleans, [real, imaginary] pairs, texts for string types.
FillValue parse_v3_fill_value(const DataType& type, const json::Json& value);
// A version 2 `fill_value`: as version 3, and null for "no fill" (zeros or "");
// 0 is also an empty text for "|O" arrays. Opaque types take any value and fill zeros.
FillValue parse_v2_fill_value(const DataType& type, const json::Json& value);

}  // namespace kelvo::zarr
