// A texture that a style module reads, as the layer binds it: the view plus the
// bind-group sample type its layout entry declares. The texture itself is held too, so
// that it lives exactly as long as the view the bind group refers to.
#pragma once

#include <webgpu/webgpu.h>

#include "core/gpu/handle.hpp"
#include "core/numeric_data.hpp"

namespace kelvo::style_modules {

struct PreparedTexture {
    gpu::Texture texture;
    gpu::TextureView view;
    WGPUTextureSampleType sample_type = WGPUTextureSampleType_UnfilterableFloat;

    static PreparedTexture from(numeric_data::DataTexture data) {
        const WGPUTextureSampleType type = data.sample_type();
        return PreparedTexture{std::move(data.texture), std::move(data.view), type};
    }
};

}  // namespace kelvo::style_modules
