// The names every part of the mark frame (records, pipeline, draw, SVG, picks) uses
// unqualified, declared once for the namespace they share.
#pragma once

#include "core/placement/pixel_placement.hpp"
#include "core/positioning.hpp"
#include "core/render_traits.hpp"

namespace kelvo::layers::mark_layer {

using placement::PlotRect;
using positioning::Mat4;
using positioning::Mat4d;
using positioning::Vec2;
using positioning::Vec2d;
using render_traits::MarginParams;
using render_traits::UnitsMode;
using render_traits::ViewParams;

}  // namespace kelvo::layers::mark_layer
