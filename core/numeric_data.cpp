#include "core/numeric_data.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <type_traits>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/gpu/context.hpp"
#include "core/gpu/resources.hpp"
#include "core/number_text.hpp"
#include "core/shader_modules.hpp"

namespace kelvo::numeric_data {
namespace {

// Integers are strict (1.0 is refused even though it is whole); floats take any number.
template <class T>
T read_element(const json::Json& v) {
    constexpr std::string_view name = json::number_words<T>();
    if constexpr (std::is_floating_point_v<T>) {
        if (!v.is_number()) json::invalid_type(v, name);
        return static_cast<T>(v.get<double>());
    } else {
        if (v.is_number_unsigned()) {
            auto x = v.get<std::uint64_t>();
            if (x > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                json::invalid_value(fmt::format("integer `{}`", x), name);
            return static_cast<T>(x);
        }
        if (v.is_number_integer()) {
            auto x = v.get<std::int64_t>();
            bool out_of_range;
            if constexpr (std::is_unsigned_v<T>)
                out_of_range = x < 0 || static_cast<std::uint64_t>(x) > std::numeric_limits<T>::max();
            else
                out_of_range = x < std::numeric_limits<T>::min() || x > std::numeric_limits<T>::max();
            if (out_of_range) json::invalid_value(fmt::format("integer `{}`", x), name);
            return static_cast<T>(x);
        }
        json::invalid_type(v, name);
    }
}

// The values of a packed list as a column of T, with exactly the values and messages of
// reading its elements one by one. A list held in T already is shared as it stands.
template <class T>
NumericData read_packed(const json::PackedList& list) {
    if (const auto* own = std::get_if<NumericData::Shared<T>>(&list.storage())) {
        if (list.first_null() == list.size()) return NumericData(*own, list.bounds());
        // Refuses the null, naming its index.
        json::within_index(list.first_null(), [&] { read_element<T>(list.element(list.first_null())); });
    }
    // What read_element makes of an element's JSON value: floats through a double, null
    // (NaN) refused; integers within range only.
    const auto convert = [](auto x, T& out) {
        using S = decltype(x);
        if constexpr (std::is_floating_point_v<T>) {
            if constexpr (std::is_floating_point_v<S>) {
                if (std::isnan(x)) return false;
            }
            out = static_cast<T>(static_cast<double>(x));
            return true;
        } else {
            return json::integer_within(x, out);
        }
    };
    auto values = std::make_shared<const Elements<T>>(json::convert_packed<T>(list, read_element<T>, convert));
    // Every value in double is the list's own in double: the bounds hold as they are.
    if constexpr (std::is_same_v<T, double>) return NumericData(std::move(values), list.bounds());
    return NumericData(std::move(values));
}

template <class T>
NumericData read_values(const json::Json& v) {
    if (const auto list = json::packed_list(v)) return read_packed<T>(*list);
    return NumericData::from_vector(json::read_elements<Elements<T>>(v, read_element<T>));
}

NumericData read_values(std::size_t index, const json::Json& values) {
    switch (static_cast<ElementType>(index)) {
        case ElementType::Uint8: return read_values<std::uint8_t>(values);
        case ElementType::Uint16: return read_values<std::uint16_t>(values);
        case ElementType::Uint32: return read_values<std::uint32_t>(values);
        case ElementType::Uint64: return read_values<std::uint64_t>(values);
        case ElementType::Int8: return read_values<std::int8_t>(values);
        case ElementType::Int16: return read_values<std::int16_t>(values);
        case ElementType::Int32: return read_values<std::int32_t>(values);
        case ElementType::Int64: return read_values<std::int64_t>(values);
        case ElementType::Float32: return read_values<float>(values);
        case ElementType::Float64: return read_values<double>(values);
    }
    fail("element type index {} out of range", index);
}

}  // namespace

NumericData read_numeric_data(const json::Json& v, json::Origin origin) {
    // A plain list where a column goes is the likeliest slip: the errors of the form say
    // what a column looks like.
    static const json::TaggedEnum tagging{"NumericData", "dtype", "values", kElementTypeNames, false,
                                          R"(a column is {"dtype": "Float32", "values": [...]})"};
    return json::read_tagged(
        v, tagging, [](const json::Tagged& found) { return read_values(found.index, found.content); }, origin);
}

NumericData read_number_column(const json::Json& v) {
    if (const auto list = json::packed_list(v)) {
        // A null (a NaN or an infinity) is refused at its index, as read one by one.
        if (list->first_null() < list->size())
            json::within_index(list->first_null(), [&] { json::read_f32(list->element(list->first_null())); });
        return std::visit([&](const auto& shared) { return NumericData(shared, list->bounds()); }, list->storage());
    }
    if (!v.is_array()) json::refuse_as_number_list(v);
    bool whole = true, negative = false, beyond_signed = false;
    for (std::size_t i = 0; i < v.size(); ++i) {
        const json::Json& e = v[i];
        if (!e.is_number()) json::within_index(i, [&] { json::read_f32(e); });  // refused, naming the index
        if (e.is_number_unsigned()) beyond_signed = beyond_signed || e.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max();
        else if (e.is_number_integer()) negative = negative || e.get<std::int64_t>() < 0;
        else whole = false;
    }
    // Integers on both sides of the signed range fit neither integer type: they count as
    // f64s, as numpy would hold them.
    if (whole && !(beyond_signed && negative)) {
        if (beyond_signed) return NumericData::from_vector(json::read_u64_list(v));
        return NumericData::from_vector(json::read_i64_list(v));
    }
    Elements<double> wide = json::read_f64_list(v);
    const bool narrow = std::all_of(wide.begin(), wide.end(), [](double d) {
        return std::isnan(d) || static_cast<double>(static_cast<float>(d)) == d;
    });
    if (!narrow) return NumericData::from_vector(std::move(wide));
    Elements<float> floats(wide.begin(), wide.end());
    return NumericData::from_vector(std::move(floats));
}

NumericData position_column(const Elements<double>& values) {
    // A value that is no finite number is the same in either type.
    const bool narrow = std::all_of(values.begin(), values.end(),
                                    [](double d) { return !std::isfinite(d) || std::isfinite(static_cast<float>(d)); });
    if (!narrow) return NumericData::from_vector(Elements<double>(values));
    return NumericData::from_vector(Elements<float>(values.begin(), values.end()));
}

std::size_t NumericData::len() const {
    return std::visit([](const auto& values) { return values->size(); }, storage_);
}

namespace {

[[noreturn]] void out_of_bounds(std::size_t i, std::size_t len) {
    fail("index out of bounds: the len is {} but the index is {}", len, i);
}

template <class T>
const T& element(const Elements<T>& values, std::size_t i) {
    if (i >= values.size()) out_of_bounds(i, values.size());
    return values[i];
}

}  // namespace

float NumericData::get_f32(std::size_t i) const {
    return std::visit([i](const auto& values) { return static_cast<float>(element(*values, i)); }, storage_);
}

double NumericData::get_f64(std::size_t i) const {
    return std::visit([i](const auto& values) { return static_cast<double>(element(*values, i)); }, storage_);
}

NumericData::Shared<float> NumericData::as_f32() const {
    if (const auto* own = values_if<float>()) return *own;
    return std::visit(
        [](const auto& values) {
            // Every element is written by the conversion.
            auto out = std::make_shared<Elements<float>>(uninitialised_elements<float>(values->size()));
            std::transform(values->begin(), values->end(), out->begin(), [](auto x) { return static_cast<float>(x); });
            return Shared<float>(std::move(out));
        },
        storage_);
}

NumericData NumericData::first(std::size_t n) const {
    if (n >= len()) return *this;
    return std::visit(
        [n](const auto& values) {
            using T = typename std::decay_t<decltype(*values)>::value_type;
            return NumericData::from_vector(Elements<T>(values->begin(), values->begin() + static_cast<std::ptrdiff_t>(n)));
        },
        storage_);
}

std::string NumericData::format_element(std::size_t i) const {
    return std::visit(
        [i](const auto& values) -> std::string {
            const auto& x = element(*values, i);
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_floating_point_v<T>) return shortest_text(x);
            // Widened so that 8-bit elements print as numbers, not characters.
            else if constexpr (std::is_signed_v<T>) return fmt::format("{}", static_cast<std::int64_t>(x));
            else return fmt::format("{}", static_cast<std::uint64_t>(x));
        },
        storage_);
}

std::string NumericData::debug_text() const {
    std::string out = fmt::format("{}([", dtype_name());
    std::visit(
        [&out](const auto& values) {
            using T = typename std::decay_t<decltype(*values)>::value_type;
            for (std::size_t i = 0; i < values->size(); ++i) {
                if (i) out += ", ";
                if constexpr (std::is_floating_point_v<T>) out += float_text_with_point((*values)[i]);
                else if constexpr (std::is_signed_v<T>) out += fmt::format("{}", static_cast<std::int64_t>((*values)[i]));
                else out += fmt::format("{}", static_cast<std::uint64_t>((*values)[i]));
            }
        },
        storage_);
    return out + "])";
}

NumericData::NumericData() : storage_(std::make_shared<const Elements<float>>()) {}

DataTextureLayout data_texture_layout(std::uint64_t n, std::uint32_t max_dimension) {
    const std::uint64_t limit = max_dimension;
    const std::uint64_t w = std::max<std::uint64_t>(1, std::min(n, limit));
    const std::uint64_t q = n / w;
    const std::uint64_t r = n % w;
    const std::uint64_t rows = std::max<std::uint64_t>(1, q + (r > 0 ? 1 : 0));
    DataTextureLayout layout;
    layout.width = static_cast<std::uint32_t>(w);
    layout.height = static_cast<std::uint32_t>(std::min(rows, limit));
    layout.full_rows = static_cast<std::uint32_t>(std::min(q, limit));
    layout.partial_texels = (r > 0 && q < limit) ? static_cast<std::uint32_t>(r) : 0;
    layout.truncated = rows > limit;
    return layout;
}

std::string too_large_message(std::string_view label, std::uint64_t n, std::uint32_t max_dimension) {
    const std::uint64_t side = max_dimension;
    return fmt::format("{}: {} elements do not fit one data texture of the device, which holds at most {} ({}x{})",
                       label, n, side * side, side, side);
}

// One table for data and palette textures alike lives with the shader builder.
std::string_view wgsl_texel_type(WGPUTextureFormat format) {
    return shader_modules::texel_type_name(shader_modules::texel_type_of(format));
}

WGPUTextureSampleType sample_type(WGPUTextureFormat format) { return shader_modules::sample_type_of(format); }

namespace {

template <class T>
constexpr WGPUTextureFormat texel_format() {
    if constexpr (std::is_same_v<T, std::uint8_t>) return WGPUTextureFormat_R8Uint;
    else if constexpr (std::is_same_v<T, std::uint16_t>) return WGPUTextureFormat_R16Uint;
    else if constexpr (std::is_same_v<T, std::uint32_t>) return WGPUTextureFormat_R32Uint;
    else if constexpr (std::is_same_v<T, std::int8_t>) return WGPUTextureFormat_R8Sint;
    else if constexpr (std::is_same_v<T, std::int16_t>) return WGPUTextureFormat_R16Sint;
    else if constexpr (std::is_same_v<T, std::int32_t>) return WGPUTextureFormat_R32Sint;
    else return WGPUTextureFormat_R32Float;
}

// 64-bit elements reach the GPU as their nearest floats, integers as well as doubles: a
// shader reads every texel as an f32 and so sees the value get_f32 gives the CPU twins.
// The low 32 bits of an integer would be another number altogether (2^32 + 5 would
// pass a criterion "at most 10").
template <class T>
std::vector<float> narrowed(std::span<const T> values) {
    std::vector<float> out(values.size());
    std::transform(values.begin(), values.end(), out.begin(), [](T x) { return static_cast<float>(x); });
    return out;
}

constexpr std::uint64_t kFlushedUploadBytes = 16u << 20;

template <class T>
DataTexture upload(const gpu::Context& gpu, std::string_view label, std::span<const T> texels) {
    constexpr WGPUTextureFormat format = texel_format<T>();
    constexpr std::uint64_t texel_bytes = sizeof(T);
    const std::uint64_t n = texels.size();
    const std::uint32_t max_dimension = gpu.max_texture_dimension_2d();
    const DataTextureLayout layout = data_texture_layout(n, max_dimension);
    // Drawing or counting the part that fits would give a wrong picture or answer as if it
    // were whole; a caller that can split its data does so before it gets here.
    if (layout.truncated) fail("{}", too_large_message(label, n, max_dimension));

    WGPUTextureDescriptor descriptor = WGPU_TEXTURE_DESCRIPTOR_INIT;
    descriptor.label = gpu::label(label);
    descriptor.usage = WGPUTextureUsage_CopyDst | WGPUTextureUsage_TextureBinding;
    descriptor.dimension = WGPUTextureDimension_2D;
    descriptor.size = {layout.width, layout.height, 1};
    descriptor.format = format;
    descriptor.mipLevelCount = 1;
    descriptor.sampleCount = 1;
    gpu::Texture texture(gpu::driver_call([&] { return wgpuDeviceCreateTexture(gpu.device(), &descriptor); }));
    gpu.check();

    // Whole rows in one write, the partial last row in a second; texels past the end keep
    // the zero of a new texture, which the shaders read for indices past the column.
    const auto write = [&](std::uint64_t first_texel, std::uint32_t row, std::uint32_t width, std::uint32_t rows) {
        WGPUTexelCopyTextureInfo destination = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
        destination.texture = texture.get();
        destination.origin = {0, row, 0};
        WGPUTexelCopyBufferLayout source = WGPU_TEXEL_COPY_BUFFER_LAYOUT_INIT;
        source.offset = 0;
        source.bytesPerRow = static_cast<std::uint32_t>(width * texel_bytes);
        source.rowsPerImage = rows;
        const WGPUExtent3D extent{width, rows, 1};
        const std::size_t bytes = static_cast<std::size_t>(std::uint64_t{width} * rows * texel_bytes);
        gpu::driver_call([&] { wgpuQueueWriteTexture(gpu.queue(), &destination, texels.data() + first_texel, bytes, &source, &extent); });
    };
    if (n > 0) {
        write(0, 0, layout.width, layout.full_rows);
        if (layout.partial_texels > 0)
            write(std::uint64_t{layout.full_rows} * layout.width, layout.full_rows, layout.partial_texels, 1);
        gpu.check();
        // A long column is copied into the texture at once: its staging copy is then free
        // for the next column's, instead of every column's staging copy waiting for the draw.
        if (n * texel_bytes >= kFlushedUploadBytes) gpu.flush_writes();
    }

    gpu::TextureView view = gpu::default_view(texture.get());
    return DataTexture{std::move(texture), std::move(view), format};
}

}  // namespace

DataTexture NumericData::create_data_texture(const gpu::Context& gpu, std::string_view label) const {
    return create_data_texture(gpu, label, 0, len());
}

DataTexture NumericData::create_data_texture(const gpu::Context& gpu, std::string_view label, std::size_t first,
                                             std::size_t count) const {
    return std::visit(
        [&](const auto& values) {
            using T = typename std::decay_t<decltype(*values)>::value_type;
            if (first > values->size() || count > values->size() - first)
                fail("{}: elements {} to {} lie past the end ({})", label, first, first + count, values->size());
            const std::span<const T> part(values->data() + first, count);
            if constexpr (sizeof(T) == 8) {
                const std::vector<float> narrow = narrowed(part);
                return upload<float>(gpu, label, narrow);
            } else {
                return upload(gpu, label, part);
            }
        },
        storage_);
}

std::string_view DataTexture::wgsl_texel_type() const { return numeric_data::wgsl_texel_type(format); }
WGPUTextureSampleType DataTexture::sample_type() const { return numeric_data::sample_type(format); }

}  // namespace kelvo::numeric_data
