// Argument errors of the signal-processing functions. The Python layer raises them as ValueError
// with message(); they are found before any state changes.
#pragma once

#include <cstdint>
#include <string_view>

namespace tevo::dh {

enum class signal_error : std::uint8_t {
  band_edges,     // a band design with fl not below fu, or a NaN edge
  channel,        // a filter-bank channel of 32 or more
  window_size,    // a downsampling window of 0 samples
  sampling_rate,  // a sampling rate that is not finite and positive
  cut_off,        // a filter class's cut-off or band edge not finite or outside (0, fs/2)
  notch_rate,     // a filter-bank rate at which a notch in use is not below fs/2
  samples,        // a filter-bank sample that is NaN or infinite
  results,        // filter-bank results or delay lines that would not be finite
};

constexpr std::string_view message(signal_error e) noexcept {
  switch (e) {
    case signal_error::band_edges:
      return "ERROR: Lower half-power frequency is smaller than higher half-power frequency";
    case signal_error::channel:
      return "channel must be below 32";
    case signal_error::window_size:
      return "window_size must be at least 1";
    case signal_error::sampling_rate:
      return "fs must be finite and positive";
    case signal_error::cut_off:
      return "cut-off frequencies must be finite and between 0 and fs/2 (both excluded)";
    case signal_error::notch_rate:
      return "fs is too low for the mains notch: fs must be above 102 for FIFTY and above 122 for "
             "SIXTY or FIFTY_AND_SIXTY (the notch's upper edge must lie below fs/2)";
    case signal_error::samples:
      return "data must hold finite numbers only (no NaN or infinity)";
    case signal_error::results:
      return "data must give finite results only (no NaN or infinity)";
  }
  return "invalid argument";
}

}  // namespace tevo::dh
