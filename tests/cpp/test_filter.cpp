/*
 * Checks the Butterworth designs and the sample-by-sample recursion against independent
 * references. tf rebuilds each design's transfer function from its coefficients. gain evaluates
 * that function on the unit circle, and reference_response runs it as a long-double difference
 * equation. The tests pin the coefficients bit for bit, check pass-band and half-power gains,
 * check the argument checks in the order they run, and check that splitting input into blocks, or
 * stepping one sample at a time, leaves the same output and state.
 */
#include "data_handler/filter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <complex>
#include <limits>
#include <optional>
#include <random>
#include <vector>

namespace dh = tevo::dh;

namespace {

// Transfer function of a design as polynomials in z^-1: H = num / den.
struct transfer {
  std::vector<double> num;
  // The feedback terms carry the opposite sign to d1..d4, because the recursion adds d_k·y; so
  // den[k] = -d_k.
  std::vector<double> den;  // den[0] = 1
};

// The low-pass numerator is a(1+z⁻¹)² = a, 2a, a; the high-pass numerator is a(1−z⁻¹)² = a, −2a,
// a.
transfer tf(const dh::LowPassFilter& f) { return {{f.a, 2 * f.a, f.a}, {1, -f.d1, -f.d2}}; }
transfer tf(const dh::HighPassFilter& f) { return {{f.a, -2 * f.a, f.a}, {1, -f.d1, -f.d2}}; }
// The band-pass numerator is a(1−z⁻²)² = a, 0, −2a, 0, a.
transfer tf(const dh::BandPassFilter& f) {
  return {{f.a, 0, -2 * f.a, 0, f.a}, {1, -f.d1, -f.d2, -f.d3, -f.d4}};
}
transfer tf(const dh::BandStopFilter& f) {
  // The band-stop numerator is symmetric, with r in the odd powers and s in the middle.
  return {{f.a, -f.a * f.r, f.a * f.s, -f.a * f.r, f.a}, {1, -f.d1, -f.d2, -f.d3, -f.d4}};
}

// |H| at frequency f for sampling rate fs.
template <class F>
double gain(const F& filt, double f, double fs) {
  const transfer t = tf(filt);
  // zinv = e^(−i2πf/fs), and p steps through its powers. Each tf has num and den of equal length,
  // so one loop fills both; at f = 0 the gain is sum(num)/sum(den).
  const std::complex<double> zinv = std::polar(1.0, -2 * M_PI * f / fs);
  std::complex<double> num = 0, den = 0, p = 1;
  for (std::size_t i = 0; i < t.num.size(); ++i, p *= zinv) {
    num += t.num[i] * p;
    den += t.den[i] * p;
  }
  return std::abs(num / den);
}

// The same transfer function run as a direct-form-I difference equation in long double: an
// independent check of the recursion (sign and placement of every coefficient).
template <class F>
std::vector<double> reference_response(const F& filt, const std::vector<double>& x) {
  const transfer t = tf(filt);
  std::vector<long double> y(x.size());
  for (std::size_t n = 0; n < x.size(); ++n) {
    long double acc = 0;
    // The i <= n limit treats samples before the start as zero, which matches a design's fresh,
    // zero delay line.
    for (std::size_t i = 0; i < t.num.size() && i <= n; ++i) acc += t.num[i] * (long double)x[n - i];
    for (std::size_t i = 1; i < t.den.size() && i <= n; ++i) acc -= t.den[i] * y[n - i];
    y[n] = acc;
  }
  // Rounds to double only at the end, so the reference carries little rounding error of its own.
  return {y.begin(), y.end()};
}

std::vector<double> noise(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> d(0.0, 50.0);
  std::vector<double> v(n);
  for (double& x : v) x = d(gen);
  return v;
}

// Dereferences the expected result, so use these only with valid edges.
dh::BandPassFilter band_pass(double fs, double fl, double fu) { return *dh::design_band_pass(fs, fl, fu); }
dh::BandStopFilter band_stop(double fs, double fl, double fu) { return *dh::design_band_stop(fs, fl, fu); }

}  // namespace

// Coefficients fixed to the bit by the design formulas (values computed from the formulas
// independently, in the same operation order).
TEST(FilterDesign, CoefficientsAreBitExact) {
  const auto lp = dh::design_low_pass(250, 10);
  EXPECT_EQ(lp.a, 0.013359200027856503);
  EXPECT_EQ(lp.d1, 1.6474599810769766);
  EXPECT_EQ(lp.d2, -0.7008967811884025);

  const auto hp = dh::design_high_pass(250, 1);
  EXPECT_EQ(hp.a, 0.9823854385260917);
  EXPECT_EQ(hp.d1, 1.964460580205232);
  EXPECT_EQ(hp.d2, -0.965081173899135);

  const auto bp = band_pass(250, 30, 32);
  EXPECT_EQ(bp.a, 0.0006098547187172994);
  EXPECT_EQ(bp.d1, 2.7964657478512747);
  EXPECT_EQ(bp.d2, -3.884593764626521);
  EXPECT_EQ(bp.d3, 2.6987861370297814);
  EXPECT_EQ(bp.d4, -0.9313816821269026);

  // a and d4 equal bp's; both bands are 0.8% of fs wide (2/250 and 4/500), and bs below shares the
  // same d4.
  const auto bp2 = band_pass(500, 8, 12);
  EXPECT_EQ(bp2.a, 0.0006098547187172994);
  EXPECT_EQ(bp2.d1, 3.899192786856689);
  EXPECT_EQ(bp2.d2, -5.731027720399346);
  EXPECT_EQ(bp2.d3, 3.762995290344963);
  EXPECT_EQ(bp2.d4, -0.9313816821269026);

  const auto bs = band_stop(250, 49, 51);
  EXPECT_EQ(bs.a, 0.965080986344734);
  EXPECT_EQ(bs.d1, 1.214493479318978);
  EXPECT_EQ(bs.d2, -2.2978033419137995);
  EXPECT_EQ(bs.d3, 1.1720716293477162);
  EXPECT_EQ(bs.d4, -0.9313816821269026);
  EXPECT_EQ(bs.r, 1.2364584643335808);
  EXPECT_EQ(bs.s, 2.382207383505539);

  const auto bs2 = band_stop(1000, 45, 55);
  EXPECT_EQ(bs2.a, 0.9565432255568769);
  EXPECT_EQ(bs2.d1, 3.721605845317267);
  EXPECT_EQ(bs2.d2, -5.37542089639922);
  EXPECT_EQ(bs2.d3, 3.5598004314036986);
  EXPECT_EQ(bs2.d4, -0.914975834801434);
  EXPECT_EQ(bs2.r, 3.8061041478193016);
  EXPECT_EQ(bs2.s, 5.621607196011823);

  // Fresh designs start with every delay-line value zero.
  for (double w : {bs2.w0, bs2.w1, bs2.w2, bs2.w3, bs2.w4, lp.w0, lp.w1, lp.w2}) EXPECT_EQ(w, 0.0);
}

// The designs are Butterworth: unit gain in the pass band, half power at the edges.
TEST(FilterDesign, FrequencyResponseIsButterworth) {
  const double fs = 250;
  const auto lp = dh::design_low_pass(fs, 10);
  EXPECT_NEAR(gain(lp, 0, fs), 1.0, 1e-12);
  EXPECT_NEAR(gain(lp, 10, fs), M_SQRT1_2, 1e-12);
  EXPECT_LT(gain(lp, 60, fs), 0.02);

  const auto hp = dh::design_high_pass(fs, 1);
  EXPECT_NEAR(gain(hp, fs / 2, fs), 1.0, 1e-12);
  EXPECT_NEAR(gain(hp, 1, fs), M_SQRT1_2, 1e-12);
  EXPECT_LT(gain(hp, 0.05, fs), 0.01);

  const auto bp = band_pass(fs, 30, 32);
  // Looser tolerance here than for the second-order designs.
  EXPECT_NEAR(gain(bp, 30, fs), M_SQRT1_2, 1e-9);
  EXPECT_NEAR(gain(bp, 32, fs), M_SQRT1_2, 1e-9);
  EXPECT_GT(gain(bp, 31, fs), 0.99);
  EXPECT_LT(gain(bp, 50, fs), 0.01);

  const auto bs = band_stop(fs, 49, 51);
  EXPECT_NEAR(gain(bs, 0, fs), 1.0, 1e-12);
  EXPECT_NEAR(gain(bs, 49, fs), M_SQRT1_2, 1e-9);
  EXPECT_NEAR(gain(bs, 51, fs), M_SQRT1_2, 1e-9);
  // 50 Hz is the centre of the 49–51 Hz stop band.
  EXPECT_LT(gain(bs, 50, fs), 1e-3);
}

TEST(FilterDesign, BandEdgesMustBeOrdered) {
  const double nan = std::nan("");
  struct edges {
    double fl, fu;
  };
  // Equal edges, reversed edges and NaN edges all fail with band_edges; every comparison with NaN
  // is false, so the order check catches NaN as well.
  for (const edges e : {edges{32, 32}, edges{40, 30}, edges{nan, 32}, edges{30, nan}, edges{nan, nan}}) {
    SCOPED_TRACE(testing::Message() << e.fl << " " << e.fu);
    const auto bp = dh::design_band_pass(250, e.fl, e.fu);
    ASSERT_FALSE(bp);
    EXPECT_EQ(bp.error(), dh::signal_error::band_edges);
    const auto bs = dh::design_band_stop(250, e.fl, e.fu);
    ASSERT_FALSE(bs);
    EXPECT_EQ(dh::message(bs.error()),
              "ERROR: Lower half-power frequency is smaller than higher half-power frequency");
  }
  // No other argument is checked.
  const auto odd = dh::design_band_pass(0, 30, 32);
  ASSERT_TRUE(odd);
  EXPECT_FALSE(std::isfinite(odd->d1));
}

TEST(FilterStep, ImpulseResponseOfLowPass) {
  auto f = dh::design_low_pass(250, 10);
  std::vector<double> x = {1, 0, 0};
  dh::filter(f, x);
  EXPECT_EQ(x[0], f.a);
  // The recursion is direct form II: w = x + d1·w1 + d2·w2 and y = a(w + 2w1 + w2). For x = 1, 0:
  // w = 1 then d1, so y1 = a(d1 + 2).
  EXPECT_EQ(x[1], f.a * (f.d1 + 2.0));
  // w0 holds the newest intermediate value, like w1.
  EXPECT_EQ(f.w0, f.w1);
  // After three samples w1 is the third intermediate value, d1² + d2, and w2 is the second, d1.
  EXPECT_EQ(f.w1, f.d1 * f.d1 + f.d2);
  EXPECT_EQ(f.w2, f.d1);
}

// Every class against the difference equation of its transfer function.
TEST(FilterStep, MatchesDifferenceEquation) {
  const auto x = noise(600, 1);
  // Takes the design by value, so each call filters a fresh copy; the tolerance is relative to the
  // largest reference output.
  auto check = [&](auto f) {
    const auto ref = reference_response(f, x);
    auto y = x;
    dh::filter(f, y);
    double scale = 0;
    for (double v : ref) scale = std::max(scale, std::abs(v));
    for (std::size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(y[i], ref[i], 1e-9 * scale) << i;
  };
  check(dh::design_low_pass(250, 10));
  check(dh::design_high_pass(250, 1));
  check(band_pass(250, 8, 12));
  check(band_stop(250, 49, 51));
}

// Block by block equals one call, bit for bit, and an empty block changes nothing.
TEST(FilterStep, BlocksContinueOneHistory) {
  const auto x = noise(1000, 2);
  auto check = [&](auto design) {
    auto whole = design;
    auto all = x;
    dh::filter(whole, all);

    auto blocks = design;
    std::vector<double> joined;
    std::mt19937 gen(3);
    for (std::size_t pos = 0; pos < x.size();) {
      // Random lengths from 0 to 39 include empty blocks, which must leave the state unchanged bit
      // for bit.
      const std::size_t len = std::min<std::size_t>(gen() % 40, x.size() - pos);
      std::vector<double> part(x.begin() + pos, x.begin() + pos + len);
      const auto before = blocks;
      dh::filter(blocks, part);
      if (len == 0) {
        EXPECT_EQ(std::memcmp(&before, &blocks, sizeof blocks), 0);
      }
      joined.insert(joined.end(), part.begin(), part.end());
      pos += len;
    }
    ASSERT_EQ(joined.size(), all.size());
    for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(joined[i], all[i]) << i;
    // The whole object is compared, coefficients and delay line alike.
    EXPECT_EQ(std::memcmp(&whole, &blocks, sizeof blocks), 0);
  };
  check(dh::design_low_pass(250, 10));
  check(dh::design_high_pass(250, 1));
  check(band_pass(250, 30, 32));
  check(band_stop(250, 59, 61));
}

// filter() over a span equals step() per sample: the banks rely on both giving the same bits.
TEST(FilterStep, SpanEqualsStepPerSample) {
  const auto x = noise(300, 4);
  auto a = band_stop(250, 49, 51);
  auto b = a;
  auto y = x;
  dh::filter(a, y);
  // step returns one output and advances b; the match must be exact.
  for (std::size_t i = 0; i < x.size(); ++i) ASSERT_EQ(dh::step(b, x[i]), y[i]);
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
}

namespace {

// What the filter classes refuse before designing, in the order the checks run.
TEST(FilterDesignChecks, RateThenBandOrderThenEdgeRange) {
  using dh::signal_error;
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  struct cut_off_case {
    double fs, fc;
    std::optional<signal_error> error;
  };
  // Sampling rate is checked before the cut-off: {nan, 0} reports sampling_rate. fc must lie
  // strictly between 0 and fs/2, so 124.99 passes and 125 fails at fs 250.
  for (const auto& c : std::vector<cut_off_case>{{250, 10, {}}, {250, 124.99, {}}, {250, 125, signal_error::cut_off},
                                                 {250, 0, signal_error::cut_off}, {250, nan, signal_error::cut_off},
                                                 {250, inf, signal_error::cut_off}, {0, 10, signal_error::sampling_rate},
                                                 {inf, 10, signal_error::sampling_rate}, {nan, 0, signal_error::sampling_rate}}) {
    const auto r = dh::check_cut_off(c.fs, c.fc);
    EXPECT_EQ(r ? std::nullopt : std::optional(r.error()), c.error) << c.fs << " " << c.fc;
  }
  struct band_case {
    double fs, fl, fu;
    std::optional<signal_error> error;
  };
  // The order is rate, then edge order, then edge range: {-1, 32, 30} reports sampling_rate, and
  // {250, 200, 130} reports band_edges although both edges are above fs/2. {100, 59, 61} fails on
  // range because 61 ≥ 50.
  for (const auto& c : std::vector<band_case>{{250, 30, 32, {}}, {-1, 32, 30, signal_error::sampling_rate},
                                              {250, 32, 30, signal_error::band_edges}, {250, nan, 30, signal_error::band_edges},
                                              {250, 200, 130, signal_error::band_edges}, {250, 30, 130, signal_error::cut_off},
                                              {250, -inf, 30, signal_error::cut_off}, {100, 59, 61, signal_error::cut_off}}) {
    const auto r = dh::check_band(c.fs, c.fl, c.fu);
    EXPECT_EQ(r ? std::nullopt : std::optional(r.error()), c.error) << c.fs << " " << c.fl << " " << c.fu;
  }
}

}  // namespace
