/*
 * Designs recursive low-pass, high-pass, band-pass and band-stop filters from a sampling rate and
 * a cut-off or band edges, checks those arguments, and runs a filter over samples in place. The
 * one-edge designs share tan-based terms and the two-edge designs share band terms with four
 * feedback coefficients. Each design returns a filter whose delay state is zeroed. filter() steps
 * every sample on a copy of that state and then writes the state back, so calls made one after
 * another continue the same signal.
 */
#include "data_handler/filter.hpp"

#include <cmath>

namespace tevo::dh {

namespace {

// The second-order designs share everything but the gain.
struct second_order {
  double s, q, t;
};
second_order second_order_terms(double fs, double fc) noexcept {
  // The cut-off is prewarped as c = tan(pi fc / fs); for example fc = fs/4 gives c = 1, so q = 1
  // and s = 2 + t.
  const double c = std::tan((fc * PI) / fs);
  const double t = (c + c) * R0;
  const double q = c * c;
  return {(q + t) + 1.0, q, t};
}

// The band designs share the four feedback coefficients.
struct band_terms {
  double alpha, b, s, d1, d2, d3, d4;
};
band_terms band_design(double fs, double fl, double fu) noexcept {
  const double A = ((fl + fu) * PI) / fs;
  const double B = ((fu - fl) * PI) / fs;
  const double alpha = std::cos(A) / std::cos(B);
  const double b = std::tan(B);
  // S has the same form as s in second_order_terms, with b in place of c, and all four feedback
  // coefficients are divided by it.
  const double S = (b * b + (b + b) * R0) + 1.0;
  band_terms t{};
  t.alpha = alpha;
  t.b = b;
  t.s = S;
  t.d1 = ((4.0 * alpha) * (b * R0 + 1.0)) / S;
  t.d2 = (((b * b - (alpha * alpha + alpha * alpha)) - 1.0) * 2.0) / S;
  t.d3 = ((4.0 * alpha) * (1.0 - b * R0)) / S;
  t.d4 = -((b * b - (b + b) * R0) + 1.0) / S;
  return t;
}

// The filter state lives in a local copy while a run is stepped: the samples may not alias it, and
// the compiler then keeps the delay line in registers. step() is the same code, so the results
// are the same bits.
template <class F>
void run(F& f, std::span<double> samples) noexcept {
  // Returning early skips the copy and the write-back when there is nothing to filter.
  if (samples.empty()) return;
  F local = f;
  for (double& x : samples) x = step(local, x);
  f = local;
}

bool rate_ok(double fs) noexcept { return std::isfinite(fs) && fs > 0.0; }
bool edge_ok(double fs, double f) noexcept { return std::isfinite(f) && f > 0.0 && f < fs / 2.0; }

}  // namespace

result<void, signal_error> check_cut_off(double fs, double fc) noexcept {
  // The rate is tested first, so a bad fs reports sampling_rate even when fc is also bad; a NaN
  // fails both tests because every comparison with NaN is false.
  if (!rate_ok(fs)) return unexpected{signal_error::sampling_rate};
  if (!edge_ok(fs, fc)) return unexpected{signal_error::cut_off};
  return {};
}

result<void, signal_error> check_band(double fs, double fl, double fu) noexcept {
  if (!rate_ok(fs)) return unexpected{signal_error::sampling_rate};
  // Because it is written as a negation, a NaN edge is refused here as band_edges before the range
  // test runs.
  if (!(fl < fu)) return unexpected{signal_error::band_edges};
  if (!edge_ok(fs, fl) || !edge_ok(fs, fu)) return unexpected{signal_error::cut_off};
  return {};
}

LowPassFilter design_low_pass(double fs, double fl) noexcept {
  const second_order t = second_order_terms(fs, fl);
  // The coefficients differ from the high-pass only in the gain, q/s here against 1/s there.
  return {t.q / t.s, ((1.0 - t.q) + (1.0 - t.q)) / t.s, -((t.q - t.t) + 1.0) / t.s, 0.0, 0.0, 0.0};
}

HighPassFilter design_high_pass(double fs, double fu) noexcept {
  const second_order t = second_order_terms(fs, fu);
  return {1.0 / t.s, ((1.0 - t.q) + (1.0 - t.q)) / t.s, -((t.q - t.t) + 1.0) / t.s, 0.0, 0.0, 0.0};
}

result<BandPassFilter, signal_error> design_band_pass(double fs, double fl, double fu) noexcept {
  // Only the edge order is checked here; fs and the edge range are checked by check_band.
  if (!(fl < fu)) return unexpected{signal_error::band_edges};
  const band_terms t = band_design(fs, fl, fu);
  return BandPassFilter{(t.b * t.b) / t.s, t.d1, t.d2, t.d3, t.d4, 0.0, 0.0, 0.0, 0.0, 0.0};
}

result<BandStopFilter, signal_error> design_band_stop(double fs, double fl, double fu) noexcept {
  if (!(fl < fu)) return unexpected{signal_error::band_edges};
  const band_terms t = band_design(fs, fl, fu);
  // The last two values depend on alpha alone, which comes from the sum of the two edges.
  return BandStopFilter{1.0 / t.s, t.d1, t.d2, t.d3, t.d4, 0.0, 0.0, 0.0, 0.0, 0.0,
                        4.0 * t.alpha, (t.alpha * t.alpha) * 4.0 + 2.0};
}

void filter(LowPassFilter& f, std::span<double> samples) noexcept { run(f, samples); }
void filter(HighPassFilter& f, std::span<double> samples) noexcept { run(f, samples); }
void filter(BandPassFilter& f, std::span<double> samples) noexcept { run(f, samples); }
void filter(BandStopFilter& f, std::span<double> samples) noexcept { run(f, samples); }

}  // namespace tevo::dh
