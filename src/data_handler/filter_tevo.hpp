// The process-wide per-channel filter banks and the mains-noise choice.
//
// For each of the 32 EEG channels (lead-off chip k, channel c of the chip: index 8 * (k - 1) + c)
// the process keeps the running state of a 50 Hz notch, a 60 Hz notch and a 30 to 32 Hz band-pass;
// the noise type says which notches remove_env_noise applies. Each of the four items has its own
// blocking lock, taken in the order env_noise_mutex_, notch_50hz_, notch_60hz_, band_pass_ (the
// members of filter_banks) by any operation that holds more than one. Nothing here calls into
// Python or takes the interpreter lock, so any thread may call these functions, with or without
// the interpreter lock, and callers may hold locks of their own taken before these. The locks are
// of the fork epoch: the routing thread filters lead-off data without the interpreter lock, and a
// child forked meanwhile must not wait for it.
//
// The items are created on first touch with designs for 250 Hz, NoiseTypes::FIFTY_AND_SIXTY and
// zero delay lines, and live until the process ends.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <mutex>
#include <span>
#include <vector>

#include "data_handler/enums.hpp"
#include "data_handler/errors.hpp"
#include "data_handler/filter.hpp"
#include "runtime/epoch_mutex.hpp"
#include "utils/result.hpp"

namespace tevo::dh {

inline constexpr std::size_t FILTER_BANK_CHANNELS = 32;

// One set of banks. The process uses one (process_filter_banks()); tests may build their own.
class filter_banks {
 public:
  filter_banks() noexcept;  // the defaults
  filter_banks(const filter_banks&) = delete;
  filter_banks& operator=(const filter_banks&) = delete;

  // Stores the noise type and redesigns every channel of all three banks for rate fs, with zero
  // delay lines, whatever the noise type. fs must be finite and positive, and the notches the noise
  // type applies must lie below fs/2: otherwise nothing changes.
  result<void, signal_error> set_env_noise_filter_cfg(NoiseTypes noise_type, double fs) noexcept;

  // Replace the samples by their filtered values, advancing one channel's notch state (or both
  // notches, 50 Hz first) or its band-pass state. A channel of 32 or more, or a sample that is NaN
  // or infinite, changes nothing; nor does a call whose outputs or delay lines would not be finite
  // (finite samples near the largest double overflow), which leaves the samples unspecified.
  result<void, signal_error> remove_env_noise(std::span<double> samples, std::size_t channel) noexcept;
  result<void, signal_error> apply_impendance_filter(std::span<double> samples,
                                                     std::size_t channel) noexcept;

  // The lead-off window: series[k] goes through channel first_channel + k as remove_env_noise and
  // then apply_impendance_filter would take it, all channels as one step (every bank locked).
  // accept(series) then sees the outputs and says whether they give usable results. All or
  // nothing: unless every sample, output and delay line is finite and accept returns true, no
  // state changes (results, whose outputs are then unspecified, or samples / channel as above).
  template <class Accept>
  result<void, signal_error> filter_window(std::span<std::vector<double>> series, std::size_t first_channel,
                                           Accept&& accept);

  // Copies under the item's lock, for inspection (std::out_of_range for a channel of 32 or more).
  NoiseTypes env_noise_type() const noexcept;
  BandStopFilter notch_50hz(std::size_t channel) const;
  BandStopFilter notch_60hz(std::size_t channel) const;
  BandPassFilter impedance_band_pass(std::size_t channel) const;

 private:
  // A channel's three elements, copied out so that a refused call leaves the banks as they were.
  struct channel_filters {
    BandStopFilter notch_50hz;
    BandStopFilter notch_60hz;
    BandPassFilter band_pass;
  };
  // Runs the samples through the copies (the notches the noise type applies, or the band-pass);
  // false when a sample, output or delay line is not finite.
  static bool through_notches(NoiseTypes noise_type, channel_filters& f, std::span<double> samples) noexcept;
  static bool through_band_pass(channel_filters& f, std::span<double> samples) noexcept;

  template <class F>
  struct bank {
    mutable rt::epoch_mutex mutex;
    std::array<F, FILTER_BANK_CHANNELS> filters;
  };

  // In lock order.
  mutable rt::epoch_mutex env_noise_mutex_;
  NoiseTypes env_noise_type_;  // guarded by env_noise_mutex_
  bank<BandStopFilter> notch_50hz_;
  bank<BandStopFilter> notch_60hz_;
  bank<BandPassFilter> band_pass_;  // the impedance band-pass
};

template <class Accept>
result<void, signal_error> filter_banks::filter_window(std::span<std::vector<double>> series,
                                                       std::size_t first_channel, Accept&& accept) {
  if (first_channel > FILTER_BANK_CHANNELS || series.size() > FILTER_BANK_CHANNELS - first_channel)
    return unexpected{signal_error::channel};
  std::array<channel_filters, FILTER_BANK_CHANNELS> copies{};
  std::lock_guard env_lock(env_noise_mutex_);
  std::lock_guard lock50(notch_50hz_.mutex);
  std::lock_guard lock60(notch_60hz_.mutex);
  std::lock_guard lock_bp(band_pass_.mutex);
  for (std::size_t k = 0; k < series.size(); ++k) {
    const std::size_t ch = first_channel + k;
    copies[k] = {notch_50hz_.filters[ch], notch_60hz_.filters[ch], band_pass_.filters[ch]};
    for (double v : series[k])
      if (!std::isfinite(v)) return unexpected{signal_error::samples};
    if (!through_notches(env_noise_type_, copies[k], series[k]) || !through_band_pass(copies[k], series[k]))
      return unexpected{signal_error::results};
  }
  if (!accept(std::span<const std::vector<double>>(series))) return unexpected{signal_error::results};
  for (std::size_t k = 0; k < series.size(); ++k) {
    const std::size_t ch = first_channel + k;
    notch_50hz_.filters[ch] = copies[k].notch_50hz;
    notch_60hz_.filters[ch] = copies[k].notch_60hz;
    band_pass_.filters[ch] = copies[k].band_pass;
  }
  return {};
}

// The process-wide banks, created on first touch.
filter_banks& process_filter_banks() noexcept;

// The operations on the process-wide banks.
result<void, signal_error> set_env_noise_filter_cfg(NoiseTypes noise_type, double fs) noexcept;
result<void, signal_error> remove_env_noise(std::span<double> samples, std::size_t channel) noexcept;
result<void, signal_error> apply_impendance_filter(std::span<double> samples,
                                                   std::size_t channel) noexcept;

}  // namespace tevo::dh
