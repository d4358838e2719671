#include "data_handler/spectrum.hpp"

#include <cmath>

#include "data_handler/fft.hpp"

namespace tevo::dh {

result<spectrum, signal_error> calculate_fft_data(std::span<const double> data, double fs) {
  // fs = 0 would make every frequency 0 and hide the data; NaN or infinite rates say nothing.
  if (!(std::isfinite(fs) && fs > 0.0)) return unexpected{signal_error::sampling_rate};
  spectrum out;
  const std::size_t n = data.size();
  if (n <= 1) return out;

  const double dt = 1.0 / fs;
  const double df = 1.0 / (dt * static_cast<double>(n));
  // A rate so small that dt * n overflows leaves every frequency 0, and 0 Hz is never kept.
  if (!(df > 0.0)) return out;
  // Bins 1 .. (n - 1) / 2 carry positive frequencies (for odd n bin (n - 1) / 2 too, as in the
  // symmetric DFT layout); the others are zero or negative and never kept.
  const std::size_t positive_end = (n + 1) / 2;
  std::size_t kept = 0;
  while (kept + 1 < positive_end && static_cast<double>(kept + 1) * df < 80.0) ++kept;
  if (kept == 0) return out;

  std::vector<cplx> bins(n);
  fft_forward_real(data, bins);
  out.freqs.resize(kept);
  out.amplitudes.resize(kept);
  const double half_fs = fs * 0.5;
  for (std::size_t i = 0; i < kept; ++i) {
    const std::size_t m = i + 1;
    out.freqs[i] = static_cast<double>(m) * df;
    out.amplitudes[i] = std::hypot(bins[m].re, bins[m].im) / half_fs;
  }
  return out;
}

}  // namespace tevo::dh
