// The request document. Python's keyword arguments are read into it on the caller's
// thread (bindings); afterwards it holds no Python object and is only read.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json_read.hpp"
#include "core/render_traits.hpp"
#include "core/store_params.hpp"

namespace kelvo::params {

enum class GraphicsFormat : std::uint32_t { Raster = 0, Vector = 1 };
enum class ViewMode : std::uint32_t { TwoD = 0, ThreeD = 1 };
enum class RenderBackend : std::uint32_t { Gpu = 0, Cpu = 1 };

inline constexpr std::array<std::string_view, 2> kGraphicsFormatNames{"Raster", "Vector"};
inline constexpr std::array<std::string_view, 2> kViewModeNames{"2d", "3d"};
inline constexpr std::array<std::string_view, 2> kRenderBackendNames{"Gpu", "Cpu"};

struct LayerParams {
    std::string layer_type;
    json::Json layer_params;
    // Keeps the packed number lists of `layer_params` (shared by every layer entry of the
    // document they were read from); absent when it holds none.
    std::shared_ptr<const json::PackedLists> packed_lists = nullptr;
};

struct RenderParams {
    std::optional<std::string> schema_version = std::string("0.1.23");
    std::uint32_t width = 100;
    std::uint32_t height = 100;
    GraphicsFormat format = GraphicsFormat::Raster;
    float device_pixel_ratio = 1.0f;
    // Read in double, a Python float exactly: a view of an hour at 1.7e9 seconds needs a
    // translation that 32 bits hold only to 128 seconds' worth. Every camera 32 bits hold
    // is held the same.
    std::optional<std::array<double, 16>> camera_view;
    render_traits::AspectRatioMode aspect_ratio_mode = render_traits::AspectRatioMode::Contain;
    render_traits::AspectRatioAlignmentMode aspect_ratio_alignment_mode =
        render_traits::AspectRatioAlignmentMode::Center;
    ViewMode view_mode = ViewMode::TwoD;
    // The plot: "LayeredPlot" is the only plot type; its content is the layer list.
    std::vector<LayerParams> layers;
    std::string plot_id = "default_plot";
    std::optional<StoresMap> stores;
    bool wait_for_store_gets = true;
    std::optional<std::uint32_t> timeout;
    bool cache_enabled = true;
    bool svg_compression_enabled = false;
    bool svg_include_document = true;
    std::optional<float> margin_left;
    std::optional<float> margin_right;
    std::optional<float> margin_top;
    std::optional<float> margin_bottom;
    bool pickable = false;
    std::optional<RenderBackend> render_backend;
    std::optional<RenderBackend> compute_backend;
};

}  // namespace kelvo::params
