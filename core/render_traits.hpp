// The layer interface and the per-request view every layer receives.
//
// Lifecycle of a layer: created by its registry factory from its JSON parameters and a
// copy of the view -> one prepare (loads data; may be Incomplete) -> draws, or picks,
// brushes or extents as its request asks -> destroyed with the request.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/async.hpp"
#include "core/json_read.hpp"
#include "core/render_types.hpp"
#include "core/store_params.hpp"

namespace kelvo::gpu {
class Context;
class RenderPassEncoder;
}  // namespace kelvo::gpu
namespace kelvo::two {
struct SvgContext;
}
namespace kelvo::zarr {
class AsyncZarritaStore;
}

namespace kelvo::render_traits {

enum class AspectRatioMode : std::uint32_t { Ignore = 0, Contain = 1, Cover = 2 };
enum class AspectRatioAlignmentMode : std::uint32_t { Center = 0, Start = 1, End = 2 };
enum class UnitsMode : std::uint32_t { Pixels = 0, Data = 1, Normalized = 2 };

inline constexpr std::array<std::string_view, 3> kAspectRatioModeNames{"Ignore", "Contain", "Cover"};
inline constexpr std::array<std::string_view, 3> kAlignmentNames{"Center", "Start", "End"};
inline constexpr std::array<std::string_view, 3> kUnitsModeNames{"Pixels", "Data", "Normalized"};

// The face a text layer asks for. Italic and Oblique pick the same slanted face; they
// differ only in the name passed on (the font store key, the SVG font style).
enum class FontStyle : std::uint32_t { Normal = 0, Italic = 1, Oblique = 2 };
enum class FontWeight : std::uint32_t { Normal = 0, Bold = 1 };
inline constexpr std::array<std::string_view, 3> kFontStyleNames{"Normal", "Italic", "Oblique"};
inline constexpr std::array<std::string_view, 2> kFontWeightNames{"Normal", "Bold"};

struct MarginParams {
    std::optional<float> margin_left;
    std::optional<float> margin_right;
    std::optional<float> margin_top;
    std::optional<float> margin_bottom;

    float left() const { return margin_left.value_or(0.0f); }
    float right() const { return margin_right.value_or(0.0f); }
    float top() const { return margin_top.value_or(0.0f); }
    float bottom() const { return margin_bottom.value_or(0.0f); }
};

// The two margins of one axis together, as the plot rectangle takes them from the
// output's side: added in double, the sum rounded to a 32-bit float.
inline float margin_sum(float a, float b) { return static_cast<float>(static_cast<double>(a) + static_cast<double>(b)); }

// Margins frame a plot area only while they are finite, each of them (a number past
// ±3.4028235e38 is an infinity as the 32-bit float a margin is) and the two of an axis
// added up: an infinite area draws nothing on the GPU and has no SVG text. These give
// the reason a margin, or the first pair of `m` across an axis (left and right, then top
// and bottom; the keys name them), is refused; nothing when it is not.
std::optional<std::string> margin_fault(float margin);
std::optional<std::string> margin_sums_fault(const MarginParams& m);

// Readers used by layer parameter records.
UnitsMode read_units_mode(const json::Json& v);
// A layer's own `bounds`, refused by the key of a margin that frames no plot area.
std::optional<MarginParams> read_margin_params(const json::Json& v);
FontStyle read_font_style(const json::Json& v);
FontWeight read_font_weight(const json::Json& v);

using StoreHandle = std::shared_ptr<zarr::AsyncZarritaStore>;
using StoreHandleMap = std::vector<std::pair<std::string, StoreHandle>>;

// Store name -> the number of the registration that serves it on the Python side, sorted
// by name, as the request saw it when it started. Memo keys carry the number, so that
// registering a name again over other data starts new entries for it.
using StoreRegistrations = std::vector<std::pair<std::string, std::uint64_t>>;

// The registration number of `name` (0 when it has none or the map is absent).
std::uint64_t registration_of(const std::shared_ptr<const StoreRegistrations>& registrations, std::string_view name);

// What a request knows of its stores when it starts: the handles of its `stores` map
// (absent without one) and the registrations of the names it may read.
struct RequestStores {
    std::optional<StoreHandleMap> handles;
    std::shared_ptr<const StoreRegistrations> registrations;
};

struct ViewParams {
    std::string plot_id;
    std::optional<std::uint32_t> timeout;
    std::optional<MarginParams> margins;
    std::optional<params::StoresMap> stores;
    std::optional<StoreHandleMap> store_handles;
    std::shared_ptr<const StoreRegistrations> store_registrations;  // shared by clones
    std::optional<std::array<double, 16>> camera_view;  // read in double: see params.hpp
    std::uint32_t width = 100;
    std::uint32_t height = 100;
    float device_pixel_ratio = 1.0f;
    bool wait_for_store_gets = true;
    bool cache_enabled = true;
    AspectRatioMode aspect_ratio_mode = AspectRatioMode::Contain;
    AspectRatioAlignmentMode aspect_ratio_alignment_mode = AspectRatioAlignmentMode::Center;

    // A deep copy; store handles are shared (one more reference each).
    ViewParams clone() const { return *this; }
};

// In double, as the camera that finds them: a pick in a view of an hour at 1.7e9 seconds
// must tell points a second apart. x + x_rest (and y + y_rest) is the point exactly, as
// the placement of the marks finds it: at 1.7e18 the doubles step by 256, and nanosecond
// timestamps drawn a pixel apart lie 1 apart.
struct DataCoord2d {
    double x, y;
    double x_rest = 0.0, y_rest = 0.0;
};
struct DataCoord3d {
    double x, y, z;
};
using DataCoord = std::variant<DataCoord2d, DataCoord3d>;

struct LayerPickingResult {
    std::string layer_id;
    std::vector<std::pair<std::string, std::string>> info;
};

struct LayerBrushingResult {
    std::string layer_id;
    std::vector<std::pair<std::string, std::string>> info;
    std::vector<std::pair<std::string, std::vector<std::string>>> element_info;
};

// Ranges as f64s: what Python receives, and close enough to name the ends of a 64-bit
// integer column to within half a step of the f64s around them.
struct LayerExtentResult {
    std::string layer_id;
    std::pair<double, double> x;
    std::pair<double, double> y;
    std::optional<std::pair<double, double>> z;
};

enum class BrushMode : std::uint32_t { Rect = 0, RangeX = 1, RangeY = 2, Polygon = 3 };

struct ScreenVertex {
    float x, y;
};

struct BrushParams {
    std::vector<ScreenVertex> screen_vertices;
    UnitsMode brush_units_mode_x = UnitsMode::Pixels;
    UnitsMode brush_units_mode_y = UnitsMode::Pixels;
    BrushMode brush_mode = BrushMode::Rect;
};

// The one interface every layer type implements. Asynchronous operations are
// coroutines that borrow the layer until they complete.
class PreparedAndDraw {
public:
    virtual ~PreparedAndDraw() = default;

    virtual Task<render_types::PrepareResult> prepare(const gpu::Context* gpu) = 0;
    virtual Task<void> draw_svg(two::SvgContext& svg) const = 0;
    virtual Task<void> draw_raster_gpu(const gpu::Context& gpu, gpu::RenderPassEncoder& pass) const = 0;
    // The CPU work of a raster draw that needs no device (a fill's triangles), made ahead
    // while the request's device is: the draw makes what was not made, and reports any
    // failure of it in its own place, so a failure here may be dropped.
    virtual void make_raster_geometry() const {}
    // No layer draws on the CPU and no request calls this; it completes at once.
    virtual Task<void> draw_raster_cpu() const { co_return; }

    virtual std::optional<LayerPickingResult> pick(const std::optional<DataCoord>& data_coord, float screen_x,
                                                   float screen_y) const {
        return std::nullopt;
    }
    virtual std::optional<LayerBrushingResult> brush(BrushParams params,
                                                     std::optional<std::vector<DataCoord>> data_vertices) const {
        return std::nullopt;
    }
    virtual std::optional<LayerExtentResult> extent() const { return std::nullopt; }
};

using LayerPtr = std::unique_ptr<PreparedAndDraw>;

}  // namespace kelvo::render_traits
