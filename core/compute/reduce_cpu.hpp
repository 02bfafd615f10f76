// The CPU room of the reduction (reduce.hpp): every column in its own arithmetic, and
// the shader's answers computed on the computing threads for a CPU adapter or a refused
// device.
#pragma once

#include <cstdint>

#include "core/compute/reduce.hpp"

namespace kelvo::compute::reduce {

// The extent of any column, compared in its own element type.
Extent cpu_extent(const NumericData& data, const EmphasisCriteriaList& filtering,
                  const EmphasisCriteriaList& selection);

// The extent the shader would leave, bit for bit: its workgroups of 64 lanes, their
// identities and their tree of min and max.
Extent shader_extent_on_cpu(const NumericData& data, const EmphasisCriteriaList& filtering,
                            const EmphasisCriteriaList& selection);

// The histogram of any column (see reduce_histogram_with_known_extent): the shader's f32
// bins for Float32, numpy's f64 bins for Float64, exact bins for integers over
// whole-number ends.
Histogram cpu_histogram(const NumericData& data, std::uint32_t num_bins, const ExactValue& data_min,
                        const ExactValue& data_max, const EmphasisCriteriaList& filtering,
                        const EmphasisCriteriaList& selection);

}  // namespace kelvo::compute::reduce
