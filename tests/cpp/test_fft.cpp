#include "data_handler/fft.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace dh = tevo::dh;

namespace {

std::vector<dh::cplx> random_signal(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> d(-1.0, 1.0);
  std::vector<dh::cplx> v(n);
  for (auto& c : v) c = {d(gen), d(gen)};
  return v;
}

// Naive DFT bins in long double, with exact angle reduction (m k mod n).
struct naive_dft {
  explicit naive_dft(const std::vector<dh::cplx>& x) : x_(x), n_(x.size()), cos_(n_), sin_(n_) {
    const long double two_pi = 6.283185307179586476925286766559005768L;
    for (std::size_t k = 0; k < n_; ++k) {
      const long double a = two_pi * static_cast<long double>(k) / static_cast<long double>(n_);
      cos_[k] = std::cos(a);
      sin_[k] = std::sin(a);
    }
  }
  void bin(std::size_t m, long double& re, long double& im) const {
    re = im = 0;
    std::size_t idx = 0;
    for (std::size_t k = 0; k < n_; ++k) {
      // x[k] * (cos - i sin)
      re += x_[k].re * cos_[idx] + x_[k].im * sin_[idx];
      im += x_[k].im * cos_[idx] - x_[k].re * sin_[idx];
      idx += m;
      if (idx >= n_) idx -= n_;
    }
  }
  const std::vector<dh::cplx>& x_;
  std::size_t n_;
  std::vector<long double> cos_, sin_;
};

// Largest error over the checked bins, relative to the signal's 2-norm (the scale of FFT error).
double checked_error(const std::vector<dh::cplx>& x, const std::vector<dh::cplx>& y,
                     const std::vector<std::size_t>& bins) {
  naive_dft ref(x);
  long double norm = 0;
  for (auto c : x) norm += (long double)c.re * c.re + (long double)c.im * c.im;
  norm = std::sqrt(norm);
  double worst = 0;
  for (std::size_t m : bins) {
    long double re, im;
    ref.bin(m, re, im);
    const double e = static_cast<double>(std::hypot(y[m].re - re, y[m].im - im) / norm);
    worst = std::max(worst, e);
  }
  return worst;
}

std::vector<std::size_t> all_bins(std::size_t n) {
  std::vector<std::size_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = i;
  return b;
}

std::vector<std::size_t> some_bins(std::size_t n, unsigned seed) {
  std::vector<std::size_t> b = {0, 1, 2, n / 2, n / 2 + 1, n - 2, n - 1};
  std::mt19937 gen(seed);
  for (int i = 0; i < 40; ++i) b.push_back(gen() % n);
  return b;
}

// Rounding error of an FFT grows like eps * log(n); Bluestein runs three transforms of about 2n.
double tolerance(std::size_t n) {
  const double eps = std::numeric_limits<double>::epsilon();
  const double lg = std::log2(static_cast<double>(std::max<std::size_t>(n, 2)));
  return (dh::detail::uses_bluestein(n) ? 8.0 : 4.0) * eps * lg;
}

}  // namespace

TEST(Fft, TrivialLengths) {
  std::vector<dh::cplx> none;
  dh::fft_forward(none);
  EXPECT_TRUE(none.empty());

  std::vector<dh::cplx> one = {{2.5, -1.0}};
  dh::fft_forward(one);
  EXPECT_EQ(one[0].re, 2.5);
  EXPECT_EQ(one[0].im, -1.0);

  std::vector<dh::cplx> two = {{1.0, 2.0}, {3.0, 5.0}};
  dh::fft_forward(two);
  EXPECT_EQ(two[0].re, 4.0);
  EXPECT_EQ(two[0].im, 7.0);
  EXPECT_EQ(two[1].re, -2.0);
  EXPECT_EQ(two[1].im, -3.0);
}

// Every bin against the naive DFT: small factors, generic odd radices, primes (Bluestein),
// powers of two and mixed composites.
TEST(Fft, MatchesNaiveDft) {
  const std::size_t lengths[] = {3,   4,   5,   6,    7,    8,    9,    11,   12,   13,  16,
                                 17,  25,  27,  30,   31,   32,   37,   49,   60,   64,  97,
                                 121, 125, 128, 243,  250,  251,  256,  360,  500,  625, 1000,
                                 1009, 1024, 2048, 2310, 4096, 4999};
  for (std::size_t n : lengths) {
    SCOPED_TRACE(n);
    const auto x = random_signal(n, static_cast<unsigned>(n));
    auto y = x;
    dh::fft_forward(y);
    const double err = checked_error(x, y, all_bins(n));
    EXPECT_LT(err, tolerance(n)) << "bluestein=" << dh::detail::uses_bluestein(n);
  }
}

// Long lengths: a sample of bins against the naive DFT.
TEST(Fft, LongLengthsMatchNaiveDftOnSampledBins) {
  for (std::size_t n : {std::size_t{65536}, std::size_t{99991}, std::size_t{2 * 99991},
                        std::size_t{3 * 5 * 7 * 11 * 13 * 4}, std::size_t{100000}}) {
    SCOPED_TRACE(n);
    const auto x = random_signal(n, static_cast<unsigned>(n));
    auto y = x;
    dh::fft_forward(y);
    EXPECT_LT(checked_error(x, y, some_bins(n, 5)), tolerance(n));
  }
}

TEST(Fft, LargePrimesUseBluestein) {
  EXPECT_TRUE(dh::detail::uses_bluestein(251));
  EXPECT_TRUE(dh::detail::uses_bluestein(4999));
  EXPECT_TRUE(dh::detail::uses_bluestein(99991));
  EXPECT_FALSE(dh::detail::uses_bluestein(7));
  EXPECT_FALSE(dh::detail::uses_bluestein(1000));
  EXPECT_FALSE(dh::detail::uses_bluestein(65536));

  struct c {
    std::size_t n, smooth;
  };
  for (const c t : {c{1, 1}, c{2, 2}, c{7, 8}, c{11, 12}, c{13, 15}, c{501, 512}, c{9997, 10000},
                    c{199981, 200000}, c{1024, 1024}}) {
    EXPECT_EQ(dh::detail::smooth_size(t.n), t.smooth) << t.n;
  }
}

// Real samples (even lengths pair them into a half-length transform) against the naive DFT.
TEST(Fft, RealInputMatchesNaiveDft) {
  std::mt19937 gen(9);
  std::uniform_real_distribution<double> d(-100.0, 100.0);
  for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 6u, 250u, 251u, 252u, 1000u, 2u * 4999u, 65536u}) {
    SCOPED_TRACE(n);
    std::vector<double> x(n);
    for (double& v : x) v = d(gen);
    std::vector<dh::cplx> c(n), out(n);
    for (std::size_t i = 0; i < n; ++i) c[i] = {x[i], 0.0};
    dh::fft_forward_real(x, out);
    if (n == 0) continue;
    const auto bins = n <= 10000 ? all_bins(n) : some_bins(n, 2);
    EXPECT_LT(checked_error(c, out, bins), tolerance(n) + tolerance(n / 2 + 1));
    // Even lengths build the upper half as the conjugate of the lower, exactly.
    for (std::size_t m = 1; n % 2 == 0 && m < n; ++m) {
      ASSERT_EQ(out[n - m].re, out[m].re);
      ASSERT_EQ(out[n - m].im, -out[m].im);
    }
  }
}

// Many lengths do not make the plan cache grow without bound.
TEST(Fft, PlanCacheIsBounded) {
  for (std::size_t n = 100; n < 160; ++n) {
    auto x = random_signal(n, 1);
    dh::fft_forward(x);
  }
  EXPECT_LE(dh::detail::cached_plans(), 32u);  // two caches of 16
  EXPECT_GE(dh::detail::cached_plans(), 1u);
}

// A plan larger than its cache's bound (32 MiB) is not kept once its transform returned: here a
// prime length's chirp and kernel (about 48 MB); the plan of their smooth length (31 MiB) fits.
TEST(Fft, APlanLargerThanTheBoundIsNotKept) {
  const std::size_t n = 1000003;  // prime
  auto x = random_signal(n, 7);
  dh::fft_forward(x);
  EXPECT_LE(dh::detail::cached_plan_bytes(), std::size_t{32} << 20);
}

// Threads sharing (and evicting) cached plans get the same bits as a serial run.
TEST(Fft, ConcurrentTransformsAgreeWithSerial) {
  const std::size_t lengths[] = {250, 251, 1000, 4999, 97, 360, 1024, 77, 1009, 17, 4096, 625};
  std::vector<std::vector<dh::cplx>> inputs, expected;
  for (std::size_t n : lengths) {
    inputs.push_back(random_signal(n, static_cast<unsigned>(n) + 1));
    expected.push_back(inputs.back());
    dh::fft_forward(expected.back());
  }
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        for (std::size_t i = 0; i < inputs.size(); ++i) {
          const std::size_t j = (i + static_cast<std::size_t>(t) * 3 + round) % inputs.size();
          auto y = inputs[j];
          dh::fft_forward(y);
          if (std::memcmp(y.data(), expected[j].data(), y.size() * sizeof(dh::cplx)) != 0)
            ++mismatches[t];
          // Unrelated lengths push the shared plans out of the cache meanwhile.
          auto z = random_signal(300 + 7 * static_cast<std::size_t>(round * 4 + t), 3);
          dh::fft_forward(z);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(mismatches[t], 0) << t;
}

// Non-finite input spreads to the output without harm.
TEST(Fft, NonFiniteInput) {
  for (std::size_t n : {8u, 251u}) {
    std::vector<dh::cplx> x(n, {1.0, 0.0});
    x[3].re = std::nan("");
    dh::fft_forward(x);
    EXPECT_TRUE(std::isnan(x[0].re));
  }
}
