/*
 * Builds and runs the decoding side of a zarr codec pipeline. Array-to-array codecs (transpose)
 * change the chunk representation and the element view. One array-to-bytes codec turns bytes into
 * elements. Bytes-to-bytes codecs (compressors, checksums) are undone in reverse order of
 * encoding. parse_codec_chain reads a version 3 codec list, and make_v2_codec_chain builds the
 * same structure from a version 2 order, filters and compressor. Size bounds are pushed outward
 * from the decoded representation through each codec's encoded_size and max_encoded_size, so every
 * decoding step can check its output length before the elements are written.
 */
#include <algorithm>

#include "core/number_text.hpp"
#include "zarr/checked.hpp"
#include "zarr/codecs/codec.hpp"

namespace kelvo::zarr::codecs {

std::uint64_t ChunkRepr::num_elements() const { return checked_product(shape, "chunk element count"); }

// Intersects this view's region with a box given in the same coordinates; the result keeps the
// strides and base of the same buffer, and its start is relative to the box. Example in one
// dimension: start 10, shape 5 (10..15) against box 12..22 gives lo 12 and hi 15, so base moves
// 2*stride elements, start becomes 0 and shape 3. Any dimension with no overlap yields nullopt.
std::optional<ElementView> ElementView::within(std::span<const std::uint64_t> box_start,
                                               std::span<const std::uint64_t> box_shape,
                                               std::uint64_t element_size) const {
    ElementView out;
    out.strides = strides;
    out.start.resize(start.size());
    out.shape.resize(start.size());
    std::uint64_t offset = 0;
    for (std::size_t d = 0; d < start.size(); ++d) {
        std::uint64_t lo = std::max(start[d], box_start[d]);
        std::uint64_t hi = std::min(start[d] + shape[d], box_start[d] + box_shape[d]);
        if (lo >= hi) return std::nullopt;
        offset += (lo - start[d]) * strides[d];
        out.start[d] = lo - box_start[d];
        out.shape[d] = hi - lo;
    }
    out.base = base + offset * element_size;
    return out;
}

// True only when the view covers the whole chunk in row-major order. Walking from the last
// dimension, each stride must equal the product of the later extents; for shape {3,4} that is
// stride 1 then 4. A dimension of extent 1 skips the stride check, since its index is always 0.
bool ElementView::is_whole_contiguous(const ChunkRepr& repr) const {
    std::uint64_t expected = 1;
    for (std::size_t d = start.size(); d-- > 0;) {
        if (start[d] != 0 || shape[d] != repr.shape[d]) return false;
        if (shape[d] != 1 && strides[d] != expected) return false;
        expected *= shape[d];
    }
    return true;
}

// Text elements land in the destination as std::string objects, so their slot is
// sizeof(std::string) rather than the encoded type's size.
std::uint64_t destination_element_size(const DataType& type) {
    return type.is_text() ? sizeof(std::string) : type.size;
}

// Prefixes the message with the context but keeps the same kind and cause, so callers can still
// classify the error.
DecodeError DecodeError::within(std::string_view context) const {
    return DecodeError(fmt::format("{}: {}", context, what()), kind_, cause_);
}

// Caps output whose size the codecs cannot predict: at least 2^28 bytes, or 256 times the encoded
// size when that is larger. For example, 2 MiB of encoded data allows 512 MiB.
std::uint64_t variable_size_limit(std::uint64_t encoded_size) {
    return std::max<std::uint64_t>(std::uint64_t{1} << 28, saturating_mul(encoded_size, 256));
}

// Grows only when the buffer is full, doubling with a floor of 64 KiB, but never past limit+1, so
// exceeding the limit shows up as one extra byte. Example with limit 100000: a full 65536-byte
// buffer grows to 100001. Once that is full, next is still 100001, which is not above produced, so
// an empty span signals the overrun.
std::span<std::uint8_t> grow_output(std::vector<std::uint8_t>& out, std::uint64_t produced, std::uint64_t limit) {
    if (produced == out.size()) {
        const std::uint64_t next = std::min<std::uint64_t>(saturating_add(limit, 1),
                                                           std::max<std::uint64_t>(saturating_mul(out.size(), 2), 1 << 16));
        if (next <= produced) return {};
        out.resize(next);
    }
    return std::span<std::uint8_t>(out).subspan(produced);
}

// Default in-place decoding: decode with exact and limit both set to out.size(), then copy. Codecs
// that can write straight into `out` override this.
void BytesToBytesCodec::decode_into(std::span<const std::uint8_t> encoded, std::span<std::uint8_t> out) const {
    DecodedBytes decoded = decode(encoded, {out.size(), out.size()});
    if (decoded.bytes.size() != out.size())
        decode_fail("{} decoded {} bytes, expected {}", name(), decoded.bytes.size(), out.size());
    std::memcpy(out.data(), decoded.bytes.data(), out.size());
}

// Array-to-array codecs apply in list order in the encoding direction, each seeing the previous
// one's result.
ChunkRepr CodecChain::encoded_repr(const ChunkRepr& decoded) const {
    ChunkRepr r = decoded;
    for (const auto& c : array_to_array) r = c->encoded_repr(r);
    return r;
}

ElementView CodecChain::encoded_view(const ElementView& decoded) const {
    ElementView v = decoded;
    for (const auto& c : array_to_array) v = c->encoded_view(v);
    return v;
}

// The size after every encoding stage. It becomes nullopt as soon as any stage's output size
// depends on the data.
std::optional<std::uint64_t> CodecChain::encoded_size(const ChunkRepr& decoded) const {
    std::optional<std::uint64_t> size = array_to_bytes->encoded_size(encoded_repr(decoded));
    for (const auto& c : bytes_to_bytes) {
        if (!size) return std::nullopt;
        size = c->encoded_size(*size);
    }
    return size;
}

// Falls back to an upper bound when the exact size is unknown. UINT64_MAX means unbounded and
// stops further stages from adding to it.
std::uint64_t CodecChain::max_encoded_size(const ChunkRepr& decoded) const {
    if (std::optional<std::uint64_t> exact = encoded_size(decoded)) return *exact;
    std::uint64_t most = array_to_bytes->max_encoded_size(encoded_repr(decoded));
    if (most == UINT64_MAX) return UINT64_MAX;
    for (const auto& c : bytes_to_bytes) most = c->max_encoded_size(most);
    return most;
}

// An exact size is also its own limit; otherwise the limit comes from the encoded length.
SizeBound SizeBound::of(std::optional<std::uint64_t> exact, std::uint64_t encoded_size) {
    return exact ? SizeBound{exact, *exact} : SizeBound{std::nullopt, variable_size_limit(encoded_size)};
}

// Decodes the bytes-to-bytes stages from the last to the first. bounds[j] comes from pushing
// `bound` through the encoders before j. Example with crc32c then gzip and exact 1000: bounds[0]
// is {1000,1000} and bounds[1] is {1004,1004}, so gzip must yield 1004 bytes and crc32c then 1000.
DecodedBytes CodecChain::decode_bytes(std::span<const std::uint8_t> encoded, SizeBound bound) const {
    const std::size_t n = bytes_to_bytes.size();
    // bounds[j]: the size of the input of codec j's encoding (the output of its decoding).
    std::vector<SizeBound> bounds(n);
    if (n > 0) {
        bounds[0] = bound;
        for (std::size_t j = 1; j < n; ++j) {
            const SizeBound& inner = bounds[j - 1];
            SizeBound b;
            if (inner.exact) b.exact = bytes_to_bytes[j - 1]->encoded_size(*inner.exact);
            b.limit = bytes_to_bytes[j - 1]->max_encoded_size(inner.limit);
            bounds[j] = b;
        }
    }
    // Starts as a non-owning view of the caller's bytes.
    DecodedBytes current = DecodedBytes::view(encoded);
    for (std::size_t j = n; j-- > 0;) {
        DecodedBytes next = bytes_to_bytes[j]->decode(current.bytes, bounds[j]);
        if (bounds[j].exact && next.bytes.size() != *bounds[j].exact)
            decode_fail("{} decoded {} bytes, expected {}", bytes_to_bytes[j]->name(), next.bytes.size(), *bounds[j].exact);
        if (next.bytes.size() > bounds[j].limit)
            decode_fail("{} decoded more than {} bytes", bytes_to_bytes[j]->name(), bounds[j].limit);
        // A view of the previous buffer must keep it alive.
        if (next.owned.empty() && !current.owned.empty()) next.owned.swap(current.owned);
        current = std::move(next);
    }
    return current;
}

// The view and representation are first mapped through the array-to-array codecs, so every later
// step works in encoded coordinates.
void CodecChain::decode_into(std::span<const std::uint8_t> encoded, const ChunkRepr& decoded,
                             const ElementView& view) const {
    const ChunkRepr repr = encoded_repr(decoded);
    const ElementView v = encoded_view(view);
    const std::optional<std::uint64_t> exact = array_to_bytes->encoded_size(repr);
    // Fast path: at least one bytes codec, a known size, elements stored as their native bytes,
    // and a view covering the whole chunk contiguously. The destination memory then is the fully
    // decoded byte stream.
    if (!bytes_to_bytes.empty() && exact && array_to_bytes->is_native_bytes(repr) && v.is_whole_contiguous(repr)) {
        // The elements are the decompressed bytes: the first codec writes them in place.
        std::span<std::uint8_t> out(v.base, *exact);
        if (bytes_to_bytes.size() == 1) {
            bytes_to_bytes[0]->decode_into(encoded, out);
            return;
        }
        // This chain holds only the outer bytes codecs, with no array-to-bytes codec; decode_bytes
        // reads nothing else. Its output is bounded by what codec 0 would encode from *exact, and
        // codec 0 then writes straight into the destination.
        CodecChain rest;
        rest.bytes_to_bytes.assign(bytes_to_bytes.begin() + 1, bytes_to_bytes.end());
        std::optional<std::uint64_t> inner_exact = bytes_to_bytes[0]->encoded_size(*exact);
        DecodedBytes inner =
            rest.decode_bytes(encoded, SizeBound{inner_exact, bytes_to_bytes[0]->max_encoded_size(*exact)});
        bytes_to_bytes[0]->decode_into(inner.bytes, out);
        return;
    }
    // General path: decode all bytes stages into a buffer, then let the array-to-bytes codec
    // scatter the elements into the view.
    DecodedBytes bytes = decode_bytes(encoded, SizeBound::of(exact, encoded.size()));
    array_to_bytes->decode_into(bytes.bytes, repr, v);
}

namespace {

enum class Role { ArrayToArray, ArrayToBytes, BytesToBytes };

using BytesFactory = std::shared_ptr<const BytesToBytesCodec> (*)(const json::Json&);
// Pairs a codec name from metadata with the factory that builds its decoder.
struct NamedFactory {
    std::string_view name;
    BytesFactory make;
};

// Version 3 names, with those zarr-python gives the numcodecs codecs it wraps.
constexpr NamedFactory kV3BytesCodecs[] = {
    {"blosc", make_blosc},          {"zstd", make_zstd},           {"gzip", make_gzip},
    {"crc32c", make_crc32c},        {"numcodecs.blosc", make_blosc_v2}, {"numcodecs.zstd", make_zstd},
    {"numcodecs.gzip", make_gzip},  {"numcodecs.zlib", make_zlib}, {"numcodecs.lz4", make_lz4},
    {"numcodecs.bz2", make_bz2},    {"numcodecs.lzma", make_lzma}, {"numcodecs.crc32", make_crc32},
};
// Version 2 compressor ids.
constexpr NamedFactory kV2Compressors[] = {
    {"blosc", make_blosc_v2}, {"zstd", make_zstd}, {"gzip", make_gzip}, {"zlib", make_zlib},
    {"lz4", make_lz4},        {"bz2", make_bz2},   {"lzma", make_lzma},
};

// Linear search that returns the first matching entry, or nullptr when the name is absent.
BytesFactory find_factory(std::span<const NamedFactory> table, std::string_view name) {
    for (const NamedFactory& f : table)
        if (f.name == name) return f.make;
    return nullptr;
}

struct CodecEntry {
    std::string name;
    json::Json config;
};

// A bare string is shorthand for a codec with no configuration. An absent or null "configuration"
// becomes an empty object. A name that is not a string fails, and so does a configuration that is
// not an object.
CodecEntry read_entry(const json::Json& entry) {
    if (entry.is_string()) return {entry.get<std::string>(), json::Json::object()};
    if (!entry.is_object()) fail("invalid codec {}", entry.dump());
    auto name = entry.find("name");
    if (name == entry.end() || !name->is_string()) fail("codec {} has no name", entry.dump());
    json::Json config = json::Json::object();
    auto c = entry.find("configuration");
    if (c != entry.end() && !c->is_null()) {
        if (!c->is_object()) fail("configuration of codec {} must be an object", kelvo::quoted(name->get<std::string>()));
        config = *c;
    }
    return {name->get<std::string>(), std::move(config)};
}

}  // namespace

// Enforces the version 3 order: array-to-array codecs, exactly one array-to-bytes codec, then
// bytes-to-bytes codecs. `repr` is threaded through each transpose, so later factories see the
// representation they will actually decode.
CodecChain parse_codec_chain(const json::Json& codecs, const ChunkRepr& decoded) {
    if (!codecs.is_array()) fail("codecs must be a list, not {}", codecs.dump());
    CodecChain chain;
    ChunkRepr repr = decoded;
    // A delta filter must be the last array->array codec: it wraps the bytes codec.
    std::optional<json::Json> delta;
    for (const json::Json& raw : codecs) {
        CodecEntry e = read_entry(raw);
        const std::string& n = e.name;
        Role role;
        const BytesFactory bytes_factory = find_factory(kV3BytesCodecs, n);
        // Array-to-array and array-to-bytes names are checked before the bytes table; any name in
        // none of them fails.
        if (n == "transpose" || n == "numcodecs.delta") role = Role::ArrayToArray;
        else if (n == "bytes" || n == "vlen-utf8" || n == "packbits" || n == "sharding_indexed") role = Role::ArrayToBytes;
        else if (bytes_factory) role = Role::BytesToBytes;
        else fail("unsupported codec {}", kelvo::quoted(n));

        if (role == Role::ArrayToArray) {
            if (chain.array_to_bytes) fail("codec {} must come before the array-to-bytes codec", kelvo::quoted(n));
            if (delta) fail("codec {} follows \"numcodecs.delta\", which must come right before the bytes codec", kelvo::quoted(n));
            // Delta is held back rather than added as an array-to-array codec. A second delta, or
            // a transpose after it, fails above. A delta never followed by an array-to-bytes codec
            // fails after the loop, or at the first bytes codec.
            if (n == "numcodecs.delta") {
                delta = e.config;
                continue;
            }
            auto codec = make_transpose(e.config, repr);
            repr = codec->encoded_repr(repr);
            chain.array_to_array.push_back(std::move(codec));
        } else if (role == Role::ArrayToBytes) {
            if (chain.array_to_bytes)
                fail("codec {} follows the array-to-bytes codec {}", kelvo::quoted(n), kelvo::quoted(chain.array_to_bytes->name()));
            if (n == "bytes") chain.array_to_bytes = make_bytes(e.config, repr);
            else if (n == "vlen-utf8") chain.array_to_bytes = make_vlen_utf8(e.config, repr);
            else if (n == "packbits") chain.array_to_bytes = make_packbits(e.config, repr);
            else chain.array_to_bytes = make_sharding_indexed(e.config, repr);
            // make_delta accepts only a codec named "bytes" to wrap, so a delta before vlen-utf8,
            // packbits or sharding_indexed fails there.
            if (delta) chain.array_to_bytes = make_delta(*delta, repr, std::move(chain.array_to_bytes));
        } else {
            if (!chain.array_to_bytes) fail("codec {} comes before the array-to-bytes codec", kelvo::quoted(n));
            chain.bytes_to_bytes.push_back(bytes_factory(e.config));
        }
    }
    if (!chain.array_to_bytes) fail("codecs have no array-to-bytes codec (bytes, vlen-utf8, packbits or sharding_indexed)");
    return chain;
}

// Turns version 2 metadata into a chain. Order 'F' with rank above 1 becomes a transpose that
// reverses the axes, for example {2,1,0} for rank 3. For rank 0 or 1 the two orders coincide.
CodecChain make_v2_codec_chain(const ChunkRepr& decoded, char order, char byte_order, const json::Json& filters,
                               const json::Json& compressor) {
    CodecChain chain;
    const std::size_t rank = decoded.shape.size();
    if (order == 'F' && rank > 1) {
        std::vector<std::uint64_t> reversed(rank);
        for (std::size_t d = 0; d < rank; ++d) reversed[d] = rank - 1 - d;
        chain.array_to_array.push_back(make_transpose(std::move(reversed)));
    }
    const bool text = decoded.data_type->kind == ElementKind::String;
    const json::Json* delta = nullptr;
    if (!filters.is_null()) {
        if (!filters.is_array()) fail("filters must be a list or null");
        for (std::size_t i = 0; i < filters.size(); ++i) {
            const json::Json& f = filters[i];
            // A filter without a string "id" is named by its whole JSON in the error.
            std::string id = f.is_object() && f.contains("id") && f["id"].is_string() ? f["id"].get<std::string>() : f.dump();
            // Text arrays may list vlen-utf8 only as the first filter, which the array-to-bytes
            // codec already covers. Non-text arrays accept only a single delta filter. Every other
            // filter fails.
            if (text && i == 0 && id == "vlen-utf8") continue;
            if (!text && filters.size() == 1 && id == "delta") delta = &f;
            else fail("unsupported filter {}", kelvo::quoted(id));
        }
    }
    ChunkRepr repr = chain.encoded_repr(decoded);
    // The only byte-order choice passed on is whether byte_order is '>'.
    chain.array_to_bytes = text ? make_vlen_utf8(json::Json::object(), repr) : make_bytes(byte_order == '>');
    if (delta) chain.array_to_bytes = make_delta(*delta, repr, std::move(chain.array_to_bytes));
    if (!compressor.is_null()) {
        if (!compressor.is_object() || !compressor.contains("id") || !compressor["id"].is_string())
            fail("invalid compressor {}", compressor.dump());
        const std::string id = compressor["id"].get<std::string>();
        const BytesFactory make = find_factory(kV2Compressors, id);
        if (!make) fail("unsupported compressor {}", kelvo::quoted(id));
        // The factory receives the whole compressor object, "id" included, as its configuration.
        chain.bytes_to_bytes.push_back(make(compressor));
    }
    return chain;
}

}  // namespace kelvo::zarr::codecs
