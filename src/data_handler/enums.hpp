// The signal-processing enum classes shared by the core and the Python layer, each listed once.
#pragma once

#include <cstdint>

#include "utils/enum_member.hpp"

namespace tevo::dh {

// Which mains-noise notch (or both) remove_env_noise applies.
#define TEVO_NOISE_TYPES(X) X(FIFTY, 0) X(SIXTY, 1) X(FIFTY_AND_SIXTY, 2)

// How apply_downsampling reduces one window.
#define TEVO_DOWNSAMPLING_OPERATIONS(X) \
  X(Mean, 0) X(Median, 1) X(Max, 2) X(Min, 3) X(Sum, 4) X(First, 5) X(Last, 6) X(Extremes, 7)

enum class NoiseTypes : std::uint8_t { TEVO_NOISE_TYPES(TEVO_ENUM_VALUE) };
enum class DownsamplingOperations : std::uint8_t { TEVO_DOWNSAMPLING_OPERATIONS(TEVO_ENUM_VALUE) };

inline constexpr utils::enum_member noise_types_members[] = {TEVO_NOISE_TYPES(TEVO_ENUM_MEMBER)};
inline constexpr utils::enum_member downsampling_operations_members[] = {
    TEVO_DOWNSAMPLING_OPERATIONS(TEVO_ENUM_MEMBER)};

}  // namespace tevo::dh
