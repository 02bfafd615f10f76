// The GPU room of the reduction (reduce.hpp): the shader's answers read back from the
// device. The callers have opened the device and checked that the column fits it.
#pragma once

#include <cstdint>

#include "core/compute/reduce.hpp"

namespace kelvo::compute::reduce {

// The extent of a Float32 column as the shader leaves it.
Extent gpu_extent(const gpu::Context& gpu, const NumericData& data, const EmphasisCriteriaList& filtering,
                  const EmphasisCriteriaList& selection);

// The shader's histogram of a Float32 column, 1 to 256 bins.
Histogram gpu_histogram(const gpu::Context& gpu, const NumericData& data, std::uint32_t num_bins, float data_min,
                        float data_max, const EmphasisCriteriaList& filtering, const EmphasisCriteriaList& selection);

}  // namespace kelvo::compute::reduce
