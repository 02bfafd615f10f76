/*
 * Builds what a mark layer draws with on the GPU. Bindings collects buffer, texture and sampler
 * entries, where each entry's binding number is its index, and turns them into a bind group
 * layout, a layout key and a bind group. Entries must therefore be added in the order the shader
 * declares them, and every buffer entry needs set_buffer before create_group. assemble_wgsl fills
 * a shader template with the shared WGSL helpers, the data texel types and the layer's modules.
 * LayerPipeline takes its pipelines from gpu.shared_pipeline under a key of everything that shapes
 * them; each draw first binds a viewport, a scissor and a fresh bind group.
 */
#include "core/layers/mark_pipeline.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/gpu/render_pass.hpp"
#include "core/number_text.hpp"
#include "core/numeric_cast.hpp"
#include "core/shader_modules.hpp"

namespace kelvo::layers::mark_layer {

// ---- Bindings -------------------------------------------------------------------------

std::uint32_t Bindings::buffer_entry(WGPUBufferBindingType type, std::uint64_t size, WGPUShaderStage visibility) {
    // The returned number is the binding that set_buffer takes; create_layout and create_group
    // number each entry by its index in entries_.
    Entry e;
    e.visibility = visibility;
    e.buffer_type = type;
    e.buffer_size = size;
    entries_.push_back(std::move(e));
    return next() - 1;
}

std::uint32_t Bindings::uniform_buffer(std::uint64_t size, WGPUShaderStage visibility) {
    return buffer_entry(WGPUBufferBindingType_Uniform, size, visibility);
}

std::uint32_t Bindings::read_only_storage_buffer(std::uint64_t size, WGPUShaderStage visibility) {
    return buffer_entry(WGPUBufferBindingType_ReadOnlyStorage, size, visibility);
}

void Bindings::set_buffer(std::uint32_t binding, const gpu::Buffer& buffer) {
    // at() throws for a number never handed out; a texture or sampler entry keeps BindingNotUsed
    // and is refused by name.
    Entry& e = entries_.at(binding);
    if (e.buffer_type == WGPUBufferBindingType_BindingNotUsed) fail("Binding {} is not a buffer binding", binding);
    // The entry keeps a clone of the handle, which create_group reads later through e.buffer.
    e.buffer = buffer.clone();
}

void Bindings::texture(const gpu::TextureView& view, WGPUTextureSampleType sample_type, WGPUShaderStage visibility) {
    // Texture and sampler entries return no number: their binding is the count of entries added
    // before them.
    Entry e;
    e.visibility = visibility;
    e.sample_type = sample_type;
    e.view = view.clone();
    entries_.push_back(std::move(e));
}

void Bindings::texture(const numeric_data::DataTexture& data, WGPUShaderStage visibility) {
    // The sample type comes from the data texture itself, so the layout entry matches the texture
    // it describes.
    texture(data.view, data.sample_type(), visibility);
}

void Bindings::filterable_texture(const gpu::TextureView& view, WGPUShaderStage visibility) {
    // Float is the sample type a filtering sampler may be used with, unlike UnfilterableFloat.
    texture(view, WGPUTextureSampleType_Float, visibility);
}

void Bindings::sampler(const gpu::Sampler& sampler, WGPUShaderStage visibility) {
    // create_layout declares every sampler entry as a Filtering sampler.
    Entry e;
    e.visibility = visibility;
    e.sampler = sampler.clone();
    entries_.push_back(std::move(e));
}

std::uint32_t Bindings::textures_in(WGPUShaderStage stage) const {
    // Visibility is a bit mask, so an entry visible to both the vertex and fragment stages counts
    // toward either stage asked for.
    std::uint32_t count = 0;
    for (const Entry& e : entries_)
        if (e.view && (e.visibility & stage) != 0) ++count;
    return count;
}

gpu::BindGroupLayout Bindings::create_layout(const gpu::Context& gpu, std::string_view label) const {
    std::vector<WGPUBindGroupLayoutEntry> layout_entries;
    layout_entries.reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const Entry& e = entries_[i];
        WGPUBindGroupLayoutEntry entry = WGPU_BIND_GROUP_LAYOUT_ENTRY_INIT;
        entry.binding = static_cast<std::uint32_t>(i);
        entry.visibility = e.visibility;
        // The kind is read from which field is set: a buffer type first, then a sampler, and
        // otherwise a texture, which is always declared 2D and single-sampled.
        if (e.buffer_type != WGPUBufferBindingType_BindingNotUsed) {
            entry.buffer.type = e.buffer_type;
            entry.buffer.hasDynamicOffset = false;
            // A minimum binding size of 0 leaves the size check to draw time, against the range
            // create_group binds.
            entry.buffer.minBindingSize = 0;
        } else if (e.sampler) {
            entry.sampler.type = WGPUSamplerBindingType_Filtering;
        } else {
            entry.texture.sampleType = e.sample_type;
            entry.texture.viewDimension = WGPUTextureViewDimension_2D;
            entry.texture.multisampled = false;
        }
        layout_entries.push_back(entry);
    }
    WGPUBindGroupLayoutDescriptor descriptor = WGPU_BIND_GROUP_LAYOUT_DESCRIPTOR_INIT;
    descriptor.label = gpu::label(label);
    descriptor.entryCount = layout_entries.size();
    descriptor.entries = layout_entries.data();
    gpu::BindGroupLayout layout(gpu::driver_call([&] { return wgpuDeviceCreateBindGroupLayout(gpu.device(), &descriptor); }));
    gpu.check();
    return layout;
}

// Entries that agree in visibility, buffer type, sampler, sample type and texture presence, in the
// same order, give the same key. Buffer sizes and the bound objects stay out of it, so layouts
// differing only in them share one pipeline.
std::string Bindings::layout_key() const {
    std::string key;
    for (const Entry& e : entries_) {
        key += fmt::format("{}:{}:{}:{}:{};", static_cast<std::uint64_t>(e.visibility),
                           static_cast<int>(e.buffer_type), e.sampler ? 1 : 0, static_cast<int>(e.sample_type),
                           e.view ? 1 : 0);
    }
    return key;
}

gpu::BindGroup Bindings::create_group(const gpu::Context& gpu, WGPUBindGroupLayout layout,
                                      std::string_view label) const {
    std::vector<WGPUBindGroupEntry> group_entries;
    group_entries.reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const Entry& e = entries_[i];
        WGPUBindGroupEntry entry = WGPU_BIND_GROUP_ENTRY_INIT;
        entry.binding = static_cast<std::uint32_t>(i);
        if (e.buffer_type != WGPUBufferBindingType_BindingNotUsed) {
            // A buffer entry declared but never given a buffer is refused here, by the group's
            // label, before the driver sees it.
            if (!e.buffer) fail("{}: binding {} was given no buffer", label, i);
            entry.buffer = e.buffer.get();
            entry.offset = 0;
            // Each buffer is bound from offset 0 for the size declared with its entry.
            entry.size = e.buffer_size;
        } else if (e.sampler) {
            entry.sampler = e.sampler.get();
        } else {
            entry.textureView = e.view.get();
        }
        group_entries.push_back(entry);
    }
    WGPUBindGroupDescriptor descriptor = WGPU_BIND_GROUP_DESCRIPTOR_INIT;
    descriptor.label = gpu::label(label);
    descriptor.layout = layout;
    descriptor.entryCount = group_entries.size();
    descriptor.entries = group_entries.data();
    gpu::BindGroup group(gpu::driver_call([&] { return wgpuDeviceCreateBindGroup(gpu.device(), &descriptor); }));
    gpu.check();
    return group;
}

namespace {

// Each builder step consumes the builder and returns the next, so the result is reassigned every
// time. Shared helpers and placement code come first, then each data texture's texel type is
// injected under its name, then the flat texel coordinate helper, and the layer's modules last.
template <class Textures, class Modules>
std::string assemble(std::string_view template_path, const Textures& data_textures, const Modules& modules) {
    namespace sm = shader_modules;
    sm::ShaderBuilder builder = sm::ShaderBuilder(shaders::source(template_path))
                                    .define("scale", sm::SCALE_WGSL)
                                    .define("translate", sm::TRANSLATE_WGSL)
                                    .define("get_aspect_ratio_mat", sm::GET_ASPECT_RATIO_MAT_WGSL)
                                    .define("gpu_placement", shaders::source("placement/gpu_placement.wgsl"));
    for (const auto& [name, format] : data_textures)
        builder = std::move(builder).inject_dtype(name, sm::texel_type_of(format));
    builder = std::move(builder).define("flat_texel_coord", sm::FLAT_TEXEL_COORD_WGSL);
    for (const auto& [slot, text] : modules) builder = std::move(builder).define(slot, text);
    return std::move(builder).finish();
}

}  // namespace

// The same assembly for names known at compile time; the span overload below takes owned strings
// built at run time.
std::string assemble_wgsl(std::string_view template_path,
                          std::initializer_list<std::pair<std::string_view, WGPUTextureFormat>> data_textures,
                          std::initializer_list<std::pair<std::string_view, std::string_view>> modules) {
    return assemble(template_path, data_textures, modules);
}

std::string assemble_wgsl(std::string_view template_path,
                          std::span<const std::pair<std::string, WGPUTextureFormat>> data_textures,
                          std::span<const std::pair<std::string, std::string>> modules) {
    return assemble(template_path, data_textures, modules);
}

// ---- Pipeline and draw ----------------------------------------------------------------

WGPUBlendState shared_blend_state() {
    // Colour blends by the source alpha (straight alpha over); alpha accumulates as src + dst × (1
    // − src alpha). E.g. alpha 0.5 over an opaque target keeps 0.5 + 1 × 0.5 = 1.
    WGPUBlendState blend = WGPU_BLEND_STATE_INIT;
    blend.color.srcFactor = WGPUBlendFactor_SrcAlpha;
    blend.color.dstFactor = WGPUBlendFactor_OneMinusSrcAlpha;
    blend.color.operation = WGPUBlendOperation_Add;
    blend.alpha.srcFactor = WGPUBlendFactor_One;
    blend.alpha.dstFactor = WGPUBlendFactor_OneMinusSrcAlpha;
    blend.alpha.operation = WGPUBlendOperation_Add;
    return blend;
}

namespace {

// The scissor rectangle must lie inside the render target, or the pass is invalid; the
// part of the plot rectangle outside the output shows nothing anyway.
struct Scissor {
    std::uint32_t x = 0, y = 0, width = 0, height = 0;
};

Scissor clip_scissor(const PlotRect& rect, const ViewParams& view) {
    // The scissor starts at rect.top, the same corner the viewport starts from in bind.
    const auto x = saturating_cast<std::uint32_t>(rect.left);
    const auto y = saturating_cast<std::uint32_t>(rect.top);
    const auto w = saturating_cast<std::uint32_t>(rect.width);
    const auto h = saturating_cast<std::uint32_t>(rect.height);
    Scissor s;
    // The origin is clamped to the output, so the subtraction below never goes below zero; e.g.
    // left 790, width 100 on an 800-wide output gives x 790 and width 10.
    s.x = std::min(x, view.width);
    s.y = std::min(y, view.height);
    s.width = std::min<std::uint64_t>(w, view.width - s.x);
    s.height = std::min<std::uint64_t>(h, view.height - s.y);
    return s;
}

// The GPU draws a layer through a viewport on its area inside the margins. Checked here,
// so that margins such as -1e9 are refused by name rather than by the GPU's validation.
void check_viewport_range(const PlotRect& rect, std::uint32_t max_dimension) {
    // The device's viewport: at most one texture side across, its edges within twice that
    // on either side of the output's origin.
    const double side = max_dimension;
    const auto check = [&](std::string_view start_key, float start, std::string_view end_key, float end, float extent,
                           std::string_view across) {
        // Start plus extent is summed in double so a large float start does not round the end off.
        const double stop = static_cast<double>(start) + static_cast<double>(extent);
        // With max_dimension 8192 the area may be at most 8192 wide and must lie within −16384 and
        // 16383. A NaN fails every comparison and is refused.
        if (extent <= side && start >= -2.0 * side && stop <= 2.0 * side - 1.0) return;
        // When the rectangle comes from the layer's own bounds, the message names the keys as
        // bounds.margin_*.
        const std::string_view prefix = rect.own_bounds ? "bounds." : "";
        fail("{}{} {} and {}{} {} make the plot area {} pixels {} starting at {}: the GPU draws areas at most {} pixels "
             "{} that start and end within {} and {}",
             prefix, start_key, shortest_text(start), prefix, end_key, shortest_text(end), shortest_text(extent), across,
             shortest_text(start), max_dimension, across, -2.0 * side, 2.0 * side - 1.0);
    };
    check("margin_left", rect.left, "margin_right", rect.right, rect.width, "wide");
    check("margin_top", rect.top, "margin_bottom", rect.bottom, rect.height, "high");
}

}  // namespace

LayerPipeline::LayerPipeline(const gpu::Context& gpu, const Bindings& bindings, std::string_view wgsl,
                             const DrawLabels& labels, WGPUPrimitiveTopology topology,
                             const InstanceBuffer* instance_data, StencilPrograms stencil)
    : bind_group_label_(labels.bind_group), split_step_(topology == WGPUPrimitiveTopology_TriangleList ? 3 : 0) {
    // The key holds topology, stencil mode, binding layout, instance stride and attributes, and
    // finally the WGSL text itself. Layers whose key matches take one shared pipeline instead of
    // each building their own.
    std::string key = fmt::format("{}|{}|{}|", static_cast<int>(topology), static_cast<int>(stencil),
                                  bindings.layout_key());
    if (instance_data) {
        key += fmt::format("{}", instance_data->stride);
        for (const WGPUVertexAttribute& a : instance_data->attributes)
            key += fmt::format(":{},{},{}", static_cast<int>(a.format), a.offset, a.shaderLocation);
    }
    key += '|';
    key += wgsl;
    // The lambda builds the pipeline set for this key; the members below clone what the shared
    // entry holds.
    const gpu::Context::SharedPipeline& shared = gpu.shared_pipeline(key, [&] {
        gpu::BindGroupLayout layout = bindings.create_layout(gpu, labels.bind_group_layout);
        gpu::ShaderModule module = gpu.create_shader_module(labels.shader, wgsl);
        gpu::PipelineLayout pipeline_layout = gpu::create_pipeline_layout(gpu, labels.pipeline_layout, layout.get());
        const WGPUBlendState blend = shared_blend_state();
        // Instance data is the only vertex buffer, stepped once per instance; without it the
        // pipeline declares no vertex buffers.
        WGPUVertexBufferLayout per_instance = WGPU_VERTEX_BUFFER_LAYOUT_INIT;
        if (instance_data) {
            per_instance.stepMode = WGPUVertexStepMode_Instance;
            per_instance.arrayStride = instance_data->stride;
            per_instance.attributeCount = instance_data->attributes.size();
            per_instance.attributes = instance_data->attributes.data();
        }
        gpu::RenderPipelineDesc desc{.label = labels.pipeline,
                                     .layout = pipeline_layout.get(),
                                     .module = module.get(),
                                     .topology = topology,
                                     .blend = &blend,
                                     .vertex_buffers = instance_data ? std::span(&per_instance, 1)
                                                                     : std::span<const WGPUVertexBufferLayout>()};
        // PaintOnce adds a second pipeline from vs_clear and fs_clear with no vertex buffers,
        // which clear_marks draws.
        if (stencil == StencilPrograms::PaintOnce) {
            desc.stencil = gpu::StencilUse::PaintOnce;
            gpu::Context::SharedPipeline made{std::move(layout), gpu::create_render_pipeline(gpu, desc)};
            const std::string clear_label = labels.pipeline + " Clear Marks";
            desc.label = clear_label;
            desc.stencil = gpu::StencilUse::ClearMarks;
            desc.vertex_entry = "vs_clear";
            desc.fragment_entry = "fs_clear";
            desc.vertex_buffers = {};
            made.clear_marks = gpu::create_render_pipeline(gpu, desc);
            return made;
        }
        gpu::Context::SharedPipeline made{std::move(layout), gpu::create_render_pipeline(gpu, desc)};
        // Only CountWindings adds two more pipelines on the same vertex stage and buffers:
        // fs_winding with StencilUse::CountWindings, then fs_main with CoverNonzero.
        if (stencil != StencilPrograms::CountWindings) return made;
        const std::string count_label = labels.pipeline + " Count Windings";
        desc.label = count_label;
        desc.stencil = gpu::StencilUse::CountWindings;
        desc.fragment_entry = "fs_winding";
        made.count_windings = gpu::create_render_pipeline(gpu, desc);
        const std::string cover_label = labels.pipeline + " Cover Nonzero";
        desc.label = cover_label;
        desc.stencil = gpu::StencilUse::CoverNonzero;
        desc.fragment_entry = "fs_main";
        made.cover_nonzero = gpu::create_render_pipeline(gpu, desc);
        return made;
    });
    // Stencil pipelines stay empty unless the shared entry made them; pipeline_for and clear_marks
    // refuse to use an empty one.
    layout_ = shared.layout.clone();
    pipeline_ = shared.pipeline.clone();
    if (shared.count_windings) count_windings_ = shared.count_windings.clone();
    if (shared.cover_nonzero) cover_nonzero_ = shared.cover_nonzero.clone();
    if (shared.clear_marks) clear_marks_ = shared.clear_marks.clone();
}

bool LayerPipeline::bind(const gpu::Context& gpu, gpu::RenderPassEncoder& pass, const ViewParams& view,
                         const PlotRect& rect, const Bindings& bindings) const {
    // A plot rectangle with no area inside the output shows nothing; an empty or
    // negative viewport would make the whole pass invalid instead.
    const Scissor scissor = clip_scissor(rect, view);
    // Negated tests so that a NaN width or height also returns false. Then nothing is drawn, and
    // no bind group is made.
    if (!(rect.width > 0.0f) || !(rect.height > 0.0f) || scissor.width == 0 || scissor.height == 0) return false;
    check_viewport_range(rect, gpu.max_texture_dimension_2d());
    pass.before_bind_group();
    gpu::BindGroup group = bindings.create_group(gpu, layout_.get(), bind_group_label_);

    // The viewport spans the whole plot rectangle, even past the output; the scissor then keeps
    // drawing inside the render target.
    pass.set_viewport(rect.left, rect.top, rect.width, rect.height, 0.0f, 1.0f);
    pass.set_scissor_rect(scissor.x, scissor.y, scissor.width, scissor.height);
    pass.set_bind_group(0, group.get());
    return true;
}

const gpu::RenderPipeline& LayerPipeline::pipeline_for(gpu::StencilUse use) const {
    // Any use other than CountWindings or CoverNonzero draws with the main pipeline.
    const gpu::RenderPipeline& pipeline = use == gpu::StencilUse::CountWindings  ? count_windings_
                                          : use == gpu::StencilUse::CoverNonzero ? cover_nonzero_
                                                                                 : pipeline_;
    if (!pipeline) fail("The layer's pipeline was made without its stencil programs");
    return pipeline;
}

void LayerPipeline::draw_range(gpu::RenderPassEncoder& pass, gpu::StencilUse use, std::uint32_t first,
                               std::uint32_t count) const {
    pass.set_pipeline(pipeline_for(use).get());
    // split_step_ is 3 for triangle lists and 0 for other topologies, and is passed with every
    // draw.
    pass.draw(count, 1, first, 0, split_step_);
}

void LayerPipeline::draw_indexed_range(gpu::RenderPassEncoder& pass, gpu::StencilUse use, std::uint32_t first,
                                       std::uint32_t count) const {
    pass.set_pipeline(pipeline_for(use).get());
    pass.draw_indexed(count, 1, first, 0, 0, split_step_);
}

void LayerPipeline::draw_marked(gpu::RenderPassEncoder& pass, std::uint32_t first, std::uint32_t count) const {
    // The main pipeline whatever the layer's stencil mode, for the draw between the stencil
    // passes.
    pass.set_pipeline(pipeline_.get());
    pass.draw(count, 1, first, 0, split_step_);
}

void LayerPipeline::clear_marks(gpu::RenderPassEncoder& pass) const {
    if (!clear_marks_) fail("The layer's pipeline was made without its stencil programs");
    pass.set_pipeline(clear_marks_.get());
    // Three vertices, one instance, starting at vertex 0.
    pass.draw(3, 1, 0, 0);
}

void LayerPipeline::draw(const gpu::Context& gpu, gpu::RenderPassEncoder& pass, const ViewParams& view,
                         const PlotRect& rect, const Bindings& bindings, std::uint32_t vertices,
                         std::uint32_t instances, const InstanceBuffer* instance_data) const {
    // When bind finds no visible area, neither the pipeline nor the vertex buffer is set.
    if (!bind(gpu, pass, view, rect, bindings)) return;
    pass.set_pipeline(pipeline_.get());
    if (instance_data) pass.set_vertex_buffer(0, instance_data->buffer);
    pass.draw(vertices, instances, 0, 0, split_step_);
    gpu.check();
}

void draw_instanced_strips(const gpu::Context& gpu, gpu::RenderPassEncoder& pass, const ViewParams& view,
                           const PlotRect& rect, const Bindings& bindings, std::string_view wgsl,
                           const DrawLabels& labels, std::uint32_t instances, const InstanceBuffer* instance_data) {
    // Each instance is a four-vertex strip; the pipeline is built through the shared key, so
    // repeated draws of one layer reuse it.
    const LayerPipeline pipeline(gpu, bindings, wgsl, labels, WGPUPrimitiveTopology_TriangleStrip, instance_data);
    pipeline.draw(gpu, pass, view, rect, bindings, 4, instances, instance_data);
}

std::uint64_t data_texture_capacity(const gpu::Context& gpu) {
    // Texels of a square texture at the device's largest side. Counted in 64 bits because a side
    // of 65536 gives 4294967296, past the uint32 range.
    const std::uint64_t side = gpu.max_texture_dimension_2d();
    return side * side;
}

std::uint32_t drawable_instances(std::size_t n, std::uint32_t max_texture_dimension) {
    const std::uint64_t side = max_texture_dimension;
    const std::uint64_t capacity = side * side;
    // Clamped first to the texture capacity, then to the uint32 count a draw takes; e.g. n = 10^9
    // with side 16384 gives 268435456.
    const std::uint64_t drawable = std::min<std::uint64_t>(n, capacity);
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(drawable, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace kelvo::layers::mark_layer
