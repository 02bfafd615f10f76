/*
 * Checks how `CompositeLayer` drives the sublayers its `build_sublayers` returns. `Probe` logs
 * each prepare, SVG draw and pick into a shared `Journal`. `ProbeComposite` builds a fresh list on
 * every call, tagging each name with the build count to show which prepare a sublayer came from.
 * The tests show that each prepare builds and prepares every sublayer in order, that one
 * incomplete sublayer makes the whole result `Incomplete`, that drawing uses only the latest list,
 * and that pick and extent never reach a sublayer.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/composite_layer.hpp"
#include "core/two/svg.hpp"
#include "tests/cpp/test_support.hpp"

namespace {

using kelvo::composite_layer::CompositeLayer;
using kelvo::composite_layer::Sublayers;
using kelvo::render_traits::LayerPtr;
using kelvo::render_traits::ViewParams;
using kelvo::render_types::PrepareResult;
using kelvo::test::run_task;

// A sublayer that records what was asked of it in a shared journal and appends a text
// holding its name.
struct Journal {
    // Entries read "verb name#build", for example "prepare a#1".
    std::vector<std::string> calls;
};

class Probe final : public kelvo::render_traits::PreparedAndDraw {
public:
    // `result` is what each `prepare` of this probe returns.
    Probe(std::string name, PrepareResult result, std::shared_ptr<Journal> journal)
        : name_(std::move(name)), result_(result), journal_(std::move(journal)) {}

    // The GPU context is never used, so the tests pass a null pointer.
    kelvo::Task<PrepareResult> prepare(const kelvo::gpu::Context*) override {
        journal_->calls.push_back("prepare " + name_);
        co_return result_;
    }
    // Logs the draw, then appends one text element holding the probe's name. The name therefore
    // appears in the SVG output.
    kelvo::Task<void> draw_svg(kelvo::two::SvgContext& svg) const override {
        journal_->calls.push_back("svg " + name_);
        kelvo::two::TwoText t;
        t.text = name_;
        std::vector<kelvo::two::TwoElement> shapes{kelvo::two::TwoElement(std::move(t))};
        kelvo::two::svg::update_svg(svg, shapes);
        co_return;
    }
    kelvo::Task<void> draw_raster_gpu(const kelvo::gpu::Context&, kelvo::gpu::RenderPassEncoder&) const override {
        co_return;
    }
    // Would answer with its name and no info, but the tests show the composite never calls it.
    std::optional<kelvo::render_traits::LayerPickingResult> pick(const std::optional<kelvo::render_traits::DataCoord>&,
                                                                 float, float) const override {
        journal_->calls.push_back("pick " + name_);
        return kelvo::render_traits::LayerPickingResult{name_, {}};
    }

private:
    std::string name_;
    PrepareResult result_;
    std::shared_ptr<Journal> journal_;
};

// Each prepare builds the sublayers its record names, tagged with the prepare's number.
struct ProbeParams {
    // The name and prepare result of each probe to build, in list order.
    std::vector<std::pair<std::string, PrepareResult>> sublayers;
};

class ProbeComposite final : public CompositeLayer<ProbeParams> {
public:
    // Every composite here starts from a default view.
    ProbeComposite(ProbeParams params, std::shared_ptr<Journal> journal)
        : CompositeLayer(ViewParams{}, std::move(params)), journal_(std::move(journal)) {}

private:
    // `builds_` is mutable because this method is const. It is raised before naming, so the first
    // build tags "#1".
    Sublayers build_sublayers() const override {
        ++builds_;
        Sublayers list;
        for (const auto& [name, result] : params_.sublayers)
            list.push_back(std::make_unique<Probe>(name + "#" + std::to_string(builds_), result, journal_));
        return list;
    }
    std::shared_ptr<Journal> journal_;
    mutable int builds_ = 0;
};

// Runs `draw_svg` to completion and returns the SVG text it produced.
std::string svg_text(const kelvo::render_traits::PreparedAndDraw& layer) {
    kelvo::two::SvgContext ctx;
    run_task(layer.draw_svg(ctx));
    return ctx.current.to_string();
}

TEST(CompositeLayer, PreparesEverySublayerInOrderAndReportsAnyIncomplete) {
    struct Case {
        const char* label;
        std::vector<std::pair<std::string, PrepareResult>> sublayers;
        PrepareResult expected;
    };
    const auto C = PrepareResult::Complete;
    const auto I = PrepareResult::Incomplete;
    const std::vector<Case> cases = {
        {"empty list", {}, C},
        {"all complete", {{"a", C}, {"b", C}}, C},
        {"first incomplete, the rest still prepared", {{"a", I}, {"b", C}, {"c", C}}, I},
        {"last incomplete", {{"a", C}, {"b", I}}, I},
    };
    for (const auto& c : cases) {
        auto journal = std::make_shared<Journal>();
        ProbeComposite layer(ProbeParams{c.sublayers}, journal);
        EXPECT_EQ(run_task(layer.prepare(nullptr)), c.expected) << c.label;
        std::vector<std::string> expected_calls;
        // A single prepare means a single build, so every name carries "#1".
        for (const auto& s : c.sublayers) expected_calls.push_back("prepare " + s.first + "#1");
        EXPECT_EQ(journal->calls, expected_calls) << c.label;
        // After prepare, the composite holds one sublayer per entry.
        EXPECT_EQ(layer.sublayers().size(), c.sublayers.size()) << c.label;
    }
}

TEST(CompositeLayer, DrawsTheListOfTheLastPrepareOnly) {
    auto journal = std::make_shared<Journal>();
    ProbeComposite layer(ProbeParams{{{"a", PrepareResult::Complete}, {"b", PrepareResult::Complete}}}, journal);

    // Before any prepare the list is empty: nothing is drawn.
    EXPECT_EQ(svg_text(layer), "<g/>");

    // Two prepares build twice, so only names tagged "#2" should remain.
    run_task(layer.prepare(nullptr));
    run_task(layer.prepare(nullptr));
    // Clearing the journal leaves only the calls made by drawing.
    journal->calls.clear();
    const std::string svg = svg_text(layer);
    EXPECT_EQ(journal->calls, (std::vector<std::string>{"svg a#2", "svg b#2"}));
    // The groups follow list order, and none of the first prepare's sublayers is left.
    EXPECT_LT(svg.find("a#2"), svg.find("b#2"));
    // No "#1" in the output shows the first list was dropped, not kept alongside the second.
    EXPECT_EQ(svg.find("#1"), std::string::npos);
}

TEST(CompositeLayer, PicksNeverReachTheSublayers) {
    auto journal = std::make_shared<Journal>();
    ProbeComposite layer(ProbeParams{{{"a", PrepareResult::Complete}}}, journal);
    run_task(layer.prepare(nullptr));
    journal->calls.clear();
    // Both pick and extent answer none, and the cleared journal stays empty: no sublayer's pick is
    // called.
    EXPECT_FALSE(layer.pick(kelvo::render_traits::DataCoord2d{0.5f, 0.5f}, 1.0f, 1.0f));
    EXPECT_FALSE(layer.extent());
    EXPECT_TRUE(journal->calls.empty());
}

}  // namespace
