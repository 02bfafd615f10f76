// A layer as the document places it: its failures name it first, by what only its place
// in the document knows.
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <string>
#include <typeinfo>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "core/error.hpp"
#include "core/registry.hpp"
#include "core/two/svg.hpp"
#include "tests/cpp/test_support.hpp"

namespace {

using kelvo::render_traits::LayerPtr;
using kelvo::render_types::PrepareResult;

// Every operation throws what it was given.
class ThrowingLayer final : public kelvo::render_traits::PreparedAndDraw {
public:
    // Holds the callable that each operation invokes first, so one row's failure is raised by
    // every operation.
    explicit ThrowingLayer(std::function<void()> raise) : raise_(std::move(raise)) {}
    // The throw happens inside the coroutine body, so it travels through the returned task and is
    // seen when the test runs that task.
    kelvo::Task<PrepareResult> prepare(const kelvo::gpu::Context*) override {
        raise_();
        co_return PrepareResult::Complete;
    }
    kelvo::Task<void> draw_svg(kelvo::two::SvgContext&) const override {
        raise_();
        co_return;
    }
    // Raster drawing never throws and is not exercised here.
    kelvo::Task<void> draw_raster_gpu(const kelvo::gpu::Context&, kelvo::gpu::RenderPassEncoder&) const override {
        co_return;
    }
    // pick is synchronous, so its throw leaves the call directly; the return after it only
    // satisfies the signature.
    std::optional<kelvo::render_traits::LayerPickingResult> pick(const std::optional<kelvo::render_traits::DataCoord>&,
                                                                 float, float) const override {
        raise_();
        return std::nullopt;
    }

private:
    std::function<void()> raise_;
};

// The kind and message of whatever escaped an operation.
struct Outcome {
    std::string type;  // "Error", or the name of another kind that passed on unchanged
    std::string message;
};

// Handlers are tried in order, so the named kinds are caught before the std::exception catch-all.
// Boost's system_error derives from std::exception and would otherwise be reported as "Error".
Outcome outcome_of(auto&& f) {
    try {
        f();
    } catch (const kelvo::HostException& e) {
        return {"HostException", e.what()};
    } catch (const boost::system::system_error& e) {
        return {"system_error", e.what()};
    } catch (const kelvo::ReadError& e) {
        return {"ReadError", e.what()};
    } catch (const std::exception& e) {
        return {"Error", e.what()};
    }
    // Reached when f returns normally, which no row expects.
    return {"none", ""};
}

TEST(PlacedLayer, FailuresNameTheLayerFirst) {
    struct Row {
        const char* label;
        const char* id;
        std::function<void()> raise;
        Outcome expected;
    };
    // The refused value names only its key; the placed layer is expected to put the layer's
    // document path in front of it.
    const auto read_error = [] {
        kelvo::ReadError e("too long for one data texture");
        e.within_key("position_x");
        throw e;
    };
    // With an id, the quoted and escaped id comes first, with the type and document path in
    // parentheses. Without an id, the path leads. A ReadError folds the path into its key instead.
    // Host exceptions and cancelled waits keep their own type and message.
    const Row rows[] = {
        {"a failure, with an id", "cells", [] { kelvo::fail("store \"s\" key \"k\": boom"); },
         {"Error", "layer \"cells\" (PointLayer, plot_params.layers[3]): store \"s\" key \"k\": boom"}},
        {"a failure, without an id", "", [] { kelvo::fail("boom"); },
         {"Error", "layer plot_params.layers[3] (PointLayer): boom"}},
        {"a refused value, with an id", "cells", read_error,
         {"Error", "layer \"cells\" (PointLayer): plot_params.layers[3].layer_params.position_x: too long for one data "
                   "texture"}},
        {"a refused value, without an id", "", read_error,
         {"Error", "layer (PointLayer): plot_params.layers[3].layer_params.position_x: too long for one data texture"}},
        {"an id that needs quoting", "a \"b\"", [] { kelvo::fail("boom"); },
         {"Error", "layer \"a \\\"b\\\"\" (PointLayer, plot_params.layers[3]): boom"}},
        {"an exception of the host", "cells", [] { throw kelvo::HostException("KeyboardInterrupt"); },
         {"HostException", "KeyboardInterrupt"}},
        {"a cancelled wait", "cells",
         [] { throw boost::system::system_error(boost::asio::error::operation_aborted); },
         {"system_error", boost::system::system_error(boost::asio::error::operation_aborted).what()}},
    };
    for (const Row& row : rows) {
        // Wraps the throwing layer as index 3, of type PointLayer, under the row's id, which may
        // be empty.
        LayerPtr layer = kelvo::registry::placed_layer(std::make_unique<ThrowingLayer>(row.raise), 3, "PointLayer", row.id);
        // The same for an asynchronous operation and a synchronous one.
        const Outcome prepared = outcome_of([&] { kelvo::test::run_task(layer->prepare(nullptr)); });
        // The SVG context is built fresh inside the call, so its construction is also caught.
        const Outcome drawn = outcome_of([&] {
            kelvo::two::SvgContext svg;
            kelvo::test::run_task(layer->draw_svg(svg));
        });
        // The cast discards the pick result, since only the throw matters.
        const Outcome picked = outcome_of([&] { (void)layer->pick(std::nullopt, 0, 0); });
        // All three operations must give the same kind and message.
        for (const Outcome& got : {prepared, drawn, picked}) {
            EXPECT_EQ(got.type, row.expected.type) << row.label;
            EXPECT_EQ(got.message, row.expected.message) << row.label;
        }
    }
}

// The document's layers are placed: a failure of one names its id, type and index.
TEST(PlacedLayer, TheDocumentsLayersArePlaced) {
    kelvo::render_traits::ViewParams view;
    // Only the second layer has an id, and a font that is not built in.
    kelvo::json::Json params = kelvo::json::Json::parse(R"({"layer_id": "marks", "text_vec": ["a"],
        "position_x": {"dtype": "Float32", "values": [0]}, "position_y": {"dtype": "Float32", "values": [0]},
        "font_family": "NotBuiltIn"})");
    // The first layer's empty parameters are accepted at creation, so both layers are made, and
    // the second sits at index 1.
    auto layers = kelvo::registry::create_layers(
        {kelvo::params::LayerParams{"TextLayer", kelvo::json::Json::object()}, kelvo::params::LayerParams{"TextLayer", params}},
        view);
    ASSERT_EQ(layers.size(), 2u);
    // A font that is not built in comes from the store calls, which only Python installs.
    const Outcome prepared = outcome_of([&] { kelvo::test::run_task(layers[1]->prepare(nullptr)); });
    // The message from the store calls gets the same prefix of id, type and index as any other
    // failure.
    EXPECT_EQ(prepared.message, "layer \"marks\" (TextLayer, plot_params.layers[1]): No store calls are installed: "
                                "store values come from the Python module kelvo_bound.zarr");
}

}  // namespace
