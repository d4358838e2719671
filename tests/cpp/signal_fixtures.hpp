// Inputs crafted against the signal-processing code, for its tests and benchmarks.
#pragma once

#include <cstdint>
#include <numeric>
#include <vector>

namespace tevo::test {

// A window of n distinct values in an order crafted against the selection's fixed pivot sequence:
// every pivot it draws is the smallest value left, so each round removes a single value and
// finding rank n / 2 would take about n * n / 2 steps. Built by running the selection's rounds on
// positions whose values are fixed only when they are drawn as pivots (the others stay "larger than
// all", as McIlroy did against quicksort). Quadratic to build: keep n to some thousands.
inline std::vector<double> crafted_median_window(std::size_t n) {
  constexpr double undecided = 1e300;  // above every decided value
  std::vector<std::size_t> at(n);      // at[i]: the original position now at i
  std::iota(at.begin(), at.end(), std::size_t{0});
  std::vector<double> value(n, undecided);
  double next = 0;
  const std::size_t k = n / 2;
  std::size_t lo = 0, hi = n;
  std::uint64_t state = 0x9e3779b97f4a7c15ull ^ n;
  while (hi - lo > 1) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    const std::size_t p = at[lo + static_cast<std::size_t>(state % (hi - lo))];
    value[p] = next++;
    const double pivot = value[p];
    std::size_t lt = lo;
    for (std::size_t i = lo; i < hi; ++i) {
      const std::size_t x = at[i];
      const bool below = value[x] < pivot;
      at[i] = at[lt];
      at[lt] = x;
      lt += below;
    }
    if (k < lt) {
      hi = lt;
      continue;
    }
    std::size_t le = lt;
    for (std::size_t i = lt; i < hi; ++i) {
      const std::size_t x = at[i];
      const bool not_above = !(value[x] > pivot);
      at[i] = at[le];
      at[le] = x;
      le += not_above;
    }
    if (k < le) break;
    lo = le;
  }
  for (double& v : value)
    if (v == undecided) v = next++;
  return value;
}

}  // namespace tevo::test
