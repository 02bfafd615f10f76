// Test-only layers that make the request frame observable from Python:
//   "TestWaitLayer"  {"wait_ms": n, "incomplete": bool} - its prepare waits n ms on a
//                    timer (a cancellable suspension); counts its instances, and the
//                    prepares waiting while their request holds a GPU device.
//   "TestBadShaderLayer" {} - its raster draw compiles WGSL that does not validate.
//   "TestProbeLayer" {"layer_id": text, "answer": bool} - answers pick, brush and extent
//                    with fixed shapes, and reports in its pick info how many
//                    TestWaitLayer instances exist and were ever destroyed, and the
//                    JSON text of the parameters it was given.
#include <atomic>
#include <chrono>

#include <boost/asio/steady_timer.hpp>

#include "core/gpu/context.hpp"
#include "core/json_read.hpp"
#include "core/number_text.hpp"
#include "core/registry.hpp"
#include "core/render_traits.hpp"

namespace kelvo::testing {
namespace {

using namespace render_traits;
using render_types::PrepareResult;

std::atomic<int> g_wait_live{0};
std::atomic<int> g_wait_destroyed{0};
std::atomic<int> g_waiting_with_gpu{0};

class TestWaitLayer final : public PreparedAndDraw {
public:
    TestWaitLayer(int wait_ms, bool incomplete, bool open_device)
        : wait_ms_(wait_ms), incomplete_(incomplete), open_device_(open_device) {
        ++g_wait_live;
    }
    ~TestWaitLayer() override {
        --g_wait_live;
        ++g_wait_destroyed;
    }

    Task<PrepareResult> prepare(const gpu::Context* gpu) override {
        // A request's device is made at its first GPU work: with `open_device` the layer
        // makes it before it waits, as a reduction would.
        if (gpu && open_device_) {
            auto opening = gpu->open();
            if (!co_await std::move(opening)) gpu = nullptr;
        }
        struct Counted {
            std::atomic<int>* count;
            ~Counted() {
                if (count) --*count;
            }
        } counted{gpu ? &g_waiting_with_gpu : nullptr};
        if (counted.count) ++*counted.count;
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(wait_ms_));
        co_await timer.async_wait(boost::asio::use_awaitable);
        co_return incomplete_ ? PrepareResult::Incomplete : PrepareResult::Complete;
    }
    Task<void> draw_svg(two::SvgContext&) const override { co_return; }
    Task<void> draw_raster_gpu(const gpu::Context&, gpu::RenderPassEncoder&) const override { co_return; }

private:
    int wait_ms_;
    bool incomplete_;
    bool open_device_;
};

LayerPtr make_wait_layer(const json::Json& params, const ViewParams&) {
    json::Record r(params, "struct TestWaitLayerParams", {"wait_ms", "incomplete", "open_device"});
    return std::make_unique<TestWaitLayer>(r.get_or("wait_ms", 0, json::read_i32),
                                           r.get_or("incomplete", false, json::read_bool),
                                           r.get_or("open_device", false, json::read_bool));
}

class TestProbeLayer final : public PreparedAndDraw {
public:
    TestProbeLayer(std::string id, bool answer, std::string params)
        : id_(std::move(id)), answer_(answer), params_(std::move(params)) {}

    Task<PrepareResult> prepare(const gpu::Context*) override { co_return PrepareResult::Complete; }
    Task<void> draw_svg(two::SvgContext&) const override { co_return; }
    Task<void> draw_raster_gpu(const gpu::Context&, gpu::RenderPassEncoder&) const override { co_return; }

    std::optional<LayerPickingResult> pick(const std::optional<DataCoord>& coord, float x, float y) const override {
        if (!answer_) return std::nullopt;
        return LayerPickingResult{id_,
                                  {{"live_wait_layers", std::to_string(g_wait_live.load())},
                                   {"destroyed_wait_layers", std::to_string(g_wait_destroyed.load())},
                                   {"waiting_with_gpu", std::to_string(g_waiting_with_gpu.load())},
                                   {"screen", shortest_text(x) + "," + shortest_text(y)},
                                   {"has_data_coord", coord ? "true" : "false"},
                                   {"params", params_}}};
    }
    std::optional<LayerBrushingResult> brush(BrushParams params,
                                             std::optional<std::vector<DataCoord>> vertices) const override {
        if (!answer_) return std::nullopt;
        std::vector<std::string> xs;
        if (vertices)
            for (const auto& v : *vertices) xs.push_back(shortest_text(std::get<DataCoord2d>(v).x));
        return LayerBrushingResult{id_,
                                   {{"vertices", std::to_string(params.screen_vertices.size())},
                                    {"data_vertices", vertices ? "present" : "absent"}},
                                   {{"data_x", xs}}};
    }
    std::optional<LayerExtentResult> extent() const override {
        if (!answer_) return std::nullopt;
        return LayerExtentResult{id_, {0.0f, 1.5f}, {-2.0f, 2.0f}, std::nullopt};
    }

private:
    std::string id_;
    bool answer_;
    std::string params_;
};

LayerPtr make_probe_layer(const json::Json& params, const ViewParams&) {
    json::Record r(params, "struct TestProbeLayerParams", {"layer_id", "answer"});
    return std::make_unique<TestProbeLayer>(r.get_or("layer_id", std::string("probe"), json::read_string),
                                            r.get_or("answer", true, json::read_bool), json::unpacked(params).dump());
}

class TestBadShaderLayer final : public PreparedAndDraw {
public:
    Task<PrepareResult> prepare(const gpu::Context*) override { co_return PrepareResult::Complete; }
    Task<void> draw_svg(two::SvgContext&) const override { co_return; }
    Task<void> draw_raster_gpu(const gpu::Context& gpu, gpu::RenderPassEncoder&) const override {
        gpu.create_shader_module("TestBadShaderLayer Shader", "fn broken( -> { return 1; }");
        co_return;
    }
};

LayerPtr make_bad_shader_layer(const json::Json&, const ViewParams&) { return std::make_unique<TestBadShaderLayer>(); }

}  // namespace

KELVO_REGISTER_LAYER("TestBadShaderLayer", make_bad_shader_layer);
KELVO_REGISTER_LAYER("TestWaitLayer", make_wait_layer);
KELVO_REGISTER_LAYER("TestProbeLayer", make_probe_layer);

}  // namespace kelvo::testing
