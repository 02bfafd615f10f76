/*
 * Parses the element data types and fill values of Zarr metadata. Version 3 names are looked up in
 * one table of name, kind and size, and named_data_type searches the same table by kind and size.
 * Version 2 NumPy texts go through parse_v2_text, and structured lists are summed field by field
 * into an opaque size. Fill values of both versions share parse_fill, which appends the value's
 * bytes in native byte order. Version 2 also accepts null as zeros, and a float that is a whole
 * number as an integer.
 */
#include "zarr/data_type.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "core/number_text.hpp"
#include "core/numeric_cast.hpp"
#include "core/error.hpp"
#include "zarr/checked.hpp"

namespace kelvo::zarr {
namespace {

// A row of kV3Types: a version 3 name with its kind and stored byte size, which is 0 for
// variable-length text.
struct NamedType {
    std::string_view name;
    ElementKind kind;
    std::uint64_t size;
};

// Both lookups use these rows: by name in parse_v3_data_type and by kind and size in
// named_data_type. No two rows share both kind and size.
constexpr NamedType kV3Types[] = {
    {"bool", ElementKind::Bool, 1},        {"int8", ElementKind::Int, 1},         {"int16", ElementKind::Int, 2},
    {"int32", ElementKind::Int, 4},        {"int64", ElementKind::Int, 8},        {"uint8", ElementKind::UInt, 1},
    {"uint16", ElementKind::UInt, 2},      {"uint32", ElementKind::UInt, 4},      {"uint64", ElementKind::UInt, 8},
    {"float16", ElementKind::Float, 2},    {"float32", ElementKind::Float, 4},    {"float64", ElementKind::Float, 8},
    {"complex64", ElementKind::Complex, 8}, {"complex128", ElementKind::Complex, 16}, {"string", ElementKind::String, 0},
};

std::string compact(const json::Json& v) { return v.dump(); }

// The digits of `text` as a count; nullopt for anything else.
std::optional<std::uint64_t> parse_count(std::string_view text) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // The end check makes any trailing text fail, as in "8[ns]", so only a text made of digits
    // alone counts; a value past 64 bits sets ec.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return n;
}

// IEEE 754 binary16 bits of `value`, rounded to nearest even.
std::uint16_t half_bits(double value) {
    if (std::isnan(value)) return 0x7e00;
    std::uint16_t sign = std::signbit(value) ? 0x8000 : 0;
    double a = std::fabs(value);
    // 65520 lies halfway between the largest finite half, 65504, and 65536; ties round to even,
    // which here is infinity.
    if (a >= 65520.0) return sign | 0x7c00;  // rounds to infinity
    // Exactly 2^-25 is kept here, and later rounds as a tie to zero units.
    if (a < std::ldexp(1.0, -25)) return sign;  // below half the smallest subnormal
    int exponent = 0;
    std::frexp(a, &exponent);  // a = m * 2^exponent, m in [0.5, 1)
    int e = exponent - 1;      // a = 1.f * 2^e
    if (e < -14) {
        // Subnormal: units of 2^-24.
        double units = std::nearbyint(std::ldexp(a, 24));
        return sign | static_cast<std::uint16_t>(units);
    }
    // Example: 1.0 has frexp exponent 1, so e is 0 and the mantissa is 1024, which gives a biased
    // exponent of 15 and zero fraction bits.
    double mantissa = std::nearbyint(std::ldexp(a, 10 - e));  // in [1024, 2048]
    auto m = static_cast<std::uint32_t>(mantissa);
    // Rounding can carry into the next power of two, as for a value just under 2.0 that rounds to
    // 2048; it then becomes 1024 at exponent e + 1.
    if (m == 2048) {
        m = 1024;
        ++e;
    }
    if (e > 15) return sign | 0x7c00;
    return sign | static_cast<std::uint16_t>(((e + 15) << 10) | (m - 1024));
}

template <class T>
void append_native(std::vector<std::uint8_t>& out, T value) {
    std::uint8_t raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    out.insert(out.end(), raw, raw + sizeof(T));
}

// A float fill of `size` bytes (2, 4 or 8), appended in native order.
void append_float(std::vector<std::uint8_t>& out, std::uint64_t size, const json::Json& v) {
    // A text is either one of three special names or "0x" followed by exactly two hex digits per
    // byte, giving the raw bit pattern.
    if (v.is_string()) {
        const std::string& s = v.get_ref<const std::string&>();
        double special;
        if (s == "NaN") special = std::numeric_limits<double>::quiet_NaN();
        else if (s == "Infinity") special = std::numeric_limits<double>::infinity();
        else if (s == "-Infinity") special = -std::numeric_limits<double>::infinity();
        else if (s.size() == 2 + 2 * size && s.starts_with("0x")) {
            std::uint64_t bits = 0;
            // Two digits per byte means the parsed value fits the type, so the narrowing casts
            // below lose no bits; a 4-byte float needs 10 characters in all.
            auto [end, ec] = std::from_chars(s.data() + 2, s.data() + s.size(), bits, 16);
            if (ec != std::errc() || end != s.data() + s.size()) fail("invalid hexadecimal fill value {}", kelvo::quoted(s));
            if (size == 2) append_native(out, static_cast<std::uint16_t>(bits));
            else if (size == 4) append_native(out, static_cast<std::uint32_t>(bits));
            else append_native(out, bits);
            return;
        } else {
            fail("invalid fill value {} for a {}-byte float", kelvo::quoted(s), size);
        }
        // Special values take the same conversion as numbers: half_bits for size 2, and a float
        // cast for size 4 that keeps NaN and the infinities.
        if (size == 2) append_native(out, half_bits(special));
        else if (size == 4) append_native(out, static_cast<float>(special));
        else append_native(out, special);
        return;
    }
    if (!v.is_number()) fail("invalid fill value {} for a float type", compact(v));
    double d = v.get<double>();
    if (size == 2) append_native(out, half_bits(d));
    else if (size == 4) append_native(out, static_cast<float>(d));
    else append_native(out, d);
}

void append_integer(std::vector<std::uint8_t>& out, const DataType& type, const json::Json& v) {
    const bool is_signed = type.kind == ElementKind::Int;
    const unsigned bits = static_cast<unsigned>(type.size * 8);
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        // For int16 the maximum is 2^15 − 1 = 32767; for uint64 all bits are set, because shifting
        // 1 by 64 would be undefined.
        std::uint64_t max = is_signed ? (std::uint64_t{1} << (bits - 1)) - 1
                                      : (bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1);
        if (u > max) fail("fill value {} is out of range for {}", u, type.name);
        std::uint8_t raw[8];
        std::memcpy(raw, &u, 8);
        // On a little-endian machine the low type.size bytes of raw come first; on a big-endian
        // one they are the last.
        if constexpr (std::endian::native == std::endian::little) out.insert(out.end(), raw, raw + type.size);
        else out.insert(out.end(), raw + 8 - type.size, raw + 8);
        return;
    }
    if (v.is_number_integer()) {
        auto s = v.get<std::int64_t>();
        std::int64_t min = is_signed ? (bits == 64 ? std::numeric_limits<std::int64_t>::min()
                                                   : -(std::int64_t{1} << (bits - 1)))
                                     : 0;
        // Example: uint8 allows 0 to 255, so -1 fails. Unsigned types below 63 bits get 2^bits −
        // 1, while int64 and uint64 are capped at INT64_MAX, the most a signed JSON value holds.
        std::int64_t max = is_signed && bits < 64 ? (std::int64_t{1} << (bits - 1)) - 1
                           : !is_signed && bits < 63 ? (std::int64_t{1} << bits) - 1
                                                     : std::numeric_limits<std::int64_t>::max();
        if (s < min || s > max) fail("fill value {} is out of range for {}", s, type.name);
        std::uint8_t raw[8];
        std::memcpy(raw, &s, 8);
        if constexpr (std::endian::native == std::endian::little) out.insert(out.end(), raw, raw + type.size);
        else out.insert(out.end(), raw + 8 - type.size, raw + 8);
        return;
    }
    fail("invalid fill value {} for {}", compact(v), type.name);
}

// Version 2 writers put an integer array's fill value through a float now and then
// (0.0): a whole number in the 64-bit range is that integer, anything else stays as it
// is, for the integer reader to refuse.
json::Json integral_float_as_integer(const json::Json& v) {
    // Example: 0.0 becomes the integer 0, 3.5 stays a float, and 1e19, being past 2^63, becomes an
    // unsigned integer.
    if (!v.is_number_float()) return v;
    const double d = v.get<double>();
    if (!std::isfinite(d) || std::trunc(d) != d) return v;
    if (d >= -0x1p63 && d < 0x1p63) return saturating_cast<std::int64_t>(d);
    if (d >= 0 && d < 0x1p64) return saturating_cast<std::uint64_t>(d);
    return v;
}

FillValue parse_fill(const DataType& type, const json::Json& v, bool v2) {
    FillValue fill;
    // Null means zeros only in version 2; in version 3 it falls through, and each kind refuses it.
    // A string type, of size 0, gets no bytes.
    if (v2 && v.is_null()) {
        fill.bytes.assign(type.size, 0);
        return fill;
    }
    switch (type.kind) {
        case ElementKind::Bool:
            if (!v.is_boolean()) fail("invalid fill value {} for bool", compact(v));
            fill.bytes.push_back(v.get<bool>() ? 1 : 0);
            break;
        case ElementKind::Int:
        case ElementKind::UInt:
            append_integer(fill.bytes, type, v2 ? integral_float_as_integer(v) : v);
            break;
        case ElementKind::Float:
            append_float(fill.bytes, type.size, v);
            break;
        case ElementKind::Complex:
            // Each part takes half the element size, so complex64 writes two 4-byte floats, real
            // part first.
            if (!v.is_array() || v.size() != 2) fail("invalid fill value {} for {}: expected [real, imaginary]", compact(v), type.name);
            append_float(fill.bytes, type.size / 2, v[0]);
            append_float(fill.bytes, type.size / 2, v[1]);
            break;
        case ElementKind::String:
        case ElementKind::FixedUtf32:
            // Text fills keep their text and leave bytes empty.
            if (v.is_string()) fill.text = v.get<std::string>();
            else if (!(v2 && v.is_number_integer() && v.get<std::int64_t>() == 0))
                fail("invalid fill value {} for a string type", compact(v));
            break;
        case ElementKind::FixedBytes:
            // Version 2 writes bytes fills in base64; only the empty one (NumPy's default)
            // is read.
            if (!(v == "" || (v.is_number_integer() && v.get<std::int64_t>() == 0)))
                fail("unsupported fill value {} for {}", compact(v), type.name);
            break;
        case ElementKind::Opaque:
            // The value is not read at all, so an opaque fill of any shape opens.
            fill.bytes.assign(type.size, 0);
            break;
    }
    return fill;
}

std::uint64_t v2_opaque_size(const json::Json& value);

// Size of one v2 type text that is not "|O"; sets kind and size.
DataType parse_v2_text(const std::string& text, const std::optional<std::string>& object_codec, char& byte_order) {
    if (text.size() < 2) fail("unsupported dtype {}", kelvo::quoted(text));
    char order = text[0];
    // '=' is replaced by the machine's own order, so byte_order only ever receives '<', '>' or
    // '|'.
    if (order == '=') order = std::endian::native == std::endian::little ? '<' : '>';
    if (order != '<' && order != '>' && order != '|') fail("unsupported dtype {}: no byte order", kelvo::quoted(text));
    byte_order = order;
    char kind = text[1];
    std::string_view rest = std::string_view(text).substr(2);
    // Only the listed sizes are accepted, and '|' is refused above one byte: "<i4" is int32, "|i1"
    // is int8, and "|i4" fails.
    auto fixed = [&](ElementKind k, std::initializer_list<std::uint64_t> sizes) -> DataType {
        auto n = parse_count(rest);
        if (n)
            for (std::uint64_t s : sizes)
                if (*n == s) {
                    if (order == '|' && s > 1) fail("unsupported dtype {}: byte order `|` for a multi-byte type", kelvo::quoted(text));
                    return named_data_type(k, s);
                }
        fail("unsupported dtype {}", kelvo::quoted(text));
    };
    switch (kind) {
        case 'b':
            if (rest != "1") fail("unsupported dtype {}", kelvo::quoted(text));
            return named_data_type(ElementKind::Bool, 1);
        case 'i':
            return fixed(ElementKind::Int, {1, 2, 4, 8});
        case 'u':
            return fixed(ElementKind::UInt, {1, 2, 4, 8});
        case 'f':
            return fixed(ElementKind::Float, {2, 4, 8});
        case 'c':
            return fixed(ElementKind::Complex, {8, 16});
        case 'M':
        case 'm':
            // Datetimes must be 8 bytes, alone or with a bracketed unit as in "<M8[ns]". They stay
            // opaque, keep the whole text as their name, and have no version 3 name.
            if (!rest.starts_with("8") || (rest.size() > 1 && (rest[1] != '[' || !rest.ends_with("]"))))
                fail("unsupported dtype {}", kelvo::quoted(text));
            return DataType{ElementKind::Opaque, 8, text, false};
        case 'S':
        case 'V':
        case 'U': {
            auto n = parse_count(rest);
            if (!n) fail("unsupported dtype {}", kelvo::quoted(text));
            // Each UTF-32 code unit takes 4 bytes, so "<U10" is 40 bytes; the product is checked
            // for overflow.
            if (kind == 'U') return DataType{ElementKind::FixedUtf32, checked_mul(*n, 4, "dtype size"), text, false};
            // 'S' is fixed bytes and 'V' is opaque, and both take the count as bytes, so "|S0" has
            // size 0.
            return DataType{kind == 'S' ? ElementKind::FixedBytes : ElementKind::Opaque, *n, text, false};
        }
        case 'O':
            if (!rest.empty()) fail("unsupported dtype {}", kelvo::quoted(text));
            if (!object_codec) fail("dtype \"|O\" needs an object codec filter, and there is none");
            if (*object_codec != "vlen-utf8") fail("unsupported object codec {}", kelvo::quoted(*object_codec));
            return named_data_type(ElementKind::String, 0);
        default:
            fail("unsupported dtype {}", kelvo::quoted(text));
    }
}

// The byte size of a structured (list) v2 dtype: its fields one after another.
std::uint64_t v2_opaque_size(const json::Json& value) {
    // A field type is read as a plain dtype text, and its byte order is dropped; an object field
    // has no fixed size, so it is refused.
    if (value.is_string()) {
        char order;
        const DataType t = parse_v2_text(value.get<std::string>(), std::nullopt, order);
        if (t.kind == ElementKind::String) fail("unsupported object field in a structured dtype");
        return t.size;
    }
    if (!value.is_array() || value.empty()) fail("unsupported dtype {}", compact(value));
    std::uint64_t total = 0;
    for (const json::Json& field : value) {
        // A field is [name, type] or [name, type, shape]; for example, ["x", "<f8", [2, 3]] counts
        // 8 × 2 × 3 = 48 bytes, and a list type nests recursively.
        if (!field.is_array() || field.size() < 2 || field.size() > 3 || !field[0].is_string())
            fail("unsupported structured dtype field {}", compact(field));
        std::uint64_t size = v2_opaque_size(field[1]);
        if (field.size() == 3) {
            if (!field[2].is_array()) fail("unsupported structured dtype field {}", compact(field));
            for (const json::Json& d : field[2]) size = checked_mul(size, json::read_u64(d), "dtype size");
        }
        total = checked_add(total, size, "dtype size");
    }
    return total;
}

}  // namespace

// FixedUtf32, FixedBytes and Opaque have no row in the table, so they always fail here.
DataType named_data_type(ElementKind kind, std::uint64_t size) {
    for (const NamedType& t : kV3Types)
        if (t.kind == kind && t.size == size) return DataType{kind, size, std::string(t.name), true};
    fail("no version 3 data type has kind {} and size {}", static_cast<int>(kind), size);
}

const DataType& uint64_data_type() {
    static const DataType type = named_data_type(ElementKind::UInt, 8);
    return type;
}

DataType parse_v3_data_type(const json::Json& value) {
    const json::Json* name = &value;
    if (value.is_object()) {
        auto it = value.find("name");
        if (it == value.end()) fail("data type {} has no name", compact(value));
        name = &*it;
        auto config = value.find("configuration");
        // Only fixed_length_utf32 takes a configuration, and it must hold length_bytes: 40 means
        // 10 code units, while 41 fails.
        if (*name == "fixed_length_utf32") {
            // {"length_bytes": 4 × the code units of each element}
            const json::Json* length = config != value.end() && config->is_object() && config->contains("length_bytes")
                                           ? &(*config)["length_bytes"]
                                           : nullptr;
            if (!length) fail("data type {} has no `length_bytes`", compact(value));
            const std::uint64_t bytes = json::read_u64(*length);
            if (bytes % 4 != 0) fail("data type {}: `length_bytes` must be a multiple of 4", compact(value));
            return DataType{ElementKind::FixedUtf32, bytes, "fixed_length_utf32", true};
        }
        // Any other name may carry only an empty configuration object; an object with no
        // configuration is read by its name alone.
        if (config != value.end() && !(config->is_object() && config->empty()))
            fail("unsupported data type {}", compact(value));
    }
    // A plain value and an object's name both end here, so {"name": "int32"} and "int32" give the
    // same type.
    if (!name->is_string()) fail("invalid data type {}", compact(value));
    const std::string& text = name->get_ref<const std::string&>();
    for (const NamedType& t : kV3Types)
        if (t.name == text) return DataType{t.kind, t.size, std::string(t.name), true};
    fail("unsupported data type {}", kelvo::quoted(text));
}

DataType parse_v2_data_type(const json::Json& value, const std::optional<std::string>& object_codec, char& byte_order) {
    if (value.is_string()) return parse_v2_text(value.get<std::string>(), object_codec, byte_order);
    if (value.is_array()) {
        // Structured types get order '|' and their compact JSON text as their name.
        byte_order = '|';
        return DataType{ElementKind::Opaque, v2_opaque_size(value), compact(value), false};
    }
    fail("invalid dtype {}", compact(value));
}

FillValue parse_v3_fill_value(const DataType& type, const json::Json& value) { return parse_fill(type, value, false); }
FillValue parse_v2_fill_value(const DataType& type, const json::Json& value) { return parse_fill(type, value, true); }

}  // namespace kelvo::zarr
