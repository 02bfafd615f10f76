// Reductions of one column over its filtered (background) and filtered-and-selected
// (foreground) elements in one pass. The host dispatches the column in chunks; each
// chunk starts at element base_offset and holds num_elements elements.

struct ReduceUniforms {
    mode: u32,
    num_elements: u32,
    num_bins: u32,
    data_min: f32,
    data_max: f32,
    base_offset: u32,
}

@group(0) @binding(0) var<uniform> uniforms: ReduceUniforms;
@group(0) @binding(1) var input: texture_2d<{{input_dtype}}>;
@group(0) @binding(2) var<storage, read_write> output: array<f32>;
@group(0) @binding(3) var<storage, read_write> output_hist: array<atomic<u32>>;

const WORKGROUP_SIZE: u32 = 64u;
const MAX_HISTOGRAM_BINS: u32 = 256u;
const MODE_MIN: u32 = 0u;
const MODE_MAX: u32 = 1u;
const MODE_SUM: u32 = 2u;
const MODE_EXTENT: u32 = 3u;
const MODE_HISTOGRAM: u32 = 4u;
const MODE_COUNT: u32 = 5u;
const MODE_MEAN: u32 = 6u;

// Slot a: min, max, sum, extent minimum, mean sum. Slot b: extent maximum, mean count.
var<workgroup> shared_bg_a: array<f32, 64>;
var<workgroup> shared_bg_b: array<f32, 64>;
var<workgroup> shared_fg_a: array<f32, 64>;
var<workgroup> shared_fg_b: array<f32, 64>;
var<workgroup> local_hist_bg: array<atomic<u32>, 256>;
var<workgroup> local_hist_fg: array<atomic<u32>, 256>;

{{flat_texel_coord}}

{{filtering_wgsl}}

{{selection_wgsl}}

fn pos_inf() -> f32 {
    return 0x1.fffffep+127f;
}

fn neg_inf() -> f32 {
    return -0x1.fffffep+127f;
}

// Only numbers are reduced: NaN and the infinities are recognised by their bits, since a
// comparison of a value with itself may be folded away.
fn is_number(x: f32) -> bool {
    return (bitcast<u32>(x) & 0x7fffffffu) < 0x7f800000u;
}

fn load_input(flat_index: u32) -> f32 {
    return f32(textureLoad(input, flat_texel_coord(flat_index, textureDimensions(input).x), 0).x);
}

fn identity_a(mode: u32) -> f32 {
    if (mode == MODE_MIN || mode == MODE_EXTENT) {
        return pos_inf();
    }
    if (mode == MODE_MAX) {
        return neg_inf();
    }
    return 0.0;
}

fn identity_b(mode: u32) -> f32 {
    if (mode == MODE_EXTENT) {
        return neg_inf();
    }
    return 0.0;
}

fn load_a(mode: u32, v: f32) -> f32 {
    if (mode == MODE_COUNT) {
        return 1.0;
    }
    return v;
}

fn load_b(mode: u32, v: f32) -> f32 {
    if (mode == MODE_EXTENT) {
        return v;
    }
    if (mode == MODE_MEAN) {
        return 1.0;
    }
    return 0.0;
}

fn combine_a(mode: u32, a: f32, b: f32) -> f32 {
    if (mode == MODE_MIN || mode == MODE_EXTENT) {
        return min(a, b);
    }
    if (mode == MODE_MAX) {
        return max(a, b);
    }
    return a + b;
}

fn combine_b(mode: u32, a: f32, b: f32) -> f32 {
    if (mode == MODE_EXTENT) {
        return max(a, b);
    }
    return a + b;
}

@compute @workgroup_size(64, 1, 1)
fn main_scalar(
    @builtin(global_invocation_id) gid: vec3<u32>,
    @builtin(local_invocation_id) lid: vec3<u32>,
    @builtin(workgroup_id) wid: vec3<u32>,
) {
    let mode = uniforms.mode;
    let flat_index = uniforms.base_offset + gid.x;
    let in_bounds = gid.x < uniforms.num_elements;
    var v = 0.0;
    if (in_bounds) {
        v = load_input(flat_index);
    }
    // NaN and the infinities take part in no reduction, wherever they stand.
    let is_bg = in_bounds && is_number(v) && is_filtered_in(flat_index);
    let is_fg = is_bg && is_selected_in(flat_index);
    let l = lid.x;

    if (is_bg) {
        shared_bg_a[l] = load_a(mode, v);
        shared_bg_b[l] = load_b(mode, v);
    } else {
        shared_bg_a[l] = identity_a(mode);
        shared_bg_b[l] = identity_b(mode);
    }
    if (is_fg) {
        shared_fg_a[l] = load_a(mode, v);
        shared_fg_b[l] = load_b(mode, v);
    } else {
        shared_fg_a[l] = identity_a(mode);
        shared_fg_b[l] = identity_b(mode);
    }
    workgroupBarrier();

    for (var stride = WORKGROUP_SIZE / 2u; stride > 0u; stride = stride / 2u) {
        if (l < stride) {
            shared_bg_a[l] = combine_a(mode, shared_bg_a[l], shared_bg_a[l + stride]);
            shared_bg_b[l] = combine_b(mode, shared_bg_b[l], shared_bg_b[l + stride]);
            shared_fg_a[l] = combine_a(mode, shared_fg_a[l], shared_fg_a[l + stride]);
            shared_fg_b[l] = combine_b(mode, shared_fg_b[l], shared_fg_b[l + stride]);
        }
        workgroupBarrier();
    }

    if (l == 0u) {
        let w = wid.x;
        if (mode == MODE_EXTENT || mode == MODE_MEAN) {
            output[4u * w] = shared_bg_a[0];
            output[4u * w + 1u] = shared_bg_b[0];
            output[4u * w + 2u] = shared_fg_a[0];
            output[4u * w + 3u] = shared_fg_b[0];
        } else {
            output[2u * w] = shared_bg_a[0];
            output[2u * w + 1u] = shared_fg_a[0];
        }
    }
}

// The bin of a number v: an empty or NaN range counts it in bin 0, and the result is kept
// below num_bins whatever the arithmetic gives.
fn histogram_bin(v: f32) -> u32 {
    let num_bins = uniforms.num_bins;
    let range = uniforms.data_max - uniforms.data_min;
    var bin = 0u;
    if (range > 0.0) {
        let t = (v - uniforms.data_min) / range * f32(num_bins);
        if ((bitcast<u32>(t) & 0x7fffffffu) <= 0x7f800000u) {
            bin = u32(clamp(t, 0.0, f32(num_bins) - 1.0));
        }
    }
    return min(bin, min(num_bins, MAX_HISTOGRAM_BINS) - 1u);
}

@compute @workgroup_size(64, 1, 1)
fn main_histogram(
    @builtin(global_invocation_id) gid: vec3<u32>,
    @builtin(local_invocation_id) lid: vec3<u32>,
) {
    // Cleared here rather than trusting workgroup memory to start zeroed: some drivers
    // hand a workgroup the values an earlier dispatch left there.
    for (var bin = lid.x; bin < MAX_HISTOGRAM_BINS; bin = bin + WORKGROUP_SIZE) {
        atomicStore(&local_hist_bg[bin], 0u);
        atomicStore(&local_hist_fg[bin], 0u);
    }
    workgroupBarrier();

    let flat_index = uniforms.base_offset + gid.x;
    var v = 0.0;
    if (gid.x < uniforms.num_elements) {
        v = load_input(flat_index);
    }
    // NaN and the infinities have no bin.
    if (gid.x < uniforms.num_elements && is_number(v) && is_filtered_in(flat_index)) {
        let bin = histogram_bin(v);
        atomicAdd(&local_hist_bg[bin], 1u);
        if (is_selected_in(flat_index)) {
            atomicAdd(&local_hist_fg[bin], 1u);
        }
    }
    workgroupBarrier();

    let num_bins = min(uniforms.num_bins, MAX_HISTOGRAM_BINS);
    for (var bin = lid.x; bin < num_bins; bin = bin + WORKGROUP_SIZE) {
        let bg = atomicLoad(&local_hist_bg[bin]);
        if (bg > 0u) {
            atomicAdd(&output_hist[bin], bg);
        }
        let fg = atomicLoad(&local_hist_fg[bin]);
        if (fg > 0u) {
            atomicAdd(&output_hist[uniforms.num_bins + bin], fg);
        }
    }
}
