#include "data_handler/filter_tevo.hpp"

#include <algorithm>
#include <cmath>

namespace tevo::dh {

namespace {

struct bank_designs {
  BandStopFilter notch_50hz;
  BandStopFilter notch_60hz;
  BandPassFilter band_pass;
};

// The fixed edges always satisfy fl < fu, so the designs cannot be refused.
bank_designs designs_for(double fs) noexcept {
  return {*design_band_stop(fs, 49.0, 51.0), *design_band_stop(fs, 59.0, 61.0),
          *design_band_pass(fs, 30.0, 32.0)};
}

// The upper edge of the highest notch remove_env_noise applies for the noise type; the band-pass
// edge (32 Hz) lies below both.
double highest_notch_edge(NoiseTypes noise_type) noexcept {
  return noise_type == NoiseTypes::FIFTY ? 51.0 : 61.0;
}

// One NaN or infinity would stay in a channel's delay line and spoil every later result.
bool all_finite(std::span<const double> samples) noexcept {
  return std::all_of(samples.begin(), samples.end(), [](double v) { return std::isfinite(v); });
}

// A delay line that overflowed would spoil every later result of its channel.
template <class F>
bool finite_delay_line(const F& f) noexcept {
  return std::isfinite(f.w0) && std::isfinite(f.w1) && std::isfinite(f.w2) && std::isfinite(f.w3) &&
         std::isfinite(f.w4);
}

}  // namespace

filter_banks::filter_banks() noexcept : env_noise_type_(NoiseTypes::FIFTY_AND_SIXTY) {
  const bank_designs d = designs_for(250.0);
  notch_50hz_.filters.fill(d.notch_50hz);
  notch_60hz_.filters.fill(d.notch_60hz);
  band_pass_.filters.fill(d.band_pass);
}

result<void, signal_error> filter_banks::set_env_noise_filter_cfg(NoiseTypes noise_type,
                                                                  double fs) noexcept {
  // A rate that is not finite and positive would leave every bank answering NaN.
  if (!(std::isfinite(fs) && fs > 0.0)) return unexpected{signal_error::sampling_rate};
  // At or above fs/2 a notch design is unstable: its outputs grow without bound.
  if (!(highest_notch_edge(noise_type) < fs / 2.0)) return unexpected{signal_error::notch_rate};
  const bank_designs d = designs_for(fs);
  std::lock_guard env_lock(env_noise_mutex_);
  std::lock_guard lock50(notch_50hz_.mutex);
  std::lock_guard lock60(notch_60hz_.mutex);
  std::lock_guard lock_bp(band_pass_.mutex);
  env_noise_type_ = noise_type;
  notch_50hz_.filters.fill(d.notch_50hz);
  notch_60hz_.filters.fill(d.notch_60hz);
  band_pass_.filters.fill(d.band_pass);
  return {};
}

bool filter_banks::through_notches(NoiseTypes noise_type, channel_filters& f, std::span<double> samples) noexcept {
  switch (noise_type) {
    case NoiseTypes::FIFTY:
      filter(f.notch_50hz, samples);
      return all_finite(samples) && finite_delay_line(f.notch_50hz);
    case NoiseTypes::SIXTY:
      filter(f.notch_60hz, samples);
      return all_finite(samples) && finite_delay_line(f.notch_60hz);
    case NoiseTypes::FIFTY_AND_SIXTY:
      filter(f.notch_50hz, samples);
      filter(f.notch_60hz, samples);
      // A 50 Hz output that overflowed shows in the 60 Hz delay line.
      return all_finite(samples) && finite_delay_line(f.notch_50hz) && finite_delay_line(f.notch_60hz);
  }
  return false;
}

bool filter_banks::through_band_pass(channel_filters& f, std::span<double> samples) noexcept {
  filter(f.band_pass, samples);
  return all_finite(samples) && finite_delay_line(f.band_pass);
}

result<void, signal_error> filter_banks::remove_env_noise(std::span<double> samples,
                                                          std::size_t channel) noexcept {
  if (channel >= FILTER_BANK_CHANNELS) return unexpected{signal_error::channel};
  if (!all_finite(samples)) return unexpected{signal_error::samples};
  std::lock_guard env_lock(env_noise_mutex_);
  const NoiseTypes noise_type = env_noise_type_;
  // Only the notches in use are locked, read and written back.
  const bool uses50 = noise_type != NoiseTypes::SIXTY;
  const bool uses60 = noise_type != NoiseTypes::FIFTY;
  std::unique_lock lock50(notch_50hz_.mutex, std::defer_lock);
  std::unique_lock lock60(notch_60hz_.mutex, std::defer_lock);
  channel_filters f{};
  if (uses50) {
    lock50.lock();
    f.notch_50hz = notch_50hz_.filters[channel];
  }
  if (uses60) {
    lock60.lock();
    f.notch_60hz = notch_60hz_.filters[channel];
  }
  if (!through_notches(noise_type, f, samples)) return unexpected{signal_error::results};
  if (uses50) notch_50hz_.filters[channel] = f.notch_50hz;
  if (uses60) notch_60hz_.filters[channel] = f.notch_60hz;
  return {};
}

result<void, signal_error> filter_banks::apply_impendance_filter(std::span<double> samples,
                                                                 std::size_t channel) noexcept {
  if (channel >= FILTER_BANK_CHANNELS) return unexpected{signal_error::channel};
  if (!all_finite(samples)) return unexpected{signal_error::samples};
  std::lock_guard lock(band_pass_.mutex);
  channel_filters f{};
  f.band_pass = band_pass_.filters[channel];
  if (!through_band_pass(f, samples)) return unexpected{signal_error::results};
  band_pass_.filters[channel] = f.band_pass;
  return {};
}

NoiseTypes filter_banks::env_noise_type() const noexcept {
  std::lock_guard lock(env_noise_mutex_);
  return env_noise_type_;
}

BandStopFilter filter_banks::notch_50hz(std::size_t channel) const {
  std::lock_guard lock(notch_50hz_.mutex);
  return notch_50hz_.filters.at(channel);
}

BandStopFilter filter_banks::notch_60hz(std::size_t channel) const {
  std::lock_guard lock(notch_60hz_.mutex);
  return notch_60hz_.filters.at(channel);
}

BandPassFilter filter_banks::impedance_band_pass(std::size_t channel) const {
  std::lock_guard lock(band_pass_.mutex);
  return band_pass_.filters.at(channel);
}

filter_banks& process_filter_banks() noexcept {
  // Never destroyed: a worker thread may still filter while the process exits.
  static filter_banks* const banks = new filter_banks;
  return *banks;
}

result<void, signal_error> set_env_noise_filter_cfg(NoiseTypes noise_type, double fs) noexcept {
  return process_filter_banks().set_env_noise_filter_cfg(noise_type, fs);
}

result<void, signal_error> remove_env_noise(std::span<double> samples, std::size_t channel) noexcept {
  return process_filter_banks().remove_env_noise(samples, channel);
}

result<void, signal_error> apply_impendance_filter(std::span<double> samples,
                                                   std::size_t channel) noexcept {
  return process_filter_banks().apply_impendance_filter(samples, channel);
}

}  // namespace tevo::dh
