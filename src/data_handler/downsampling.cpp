#include "data_handler/downsampling.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tevo::dh {

namespace {

// The first NaN of a window (the value a Max, Min or Extremes reduction gives when there is one).
double first_nan(const double* x, std::size_t w) noexcept {
  for (std::size_t i = 0; i < w; ++i)
    if (std::isnan(x[i])) return x[i];
  return std::numeric_limits<double>::quiet_NaN();
}

// Max keeps the later of equal values (so [0.0, -0.0] gives -0.0), Min the earlier. Written as
// selects, not branches: the comparisons are unpredictable on real signals.
struct take_max {
  static double step(double cur, double v) noexcept { return v >= cur ? v : cur; }
};
struct take_min {
  static double step(double cur, double v) noexcept { return v < cur ? v : cur; }
};

// One window; a NaN is only noted on the way and looked up at the end.
template <class Op>
double window_order(const double* x, std::size_t w) noexcept {
  double cur = x[0];
  bool nan = std::isnan(cur);
  for (std::size_t i = 1; i < w; ++i) {
    cur = Op::step(cur, x[i]);
    nan |= std::isnan(x[i]);
  }
  return nan ? first_nan(x, w) : cur;
}

// Windows 0 .. n-1 into out[i * stride]. Four windows at a time: each keeps its own order, while
// the four independent chains overlap.
template <class Op>
void window_orders(const double* x, std::size_t w, std::size_t n, double* out,
                   std::size_t stride) noexcept {
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const double* p = x + i * w;
    double c0 = p[0], c1 = p[w], c2 = p[2 * w], c3 = p[3 * w];
    unsigned nan = unsigned{std::isnan(c0)} | unsigned{std::isnan(c1)} | unsigned{std::isnan(c2)} |
                   unsigned{std::isnan(c3)};
    for (std::size_t j = 1; j < w; ++j) {
      const double v0 = p[j], v1 = p[w + j], v2 = p[2 * w + j], v3 = p[3 * w + j];
      c0 = Op::step(c0, v0);
      c1 = Op::step(c1, v1);
      c2 = Op::step(c2, v2);
      c3 = Op::step(c3, v3);
      nan |= unsigned{std::isnan(v0)} | unsigned{std::isnan(v1)} | unsigned{std::isnan(v2)} |
             unsigned{std::isnan(v3)};
    }
    if (nan) {
      // Rare: redo the four windows one by one to place the NaN in the right ones.
      for (std::size_t k = 0; k < 4; ++k) out[(i + k) * stride] = window_order<Op>(p + k * w, w);
      continue;
    }
    out[i * stride] = c0;
    out[(i + 1) * stride] = c1;
    out[(i + 2) * stride] = c2;
    out[(i + 3) * stride] = c3;
  }
  for (; i < n; ++i) out[i * stride] = window_order<Op>(x + i * w, w);
}

// Left to right from start: +0.0 for Mean, -0.0 for Sum (so negative zeros sum to -0.0). Four
// windows at a time: each keeps its own left-to-right order (the same bits), while the four
// independent additions overlap instead of waiting on one another.
void window_sums(const double* x, std::size_t w, std::size_t n, double start, double* out) noexcept {
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const double* p = x + i * w;
    double a0 = start, a1 = start, a2 = start, a3 = start;
    for (std::size_t j = 0; j < w; ++j) {
      a0 = a0 + p[j];
      a1 = a1 + p[w + j];
      a2 = a2 + p[2 * w + j];
      a3 = a3 + p[3 * w + j];
    }
    out[i] = a0;
    out[i + 1] = a1;
    out[i + 2] = a2;
    out[i + 3] = a3;
  }
  for (; i < n; ++i) {
    double acc = start;
    for (std::size_t j = 0; j < w; ++j) acc = acc + x[i * w + j];
    out[i] = acc;
  }
}

// scratch holds a copy of the window: the selection reorders it, never the caller's data.
double window_median(const double* x, std::size_t w, std::vector<double>& scratch) noexcept {
  if (w == 1) return x[0];
  scratch.assign(x, x + w);
  const std::size_t k = w / 2;
  const double upper = select_kth(scratch, k);
  if (w % 2 == 1) return upper;
  // After the selection the k values before position k are the k smallest: the largest of them
  // is the value of rank k - 1.
  double lower = scratch[0];
  for (std::size_t i = 1; i < k; ++i)
    if (scratch[i] > lower) lower = scratch[i];
  return (lower + upper) * 0.5;
}

}  // namespace

double select_kth(std::span<double> values, std::size_t k) noexcept {
  double* v = values.data();
  std::size_t lo = 0, hi = values.size();
  // A fixed-seed generator: pivots independent of the data's order keep the expected time linear.
  std::uint64_t state = 0x9e3779b97f4a7c15ull ^ values.size();
  // The pivots are known in advance, so an order crafted against them would cost quadratic time:
  // past a budget of several times the expected work, what is left is sorted instead.
  std::size_t budget = 8 * values.size() + 64;
  while (hi - lo > 1) {
    if (hi - lo > budget) {
      // NaN sorts after every number here (the comparison must be a strict weak order for the
      // sort to stay in bounds); a window with NaN may give any of its values or NaN.
      std::sort(v + lo, v + hi, [](double a, double b) { return a < b || (std::isnan(b) && !std::isnan(a)); });
      break;
    }
    budget -= hi - lo;
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    const double pivot = v[lo + static_cast<std::size_t>(state % (hi - lo))];
    // Two branch-free passes split [lo, hi) into values below the pivot [lo, lt), values neither
    // below nor above it [lt, le) (the pivot at least, so every round shrinks the range), and
    // values above it [le, hi). Each step swaps unconditionally and advances by the comparison.
    std::size_t lt = lo;
    for (std::size_t i = lo; i < hi; ++i) {
      const double x = v[i];
      const bool below = x < pivot;
      v[i] = v[lt];
      v[lt] = x;
      lt += below;
    }
    if (k < lt) {
      hi = lt;
      continue;
    }
    std::size_t le = lt;
    for (std::size_t i = lt; i < hi; ++i) {
      const double x = v[i];
      const bool not_above = !(x > pivot);
      v[i] = v[le];
      v[le] = x;
      le += not_above;
    }
    if (k < le) break;
    lo = le;
  }
  return v[k];
}

result<std::vector<double>, signal_error> apply_downsampling(std::span<const double> data,
                                                             std::uint64_t window_size,
                                                             DownsamplingOperations operation) {
  if (window_size == 0) return unexpected{signal_error::window_size};
  // A window larger than any span gives no whole window.
  if (window_size > data.size()) return std::vector<double>{};
  const auto w = static_cast<std::size_t>(window_size);
  const std::size_t n = data.size() / w;
  const double* x = data.data();

  std::vector<double> out;
  switch (operation) {
    case DownsamplingOperations::Mean: {
      out.resize(n);
      window_sums(x, w, n, 0.0, out.data());
      const auto wd = static_cast<double>(w);
      for (double& v : out) v = v / wd;
      break;
    }
    case DownsamplingOperations::Sum:
      out.resize(n);
      window_sums(x, w, n, -0.0, out.data());
      break;
    case DownsamplingOperations::Median: {
      out.resize(n);
      std::vector<double> scratch;
      scratch.reserve(w);
      for (std::size_t i = 0; i < n; ++i) out[i] = window_median(x + i * w, w, scratch);
      break;
    }
    case DownsamplingOperations::Max:
      out.resize(n);
      window_orders<take_max>(x, w, n, out.data(), 1);
      break;
    case DownsamplingOperations::Min:
      out.resize(n);
      window_orders<take_min>(x, w, n, out.data(), 1);
      break;
    case DownsamplingOperations::First:
      out.resize(n);
      for (std::size_t i = 0; i < n; ++i) out[i] = x[i * w];
      break;
    case DownsamplingOperations::Last:
      out.resize(n);
      for (std::size_t i = 0; i < n; ++i) out[i] = x[i * w + w - 1];
      break;
    case DownsamplingOperations::Extremes:
      out.resize(2 * n);
      window_orders<take_min>(x, w, n, out.data(), 2);
      window_orders<take_max>(x, w, n, out.data() + 1, 2);
      break;
  }
  return out;
}

}  // namespace tevo::dh
