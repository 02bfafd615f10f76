// "TestColumnLayer" {"column": a numeric column}: its pick answers what the library holds
// of the column once the document is read, so that Python tests can check the reader of
// long columns against numpy:
//   dtype   the element type's name ("Float64")
//   count   the number of elements
//   crc32   zlib's CRC-32 of the elements' bytes
//   bounds  "none" when the column holds no bounds of its blocks, else the number of
//           blocks, a space, and the CRC-32 of their least and greatest values in double
//           (lo, hi, block after block, in the machine's byte order)
#include <algorithm>
#include <string>

#include <zlib.h>

#include "core/json_read.hpp"
#include "core/numeric_data.hpp"
#include "core/registry.hpp"
#include "core/render_traits.hpp"

namespace kelvo::testing {
namespace {

using namespace render_traits;
using render_types::PrepareResult;

std::string crc32_text(const void* data, std::size_t bytes) {
    uLong crc = crc32(0L, Z_NULL, 0);
    const auto* p = static_cast<const Bytef*>(data);
    while (bytes > 0) {
        const auto n = static_cast<uInt>(std::min<std::size_t>(bytes, 1u << 30));
        crc = crc32(crc, p, n);
        p += n;
        bytes -= n;
    }
    return std::to_string(crc);
}

class TestColumnLayer final : public PreparedAndDraw {
public:
    explicit TestColumnLayer(numeric_data::NumericData column) : column_(std::move(column)) {}

    Task<PrepareResult> prepare(const gpu::Context*) override { co_return PrepareResult::Complete; }
    Task<void> draw_svg(two::SvgContext&) const override { co_return; }
    Task<void> draw_raster_gpu(const gpu::Context&, gpu::RenderPassEncoder&) const override { co_return; }

    std::optional<LayerPickingResult> pick(const std::optional<DataCoord>&, float, float) const override {
        const std::string crc = column_.visit([](const auto& values) {
            return crc32_text(values->data(), values->size() * sizeof(values->front()));
        });
        std::string bounds = "none";
        if (const BlockBounds* b = column_.bounds()) {
            std::vector<double> ranges;
            for (std::size_t i = 0; i < b->blocks(); ++i) ranges.insert(ranges.end(), {b->block(i).lo, b->block(i).hi});
            bounds = std::to_string(b->blocks()) + " " + crc32_text(ranges.data(), ranges.size() * sizeof(double));
        }
        return LayerPickingResult{"column",
                                  {{"dtype", std::string(column_.dtype_name())},
                                   {"count", std::to_string(column_.len())},
                                   {"crc32", crc},
                                   {"bounds", bounds}}};
    }

private:
    numeric_data::NumericData column_;
};

LayerPtr make_column_layer(const json::Json& params, const ViewParams&) {
    json::Record r(params, "struct TestColumnLayerParams", {"column"});
    return std::make_unique<TestColumnLayer>(r.required("column", [](const json::Json& v) {
        return numeric_data::read_numeric_data(v);
    }));
}

}  // namespace

KELVO_REGISTER_LAYER("TestColumnLayer", make_column_layer);

}  // namespace kelvo::testing
