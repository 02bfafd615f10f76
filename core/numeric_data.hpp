// NumericData: the one per-element column type of the library (positions, colour values,
// category codes, sizes, histogram input, ...). A column is built once (from JSON, a
// Zarr loader or a derivation), never changes, and is shared by reference count: copies,
// cache entries and sublayers all point at the same elements.
//
// Lifecycle: read/built -> shared freely across threads -> read as f32/f64/text, or
// uploaded per draw as a single-channel data texture (create_data_texture).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/block_bounds.hpp"
#include "core/gpu/handle.hpp"
#include "core/json_read.hpp"

namespace kelvo::gpu {
class Context;
}

namespace kelvo::numeric_data {

// The variant index doubles as the element type's code (0 Uint8 ... 9 Float64).
enum class ElementType : std::uint8_t {
    Uint8 = 0,
    Uint16 = 1,
    Uint32 = 2,
    Uint64 = 3,
    Int8 = 4,
    Int16 = 5,
    Int32 = 6,
    Int64 = 7,
    Float32 = 8,
    Float64 = 9,
};

inline constexpr std::array<std::string_view, 10> kElementTypeNames{
    "Uint8", "Uint16", "Uint32", "Uint64", "Int8", "Int16", "Int32", "Int64", "Float32", "Float64"};

// The result of a data-texture upload. The texture is held too, so it lives exactly as
// long as the view does.
struct DataTexture {
    gpu::Texture texture;
    gpu::TextureView view;
    WGPUTextureFormat format = WGPUTextureFormat_Undefined;

    // "u32", "i32" or "f32": the texel type a WGSL module declares for this texture.
    std::string_view wgsl_texel_type() const;
    // Unsigned or signed integer, or unfilterable float: the bind-group layout entry's type.
    WGPUTextureSampleType sample_type() const;
};

// The same for a bare format; a format that is no data or palette format throws.
std::string_view wgsl_texel_type(WGPUTextureFormat format);
WGPUTextureSampleType sample_type(WGPUTextureFormat format);

// Geometry of the texture that holds n texels when the device allows at most
// `max_dimension` texels per side. Element i sits at (i mod width, i div width).
struct DataTextureLayout {
    std::uint32_t width = 1;
    std::uint32_t height = 1;
    std::uint32_t full_rows = 0;     // rows written whole (at most height)
    std::uint32_t partial_texels = 0;  // texels of the last, partial row; 0 when none is written
    bool truncated = false;          // more texels than width x height: the rest is dropped
};
DataTextureLayout data_texture_layout(std::uint64_t n, std::uint32_t max_dimension);

// Why a column that does not fit into the largest texture is refused: names the texture,
// the element count and the limit.
std::string too_large_message(std::string_view label, std::uint64_t n, std::uint32_t max_dimension);

class NumericData {
public:
    template <class T>
    using Shared = json::SharedVector<T>;
    // The storage of packed number lists too, so that such a list becomes a column as it stands.
    using Storage = json::SharedElements;

    // An empty Float32 column.
    NumericData();
    // Shares `values` without copying; a null pointer counts as an empty column. With the
    // bounds of exactly these values, block by block (bounds of another length are not
    // kept).
    template <class T>
    explicit NumericData(Shared<T> values, std::shared_ptr<const BlockBounds> bounds = nullptr)
        : storage_(values ? std::move(values) : std::make_shared<const Elements<T>>()),
          bounds_(bounds && bounds->size() == len() ? std::move(bounds) : nullptr) {}
    // Takes the elements over.
    template <class T>
    static NumericData from_vector(Elements<T> values) {
        return NumericData(std::make_shared<const Elements<T>>(std::move(values)));
    }

    ElementType element_type() const { return static_cast<ElementType>(storage_.index()); }
    std::string_view dtype_name() const { return kElementTypeNames[storage_.index()]; }
    std::size_t len() const;
    bool empty() const { return len() == 0; }

    // Element i, nearest rounding. An index at or past the end throws kelvo::Error.
    float get_f32(std::size_t i) const;
    double get_f64(std::size_t i) const;
    // The whole column as f32: a Float32 column hands out its own vector (no copy), the
    // others a new converted vector.
    Shared<float> as_f32() const;
    // Display text for pick answers: integers in decimal, floats as the shortest text that
    // reads back to the same value, never with an exponent ("1", "0.1", "-0", "NaN", "inf").
    std::string format_element(std::size_t i) const;
    // "Uint8([1, 2])": equal for equal columns, different for different variants or values.
    std::string debug_text() const;

    // The least and greatest value of each block of the elements, when they were taken as
    // the column was read (block_bounds.hpp): then every element is a finite number.
    // Null when they are not known.
    const BlockBounds* bounds() const noexcept { return bounds_.get(); }

    // A copy sharing the elements.
    NumericData clone() const { return *this; }
    // The first n elements (all of them when it holds no more), in the same element type;
    // the elements are shared when that is all of them.
    NumericData first(std::size_t n) const;

    // Typed access: the shared vector when the column holds T, else null.
    template <class T>
    const Shared<T>* values_if() const {
        return std::get_if<Shared<T>>(&storage_);
    }
    // Calls f with the shared vector of whatever element type the column holds.
    template <class F>
    decltype(auto) visit(F&& f) const {
        return std::visit(std::forward<F>(f), storage_);
    }

    // Uploads the column as a single-channel 2-D texture (row-major, width
    // min(n, device max), 64-bit elements, integers too, as their nearest f32s: the
    // value get_f32 gives, which is what every shader reads a texel as). The write is queued;
    // nothing is waited for. A column larger than one texture of the device holds is
    // refused with an Error (too_large_message), never uploaded in part.
    DataTexture create_data_texture(const gpu::Context& gpu, std::string_view label) const;
    // The same for elements first .. first + count - 1 only, element `first` at texel
    // (0, 0): a draw split into parts uploads each part's elements. A range past the end
    // throws.
    DataTexture create_data_texture(const gpu::Context& gpu, std::string_view label, std::size_t first,
                                    std::size_t count) const;

private:
    Storage storage_;
    std::shared_ptr<const BlockBounds> bounds_;
};

// Reads {"dtype": name, "values": [...]} (keys in either order, other keys ignored),
// {"dtype": {name: null}, ...} or [name, values]. Integer columns take integers only,
// within range; float columns take any number. Held-back content (Origin::HeldBack, see
// json_read.hpp) may also name the element type by its index 0 to 9 in the array form.
NumericData read_numeric_data(const json::Json& v, json::Origin origin = json::Origin::Direct);
inline NumericData read_numeric_data(const json::Json& v, bool held_back) {
    return read_numeric_data(v, held_back ? json::Origin::HeldBack : json::Origin::Direct);
}

// A plain list of numbers as a column of the type they come in, so that nothing is lost
// on the way: whole numbers as Int64 (Uint64 when one passes the signed range and none is
// negative), other lists as Float32 when an f32 holds every number exactly (the values of
// a float32 array) and as Float64 otherwise; a packed list keeps its own element type. A
// null (a NaN or an infinity, in a document from Python) or any other item that is no
// number is refused naming its index, as in a list of f32s.
NumericData read_number_column(const json::Json& v);

// Positions a layer worked out in double for a layer it builds (axis ticks, legend marks,
// in output pixels): a Float32 column while every value lies within what a 32-bit float
// holds, as such positions have always been drawn; a Float64 column once one lies beyond,
// so that the layer built places it in double rather than meeting an infinity the
// document never held.
NumericData position_column(const Elements<double>& values);

}  // namespace kelvo::numeric_data
