// Values of the signal-processing enum classes shared by the core and the Python layer.
#pragma once

#include <cstdint>

namespace tevo::dh {

// Which mains-noise notch (or both) remove_env_noise applies.
enum class NoiseTypes : std::uint8_t {
  FIFTY = 0,
  SIXTY = 1,
  FIFTY_AND_SIXTY = 2,
};

// How apply_downsampling reduces one window.
enum class DownsamplingOperations : std::uint8_t {
  Mean = 0,
  Median = 1,
  Max = 2,
  Min = 3,
  Sum = 4,
  First = 5,
  Last = 6,
  Extremes = 7,
};

}  // namespace tevo::dh
