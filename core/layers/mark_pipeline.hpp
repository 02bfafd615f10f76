// The GPU scaffolding every mark draw stands on: the bindings of bind group 0 in shader
// order, the WGSL assembled from a layer's template, the shared colour target, the
// compiled pipeline a request's layers share and the draws it records inside the plot
// rectangle, and how many elements a data texture holds.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/gpu/context.hpp"
#include "core/gpu/handle.hpp"
#include "core/gpu/resources.hpp"
#include "core/layers/mark_names.hpp"
#include "core/numeric_data.hpp"
#include "core/placement/pixel_placement.hpp"
#include "core/render_traits.hpp"

namespace kelvo::layers::mark_layer {

// ---- Shader stages --------------------------------------------------------------------

inline constexpr WGPUShaderStage kVertexStage = WGPUShaderStage_Vertex;
inline constexpr WGPUShaderStage kFragmentStage = WGPUShaderStage_Fragment;
inline constexpr WGPUShaderStage kBothStages = WGPUShaderStage_Vertex | WGPUShaderStage_Fragment;

// ---- Bindings, WGSL and pipeline ---------------------------------------------------------

// The entries of bind group 0 in binding order. Binding numbers are handed out without
// gaps; `next()` is the first free one, which each style module is given in turn. The
// entries hold their own references, so the objects they were made from may go.
class Bindings {
public:
    std::uint32_t next() const noexcept { return static_cast<std::uint32_t>(entries_.size()); }

    // A uniform buffer of `size` bytes at the next binding; its buffer is given later with
    // `set_buffer`, once the style modules that follow it have supplied their values.
    std::uint32_t uniform_buffer(std::uint64_t size, WGPUShaderStage visibility);
    // A read-only storage buffer of `size` bytes at the next binding, given later too.
    std::uint32_t read_only_storage_buffer(std::uint64_t size, WGPUShaderStage visibility);
    void set_buffer(std::uint32_t binding, const gpu::Buffer& buffer);

    void texture(const gpu::TextureView& view, WGPUTextureSampleType sample_type, WGPUShaderStage visibility);
    void texture(const numeric_data::DataTexture& data, WGPUShaderStage visibility);
    // A float texture that the shader samples through a filtering sampler.
    void filterable_texture(const gpu::TextureView& view, WGPUShaderStage visibility);
    // A filtering sampler at the next binding.
    void sampler(const gpu::Sampler& sampler, WGPUShaderStage visibility);

    // How many textures the given stage reads so far.
    std::uint32_t textures_in(WGPUShaderStage stage) const;

    gpu::BindGroupLayout create_layout(const gpu::Context& gpu, std::string_view label) const;
    // What create_layout makes the layout from, as text: equal texts make equal layouts.
    std::string layout_key() const;
    // Throws when a buffer binding was never given its buffer.
    gpu::BindGroup create_group(const gpu::Context& gpu, WGPUBindGroupLayout layout, std::string_view label) const;

private:
    struct Entry {
        WGPUShaderStage visibility = WGPUShaderStage_None;
        WGPUBufferBindingType buffer_type = WGPUBufferBindingType_BindingNotUsed;
        std::uint64_t buffer_size = 0;
        gpu::Buffer buffer;
        WGPUTextureSampleType sample_type = WGPUTextureSampleType_BindingNotUsed;
        gpu::TextureView view;
        gpu::Sampler sampler;
    };
    std::uint32_t buffer_entry(WGPUBufferBindingType type, std::uint64_t size, WGPUShaderStage visibility);
    std::vector<Entry> entries_;
};

// A style module's textures, bound in order from its first binding, which must be the
// next free one: colour and criteria modules carry a list, size and opacity modules at
// most one.
template <class Prepared>
void bind_module(Bindings& bindings, const Prepared& module, WGPUShaderStage visibility) {
    if constexpr (requires { module.textures; }) {
        for (const auto& t : module.textures) bindings.texture(t.view, t.sample_type, visibility);
    } else {
        if (module.texture) bindings.texture(module.texture->view, module.texture->sample_type, visibility);
    }
}

// How many bindings a prepared module takes.
template <class Prepared>
std::uint32_t binding_count(const Prepared& module) {
    if constexpr (requires { module.textures; }) {
        return static_cast<std::uint32_t>(module.textures.size());
    } else {
        return module.texture ? 1u : 0u;
    }
}

// The WGSL of a layer from its template below core/: the shared matrix helpers
// ("scale", "translate", "get_aspect_ratio_mat"), the texel type of each data texture
// ("<name>_dtype"), "flat_texel_coord", then each module slot in the order given.
std::string assemble_wgsl(std::string_view template_path,
                          std::initializer_list<std::pair<std::string_view, WGPUTextureFormat>> data_textures,
                          std::initializer_list<std::pair<std::string_view, std::string_view>> modules);
// The same from lists a draw collected.
std::string assemble_wgsl(std::string_view template_path,
                          std::span<const std::pair<std::string, WGPUTextureFormat>> data_textures,
                          std::span<const std::pair<std::string, std::string>> modules);

// Names of the objects of one layer's draw, so that validation messages name the layer.
struct DrawLabels {
    std::string bind_group_layout;  // "PointLayer BGL"
    std::string bind_group;         // "PointLayer BG"
    std::string shader;             // "point_layer.wgsl"
    std::string pipeline_layout;    // "Render Pipeline Layout" or "RectLayer PLD"
    std::string pipeline;           // "Render Pipeline" or "RectLayer RPD"
};

// The colour target every mark pipeline shares: Rgba8Unorm; colour SrcAlpha,
// OneMinusSrcAlpha, Add; alpha One, OneMinusSrcAlpha, Add; all channels written.
WGPUBlendState shared_blend_state();

// Per-instance data that a layer feeds through a vertex buffer rather than data
// textures: bound at vertex slot 0 and stepped once per instance.
struct InstanceBuffer {
    WGPUBuffer buffer = nullptr;
    std::uint64_t stride = 0;  // bytes per instance
    std::span<const WGPUVertexAttribute> attributes;
};

// The stencil programs a layer's pipeline comes with besides its plain one.
enum class StencilPrograms {
    None,
    // The pipelines that count windings in the pass's stencil (fragment entry
    // "fs_winding", which writes no colour) and that paint where they are not zero
    // (draw_range).
    CountWindings,
    // The plain pipeline paints each pixel once per stencil reference (draw_marked), and
    // one more, from the entries "vs_clear" and "fs_clear" (which writes no colour), sets
    // the stencil back to 0 over the plot rectangle (clear_marks).
    PaintOnce,
};

// A layer's compiled pipeline: the bind group layout of its bindings, its shader module
// (entry points "vs_main" and "fs_main") and a render pipeline with the shared colour
// target and no vertex buffers unless `instance_data` is given (its layout is used, not
// its buffer). Layers of a request with the same WGSL, bindings and state share one
// (Context::shared_pipeline), named by the first layer's labels. A layer whose data needs several draws (more than one binding or data
// texture holds) builds it once and records each draw with bindings of the same layout.
class LayerPipeline {
public:
    LayerPipeline(const gpu::Context& gpu, const Bindings& bindings, std::string_view wgsl, const DrawLabels& labels,
                  WGPUPrimitiveTopology topology, const InstanceBuffer* instance_data = nullptr,
                  StencilPrograms stencil = StencilPrograms::None);

    // Makes the bind group of `bindings`, restricts the pass to the plot rectangle and
    // records one draw, with `instance_data`'s buffer at vertex slot 0 when given. A
    // rectangle with no room in the output records nothing.
    void draw(const gpu::Context& gpu, gpu::RenderPassEncoder& pass, const ViewParams& view, const PlotRect& rect,
              const Bindings& bindings, std::uint32_t vertices, std::uint32_t instances,
              const InstanceBuffer* instance_data = nullptr) const;

    // For several draws over one bind group: makes the group of `bindings` and restricts
    // the pass to the plot rectangle; false, recording nothing, when the rectangle has no
    // room in the output.
    bool bind(const gpu::Context& gpu, gpu::RenderPassEncoder& pass, const ViewParams& view, const PlotRect& rect,
              const Bindings& bindings) const;
    // After bind: one instance of `count` vertices from `first`, with the pipeline of `use`.
    void draw_range(gpu::RenderPassEncoder& pass, gpu::StencilUse use, std::uint32_t first,
                    std::uint32_t count) const;
    // The same over the pass's index buffer: the indices [first, first + count).
    void draw_indexed_range(gpu::RenderPassEncoder& pass, gpu::StencilUse use, std::uint32_t first,
                            std::uint32_t count) const;
    // After bind, with StencilPrograms::PaintOnce: the vertices [first, first + count),
    // painting only where the stencil differs from the pass's reference.
    void draw_marked(gpu::RenderPassEncoder& pass, std::uint32_t first, std::uint32_t count) const;
    // After bind, with StencilPrograms::PaintOnce: the stencil back to 0 over the plot
    // rectangle, no colour written.
    void clear_marks(gpu::RenderPassEncoder& pass) const;

private:
    // The pipeline that draws with `use`; fails when the layer's has none.
    const gpu::RenderPipeline& pipeline_for(gpu::StencilUse use) const;

    gpu::BindGroupLayout layout_;
    gpu::RenderPipeline pipeline_;
    gpu::RenderPipeline count_windings_, cover_nonzero_, clear_marks_;
    std::string bind_group_label_;
    // Vertices per primitive where a long draw may be cut between primitives (a list).
    std::uint32_t split_step_ = 0;
};

// Builds the layer's pipeline with triangle strips (and `instance_data`'s vertex buffer
// when given) and records one draw of 4 vertices per instance. Everything it creates is
// dropped when it returns; the pass keeps what it
// needs.
void draw_instanced_strips(const gpu::Context& gpu, gpu::RenderPassEncoder& pass, const ViewParams& view,
                           const PlotRect& rect, const Bindings& bindings, std::string_view wgsl,
                           const DrawLabels& labels, std::uint32_t instances,
                           const InstanceBuffer* instance_data = nullptr);

// The most elements one data texture of the device holds (its largest side squared).
std::uint64_t data_texture_capacity(const gpu::Context& gpu);

// How many elements the shader can find in data textures made for `n` elements on a
// device whose 2-D textures have at most `max_texture_dimension` texels a side. A longer
// column is refused when uploaded; instances past one texture would read texels that hold
// no element and draw it at a made-up place.
std::uint32_t drawable_instances(std::size_t n, std::uint32_t max_texture_dimension);

}  // namespace kelvo::layers::mark_layer
