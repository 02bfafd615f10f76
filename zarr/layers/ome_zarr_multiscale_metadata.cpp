/*
 * Reads the description of one resolution pyramid from an OME-Zarr group. The "ome" attribute is
 * first parsed into the ngff structs, and only the keys they keep are read. load_metadata then
 * picks one multiscale and finds the X and Y axes from the axis names. It opens each dataset's
 * array in turn to take its shape, the chunk shape at the origin and the scale factors, and
 * appends one entry per dataset to each of the parallel lists. memo_bytes and metadata_memo_key
 * let the memo cache budget and find these descriptions.
 */
#include "zarr/layers/ome_zarr_multiscale_metadata.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/error.hpp"
#include "core/layers/mark_layer.hpp"
#include "core/utf8.hpp"
#include "zarr/reader.hpp"

namespace kelvo::layers::ome_zarr_multiscale_metadata {

// An estimate for the memo budget, not an exact count: the struct itself plus each list's own memo
// size.
std::size_t memo_bytes(const OmeZarrMultiscaleMetadata& metadata) {
    std::size_t bytes = sizeof(metadata) + cache::memo_bytes(metadata.levels) + cache::memo_bytes(metadata.level_paths);
    for (const auto& shape : metadata.level_shapes) bytes += cache::memo_bytes(shape);
    for (const auto& shape : metadata.level_chunk_shapes) bytes += cache::memo_bytes(shape);
    // The documents' text stands in for their tree, which takes a few times more.
    for (const json::Json& document : metadata.level_array_metadata) bytes += 4 * document.dump().size();
    return bytes;
}

// ---- The "ome" attribute --------------------------------------------------------------

namespace ngff {
namespace {

// Each element must read as a 32-bit float, or the read fails as the element reader does.
std::vector<float> read_f32_vec(const json::Json& list) { return json::read_vec(list, json::read_f32); }

Axis read_axis(const json::Json& v) {
    // "type" is among the record's keys but is never stored, so an axis keeps only its name and
    // optional unit.
    json::Record r(v, "struct Axis", {"name", "type", "unit"});
    Axis a;
    a.name = r.required("name", json::read_string);
    r.take("unit", a.unit, layers::mark_layer::read_optional_string);
    return a;
}

CoordinateTransformation read_transformation(const json::Json& v) {
    json::Record r(v, "struct CoordinateTransformation", {"type", "scale", "translation", "path"});
    CoordinateTransformation t;
    t.type = r.required("type", json::read_string);
    // Scale factors and path are taken only for a "scale" transformation; for any other type, such
    // as "translation", its values are listed but never read.
    if (t.type == "scale") {
        if (auto factors = r.get_optional("scale", read_f32_vec)) t.scale = std::move(*factors);
        r.take("path", t.path, layers::mark_layer::read_optional_string);
    }
    return t;
}

Dataset read_dataset(const json::Json& v) {
    json::Record r(v, "struct Dataset", {"path", "coordinateTransformations"});
    Dataset d;
    d.path = r.required("path", json::read_string);
    r.take("coordinateTransformations", d.coordinate_transformations,
           [](const json::Json& list) { return json::read_vec(list, read_transformation); });
    return d;
}

Multiscale read_multiscale(const json::Json& v) {
    json::Record r(v, "struct Multiscale", {"axes", "datasets"});
    Multiscale m;
    m.axes = r.required("axes", [](const json::Json& list) { return json::read_vec(list, read_axis); });
    m.datasets = r.required("datasets", [](const json::Json& list) { return json::read_vec(list, read_dataset); });
    return m;
}

}  // namespace

OmeAttributes read_ome_attributes(const json::Json& v) {
    json::Record r(v, "struct OmeAttributes", {"multiscales"});
    OmeAttributes a;
    a.multiscales =
        r.get_optional("multiscales", [](const json::Json& list) { return json::read_vec(list, read_multiscale); });
    return a;
}

}  // namespace ngff

// ---- The pyramid ----------------------------------------------------------------------

namespace {

using ome_zarr_utils::OmeDim;
using ome_zarr_utils::UnitFactor;

UnitFactor unit_factor(const ngff::Axis& axis, char letter) {
    // An axis with no unit counts as micrometres.
    if (!axis.unit) return ome_zarr_utils::kMicrometre;
    auto code = ome_zarr_utils::space_unit_code(*axis.unit);
    // A time unit or unknown text on X or Y fails the request instead of guessing a length.
    if (!code) fail("Expected space unit for {} axis, got non-space unit: {}", letter, *axis.unit);
    return ome_zarr_utils::axis_unit_space_to_coefficient_and_exponent(*code);
}

// Entry `position` of a level's shape or chunk shape, which must fit the 32-bit fields of
// MultiscaleLevel: cutting it would turn a chunk of 2^32 into 0 and a tile grid into
// nonsense.
std::uint32_t level_extent(const std::vector<std::uint64_t>& extents, std::size_t position, std::string_view what,
                           char letter, const std::string& path) {
    if (position >= extents.size()) {
        fail("OME-Zarr level {}: the {} [{}] has no entry for the {} axis at position {}", path, what,
             fmt::join(extents, ", "), letter, position);
    }
    const std::uint64_t v = extents[position];
    if (v > std::numeric_limits<std::uint32_t>::max()) {
        fail("OME-Zarr level {}: the {} along {} is {}, more than 32 bits hold", path, what, letter, v);
    }
    return static_cast<std::uint32_t>(v);
}

}  // namespace

Task<OmeZarrMultiscaleMetadata> load_metadata(zarr::StoragePtr store, std::string group_path,
                                              std::uint64_t multiscale_index) {
    std::optional<zarr::Group> group;
    try {
        // Open errors are rethrown through fail so that the message names the OME-Zarr step that
        // failed.
        group = co_await zarr::Group::open(store, group_path);
    } catch (const zarr::OpenError& e) {
        fail("Failed to open zarr group for OME-Zarr metadata: {}", e.what());
    }
    const json::Json& attributes = group->attributes();
    auto ome = attributes.find("ome");
    if (ome == attributes.end()) fail("OME attribute missing");
    ngff::OmeAttributes parsed;
    try {
        parsed = ngff::read_ome_attributes(*ome);
    } catch (const ReadError& e) {
        fail("Failed to parse OME attributes: {}", e.what());
    }
    if (!parsed.multiscales) fail("Expected OME-NGFF multiscales metadata");
    if (multiscale_index >= parsed.multiscales->size()) {
        fail("OME-NGFF multiscales has {} entries: multiscale_index {} is out of range", parsed.multiscales->size(),
             multiscale_index);
    }
    const ngff::Multiscale& multiscale = (*parsed.multiscales)[multiscale_index];

    std::string order_text;
    // One letter per axis: the first character of its name ("?" for an empty name).
    for (const ngff::Axis& axis : multiscale.axes) {
        order_text += axis.name.empty() ? std::string_view("?") : utf8::character_at(axis.name, 0);
    }
    // try_from gives either the order or a message explaining why the letters are not a valid
    // order.
    auto order = OmeDimensionOrder::try_from(order_text);
    if (auto* message = std::get_if<std::string>(&order)) {
        fail("Invalid OME-Zarr dimension order '{}': {}", order_text, *message);
    }
    OmeZarrMultiscaleMetadata out;
    out.axis_order = std::get<OmeDimensionOrder>(std::move(order));
    // The positions index the order text, which has exactly one letter per axis, so they also
    // index multiscale.axes.
    const std::size_t xp = out.axis_order.x_position();
    const std::size_t yp = out.axis_order.y_position();
    const UnitFactor ux = unit_factor(multiscale.axes[xp], 'X');
    const UnitFactor uy = unit_factor(multiscale.axes[yp], 'Y');

    for (const ngff::Dataset& dataset : multiscale.datasets) {
        // The group path is taken as given, not normalised.
        std::string path = group_path == "/" ? "/" + dataset.path : group_path + "/" + dataset.path;
        std::optional<zarr::Array> array;
        try {
            array = co_await zarr::Array::open(store, path);
        } catch (const zarr::OpenError& e) {
            fail("Failed to open array at {}: {}", path, e.what());
        }
        std::vector<std::uint64_t> shape = array->shape();
        std::vector<std::uint64_t> chunk;
        try {
            // The chunk shape is taken at the all-zero chunk index, so an array whose chunks vary
            // is described by its first chunk.
            const std::vector<std::uint64_t> origin(shape.size(), 0);
            chunk = array->chunk_shape_at(origin);
        } catch (const zarr::ArrayError& e) {
            fail("Failed to get chunk shape for origin chunk: {}", e.what());
        }
        MultiscaleLevel level;
        level.shape_y = level_extent(shape, yp, "shape", 'Y', path);
        level.shape_x = level_extent(shape, xp, "shape", 'X', path);
        level.chunk_y = level_extent(chunk, yp, "chunk shape", 'Y', path);
        level.chunk_x = level_extent(chunk, xp, "chunk shape", 'X', path);
        // Checked after the 32-bit test; a zero chunk would later give a tile grid with no step.
        if (level.chunk_y == 0 || level.chunk_x == 0) fail("OME-Zarr level {}: a chunk of 0 pixels along X or Y", path);

        double scale_x = 1.0, scale_y = 1.0;
        // When several scale transformations are present, the last one wins. A scale given only by
        // path leaves the factor at 1.0.
        for (const ngff::CoordinateTransformation& t : dataset.coordinate_transformations) {
            if (!t.scale) continue;
            if (xp >= t.scale->size() || yp >= t.scale->size()) {
                fail("OME-Zarr level {}: the scale [{}] has no entry for the X or Y axis", path, fmt::join(*t.scale, ", "));
            }
            scale_x = (*t.scale)[xp];
            scale_y = (*t.scale)[yp];
        }
        // Worked example: a scale of 0.5 on a micrometre axis, whose factor amounts to 1e-6, gives
        // 5e-7 metres per pixel.
        level.pixel_size_x = scale_x * ux.coefficient * std::pow(10.0, ux.exponent);
        level.pixel_size_y = scale_y * uy.coefficient * std::pow(10.0, uy.exponent);

        // The lists are appended together, so index i means the same level in each of them, and
        // datasets keep their listed order.
        out.levels.push_back(level);
        out.level_paths.push_back(std::move(path));
        out.level_shapes.push_back(std::move(shape));
        out.level_chunk_shapes.push_back(std::move(chunk));
        out.level_array_metadata.push_back(array->metadata());
    }
    co_return out;
}

cache::MemoKey metadata_memo_key(const std::string& store_name, const std::optional<std::string>& group_path,
                                 const std::optional<std::uint64_t>& multiscale_index) {
    // An absent group path and an explicit "/" share one memo entry, as do an absent index and 0.
    return {store_name, group_path.value_or("/"), fmt::format("multiscale_{}", multiscale_index.value_or(0))};
}

}  // namespace kelvo::layers::ome_zarr_multiscale_metadata
