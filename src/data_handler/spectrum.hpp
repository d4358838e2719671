// Amplitude spectrum of one block of samples over the EEG range: the positive DFT bins below 80 Hz.
#pragma once

#include <span>
#include <vector>

#include "data_handler/errors.hpp"
#include "utils/result.hpp"

namespace tevo::dh {

struct spectrum {
  std::vector<double> freqs;       // Hz, 0 < f < 80, increasing
  std::vector<double> amplitudes;  // of the bin at the same index, scaled by 2 / fs
};

// No window, no mean removal, no padding. fs must be finite and positive.
result<spectrum, signal_error> calculate_fft_data(std::span<const double> data, double fs);

}  // namespace tevo::dh
