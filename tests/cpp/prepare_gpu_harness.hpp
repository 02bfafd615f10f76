// Runs prepared style modules on the GPU for every element: one compute pass evaluates
// WGSL expressions of the element index `i` (get_fill_color(i).r, is_filtered_in(i), ...)
// and reads them back, so that each module can be compared with its CPU twin.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/color_mode.hpp"
#include "core/gpu/context.hpp"
#include "core/gpu/resources.hpp"
#include "core/prepared_texture.hpp"
#include "core/scalar_mode.hpp"

namespace kelvo::test {

// Binding 0 is the harness's uniform block `u`, binding 1 its output; modules start at 2.
inline constexpr std::uint32_t kFirstModuleBinding = 2;

// The uniform block the modules read through `u`: the fields a layer hosting every
// style module provides.
class HarnessUniforms {
public:
    HarnessUniforms();
    HarnessUniforms& fill(const color_mode::PreparedColorMode& p);
    HarnessUniforms& stroke(const color_mode::PreparedColorMode& p);
    HarnessUniforms& point_radius(float v);
    HarnessUniforms& stroke_width(float v);
    HarnessUniforms& fill_opacity(float v);
    HarnessUniforms& stroke_opacity(float v);
    gpu::UniformWriter& writer() { return writer_; }

private:
    gpu::UniformWriter writer_;
};

struct ModuleRun {
    std::string modules;                                          // complete WGSL of the modules
    std::vector<const style_modules::PreparedTexture*> textures;  // bound from kFirstModuleBinding on
    HarnessUniforms uniforms;
    std::vector<std::string> outputs;  // f32 expressions of `i`
};

// results[i][k] = outputs[k] evaluated for element i, for i < n.
std::vector<std::vector<float>> evaluate(const gpu::Context& gpu, ModuleRun& run, std::uint32_t n);

// Appends every texture of a preparation to the run, in binding order.
void add_textures(ModuleRun& run, const std::vector<style_modules::PreparedTexture>& textures);

}  // namespace kelvo::test
