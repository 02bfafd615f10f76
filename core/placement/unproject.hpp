#pragma once

#include <optional>

#include "core/render_traits.hpp"

namespace kelvo::viewport {

// The data coordinate under a screen point (plot pixels, y from the bottom edge), or
// none when the point lies outside the area inside the margins. Absent margins mean the
// view's own. Fails with "Forward projection matrix is not invertible" when the camera
// collapses the plot (checked only for points inside the area).
std::optional<render_traits::DataCoord> unproject(const render_traits::ViewParams& view,
                                                  const std::optional<render_traits::MarginParams>& margins, float screen_x,
                                                  float screen_y);

}  // namespace kelvo::viewport
