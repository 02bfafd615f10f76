#include "core/layers/curve_and_polygon_utils.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/error.hpp"
#include "core/numeric_cast.hpp"
#include "core/parallel.hpp"

namespace kelvo::curve_and_polygon_utils {

// ---- Reading commands -----------------------------------------------------------------

namespace {

constexpr std::string_view kXY[] = {"x", "y"};
constexpr std::string_view kCubic[] = {"x1", "y1", "x2", "y2", "x", "y"};
constexpr std::string_view kQuadratic[] = {"x1", "y1", "x", "y"};
constexpr std::string_view kArc[] = {"rx", "ry", "x_axis_rotation", "large_arc", "sweep", "x", "y"};
constexpr std::span<const std::string_view> kFields[] = {kXY, kXY, kCubic, kQuadratic, kArc, {}};
// The packed list reads each command's numbers by these counts.
static_assert([] {
    for (std::size_t v = 0; v < kPathCommandFieldCounts.size(); ++v)
        if (kFields[v].size() != kPathCommandFieldCounts[v]) return false;
    return true;
}());

// The variants' numbers in one vector, command after command.
struct PackedCommands {
    Elements<std::uint8_t> variants;
    Elements<double> numbers;
};

}  // namespace

// A list of points, or an array of them, where commands go is the likeliest slip: the
// errors about a command's form show a command.
const json::InternalTagging kPathCommandTagging{
    "PathCommand", "type", kPathCommandNames, kFields,
    R"(a command is ["line_to", x, y] or {"type": "line_to", "x": x, "y": y}, a path starts with ["move_to", x, y])"};

PathCommand read_path_command(const json::Json& v) {
    const json::InternalTagged command(v, kPathCommandTagging);
    auto f = [&](std::size_t i) {
        const json::Json& v = command.required(i);
        return command.within(i, [&] { return json::read_f64(v); });
    };
    auto flag = [&](std::size_t i) {
        const json::Json& v = command.required(i);
        return command.within(i, [&] { return json::read_bool(v); });
    };
    // Braced lists evaluate in order: the fields are read in declaration order.
    switch (command.index()) {
        case 0: return {PathCommand::MoveTo{f(0), f(1)}};
        case 1: return {PathCommand::LineTo{f(0), f(1)}};
        case 2: return {PathCommand::CubicTo{f(0), f(1), f(2), f(3), f(4), f(5)}};
        case 3: return {PathCommand::QuadraticTo{f(0), f(1), f(2), f(3)}};
        case 4: return {PathCommand::ArcTo{f(0), f(1), f(2), flag(3), flag(4), f(5), f(6)}};
        default: return {PathCommand::Close{}};
    }
}

PathCommandList::PathCommandList(std::span<const PathCommand> commands) {
    auto packed = std::make_shared<PackedCommands>();
    packed->variants.reserve(commands.size());
    packed->numbers.reserve(2 * commands.size());
    for (const PathCommand& command : commands) {
        packed->variants.push_back(static_cast<std::uint8_t>(command.value.index()));
        std::visit(
            [&](const auto& c) {
                using C = std::decay_t<decltype(c)>;
                auto& x = packed->numbers;
                if constexpr (std::is_same_v<C, PathCommand::CubicTo>) {
                    x.insert(x.end(), {c.x1, c.y1, c.x2, c.y2});
                } else if constexpr (std::is_same_v<C, PathCommand::QuadraticTo>) {
                    x.insert(x.end(), {c.x1, c.y1});
                } else if constexpr (std::is_same_v<C, PathCommand::ArcTo>) {
                    x.insert(x.end(), {c.rx, c.ry, c.x_axis_rotation, c.large_arc ? 1.0 : 0.0, c.sweep ? 1.0 : 0.0});
                }
                if constexpr (!std::is_same_v<C, PathCommand::Close>) x.insert(x.end(), {c.x, c.y});
            },
            command.value);
    }
    variants_ = packed->variants;
    numbers_ = packed->numbers;
    owner_ = std::move(packed);
}

PathCommandList::PathCommandList(std::shared_ptr<const json::PackedRecords> records) {
    if (!records || &records->tagging() != &kPathCommandTagging) fail("packed records that are not path commands");
    // The numbers are read by the variants' field counts: they must add up to what is
    // there, or a command would read past the end.
    std::uint64_t numbers = 0;
    for (const std::uint8_t variant : records->variants()) {
        if (variant >= kPathCommandFieldCounts.size()) fail("a packed path command of variant {}", variant);
        numbers += kPathCommandFieldCounts[variant];
    }
    if (numbers != records->numbers().size())
        fail("packed path commands need {} numbers and hold {}", numbers, records->numbers().size());
    variants_ = records->variants();
    numbers_ = records->numbers();
    owner_ = std::move(records);
}

PathCommand PathCommandList::Iterator::operator*() const {
    const double* x = numbers_;
    switch (*variant_) {
        case 0: return {PathCommand::MoveTo{x[0], x[1]}};
        case 1: return {PathCommand::LineTo{x[0], x[1]}};
        case 2: return {PathCommand::CubicTo{x[0], x[1], x[2], x[3], x[4], x[5]}};
        case 3: return {PathCommand::QuadraticTo{x[0], x[1], x[2], x[3]}};
        case 4: return {PathCommand::ArcTo{x[0], x[1], x[2], x[3] != 0.0, x[4] != 0.0, x[5], x[6]}};
        default: return {PathCommand::Close{}};
    }
}

PathCommands read_path_commands(const json::Json& v) {
    if (auto records = json::packed_records(v)) {
        // A null among the numbers fails as the array it stands for does.
        if (&records->tagging() == &kPathCommandTagging && !records->has_null())
            return std::make_shared<const PathCommandList>(std::move(records));
        return std::make_shared<const PathCommandList>(
            json::read_elements<std::vector<PathCommand>>(records->to_array(), read_path_command));
    }
    return std::make_shared<const PathCommandList>(json::read_elements<std::vector<PathCommand>>(v, read_path_command));
}

void check_commands_narrow(const PathCommandList& commands, const placement::GpuPlacement& at,
                           std::array<double, 2> base) {
    // x-like fields lie on axis 0, y-like ones on axis 1.
    const auto check = [&](std::size_t i, std::string_view field, double v) {
        const std::size_t axis = field.front() == 'x' ? 0 : 1;
        at.check(axis, v - base[axis], {"commands", i, field});
    };
    std::size_t i = 0;
    for (auto command = commands.begin(); command != commands.end(); ++command, ++i) {
        std::visit(
            [&](const auto& c) {
                using C = std::decay_t<decltype(c)>;
                if constexpr (std::is_same_v<C, PathCommand::CubicTo>) {
                    check(i, "x1", c.x1), check(i, "y1", c.y1), check(i, "x2", c.x2), check(i, "y2", c.y2);
                } else if constexpr (std::is_same_v<C, PathCommand::QuadraticTo>) {
                    check(i, "x1", c.x1), check(i, "y1", c.y1);
                }
                if constexpr (!std::is_same_v<C, PathCommand::Close>) check(i, "x", c.x), check(i, "y", c.y);
            },
            (*command).value);
    }
}

// ---- Commands to subpaths -------------------------------------------------------------

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kHalfPi = 1.5707963267948966;

// Two thirds of the way from a to b, as a + (b - a) 2/3. Where b - a overflows (two
// coordinates of opposite signs past half the largest double), the weighted sum, which
// never leaves the range between them.
double two_thirds_of_the_way(double a, double b) {
    constexpr double k = 0.6666666666666666;
    const double v = a + (b - a) * k;
    if (std::isfinite(v) || !std::isfinite(a) || !std::isfinite(b)) [[likely]]
        return v;
    return a * (1.0 - k) + b * k;
}

// A run of line_to commands, first .. last, whose points all lie beyond one side of a
// cull box: none of the segments between them can touch the view, and a sink that keeps
// only what may is told of them at once (`passed`) instead of one segment after another.
// The segment to the first point comes from before the run and is made as any other.
struct Pass {
    std::size_t first = 0, last = 0;
    std::size_t numbers_end = 0;  // where the numbers of the command after `last` begin
    Point64 least, greatest;      // the box of the run's points
};

template <class Sink>
concept PassingSink = requires(Sink& sink, const Pass& pass, Point64 end) { sink.passed(pass, end); };

// The state of commands_to_subpaths: the current point, the start of the subpath and the
// count of points so far; the segments go to the sink as they are made.
template <class Sink>
class SubpathBuilder {
public:
    SubpathBuilder(Sink& sink, std::uint32_t subdivisions)
        : sink_(sink), subdivisions_(std::max(subdivisions, 1u)) {}

    // The command being converted, for messages.
    void begin(std::size_t index, std::size_t kind) {
        command_ = index;
        kind_ = kind;
    }
    // Whether the points of `n` more segments, sampled, keep the curve within what it holds.
    bool fits(std::uint64_t n) const {
        return n <= kMaxCurvePoints && n * subdivisions_ + (open_ ? 0 : 1) <= kMaxCurvePoints - points_;
    }
    // Counts the points of `n` more segments, sampled, before any segment is made.
    void expect(std::uint64_t n) {
        if (n == 0) return;
        if (fits(n)) {
            points_ += n * subdivisions_ + (open_ ? 0 : 1);
            return;
        }
        fail("path command {} ({}) needs {} cubic segments; at subdivisions {} the curve would pass {} points, the "
             "most a curve holds",
             command_, kPathCommandNames[kind_], n, subdivisions_, kMaxCurvePoints);
    }

    void segment(Point64 p1, Point64 p2, Point64 p3) {
        sink_.segment(CubicSegment{c, p1, p2, p3});
        open_ = true;
        c = p3;
    }
    void line(Point64 e) { segment(c, e, e); }
    // The segments of a run that follows a segment of this subpath, passed over; `end` is
    // its last point.
    void pass_over(const Pass& pass, Point64 end)
        requires PassingSink<Sink>
    {
        expect(pass.last - pass.first);
        sink_.passed(pass, end);
        c = end;
    }
    void end_subpath() {
        if (!open_) return;
        sink_.end_subpath();
        open_ = false;
    }

    Point64 c;  // current point
    Point64 s;  // start of the current subpath

private:
    Sink& sink_;
    bool open_ = false;  // the current subpath has a segment
    std::uint64_t subdivisions_ = 1;
    std::uint64_t points_ = 0;
    std::size_t command_ = 0;
    std::size_t kind_ = 0;
};

// The SVG arc from the current point to (x, y), by its centre form, as cubic segments.
template <class Sink>
void arc_to(SubpathBuilder<Sink>& b, const PathCommand::ArcTo& a) {
    const Point64 e = Point64{a.x, a.y};
    const double rx = a.rx;
    const double ry = a.ry;
    const double x0 = b.c.x;
    const double y0 = b.c.y;
    if (std::fabs(rx) <= 1e-5 || std::fabs(ry) <= 1e-5 || (e.x == x0 && e.y == y0)) {
        b.expect(1);
        b.line(e);
        return;
    }

    const double phi = std::fmod(a.x_axis_rotation * 0.017453292519943295, kTwoPi);
    const double sin_phi = std::sin(phi);
    const double cos_phi = std::cos(phi);

    const double dx = (x0 - e.x) * 0.5;
    const double dy = (y0 - e.y) * 0.5;
    const double x1p = cos_phi * dx + sin_phi * dy;
    const double y1p = cos_phi * dy - sin_phi * dx;

    const double lambda = x1p * x1p / (rx * rx) + y1p * y1p / (ry * ry);
    double Rx = std::fabs(rx);
    double Ry = std::fabs(ry);
    if (lambda > 1.0) {
        const double grow = std::sqrt(lambda);
        Rx *= grow;
        Ry *= grow;
    }

    const double S = (Rx * y1p) * (Rx * y1p) + (Ry * x1p) * (Ry * x1p);
    double k = std::sqrt(std::fabs(((Rx * Ry) * (Rx * Ry) - S) / S));
    if (a.large_arc == a.sweep) k = -k;

    const double cxp = k * Rx * y1p / Ry;
    const double cyp = -k * Ry * x1p / Rx;
    const double cx = cos_phi * cxp - sin_phi * cyp + (x0 + e.x) * 0.5;
    const double cy = sin_phi * cxp + cos_phi * cyp + (y0 + e.y) * 0.5;

    const double theta1 = std::atan2((y1p - cyp) / Ry, (x1p - cxp) / Rx);
    double delta = std::fmod(std::atan2((-y1p - cyp) / Ry, (-x1p - cxp) / Rx) - theta1, kTwoPi);
    if (a.sweep && delta < 0.0) delta += kTwoPi;
    if (!a.sweep && delta > 0.0) delta -= kTwoPi;

    // The tolerance comes from the radii as given, before the correction above. fmax
    // ignores a NaN operand.
    const double tol = std::fmax(0.001 * std::sqrt(rx * rx + ry * ry), 1e-9);
    const double m = std::fmax(std::pow(1.1163 * std::fmax(Rx, Ry) / tol, 0.16666666666666666), 3.999999);
    const auto n = saturating_cast<std::uint64_t>(std::ceil(std::fabs(delta) * m * 0.15915494309189535));
    b.expect(n);

    const double h = delta / static_cast<double>(n);
    const double arm = std::copysign(1.0, delta) * 1.3333333333333333 * std::tan(std::fabs(h / 4.0));
    const auto offset = [&](double t) {
        const double ct = std::cos(t);
        const double st = std::sin(t);
        return Point64{Rx * ct * cos_phi - Ry * st * sin_phi, Rx * ct * sin_phi + Ry * st * cos_phi};
    };
    double theta = theta1;
    for (std::uint64_t i = 0; i < n; ++i) {
        const double next = theta + h;
        const Point64 e0 = offset(theta);
        const Point64 t0 = offset(theta + kHalfPi);
        const Point64 e1 = offset(next);
        const Point64 t1 = offset(next + kHalfPi);
        b.segment({cx + e0.x + arm * t0.x, cy + e0.y + arm * t0.y},
                  {cx + e1.x - arm * t1.x, cy + e1.y - arm * t1.y}, {cx + e1.x, cy + e1.y});
        theta = next;
    }
    // The arc ends at the command's end point, not at its last sample.
    b.c = e;
}

// The subpaths whole, each made once when it keeps every segment; a run passed over
// (Pass) becomes one line from its first point to its last.
class SubpathCollector final : public SegmentSink {
public:
    SubpathCollector(std::size_t commands, bool passes) : whole_(!passes) {
        result_.reserve(std::min<std::size_t>(commands, 1024));
    }
    void ahead(const SubpathAhead& subpath) override {
        if (whole_) current_.reserve(subpath.segments());
    }
    void segment(const CubicSegment& s) override { current_.push_back(s); }
    void passed(const Pass&, Point64 end) {
        // The run follows a segment of this subpath.
        const Point64 from = current_.back().p3;
        current_.push_back({from, from, end, end});
    }
    void end_subpath() override {
        result_.push_back(std::move(current_));
        current_ = Subpath{};
    }
    std::vector<Subpath> take() { return std::move(result_); }

private:
    bool whole_;
    std::vector<Subpath> result_;
    Subpath current_;
};

}  // namespace

std::size_t SubpathAhead::segments() const {
    return static_cast<std::size_t>(std::find(variants_.begin(), variants_.end(), 0) - variants_.begin());
}

namespace {

// for_each_segment, where a sink that takes them is told of the `passes` (in the order of
// the path, apart) at once.
template <class Sink>
void walk_segments(const PathCommandList& commands, std::uint32_t subdivisions, Sink& sink,
                   std::span<const Pass> passes, std::array<double, 2> base) {
    SubpathBuilder<Sink> b(sink, subdivisions);
    // Every point measured from `base`, before anything is made of it.
    const auto at = [&](double x, double y) { return Point64{x - base[0], y - base[1]}; };
    const std::span<const std::uint8_t> variants = commands.variants();
    sink.ahead(SubpathAhead(variants));
    auto pass = passes.begin();
    std::size_t i = 0;
    for (auto next = commands.begin(); next != commands.end(); ++next, ++i) {
        if constexpr (PassingSink<Sink>) {
            // Past the run's first command, whose segment leads into it: a curve passing
            // what it holds is left to fail at its own command.
            if (pass != passes.end() && i == pass->first + 1) {
                const Pass& run = *pass++;
                if (b.fits(run.last - run.first)) {
                    const double* end = commands.numbers().data() + run.numbers_end - 2;
                    b.pass_over(run, at(end[0], end[1]));
                    // On at the run's last command; the loop steps past it.
                    next = PathCommandList::Iterator(variants.data() + run.last, end);
                    i = run.last;
                    continue;
                }
            }
        }
        const PathCommand command = *next;
        b.begin(i, command.value.index());
        std::visit(
            [&](const auto& c) {
                using C = std::decay_t<decltype(c)>;
                if constexpr (std::is_same_v<C, PathCommand::MoveTo>) {
                    b.end_subpath();
                    sink.ahead(SubpathAhead(variants.subspan(i + 1)));
                    b.c = b.s = at(c.x, c.y);
                } else if constexpr (std::is_same_v<C, PathCommand::LineTo>) {
                    b.expect(1);
                    b.line(at(c.x, c.y));
                } else if constexpr (std::is_same_v<C, PathCommand::CubicTo>) {
                    b.expect(1);
                    b.segment(at(c.x1, c.y1), at(c.x2, c.y2), at(c.x, c.y));
                } else if constexpr (std::is_same_v<C, PathCommand::QuadraticTo>) {
                    // Degree elevation: both controls 2/3 of the way to the quadratic's one.
                    const Point64 q = at(c.x1, c.y1);
                    const Point64 e = at(c.x, c.y);
                    const Point64 from = b.c;
                    b.expect(1);
                    b.segment({two_thirds_of_the_way(from.x, q.x), two_thirds_of_the_way(from.y, q.y)},
                              {two_thirds_of_the_way(e.x, q.x), two_thirds_of_the_way(e.y, q.y)}, e);
                } else if constexpr (std::is_same_v<C, PathCommand::ArcTo>) {
                    PathCommand::ArcTo measured = c;
                    const Point64 e = at(c.x, c.y);
                    measured.x = e.x;
                    measured.y = e.y;
                    arc_to(b, measured);
                } else {
                    // Close draws back to the start but keeps the subpath going from there.
                    if (b.c.x != b.s.x || b.c.y != b.s.y) {
                        b.expect(1);
                        b.line(b.s);
                    }
                    b.c = b.s;
                }
            },
            command.value);
    }
    b.end_subpath();
}

}  // namespace

void for_each_segment(const PathCommandList& commands, std::uint32_t subdivisions, SegmentSink& sink,
                      std::array<double, 2> base) {
    walk_segments(commands, subdivisions, sink, {}, base);
}

std::vector<Subpath> commands_to_subpaths(const PathCommandList& commands, std::uint32_t subdivisions) {
    SubpathCollector subpaths(commands.size(), false);
    walk_segments(commands, subdivisions, subpaths, {}, {0.0, 0.0});
    return subpaths.take();
}

// ---- Sampling -------------------------------------------------------------------------

std::uint64_t checked_point_count(std::span<const Subpath> subpaths, std::uint32_t n) {
    std::uint64_t segments = 0;
    std::uint64_t points = 0;
    for (const Subpath& s : subpaths) {
        if (s.empty()) continue;
        segments += s.size();
        // Checked in this order no product can overflow: size <= 2^24 and n < 2^32.
        const std::uint64_t size = s.size();
        if (size > kMaxCurvePoints || 1 + size * n > kMaxCurvePoints - points) {
            fail("subdivisions {} make more than {} points of {} cubic segments; a curve holds at most {} points", n,
                 kMaxCurvePoints, segments, kMaxCurvePoints);
        }
        points += 1 + size * n;
    }
    return points;
}

namespace {

// Where the box of a subpath's points reaches, grown point by point. A coordinate that is
// not a number is passed over (a comparison with it fails), as fmin and fmax pass it over,
// in a compare the processor makes inline rather than a call.
struct Box {
    double min_x = INFINITY, min_y = INFINITY, max_x = -INFINITY, max_y = -INFINITY;
    void add(Point64 p) {
        min_x = p.x < min_x ? p.x : min_x;
        min_y = p.y < min_y ? p.y : min_y;
        max_x = p.x > max_x ? p.x : max_x;
        max_y = p.y > max_y ? p.y : max_y;
    }
    void add(const CubicSegment& s) {
        for (Point64 p : {s.p0, s.p1, s.p2, s.p3}) add(p);
    }
    // 0 by 0 for an empty box.
    Extent extent() const { return max_x >= min_x ? Extent{max_x - min_x, max_y - min_y} : Extent{}; }
};

// Appends a sampled point unless it coincides with the last point kept.
void keep_point(Polyline& out, Point64 p, Extent extent) {
    if (out.empty() || !coincide(p, out.back(), extent)) out.push_back(p);
}

// Samples [first, last) compacted in place to their front, each compared with the last
// one kept; returns the end of the points kept.
Polyline::iterator drop_coinciding(Polyline::iterator first, Polyline::iterator last, Extent extent) {
    auto kept = first;
    for (auto p = first; p != last; ++p)
        if (kept == first || !coincide(*p, *(kept - 1), extent)) *kept++ = *p;
    return kept;
}

// The runs of kept segments of each subpath, sampled: the samples of a subpath's runs one
// after another, where each run starts, and the subpath's box, until its end.
class RunCollector final : public SegmentSink {
public:
    RunCollector(std::uint32_t n, std::optional<Extent> largest, const placement::CullBox* cull)
        : n_(n), largest_(largest), cull_(cull) {}
    void ahead(const SubpathAhead& subpath) override { ahead_ = subpath; }
    void segment(const CubicSegment& s) override {
        box_.add(s);
        const bool first = !seen_;
        seen_ = true;
        if (cull_ && beyond_one_side(s)) {
            open_ = false;
            out_.all = false;
            return;
        }
        if (!open_) {
            // A subpath kept from its first segment on is likely kept whole (a view that
            // holds it): its storage is made once. Elsewhere the few points kept grow it.
            if (first) {
                const std::uint64_t most = std::min<std::uint64_t>(ahead_.segments(), kMaxCurvePoints) * n_ + 1;
                current_.reserve(static_cast<std::size_t>(std::min(most, kMaxCurvePoints)));
            }
            starts_.push_back(current_.size());
            current_.push_back(start_point(s));
            open_ = true;
        }
        sample_segment(s, n_, [this](Point64 p) { current_.push_back(p); });
    }
    void end_subpath() override {
        const Extent extent = box_.extent().at_most(largest_);
        if (starts_.size() == 1 && starts_[0] == 0) {
            current_.erase(drop_coinciding(current_.begin(), current_.end(), extent), current_.end());
            add(std::move(current_));
        } else {
            for (std::size_t r = 0; r < starts_.size(); ++r) {
                const auto first = current_.begin() + static_cast<std::ptrdiff_t>(starts_[r]);
                const auto last = r + 1 < starts_.size() ? current_.begin() + static_cast<std::ptrdiff_t>(starts_[r + 1])
                                                         : current_.end();
                add(Polyline(first, drop_coinciding(first, last, extent)));
            }
        }
        ++subpath_;
        current_ = Polyline{};
        starts_.clear();
        box_ = Box{};
        open_ = seen_ = false;
    }
    // The segments of a run beyond one side of the cull box, left out unmade; `end` is the
    // run's last point.
    void passed(const Pass& pass, Point64 end) {
        box_.add(pass.least);
        box_.add(pass.greatest);
        open_ = false;
        out_.all = false;
        end_ = end;
        end_code_ = cull_->outcode(end.x, end.y);
        seen_end_ = true;
    }
    KeptPolylines take() { return std::move(out_); }

private:
    // Whether the segment's control points all lie beyond one side of the cull box: the
    // segment lies within their box. Its start is the last segment's end, whose code is
    // kept, and the inner control points are looked at only when both ends lie beyond a
    // side.
    bool beyond_one_side(const CubicSegment& s) {
        const placement::Outcode start = seen_end_ && s.p0 == end_ ? end_code_ : cull_->outcode(s.p0.x, s.p0.y);
        end_ = s.p3;
        end_code_ = cull_->outcode(s.p3.x, s.p3.y);
        seen_end_ = true;
        const placement::Outcode ends = start & end_code_;
        return ends != 0 && (ends & cull_->outcode(s.p1.x, s.p1.y) & cull_->outcode(s.p2.x, s.p2.y)) != 0;
    }
    void add(Polyline line) {
        out_.lines.push_back(std::move(line));
        out_.subpaths.push_back(subpath_);
    }

    std::uint32_t n_;
    std::optional<Extent> largest_;
    const placement::CullBox* cull_;
    Point64 end_;
    placement::Outcode end_code_ = 0;
    bool seen_end_ = false;
    KeptPolylines out_;
    Polyline current_;
    std::vector<std::size_t> starts_;
    Box box_;
    SubpathAhead ahead_{{}};
    std::uint32_t subpath_ = 0;
    bool open_ = false;  // the last segment was kept
    bool seen_ = false;  // the subpath has had a segment
};

// The runs of line_to commands (Pass) that flatten_kept may pass over: the commands are
// cut into blocks, and a block of line_to commands only whose points all lie beyond one
// side of the cull box is one, from its first command to its last. The blocks are looked
// at on the computing threads; a block that holds a point in the box costs a look at that
// point, so a view that holds the curve costs next to nothing.
std::vector<Pass> passes_of(const PathCommandList& commands, const placement::CullBox& cull,
                            std::array<double, 2> base) {
    constexpr std::size_t kBlock = 1024;
    // A few hundred blocks a job: fewer do not repay handing them over.
    constexpr std::size_t kLeastBlocks = 256;
    const std::span<const std::uint8_t> variants = commands.variants();
    const std::size_t blocks = variants.size() / kBlock;  // the commands past the last block are made
    if (blocks < 2) return {};
    const auto block = [&](std::size_t b) { return variants.subspan(b * kBlock, kBlock); };
    // Where each block's numbers begin.
    std::vector<std::size_t> starts(blocks + 1, 0);
    const parallel::Chunks chunks = parallel::chunks_of(blocks, kLeastBlocks);
    parallel::run_jobs(chunks.count, [&](std::size_t k) {
        for (std::size_t b = chunks.begin(k); b < chunks.end(k); ++b) {
            std::size_t numbers = 0;
            for (const std::uint8_t v : block(b)) numbers += kPathCommandFieldCounts[v];
            starts[b + 1] = numbers;
        }
    });
    for (std::size_t b = 0; b < blocks; ++b) starts[b + 1] += starts[b];
    std::vector<std::optional<Pass>> found(blocks);
    const double* const numbers = commands.numbers().data();
    parallel::run_jobs(chunks.count, [&](std::size_t k) {
        for (std::size_t b = chunks.begin(k); b < chunks.end(k); ++b) {
            const auto lines = block(b);
            if (!std::all_of(lines.begin(), lines.end(), [](std::uint8_t v) { return v == 1; })) continue;
            const double* x = numbers + starts[b];
            placement::Outcode shared = 0xf;
            Box box;
            for (std::size_t j = 0; j < kBlock && shared != 0; ++j, x += 2) {
                const Point64 p{x[0] - base[0], x[1] - base[1]};
                shared &= cull.outcode(p.x, p.y);
                box.add(p);
            }
            if (shared != 0)
                found[b] = Pass{b * kBlock, (b + 1) * kBlock - 1, starts[b + 1], {box.min_x, box.min_y},
                                {box.max_x, box.max_y}};
        }
    });
    std::vector<Pass> passes;
    for (const auto& pass : found)
        if (pass) passes.push_back(*pass);
    return passes;
}

}  // namespace

Extent subpath_extent(const Subpath& subpath) {
    Box box;
    for (const CubicSegment& s : subpath) box.add(s);
    return box.extent();
}

std::optional<std::array<Point64, 2>> subpath_box(const Subpath& subpath) {
    Box box;
    for (const CubicSegment& s : subpath) {
        for (const Point64 p : {s.p0, s.p1, s.p2, s.p3})
            if (!std::isfinite(p.x) || !std::isfinite(p.y)) return std::nullopt;
        box.add(s);
    }
    if (subpath.empty()) return std::nullopt;
    return std::array{Point64{box.min_x, box.min_y}, Point64{box.max_x, box.max_y}};
}

std::optional<Extent> view_box_extent(const placement::view_clip::ViewBox* box) {
    if (!box) return std::nullopt;
    const placement::view_clip::Point extent = box->model_extent();
    return Extent{extent.x, extent.y};
}

bool coincide(Point64 a, Point64 b, Extent extent) {
    return std::fabs(a.x - b.x) <= 1e-9 * extent.x && std::fabs(a.y - b.y) <= 1e-9 * extent.y;
}

Polyline flatten_subpath(const Subpath& subpath, std::uint32_t n) {
    return flatten_subpath(subpath, n, subpath_extent(subpath));
}

Polyline flatten_subpath(const Subpath& subpath, std::uint32_t n, Extent extent) {
    const std::uint64_t most = checked_point_count(std::span<const Subpath>(&subpath, 1), n);
    Polyline out;
    out.reserve(static_cast<std::size_t>(most));
    for_each_sample(subpath, n, [&](Point64 p) { keep_point(out, p, extent); });
    return out;
}

std::vector<Polyline> flatten_commands(const PathCommandList& commands, std::uint32_t subdivisions,
                                       std::optional<Extent> largest, std::array<double, 2> base) {
    return flatten_kept(commands, subdivisions, largest, nullptr, base).lines;
}

KeptPolylines flatten_kept(const PathCommandList& commands, std::uint32_t subdivisions,
                           std::optional<Extent> largest, const placement::CullBox* cull, std::array<double, 2> base) {
    RunCollector runs(std::max(subdivisions, 1u), largest, cull);
    walk_segments(commands, subdivisions, runs, cull ? passes_of(commands, *cull, base) : std::vector<Pass>{}, base);
    return runs.take();
}

std::vector<Subpath> fill_subpaths(const PathCommandList& commands, std::uint32_t subdivisions,
                                   const placement::CullBox* cull, std::array<double, 2> base) {
    const std::vector<Pass> passes = cull ? passes_of(commands, *cull, base) : std::vector<Pass>{};
    SubpathCollector subpaths(commands.size(), !passes.empty());
    walk_segments(commands, subdivisions, subpaths, passes, base);
    return subpaths.take();
}

// ---- Rings ----------------------------------------------------------------------------

std::vector<RingSpan> ring_spans(const NumericData& points, const NumericData& offsets) {
    if (offsets.len() < 2) return {};
    const std::uint64_t vertices = points.len() / 2;
    const std::uint64_t most = std::max(vertices, kMaxCurvePoints);
    std::vector<RingSpan> spans(offsets.len() - 1);
    std::uint64_t total = 0;
    for (std::size_t r = 0; r < spans.size(); ++r) {
        const auto start = saturating_cast<std::uint64_t>(offsets.get_f64(r));
        const auto end = saturating_cast<std::uint64_t>(offsets.get_f64(r + 1));
        if (end <= start) {
            spans[r] = {start, 0};
            continue;
        }
        if (end > vertices) {
            fail("polygon ring {} has offsets {} and {}, past the {} vertices of the polygons", r,
                 offsets.format_element(r), offsets.format_element(r + 1), vertices);
        }
        spans[r] = {start, end - start};
        // Rings of non-decreasing offsets never hold more than the vertices; overlapping
        // ones are bounded too.
        total += end - start;
        if (total > most) fail("polygon rings hold more than {} vertices in all", most);
    }
    return spans;
}

std::vector<Ring> polygon_rings_from_flat(const NumericData& points, const NumericData& offsets) {
    const std::vector<RingSpan> spans = ring_spans(points, offsets);
    std::vector<Ring> rings(spans.size());
    for (std::size_t r = 0; r < spans.size(); ++r) {
        Ring& ring = rings[r];
        ring.reserve(static_cast<std::size_t>(spans[r].count));
        for (std::uint64_t i = spans[r].start; i < spans[r].start + spans[r].count; ++i) {
            ring.push_back(Vec2{points.get_f32(static_cast<std::size_t>(2 * i)),
                                points.get_f32(static_cast<std::size_t>(2 * i + 1))});
        }
    }
    return rings;
}

// ---- Margins --------------------------------------------------------------------------

ResolvedMargins resolve_margins(const std::optional<MarginParams>& bounds,
                                const std::optional<MarginParams>& plot_margins) {
    const std::optional<MarginParams>& chosen = bounds ? bounds : plot_margins;
    if (!chosen) return {};
    return {chosen->left(), chosen->top(), chosen->right(), chosen->bottom()};
}

}  // namespace kelvo::curve_and_polygon_utils
