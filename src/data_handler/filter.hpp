// Butterworth IIR filters from the bilinear transform, each one direct-form-II recursion:
// second-order low-pass and high-pass, fourth-order band-pass and band-stop.
//
// The arithmetic is written in the exact order of the design and step formulas: results are fixed
// to the bit (the build never contracts to fused multiply-adds), and the per-channel banks share
// these designs and steps so both give identical numbers.
#pragma once

#include <span>

#include "data_handler/errors.hpp"
#include "utils/result.hpp"

namespace tevo::dh {

inline constexpr double PI = 3.141592653589793;
inline constexpr double R0 = 0.7071067811865475;  // 1/sqrt(2)

// a: output gain; d1..d4: feedback coefficients (d1 weights the newest delayed value);
// w0: intermediate value of the latest sample; w1..w4: delay line, w1 newest.
struct LowPassFilter {
  double a, d1, d2, w0, w1, w2;
};
struct HighPassFilter {
  double a, d1, d2, w0, w1, w2;
};
struct BandPassFilter {
  double a, d1, d2, d3, d4, w0, w1, w2, w3, w4;
};
// r, s: notch numerator (r for the first and third delayed values, s for the second).
struct BandStopFilter {
  double a, d1, d2, d3, d4, w0, w1, w2, w3, w4, r, s;
};

// Designs with a zero delay line. Only the band designs check their arguments: fl must be below fu
// (a NaN edge is refused too). Nothing else is checked here (the banks design fixed bands at any
// rate); the filter classes first ask check_cut_off or check_band.
LowPassFilter design_low_pass(double fs, double fl) noexcept;
HighPassFilter design_high_pass(double fs, double fu) noexcept;
result<BandPassFilter, signal_error> design_band_pass(double fs, double fl, double fu) noexcept;
result<BandStopFilter, signal_error> design_band_stop(double fs, double fl, double fu) noexcept;

// Whether a filter class can be designed at all: fs finite and positive, then (bands) fl below fu,
// then every cut-off or band edge finite and strictly between 0 and fs/2. Outside that range the
// bilinear design is unstable or undefined (outputs grow to 1e177 or turn NaN).
result<void, signal_error> check_cut_off(double fs, double fc) noexcept;
result<void, signal_error> check_band(double fs, double fl, double fu) noexcept;

// One sample through the recursion; returns the output and shifts the delay line.
inline double step(LowPassFilter& f, double x) noexcept {
  const double w0 = (f.d1 * f.w1 + f.d2 * f.w2) + x;
  const double y = f.a * ((w0 + 2.0 * f.w1) + f.w2);
  f.w0 = w0;
  f.w2 = f.w1;
  f.w1 = w0;
  return y;
}
inline double step(HighPassFilter& f, double x) noexcept {
  const double w0 = (f.d1 * f.w1 + f.d2 * f.w2) + x;
  const double y = f.a * ((w0 - 2.0 * f.w1) + f.w2);
  f.w0 = w0;
  f.w2 = f.w1;
  f.w1 = w0;
  return y;
}
inline double step(BandPassFilter& f, double x) noexcept {
  const double w0 = (((f.d1 * f.w1 + f.d2 * f.w2) + f.d3 * f.w3) + f.d4 * f.w4) + x;
  const double y = f.a * ((w0 - 2.0 * f.w2) + f.w4);
  f.w0 = w0;
  f.w4 = f.w3;
  f.w3 = f.w2;
  f.w2 = f.w1;
  f.w1 = w0;
  return y;
}
inline double step(BandStopFilter& f, double x) noexcept {
  const double w0 = (((f.d1 * f.w1 + f.d2 * f.w2) + f.d3 * f.w3) + f.d4 * f.w4) + x;
  const double y = f.a * ((((w0 - f.r * f.w1) + f.s * f.w2) - f.r * f.w3) + f.w4);
  f.w0 = w0;
  f.w4 = f.w3;
  f.w3 = f.w2;
  f.w2 = f.w1;
  f.w1 = w0;
  return y;
}

// Runs the samples through the filter in order, replacing each by its output. Equal, bit for bit,
// to calling step() per sample; the delay line stays where the last sample left it.
void filter(LowPassFilter& f, std::span<double> samples) noexcept;
void filter(HighPassFilter& f, std::span<double> samples) noexcept;
void filter(BandPassFilter& f, std::span<double> samples) noexcept;
void filter(BandStopFilter& f, std::span<double> samples) noexcept;

}  // namespace tevo::dh
