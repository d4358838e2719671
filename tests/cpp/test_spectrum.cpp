#include "data_handler/spectrum.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace dh = tevo::dh;

namespace {

std::vector<double> sine(std::size_t n, double fs, double f, double amp) {
  std::vector<double> v(n);
  for (std::size_t k = 0; k < n; ++k) v[k] = amp * std::sin(2 * M_PI * f * static_cast<double>(k) / fs);
  return v;
}

// Amplitude of bin m from a naive long-double DFT.
double naive_amplitude(const std::vector<double>& x, std::size_t m, double fs) {
  const std::size_t n = x.size();
  long double re = 0, im = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const long double a = 6.283185307179586476925286766559005768L * static_cast<long double>((m * k) % n) /
                          static_cast<long double>(n);
    re += x[k] * std::cos(a);
    im -= x[k] * std::sin(a);
  }
  return static_cast<double>(std::hypot(re, im) / (fs * 0.5));
}

}  // namespace

TEST(Spectrum, BinsBelow80Hz) {
  struct c {
    std::size_t n;
    double fs;
    std::size_t bins;
    double first, last;
  };
  for (const c t : {c{250, 250, 79, 1.0, 79.0}, c{500, 250, 159, 0.5, 79.5}, c{1000, 1000, 79, 1.0, 79.0},
                    c{2, 250, 0, 0, 0}, c{10, 250, 3, 25.0, 75.0},
                    // odd lengths: bin (n - 1) / 2 counts as a positive frequency
                    c{5, 100, 2, 20.0, 40.0}, c{3, 100, 1, 100.0 / 3.0, 100.0 / 3.0},
                    c{251, 250, 80, 1.0 / (1.0 / 250 * 251), 80 * (1.0 / (1.0 / 250 * 251))}}) {
    SCOPED_TRACE(testing::Message() << t.n << " at " << t.fs);
    const auto r = dh::calculate_fft_data(std::vector<double>(t.n, 1.0), t.fs);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->freqs.size(), t.bins);
    ASSERT_EQ(r->amplitudes.size(), t.bins);
    if (t.bins == 0) continue;
    EXPECT_EQ(r->freqs.front(), t.first);
    EXPECT_EQ(r->freqs.back(), t.last);
    const double df = 1.0 / (1.0 / t.fs * static_cast<double>(t.n));
    for (std::size_t i = 0; i < t.bins; ++i) {
      EXPECT_EQ(r->freqs[i], static_cast<double>(i + 1) * df);
      EXPECT_LT(r->freqs[i], 80.0);
    }
  }
}

TEST(Spectrum, OneSecondBlockReadsSineAmplitude) {
  const auto r = dh::calculate_fft_data(sine(250, 250, 10, 3), 250);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->freqs.size(), 79u);
  for (std::size_t i = 0; i < r->freqs.size(); ++i) {
    if (r->freqs[i] == 10.0)
      EXPECT_NEAR(r->amplitudes[i], 3.0, 1e-12);
    else
      EXPECT_NEAR(r->amplitudes[i], 0.0, 1e-12) << r->freqs[i];
  }
  // A constant block: every kept bin is near 0 (the DC bin is never kept).
  const auto flat = dh::calculate_fft_data(std::vector<double>(250, 7.25), 250);
  ASSERT_TRUE(flat);
  for (double a : flat->amplitudes) EXPECT_NEAR(a, 0.0, 1e-12);
}

// Amplitudes against a naive DFT, for lengths served by each kind of transform.
TEST(Spectrum, AmplitudesMatchNaiveDft) {
  std::mt19937 gen(4);
  std::normal_distribution<double> d(0.0, 20.0);
  for (std::size_t n : {250u, 251u, 256u, 1000u, 997u}) {
    SCOPED_TRACE(n);
    std::vector<double> x(n);
    for (double& v : x) v = d(gen);
    const double fs = 500;
    const auto r = dh::calculate_fft_data(x, fs);
    ASSERT_TRUE(r);
    for (std::size_t i = 0; i < r->freqs.size(); ++i)
      ASSERT_NEAR(r->amplitudes[i], naive_amplitude(x, i + 1, fs), 1e-11) << i;
  }
}

TEST(Spectrum, ShortOrNonFiniteInput) {
  for (std::size_t n : {0u, 1u}) {
    const auto r = dh::calculate_fft_data(std::vector<double>(n, 3.0), 250);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->freqs.empty());
    EXPECT_TRUE(r->amplitudes.empty());
  }
  auto x = sine(250, 250, 10, 3);
  x[17] = std::numeric_limits<double>::infinity();
  const auto r = dh::calculate_fft_data(x, 250);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->freqs.size(), 79u);
  EXPECT_EQ(r->freqs[9], 10.0);  // frequencies do not depend on the data
  for (double a : r->amplitudes) EXPECT_FALSE(std::isfinite(a));
}

// A positive rate so small that dt * N overflows makes df 0: every bin sits at 0 Hz, which is
// never kept (the lists are empty rather than full of zero frequencies).
TEST(Spectrum, TinyRateKeepsNoZeroFrequency) {
  for (double fs : {5e-324, 1e-310, 3e-308}) {
    SCOPED_TRACE(fs);
    const auto r = dh::calculate_fft_data(std::vector<double>(10, 1.0), fs);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->freqs.empty());
    EXPECT_TRUE(r->amplitudes.empty());
  }
  // Just above the overflow the bins are tiny but positive, and all below 80 Hz are kept.
  const auto r = dh::calculate_fft_data(std::vector<double>(10, 1.0), 1e-300);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->freqs.size(), 4u);
  for (double f : r->freqs) EXPECT_GT(f, 0.0);
}

TEST(Spectrum, SamplingRateMustBeFiniteAndPositive) {
  const std::vector<double> x(250, 1.0);
  for (double fs : {0.0, -0.0, -250.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    const auto r = dh::calculate_fft_data(x, fs);
    ASSERT_FALSE(r) << fs;
    EXPECT_EQ(dh::message(r.error()), "fs must be finite and positive");
  }
}
