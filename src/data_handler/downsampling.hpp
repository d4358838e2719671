// Reduction of a block of samples window by window, and the k-th-smallest selection its median uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "data_handler/enums.hpp"
#include "data_handler/errors.hpp"
#include "utils/result.hpp"

namespace tevo::dh {

// Cuts data into consecutive windows of window_size samples (a last partial window is ignored)
// and reduces each to one value, or to two (smallest, then largest) for Extremes. A NaN in a Max,
// Min or Extremes window gives NaN for that value. window_size 0 is refused.
result<std::vector<double>, signal_error> apply_downsampling(std::span<const double> data,
                                                             std::uint64_t window_size,
                                                             DownsamplingOperations operation);

// Reorders values so that values[k] holds the value of rank k (rank 0 the smallest), nothing
// after it is smaller and nothing before it larger. Expected linear time, O(n log n) at worst. Values are compared with
// < and > only, so a NaN counts as equal to whatever it meets; the call stays in bounds and ends
// whatever the values are. k must be below values.size().
double select_kth(std::span<double> values, std::size_t k) noexcept;

}  // namespace tevo::dh
