#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "core/placement/view_clip.hpp"
#include "core/positioning.hpp"
#include "core/render_traits.hpp"

using namespace kelvo::placement::view_clip;
using kelvo::positioning::Mat4;
using kelvo::render_traits::UnitsMode;
using kelvo::render_traits::AspectRatioAlignmentMode;
using kelvo::render_traits::AspectRatioMode;

namespace {

// The map the vertex stages place by, in double, of a plot area `width` × `height` pixels.
ModelToClip model_to_clip(const kelvo::positioning::Mat4d& camera, AspectRatioMode mode,
                          AspectRatioAlignmentMode alignment, float width, float height, UnitsMode x, UnitsMode y,
                          const std::optional<Mat4>& model) {
    return ModelToClip{kelvo::positioning::clip_placement(camera, mode, alignment, width, height, x, y, model)};
}

constexpr auto Data = UnitsMode::Data;
constexpr auto Pixels = UnitsMode::Pixels;
constexpr auto Normalized = UnitsMode::Normalized;
constexpr float kFill = 9.96921e36f;  // an unmasked fill value
constexpr float kLargest = std::numeric_limits<float>::max();

Mat4 identity() { return kelvo::positioning::identity(); }

// A camera that shows [x0, x0 + w] x [y0, y0 + w] of the data in the plot area.
Mat4 zoom_onto(float x0, float y0, float w) {
    const float s = 1.0f / w;
    return {s, 0, 0, 0, 0, s, 0, 0, 0, 0, 1, 0, s * (1 - 2 * x0) - 1, s * (1 - 2 * y0) - 1, 0, 1};
}

Mat4 rotation(double degrees, float sx = 1.0f, float sy = 1.0f) {
    const double a = degrees * std::numbers::pi / 180.0;
    const auto c = static_cast<float>(std::cos(a)), s = static_cast<float>(std::sin(a));
    return {c * sx, s * sx, 0, 0, -s * sy, c * sy, 0, 0, 0, 0, 1, 0, 0.1f, -0.2f, 0, 1};
}

struct Frame {
    const char* label;
    Mat4 camera;
    AspectRatioMode mode;
    UnitsMode x, y;
    std::optional<Mat4> model;
    float width, height;
    // Lines level in clip space are level in model space: double then places a line
    // between two far points as exactly as one with a near end.
    bool level;

    ModelToClip to_clip() const {
        return model_to_clip(kelvo::positioning::widened(camera), mode, AspectRatioAlignmentMode::Center, width, height,
                             x, y, model);
    }
    ViewBox box(double reach = 0.0) const { return *ViewBox::around(to_clip(), width, height, reach); }
};

const Frame kFrames[] = {
    {"data", identity(), AspectRatioMode::Ignore, Data, Data, std::nullopt, 128, 128, true},
    {"data, contained in a wide area", identity(), AspectRatioMode::Contain, Data, Data, std::nullopt, 300, 100, true},
    {"camera zoomed onto [0, 1e-4]", zoom_onto(0, 0, 1e-4f), AspectRatioMode::Ignore, Data, Data, std::nullopt, 128,
     128, true},
    {"rotated, stretched model", identity(), AspectRatioMode::Ignore, Data, Data, rotation(30, 5.0f, 0.2f), 128, 96,
     false},
    {"pixels", zoom_onto(0.3f, 0.3f, 0.1f), AspectRatioMode::Ignore, Pixels, Pixels, std::nullopt, 128, 64, true},
    {"normalized x, data y", zoom_onto(0.3f, 0.3f, 0.1f), AspectRatioMode::Contain, Normalized, Data, rotation(10),
     200, 100, false},
};

// Model coordinates of the clip-space point q, undone in double.
Point model_at(const ModelToClip& p, Point q) {
    const double det = p.x[0] * p.y[1] - p.x[1] * p.y[0];
    const double u = q.x - p.x[2], v = q.y - p.y[2];
    return {(p.y[1] * u - p.x[1] * v) / det, (-p.y[0] * u + p.x[0] * v) / det};
}

// The winding number of the closed ring around p, in double.
int winding(const std::vector<Point>& ring, Point p) {
    int w = 0;
    for (std::size_t i = 0; i < ring.size(); ++i) {
        const Point a = ring[i], b = ring[(i + 1) % ring.size()];
        const double cross = (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x);
        if (a.y <= p.y && p.y < b.y && cross > 0) ++w;
        if (b.y <= p.y && p.y < a.y && cross < 0) --w;
    }
    return w;
}

// The half width (axis 0) or height (axis 1) of the box in clip space: a plot area
// beyond each edge and 2 pixels besides.
double box_half(const Frame& f, int axis) { return 3.0 + 4.0 / (axis == 0 ? f.width : f.height); }

// Calls check(frame, box, placement, half width, half height) for each frame where each
// clip axis follows one model axis.
template <class Check>
void for_each_level_frame(Check check) {
    for (const Frame& f : kFrames) {
        if (f.level) check(f, f.box(), f.to_clip(), box_half(f, 0), box_half(f, 1));
    }
}

std::vector<Point> in_view(const Frame& f, std::vector<Point> ring_in_view_units) {
    // The shapes below are written in clip space; they are placed in each frame's model space.
    for (Point& p : ring_in_view_units) p = model_at(f.to_clip(), p);
    return ring_in_view_units;
}

}  // namespace

TEST(ViewClip, PlacementIsTheVertexStagesPlacementInDouble) {
    const Point samples[] = {{0, 0}, {0.25, 0.75}, {1, 1}, {-3, 40}, {60, -7}};
    for (const Frame& f : kFrames) {
        const ModelToClip place = f.to_clip();
        for (const Point p : samples) {
            const auto px = kelvo::positioning::get_point_position(kelvo::positioning::widened(f.camera), f.x, f.y, f.mode,
                                                                   AspectRatioAlignmentMode::Center, f.model,
                                                                   static_cast<float>(p.x), static_cast<float>(p.y),
                                                                   f.width, f.height);
            const Point q = place.at(p);
            EXPECT_NEAR(q.x, 2.0 * px.x / f.width - 1.0, 1e-4 * (1 + std::fabs(q.x))) << f.label << " x of " << p.x;
            EXPECT_NEAR(q.y, 2.0 * px.y / f.height - 1.0, 1e-4 * (1 + std::fabs(q.y))) << f.label << " y of " << p.y;
        }
    }
}

TEST(ViewClip, NoBoxWherePlacementCannotBeUndone) {
    const Mat4 flat = {1, 1, 0, 0, 2, 2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};  // onto a line
    const Mat4 tiny = {1e-38f, 0, 0, 0, 0, 1e-38f, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    const Mat4 nan = {NAN, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    struct Case {
        const char* label;
        std::optional<Mat4> model;
        float width;
        double reach;
    } cases[] = {
        {"a model matrix onto a line", flat, 128, 0},
        {"a view past the 32-bit range in model space", tiny, 128, 0},
        {"a matrix that is not a number", nan, 128, 0},
        {"an area without width", std::nullopt, 0, 0},
        {"a stroke of infinite width", std::nullopt, 128, INFINITY},
    };
    for (const Case& c : cases) {
        const ModelToClip p = model_to_clip(kelvo::positioning::identity<double>(), AspectRatioMode::Ignore,
                                            AspectRatioAlignmentMode::Center, c.width, 128, Data, Data, c.model);
        EXPECT_FALSE(ViewBox::around(p, c.width, 128, c.reach).has_value()) << c.label;
    }
    const ModelToClip p = model_to_clip(kelvo::positioning::identity<double>(), AspectRatioMode::Ignore, AspectRatioAlignmentMode::Center,
                                        128, 128, Data, Data, std::nullopt);
    EXPECT_TRUE(ViewBox::around(p, 128, 128, NAN).has_value()) << "a width that is not a number reaches nowhere";
}

TEST(ViewClip, ReachPastTheLargestDoubleStillHasABox) {
    // Marks as wide as doubles hold, in pixels or past them: the box of every frame, and of
    // a view 1e38 wide, whose corners at that reach lie past the largest double in model
    // coordinates, holds points far beyond the plot area on every side.
    std::vector<Frame> frames(std::begin(kFrames), std::end(kFrames));
    frames.push_back({"camera zoomed out to 1e38", zoom_onto(0, 0, 1e38f), AspectRatioMode::Ignore, Data, Data,
                      std::nullopt, 128, 128, true});
    for (const Frame& f : frames) {
        for (const double reach : {std::numeric_limits<double>::max(), std::numeric_limits<double>::infinity()}) {
            const auto box = ViewBox::around(f.to_clip(), f.width, f.height, reach, true);
            ASSERT_TRUE(box.has_value()) << f.label << ", reach " << reach;
            const auto [lo, hi] = box->model_bounds();
            EXPECT_TRUE(std::isfinite(lo.x) && std::isfinite(lo.y) && std::isfinite(hi.x) && std::isfinite(hi.y))
                << f.label;
            for (const Point q : {Point{1e200, -1e200}, Point{-1e200, 1e200}})
                EXPECT_TRUE(box->holds(model_at(f.to_clip(), q))) << f.label << " at " << q.x;
        }
    }
}

TEST(ViewClip, RingKeepsEveryWindingNumberInsideTheBox) {
    // Rings in clip space (the plot area is -1..1), with vertices far beyond it.
    const auto star = [](double far_x) {
        std::vector<Point> ring;
        for (int i = 0; i < 7; ++i) {
            const double a = 2 * std::numbers::pi * 3 * i / 7;
            ring.push_back({0.8 * std::sin(a), 0.8 * std::cos(a)});
        }
        ring[0].x = far_x;
        return ring;
    };
    struct Case {
        const char* label;
        std::vector<Point> ring;
        bool both_ends_far;  // an edge between two far vertices crosses the view
    } cases[] = {
        {"triangle around the view at 1e7", {{-1e7, -1e7}, {1e7, -1e7}, {0, 1e7}}, false},
        {"triangle around the view at the largest float",
         {{-kLargest, -kLargest}, {kLargest, -kLargest}, {0, kLargest}}, false},
        {"bow tie reaching 1e10 both ways", {{-1e10, -0.6}, {1e10, 0.6}, {1e10, -0.6}, {-1e10, 0.6}}, false},
        {"bow tie reaching 1e30 both ways", {{-1e30, -0.6}, {1e30, 0.6}, {1e30, -0.6}, {-1e30, 0.6}}, true},
        {"7/3 star with a vertex at 1e7", star(1e7), false},
        {"7/3 star with a vertex at the fill value", star(kFill), false},
        {"ring wound twice, through the view and far out",
         {{-0.5, -0.5}, {1e9, 0}, {0.5, 0.5}, {-0.5, 0.5}, {0, -1e12}, {0.6, -0.4}, {0.5, 0.9}, {-0.9, 0.1}}, false},
        {"ring inside the view", {{-0.5, -0.5}, {0.5, -0.5}, {0, 0.5}}, false},
        {"ring beside the view", {{50, 50}, {60, 50}, {55, 60}}, false},
    };
    for (const Frame& f : kFrames) {
        const ViewBox box = f.box();
        for (const Case& c : cases) {
            if (c.both_ends_far && !f.level) continue;
            const std::vector<Point> ring = in_view(f, c.ring);
            const std::vector<Point> cut = box.clip_ring(ring);
            for (const Point p : cut) {
                const Point q = box.model_to_clip().at(p);
                EXPECT_TRUE(std::fabs(q.x) < 3.1 && std::fabs(q.y) < 3.1) << f.label << ", " << c.label;
            }
            // Windings are counted in clip space, where the box is level: a ray across a
            // wedge thinner than double precision (two edges to one far vertex) then runs
            // along it rather than across it.
            std::vector<Point> ring_clip, cut_clip;
            for (const Point p : ring) ring_clip.push_back(f.to_clip().at(p));
            for (const Point p : cut) cut_clip.push_back(f.to_clip().at(p));
            int differ = 0, filled = 0;
            for (int i = 0; i < 40; ++i) {
                for (int j = 0; j < 40; ++j) {
                    const Point p{-1.2 + 2.4 * (i + 0.5) / 40, -1.2 + 2.4 * (j + 0.5) / 40};
                    const int w = winding(ring_clip, p);
                    differ += w != winding(cut_clip, p);
                    filled += w != 0;
                }
            }
            EXPECT_EQ(differ, 0) << f.label << ", " << c.label << " (" << filled << " of 1600 points filled)";
            if (box.holds(ring[0]) && box.holds(ring[1]) && box.holds(ring.back())) {
                EXPECT_EQ(cut, ring) << f.label << ", " << c.label << ": a ring inside is handed on as it is";
            }
        }
    }
}

TEST(ViewClip, SegmentKeepsItsLineAndLeavesThePlotAreaUncut) {
    struct Case {
        const char* label;
        Point a, b;
        bool meets;
        bool both_ends_far;
    } cases[] = {
        {"inside", {-0.5, -0.5}, {0.5, 0.2}, true, false},
        {"from the view to the fill value", {0.25, 0.5}, {kFill, 0.75}, true, false},
        {"from 1e10 through the view", {-1e10, -1e10}, {0.5, 0.5}, true, false},
        {"across the view, both ends at 1e20, nearly level", {-1e20, 0.1}, {1e20, 0.3}, true, true},
        {"across the view, both ends at the largest float", {-kLargest, -0.4}, {kLargest, 0.4}, true, true},
        {"far below the view", {-1e20, -50}, {1e20, -40}, false, true},
    };
    for (const Frame& f : kFrames) {
        const ViewBox box = f.box();
        const ModelToClip place = f.to_clip();
        for (const Case& c : cases) {
            if (c.both_ends_far && !f.level) continue;
            const Point a = model_at(place, c.a), b = model_at(place, c.b);
            const auto cut = box.clip_segment(a, b);
            ASSERT_EQ(cut.has_value(), c.meets) << f.label << ", " << c.label;
            if (!cut) continue;
            for (int e = 0; e < 2; ++e) {
                const Point original = e == 0 ? c.a : c.b;
                const Point q = place.at((*cut)[e]);
                if (std::fabs(original.x) < 3 && std::fabs(original.y) < 3) {
                    EXPECT_EQ((*cut)[e], e == 0 ? a : b) << f.label << ", " << c.label << ": an end inside is kept";
                    continue;
                }
                // A cut end lies on the segment's line (measured from its nearer end), and
                // beyond the plot area.
                const bool a_nearer = std::fabs(c.a.x) < std::fabs(c.b.x);
                const Point n = a_nearer ? c.a : c.b, m = a_nearer ? c.b : c.a;
                EXPECT_NEAR(q.y, n.y + (q.x - n.x) * ((m.y - n.y) / (m.x - n.x)), 1e-9) << f.label << ", " << c.label;
                EXPECT_GT(std::max(std::fabs(q.x), std::fabs(q.y)), 2.5) << f.label << ", " << c.label;
                EXPECT_LT(std::max(std::fabs(q.x), std::fabs(q.y)), 3.1) << f.label << ", " << c.label;
            }
        }
    }
}

TEST(ViewClip, LineBetweenTwoFarPointsIsPlacedAsExactlyAsThePoints) {
    // y = x in model coordinates, from 1e20 (up to the largest float) away on both sides:
    // the products of far coordinates cancel exactly, where a sum rounded from the ends
    // would miss the view altogether.
    for (const Frame& f : kFrames) {
        const ViewBox box = f.box();
        for (const double far : {1e20, 1e30, static_cast<double>(kLargest)}) {
            const auto cut = box.clip_segment({-far, -far}, {far, far});
            ASSERT_TRUE(cut.has_value()) << f.label << " at " << far;
            for (const Point p : *cut) {
                EXPECT_NEAR(p.x, p.y, 1e-12 * std::max(1.0, std::fabs(p.x))) << f.label << " at " << far;
                const Point q = f.to_clip().at(p);
                EXPECT_NEAR(std::max(std::fabs(q.x) / box_half(f, 0), std::fabs(q.y) / box_half(f, 1)), 1.0, 1e-9)
                    << f.label << " at " << far << ": an end on the box";
            }
        }
    }
}

TEST(ViewClip, FarRingIsCutOnItsOwnEdges) {
    // A bow tie of model coordinates from 1e20 to the largest float, its edges y = x and
    // y = -x exactly: it fills where |y| < |x|. The clip coordinates of its corners round
    // away the 1 that places y = -x one plot area off the box's own diagonal; the cut
    // ring keeps to its edges all the same.
    for (const Frame& f : kFrames) {
        const ViewBox box = f.box();
        for (const double far : {1e20, 1e30, static_cast<double>(kLargest)}) {
            const std::vector<Point> cut = box.clip_ring({{{-far, -far}, {far, far}, {far, -far}, {-far, far}}});
            int differ = 0;
            for (int i = 0; i < 40; ++i) {
                for (int j = 0; j < 40; ++j) {
                    // Model points around the view, off the diagonals.
                    const Point p = model_at(f.to_clip(), {-1.2 + 2.4 * (i + 0.5) / 40, -1.2 + 2.4 * (j + 0.5) / 40});
                    if (std::fabs(std::fabs(p.x) - std::fabs(p.y)) < 1e-9 * (1 + std::fabs(p.x))) continue;
                    differ += (winding(cut, p) != 0) != (std::fabs(p.y) < std::fabs(p.x));
                }
            }
            EXPECT_EQ(differ, 0) << f.label << " at " << far;
        }
    }
}

TEST(ViewClip, PolylineRunsInsideTheBox) {
    const Frame& f = kFrames[0];
    const ViewBox box = f.box();
    const ModelToClip place = f.to_clip();
    // In clip space: in, out far to the right, back in, out far below, and in for good.
    const std::vector<Point> clip{{-0.5, 0}, {0, 0.1}, {1e9, 0.2}, {0.2, 0.3}, {0.3, 0.4}, {0.2, -1e30}, {0.1, 0.5}, {0, 0.6}};
    std::vector<Point> line;
    for (const Point p : clip) line.push_back(model_at(place, p));
    const auto runs = box.clip_polyline(line);
    ASSERT_EQ(runs.size(), 3u);
    const std::size_t sizes[] = {3, 4, 3};
    for (std::size_t r = 0; r < 3; ++r) EXPECT_EQ(runs[r].size(), sizes[r]) << "run " << r;
    // Points inside are kept as they are.
    EXPECT_EQ(runs[0][0], line[0]);
    EXPECT_EQ(runs[0][1], line[1]);
    EXPECT_EQ(runs[1][1], line[3]);
    EXPECT_EQ(runs[1][2], line[4]);
    EXPECT_EQ(runs[2][1], line[6]);
    EXPECT_EQ(runs[2][2], line[7]);
    // Each run leaves and comes back on a side of the box, on the line it follows.
    const Point leaves_right = place.at(runs[0][2]), comes_back = place.at(runs[1][0]);
    const Point leaves_below = place.at(runs[1][3]), comes_up = place.at(runs[2][0]);
    EXPECT_NEAR(leaves_right.x, 3.03, 0.01);
    EXPECT_NEAR(leaves_right.y, 0.1, 1e-9);
    EXPECT_NEAR(comes_back.x, 3.03, 0.01);
    EXPECT_NEAR(comes_back.y, 0.3, 1e-9);
    EXPECT_NEAR(leaves_below.y, -3.03, 0.01);
    EXPECT_NEAR(leaves_below.x, 0.3, 1e-9);
    EXPECT_NEAR(comes_up.y, -3.03, 0.01);
    EXPECT_NEAR(comes_up.x, 0.1, 1e-9);
}

TEST(ViewClip, ClampedCornerLandsOnTheBoxEdge) {
    for (const Frame& f : kFrames) {
        const ViewBox box = f.box();
        const ModelToClip place = f.to_clip();
        const Point inside = model_at(place, {0.3, -0.9});
        EXPECT_EQ(box.clamp(inside), inside) << f.label;
        for (const Point far : {Point{1e30, 0.5}, Point{-kLargest, kLargest}, Point{0.2, -1e10}}) {
            const Point q = place.at(box.clamp(model_at(place, far)));
            EXPECT_NEAR(std::max(std::fabs(q.x), std::fabs(q.y)), 3.0, 0.1) << f.label;
            // The other coordinate follows the far point's own where that is near.
            if (f.level && std::fabs(far.y) < 1) {
                EXPECT_NEAR(q.y, far.y, 1e-6) << f.label;
            }
            if (f.level && std::fabs(far.x) < 1) {
                EXPECT_NEAR(q.x, far.x, 1e-6) << f.label;
            }
        }
    }
}

TEST(ViewClip, CornerWhosePlacementOverflowsIsClampedAxisByAxis) {
    // A corner at 1e308 beside one in the view: its placement overflows on the far axis
    // alone, which lands on the box's side there, while the near axis keeps its place.
    constexpr double kMax = std::numeric_limits<double>::max();
    for_each_level_frame([&](const Frame& f, const ViewBox& box, const ModelToClip& place, double kx, double ky) {
        const Point near = model_at(place, {0.2, 0.2});
        struct Row {
            Point corner;
            Point clip;  // where it lands in clip space
        };
        for (const Row& row : {Row{{near.x, 1e308}, {0.2, ky}}, Row{{-kMax, near.y}, {-kx, 0.2}},
                               Row{{kMax, -kMax}, {kx, -ky}}, Row{{1e308, 1e308}, {kx, ky}}}) {
            const Point q = place.at(box.clamp(row.corner));
            EXPECT_NEAR(q.x, row.clip.x, 1e-6) << f.label << " at " << row.corner.x << ", " << row.corner.y;
            EXPECT_NEAR(q.y, row.clip.y, 1e-6) << f.label << " at " << row.corner.x << ", " << row.corner.y;
        }
    });
}

TEST(ViewClip, EdgeWhosePlacementOverflowsKeepsItsPlaceOnTheOtherAxis) {
    // Edges from +far to -far beside the view, in frames whose placement takes far past
    // the largest double (or past half of it) on the far axis alone: each crosses the box
    // where its other coordinate places it, and a square whose ring runs out along one
    // and back fills as it does without it.
    constexpr double kMax = std::numeric_limits<double>::max();
    for_each_level_frame([&](const Frame& f, const ViewBox& box, const ModelToClip& place, double kx, double ky) {
        const std::vector<Point> square = in_view(f, {{-0.4, -0.4}, {0, -0.4}, {0, 0}, {-0.4, 0}});
        const Point at = model_at(place, {-0.4, 0.3});
        for (const double far : {1e306, 8e307, kMax}) {
            struct Row {
                const char* label;
                Point a, b;
                Point cut_a, cut_b;  // where the cut ends land in clip space
            } rows[] = {
                {"up and back down", {at.x, far}, {at.x, -far}, {-0.4, ky}, {-0.4, -ky}},
                {"right and back left", {far, at.y}, {-far, at.y}, {kx, 0.3}, {-kx, 0.3}},
            };
            for (const Row& r : rows) {
                const auto cut = box.clip_segment(r.a, r.b);
                ASSERT_TRUE(cut.has_value()) << f.label << ", " << r.label << " at " << far;
                const Point qa = place.at((*cut)[0]), qb = place.at((*cut)[1]);
                EXPECT_NEAR(qa.x, r.cut_a.x, 1e-9) << f.label << ", " << r.label << " at " << far;
                EXPECT_NEAR(qa.y, r.cut_a.y, 1e-9) << f.label << ", " << r.label << " at " << far;
                EXPECT_NEAR(qb.x, r.cut_b.x, 1e-9) << f.label << ", " << r.label << " at " << far;
                EXPECT_NEAR(qb.y, r.cut_b.y, 1e-9) << f.label << ", " << r.label << " at " << far;
            }
            std::vector<Point> ring = square;
            ring.insert(ring.end(), {square[0], {square[0].x, far}, {square[0].x, -far}});
            std::vector<Point> square_clip, cut_clip;
            for (const Point p : square) square_clip.push_back(place.at(p));
            for (const Point p : box.clip_ring(ring)) cut_clip.push_back(place.at(p));
            int differ = 0;
            for (int i = 0; i < 40; ++i) {
                for (int j = 0; j < 40; ++j) {
                    const Point p{-1.2 + 2.4 * (i + 0.5) / 40, -1.2 + 2.4 * (j + 0.5) / 40};
                    differ += winding(square_clip, p) != winding(cut_clip, p);
                }
            }
            EXPECT_EQ(differ, 0) << f.label << ", the square and its spike at " << far;
        }
    });
}

TEST(ViewClip, WindingFanIsFittedToTheBox) {
    const Frame& f = kFrames[3];  // rotated and stretched: the middle of a model box may lie far off
    const ViewBox box = f.box();
    const ModelToClip place = f.to_clip();
    const auto v = [&](Point clip) {
        const Point p = model_at(place, clip);
        return Vec2{static_cast<float>(p.x), static_cast<float>(p.y)};
    };
    // A ring inside the box whose middle, in model units, lies far from the view.
    const std::vector<Vec2> ring = {v({-2.9, -2.9}), v({2.9, 2.8}), v({2.9, -2.9})};
    const Vec2 pivot_at = box.fan_pivot(ring);
    const Point pivot = place.at({pivot_at.x, pivot_at.y});
    EXPECT_LT(std::max(std::fabs(pivot.x), std::fabs(pivot.y)), 3.0);
    const std::vector<Vec2> fan = {pivot_at, ring[0], ring[1], pivot_at, ring[1], ring[2], pivot_at, ring[2], ring[0]};
    std::array<Vec2, 6> cover{};
    box.fit_cover(fan, cover);
    // The cover is a clip-space rectangle holding every corner of the fan.
    double lo_x = 1e9, hi_x = -1e9, lo_y = 1e9, hi_y = -1e9;
    for (const Vec2 c : cover) {
        const Point q = place.at({c.x, c.y});
        lo_x = std::min(lo_x, q.x), hi_x = std::max(hi_x, q.x), lo_y = std::min(lo_y, q.y), hi_y = std::max(hi_y, q.y);
    }
    for (const Vec2 c : fan) {
        const Point q = place.at({c.x, c.y});
        EXPECT_TRUE(lo_x < q.x && q.x < hi_x && lo_y < q.y && q.y < hi_y) << q.x << ", " << q.y;
    }
    EXPECT_LT(std::max({-lo_x, hi_x, -lo_y, hi_y}), 3.1);
}
