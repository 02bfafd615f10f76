#include "core/registry.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "core/error.hpp"
#include "core/number_text.hpp"
#include "core/runtime/request_executor.hpp"

namespace kelvo::registry {
namespace {
// A function-local static would be constructed lazily; a plain atomic pointer is
// constant-initialised, so registrations made by other translation units' static
// constructors always find it ready.
constinit std::atomic<LayerRegistration*> g_head{nullptr};
}  // namespace

LayerRegistration::LayerRegistration(std::string_view name_, Factory factory_) : name(name_), factory(factory_) {
    LayerRegistration* old = g_head.load(std::memory_order_relaxed);
    do {
        next = old;
    } while (!g_head.compare_exchange_weak(old, this, std::memory_order_release, std::memory_order_relaxed));
}

const LayerRegistration* head() { return g_head.load(std::memory_order_acquire); }

namespace {

// Where a layer stands in the document: what its failures are prefixed with.
struct LayerPlace {
    std::size_t index = 0;
    std::string type;
    std::string id;  // its `layer_id`, empty when it has none

    std::string describe() const {
        if (id.empty()) return fmt::format("layer plot_params.layers[{}] ({})", index, type);
        return fmt::format("layer {} ({}, plot_params.layers[{}])", kelvo::quoted(id), type, index);
    }

    // The failure as placed_layer says.
    [[noreturn]] void fail_with(std::exception_ptr failure) const {
        try {
            std::rethrow_exception(failure);
        } catch (const HostException&) {
            throw;
        } catch (const runtime::RequestCancelled&) {
            throw;  // nobody's failure: the request is going away
        } catch (const ReadError& e) {
            ReadError located = e;
            located.within_key("layer_params");
            located.within_index(index);
            located.within_key("layers");
            located.within_key("plot_params");
            const std::string who =
                id.empty() ? fmt::format("layer ({})", type) : fmt::format("layer {} ({})", kelvo::quoted(id), type);
            throw Error(fmt::format("{}: {}", who, located.what()));
        } catch (const boost::system::system_error& e) {
            if (e.code() == boost::asio::error::operation_aborted) throw;  // cancelled: the request is going away
            throw Error(fmt::format("{}: {}", describe(), e.what()));
        } catch (const std::exception& e) {
            throw Error(fmt::format("{}: {}", describe(), e.what()));
        }
    }
};

// A layer of the document: every operation goes to the layer made by its factory, and a
// failure of any of them names the layer, whose place is known here and nowhere inside it.
class PlacedLayer final : public render_traits::PreparedAndDraw {
public:
    PlacedLayer(render_traits::LayerPtr layer, LayerPlace place) : layer_(std::move(layer)), place_(std::move(place)) {}

    Task<render_types::PrepareResult> prepare(const gpu::Context* gpu) override {
        std::exception_ptr failure;
        try {
            Task<render_types::PrepareResult> prepare = layer_->prepare(gpu);
            co_return co_await std::move(prepare);
        } catch (...) {
            failure = std::current_exception();
        }
        place_.fail_with(failure);
    }
    Task<void> draw_svg(two::SvgContext& svg) const override {
        std::exception_ptr failure;
        try {
            Task<void> draw = layer_->draw_svg(svg);
            co_await std::move(draw);
            co_return;
        } catch (...) {
            failure = std::current_exception();
        }
        place_.fail_with(failure);
    }
    Task<void> draw_raster_gpu(const gpu::Context& gpu, gpu::RenderPassEncoder& pass) const override {
        std::exception_ptr failure;
        try {
            Task<void> draw = layer_->draw_raster_gpu(gpu, pass);
            co_await std::move(draw);
            co_return;
        } catch (...) {
            failure = std::current_exception();
        }
        place_.fail_with(failure);
    }
    void make_raster_geometry() const override { layer_->make_raster_geometry(); }
    std::optional<render_traits::LayerPickingResult> pick(const std::optional<render_traits::DataCoord>& data_coord,
                                                          float screen_x, float screen_y) const override {
        try {
            return layer_->pick(data_coord, screen_x, screen_y);
        } catch (...) {
            place_.fail_with(std::current_exception());
        }
    }
    std::optional<render_traits::LayerBrushingResult> brush(
        render_traits::BrushParams params, std::optional<std::vector<render_traits::DataCoord>> data_vertices) const override {
        try {
            return layer_->brush(std::move(params), std::move(data_vertices));
        } catch (...) {
            place_.fail_with(std::current_exception());
        }
    }
    std::optional<render_traits::LayerExtentResult> extent() const override {
        try {
            return layer_->extent();
        } catch (...) {
            place_.fail_with(std::current_exception());
        }
    }

private:
    render_traits::LayerPtr layer_;
    LayerPlace place_;
};

// The edit distance between two names, ignoring case: "Polygons" is 5 from
// "PolygonLayer" and further from every other name.
std::size_t name_distance(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// Every registered name, the closest to `name` first (ties in registration order).
std::string closest_names(std::string_view name) {
    std::vector<std::string_view> names;
    for (const LayerRegistration* r = head(); r != nullptr; r = r->next) names.insert(names.begin(), r->name);
    std::stable_sort(names.begin(), names.end(), [&](std::string_view a, std::string_view b) {
        return name_distance(name, a) < name_distance(name, b);
    });
    std::string out;
    for (const std::string_view n : names) out += (out.empty() ? "" : ", ") + std::string(n);
    return out;
}

// The `layer_id` of a layer's parameters given as a record with a text id.
std::string layer_id_of(const json::Json& params) {
    if (!params.is_object()) return {};
    auto id = params.find("layer_id");
    return id != params.end() && id->is_string() ? id->get<std::string>() : std::string();
}

}  // namespace

render_traits::LayerPtr placed_layer(render_traits::LayerPtr layer, std::size_t index, std::string type, std::string id) {
    return std::make_unique<PlacedLayer>(std::move(layer), LayerPlace{index, std::move(type), std::move(id)});
}

std::vector<render_traits::LayerPtr> create_layers(const std::vector<params::LayerParams>& layers,
                                                   const render_traits::ViewParams& view) {
    std::vector<render_traits::LayerPtr> out;
    out.reserve(layers.size());
    for (std::size_t index = 0; index < layers.size(); ++index) {
        const params::LayerParams& entry = layers[index];
        const LayerRegistration* found = nullptr;
        for (const LayerRegistration* r = head(); r != nullptr; r = r->next) {
            if (r->name == entry.layer_type) {
                found = r;
                break;
            }
        }
        if (!found) fail("Unknown layer type: {}; the layer types, closest first: {}", entry.layer_type,
                         closest_names(entry.layer_type));
        // A parameter the reader refuses is named by where it stands in the document; any
        // other failure of the layer's making (columns of different lengths, say) by the
        // layer, as its later failures are.
        LayerPlace place{index, entry.layer_type, layer_id_of(entry.layer_params)};
        try {
            out.push_back(placed_layer(found->factory(entry.layer_params, view), index, entry.layer_type, place.id));
        } catch (ReadError& e) {
            e.within_key("layer_params");
            e.within_index(index);
            e.within_key("layers");
            e.within_key("plot_params");
            throw;
        } catch (...) {
            place.fail_with(std::current_exception());
        }
    }
    return out;
}

}  // namespace kelvo::registry
