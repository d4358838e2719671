// Signal-processing throughput: the filters (against a plain direct-form-II loop with the same
// number of multiply-adds, the floor any IIR filter of that order meets), the transform (against
// a radix-2 textbook FFT where the length allows), the spectrum and downsampling (against a plain
// one-pass reduction). bench/python/bench_signal.py sets these side by side with scipy and numpy.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "data_handler/downsampling.hpp"
#include "data_handler/fft.hpp"
#include "data_handler/filter.hpp"
#include "data_handler/filter_tevo.hpp"
#include "data_handler/spectrum.hpp"
#include "signal_fixtures.hpp"

namespace dh = tevo::dh;

namespace {

std::vector<double> noise(std::size_t n) {
  std::mt19937 gen(42);
  std::normal_distribution<double> d(0.0, 50.0);
  std::vector<double> v(n);
  for (double& x : v) x = d(gen);
  return v;
}

// ---- filters ------------------------------------------------------------------------------------

template <class F>
void run_filter(benchmark::State& state, F design) {
  const auto input = noise(static_cast<std::size_t>(state.range(0)));
  std::vector<double> buf(input.size());
  F f = design;
  for (auto _ : state) {
    buf = input;  // the Python layer converts into a fresh vector, then filters it in place
    dh::filter(f, buf);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_LowPass(benchmark::State& s) { run_filter(s, dh::design_low_pass(250, 10)); }
void BM_BandPass(benchmark::State& s) { run_filter(s, *dh::design_band_pass(250, 30, 32)); }
void BM_BandStop(benchmark::State& s) { run_filter(s, *dh::design_band_stop(250, 49, 51)); }

// Reference: a fourth-order transposed direct form II over generic coefficient arrays, as a
// general-purpose IIR routine runs it (five feed-forward, four feedback terms per sample).
void BM_ReferenceIir4(benchmark::State& state) {
  const auto input = noise(static_cast<std::size_t>(state.range(0)));
  const double b[5] = {0.96, -1.19, 2.30, -1.19, 0.96};
  const double a[5] = {1.0, -1.21, 2.29, -1.17, 0.93};
  std::vector<double> buf(input.size());
  double z[4] = {0, 0, 0, 0};
  for (auto _ : state) {
    buf = input;
    for (double& x : buf) {
      const double y = b[0] * x + z[0];
      z[0] = b[1] * x + z[1] - a[1] * y;
      z[1] = b[2] * x + z[2] - a[2] * y;
      z[2] = b[3] * x + z[3] - a[3] * y;
      z[3] = b[4] * x - a[4] * y;
      x = y;
    }
    benchmark::DoNotOptimize(buf.data());
    // Keep the state bounded.
    for (double& v : z) v = std::isfinite(v) ? v : 0.0;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Bank path: both notches then the band-pass of one channel, as the lead-off computation runs it.
void BM_BankChannel(benchmark::State& state) {
  const auto input = noise(static_cast<std::size_t>(state.range(0)));
  std::vector<double> buf(input.size());
  for (auto _ : state) {
    buf = input;
    (void)dh::remove_env_noise(buf, 3);
    (void)dh::apply_impendance_filter(buf, 3);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_LowPass)->Arg(250)->Arg(1000000);
BENCHMARK(BM_BandPass)->Arg(250)->Arg(1000000);
BENCHMARK(BM_BandStop)->Arg(250)->Arg(1000000);
BENCHMARK(BM_ReferenceIir4)->Arg(250)->Arg(1000000);
BENCHMARK(BM_BankChannel)->Arg(250)->Arg(1000000);

// ---- transform and spectrum ---------------------------------------------------------------------

void BM_Fft(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto re = noise(n);
  std::vector<dh::cplx> input(n), buf(n);
  for (std::size_t i = 0; i < n; ++i) input[i] = {re[i], 0.0};
  for (auto _ : state) {
    buf = input;
    dh::fft_forward(buf);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Reference: iterative radix-2 Cooley-Tukey with a precomputed twiddle table (powers of two only).
void BM_ReferenceRadix2(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto re = noise(n);
  std::vector<double> wr(n / 2), wi(n / 2);
  for (std::size_t k = 0; k < n / 2; ++k) {
    wr[k] = std::cos(2 * M_PI * static_cast<double>(k) / static_cast<double>(n));
    wi[k] = -std::sin(2 * M_PI * static_cast<double>(k) / static_cast<double>(n));
  }
  std::vector<double> xr(n), xi(n);
  for (auto _ : state) {
    for (std::size_t i = 0, j = 0; i < n; ++i) {
      xr[j] = re[i];
      xi[j] = 0.0;
      std::size_t bit = n >> 1;
      for (; j & bit; bit >>= 1) j ^= bit;
      j ^= bit;
    }
    for (std::size_t len = 2; len <= n; len <<= 1) {
      const std::size_t half = len / 2, stride = n / len;
      for (std::size_t i = 0; i < n; i += len) {
        for (std::size_t k = 0; k < half; ++k) {
          const double tr = wr[k * stride] * xr[i + k + half] - wi[k * stride] * xi[i + k + half];
          const double ti = wr[k * stride] * xi[i + k + half] + wi[k * stride] * xr[i + k + half];
          xr[i + k + half] = xr[i + k] - tr;
          xi[i + k + half] = xi[i + k] - ti;
          xr[i + k] += tr;
          xi[i + k] += ti;
        }
      }
    }
    benchmark::DoNotOptimize(xr.data());
    benchmark::DoNotOptimize(xi.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Spectrum(benchmark::State& state) {
  const auto x = noise(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto r = dh::calculate_fft_data(x, 250.0);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_Fft)->Arg(250)->Arg(251)->Arg(1000)->Arg(4999)->Arg(65536)->Arg(99991);
BENCHMARK(BM_ReferenceRadix2)->Arg(1024)->Arg(65536);
BENCHMARK(BM_Spectrum)->Arg(250)->Arg(251)->Arg(1000)->Arg(4999)->Arg(65536)->Arg(99991);

// ---- downsampling -------------------------------------------------------------------------------

void BM_Downsampling(benchmark::State& state) {
  const auto x = noise(1000000);
  const auto w = static_cast<std::uint64_t>(state.range(0));
  const auto o = static_cast<dh::DownsamplingOperations>(state.range(1));
  for (auto _ : state) {
    auto r = dh::apply_downsampling(x, w, o);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000000);
}

// Reference: a plain left-to-right window sum, the floor for any order-preserving reduction.
void BM_ReferenceWindowSum(benchmark::State& state) {
  const auto x = noise(1000000);
  const auto w = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    std::vector<double> out(x.size() / w);
    for (std::size_t i = 0; i < out.size(); ++i) {
      double acc = 0.0;
      for (std::size_t j = 0; j < w; ++j) acc += x[i * w + j];
      out[i] = acc;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000000);
}

void downsampling_args(benchmark::internal::Benchmark* b) {
  for (int w : {4, 250})
    for (int o = 0; o <= 7; ++o) b->Args({w, o});
}
BENCHMARK(BM_Downsampling)->Apply(downsampling_args);

// One median window of 20000 values: in an order crafted against the selection's pivots, beside
// the same values shuffled and a full sort (the O(n log n) bound the crafted order must stay near).
const std::vector<double>& crafted_window() {
  static const auto w = tevo::test::crafted_median_window(20000);
  return w;
}
void BM_MedianWindow(benchmark::State& state) {
  auto x = crafted_window();
  if (state.range(0) == 1) std::shuffle(x.begin(), x.end(), std::mt19937(3));
  for (auto _ : state) benchmark::DoNotOptimize(dh::apply_downsampling(x, x.size(), dh::DownsamplingOperations::Median));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * x.size()));
  state.SetLabel(state.range(0) == 1 ? "shuffled" : "crafted");
}
void BM_ReferenceSortWindow(benchmark::State& state) {
  for (auto _ : state) {
    auto x = crafted_window();
    std::sort(x.begin(), x.end());
    benchmark::DoNotOptimize(x.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * crafted_window().size()));
}
BENCHMARK(BM_MedianWindow)->Arg(0)->Arg(1);
BENCHMARK(BM_ReferenceSortWindow);
BENCHMARK(BM_ReferenceWindowSum)->Arg(4)->Arg(250);

}  // namespace
