#include "data_handler/downsampling.hpp"
#include "signal_fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace dh = tevo::dh;
using op = dh::DownsamplingOperations;

namespace {

const double nan_v = std::numeric_limits<double>::quiet_NaN();

// Equal including the sign of zero and NaN-ness.
bool same(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

std::string show(const std::vector<double>& v) {
  std::string s = "[";
  for (double x : v) s += std::to_string(x) + (std::signbit(x) && x == 0 ? "(-0)" : "") + ", ";
  return s + "]";
}

std::vector<double> run(const std::vector<double>& data, std::uint64_t w, op o) {
  const auto r = dh::apply_downsampling(data, w, o);
  EXPECT_TRUE(r);
  return r ? *r : std::vector<double>{};
}

}  // namespace

TEST(Downsampling, SmallTables) {
  struct c {
    std::vector<double> data;
    std::uint64_t w;
    op o;
    std::vector<double> expected;
  };
  const c cases[] = {
      {{1, 2, 3, 4, 5, 6, 7}, 3, op::Mean, {2.0, 5.0}},  // the 7 fills no window
      {{1, 2, 3, 4, 5, 6, 7}, 3, op::Sum, {6.0, 15.0}},
      {{1, 2, 3, 4, 5, 6, 7}, 3, op::First, {1.0, 4.0}},
      {{1, 2, 3, 4, 5, 6, 7}, 3, op::Last, {3.0, 6.0}},
      {{3, 1, 2, 5, 4, 6}, 3, op::Extremes, {1, 3, 4, 6}},
      {{3, 1, 2, 5, 4, 6, 0}, 3, op::Max, {3, 6}},
      {{3, 1, 2, 5, 4, 6, 9}, 3, op::Min, {1, 4}},
      {{4, 1, 3, 2}, 4, op::Median, {2.5}},
      {{4, 1, 3}, 3, op::Median, {3}},
      {{4, 1, 3, 2, 9, 9, 1, 9, 100}, 4, op::Median, {2.5, 9}},
      {{5, 5, 5, 1}, 4, op::Median, {5}},
      {{-0.0, -0.0}, 2, op::Sum, {-0.0}},
      {{-0.0, -0.0}, 2, op::Mean, {0.0}},
      {{0.0, -0.0}, 2, op::Max, {-0.0}},  // the later of equal values
      {{0.0, -0.0}, 2, op::Min, {0.0}},   // the earlier of equal values
      {{0.0, -0.0}, 2, op::Extremes, {0.0, -0.0}},
      {{1e308, 1e308, -1e308}, 3, op::Sum, {std::numeric_limits<double>::infinity()}},  // left to right
      {{1, 2}, 3, op::Mean, {}},
      {{}, 1, op::Extremes, {}},
      {{}, 5, op::Median, {}},
  };
  for (const c& t : cases) {
    SCOPED_TRACE(testing::Message() << show(t.data) << " w=" << t.w << " op=" << int(t.o));
    const auto got = run(t.data, t.w, t.o);
    ASSERT_EQ(got.size(), t.expected.size()) << show(got);
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_TRUE(same(got[i], t.expected[i])) << show(got);
  }
}

TEST(Downsampling, WindowOfOneKeepsTheData) {
  const std::vector<double> data = {3.5, -0.0, 2, -7, 1e-300, 4};
  for (op o : {op::Mean, op::Median, op::Max, op::Min, op::Sum, op::First, op::Last}) {
    const auto got = run(data, 1, o);
    ASSERT_EQ(got.size(), data.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
      // Mean adds to +0.0, so -0.0 comes back as +0.0; Sum starts at -0.0 and keeps it.
      const double expect = (o == op::Mean && data[i] == 0) ? 0.0 : data[i];
      EXPECT_TRUE(same(got[i], expect)) << int(o) << " " << i;
    }
  }
  const auto ext = run(data, 1, op::Extremes);
  ASSERT_EQ(ext.size(), 2 * data.size());
  for (std::size_t i = 0; i < data.size(); ++i) {
    EXPECT_TRUE(same(ext[2 * i], data[i]));
    EXPECT_TRUE(same(ext[2 * i + 1], data[i]));
  }
}

// A NaN gives NaN for that window's Max, Min and Extremes values, wherever it stands; the other
// windows are unaffected.
TEST(Downsampling, NanInOrderReductions) {
  for (std::size_t pos = 0; pos < 3; ++pos) {
    std::vector<double> data = {1, 5, 2, 7, 8, 9};
    data[pos] = nan_v;
    SCOPED_TRACE(pos);
    auto mx = run(data, 3, op::Max);
    ASSERT_EQ(mx.size(), 2u);
    EXPECT_TRUE(std::isnan(mx[0]));
    EXPECT_EQ(mx[1], 9);
    auto mn = run(data, 3, op::Min);
    EXPECT_TRUE(std::isnan(mn[0]));
    EXPECT_EQ(mn[1], 7);
    auto ex = run(data, 3, op::Extremes);
    ASSERT_EQ(ex.size(), 4u);
    EXPECT_TRUE(std::isnan(ex[0]));
    EXPECT_TRUE(std::isnan(ex[1]));
    EXPECT_EQ(ex[2], 7);
    EXPECT_EQ(ex[3], 9);
    // Mean and Sum propagate NaN; First and Last return what they pick.
    EXPECT_TRUE(std::isnan(run(data, 3, op::Mean)[0]));
    EXPECT_TRUE(std::isnan(run(data, 3, op::Sum)[0]));
    EXPECT_TRUE(same(run(data, 3, op::First)[0], data[0]));
    EXPECT_TRUE(same(run(data, 3, op::Last)[0], data[2]));
    // Median does not fail: NaN or one of the window's values.
    const double med = run(data, 3, op::Median)[0];
    EXPECT_TRUE(std::isnan(med) || med == 1 || med == 5 || med == 2) << med;
  }
}

// Many windows (the reductions work on several windows at once): a NaN touches only its own.
TEST(Downsampling, NanStaysInItsWindow) {
  for (std::size_t pos = 0; pos < 27; ++pos) {
    std::vector<double> data(27);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<double>((i * 7) % 11);
    data[pos] = nan_v;
    const std::size_t hit = pos / 3;
    const auto mx = run(data, 3, op::Max), mn = run(data, 3, op::Min), ex = run(data, 3, op::Extremes);
    ASSERT_EQ(mx.size(), 9u);
    ASSERT_EQ(ex.size(), 18u);
    for (std::size_t i = 0; i < 9; ++i) {
      const double* win = data.data() + 3 * i;
      const double big = std::max({win[0], win[1], win[2]}), small = std::min({win[0], win[1], win[2]});
      if (i == hit) {
        EXPECT_TRUE(std::isnan(mx[i]) && std::isnan(mn[i]) && std::isnan(ex[2 * i]) &&
                    std::isnan(ex[2 * i + 1]))
            << pos;
      } else {
        EXPECT_EQ(mx[i], big) << pos << " " << i;
        EXPECT_EQ(mn[i], small) << pos << " " << i;
        EXPECT_EQ(ex[2 * i], small);
        EXPECT_EQ(ex[2 * i + 1], big);
      }
    }
  }
}

TEST(Downsampling, ZeroWindowIsRefused) {
  for (op o : {op::Sum, op::Mean, op::Median, op::Extremes}) {
    const auto r = dh::apply_downsampling(std::vector<double>{1, 2}, 0, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), dh::signal_error::window_size);
    EXPECT_EQ(dh::message(r.error()), "window_size must be at least 1");
  }
  // Also with no data.
  EXPECT_FALSE(dh::apply_downsampling({}, 0, op::First));
  // A window beyond any length is just larger than the data.
  const auto huge = dh::apply_downsampling(std::vector<double>{1, 2}, UINT64_MAX, op::Sum);
  ASSERT_TRUE(huge);
  EXPECT_TRUE(huge->empty());
}

// Median and the order reductions against sorting, over random windows with many ties.
TEST(Downsampling, MedianMatchesSortedReference) {
  std::mt19937 gen(12);
  for (std::uint64_t w : {1u, 2u, 3u, 4u, 5u, 8u, 17u, 64u, 101u, 250u}) {
    std::vector<double> data(w * 7 + w / 2);
    for (double& x : data) x = static_cast<double>(gen() % 13) - 6.0;
    const auto med = run(data, w, op::Median);
    const auto mx = run(data, w, op::Max);
    const auto mn = run(data, w, op::Min);
    ASSERT_EQ(med.size(), 7u);
    for (std::size_t i = 0; i < 7; ++i) {
      std::vector<double> win(data.begin() + i * w, data.begin() + (i + 1) * w);
      std::sort(win.begin(), win.end());
      const double expect = w % 2 ? win[w / 2] : (win[w / 2 - 1] + win[w / 2]) * 0.5;
      EXPECT_EQ(med[i], expect) << w << " " << i;
      EXPECT_EQ(mx[i], win.back());
      EXPECT_EQ(mn[i], win.front());
    }
  }
  // The input is not reordered (the selection works on a copy).
  const std::vector<double> data = {9, 1, 8, 2, 7, 3};
  auto copy = data;
  run(copy, 6, op::Median);
  EXPECT_EQ(copy, data);
}

// The selection stays in bounds and ends whatever the values, NaN included, and finds every rank.
TEST(Downsampling, SelectionIsSafeAndExact) {
  std::mt19937 gen(13);
  for (int round = 0; round < 300; ++round) {
    const std::size_t n = 1 + gen() % 40;
    std::vector<double> v(n);
    for (double& x : v) x = static_cast<double>(gen() % 5);
    const bool with_nan = round % 2;
    if (with_nan)
      for (std::size_t i = 0; i < n; i += 1 + gen() % 3) v[i] = nan_v;
    auto sorted = v;
    if (!with_nan) std::sort(sorted.begin(), sorted.end());  // NaN would break the sort's ordering
    for (std::size_t k = 0; k < n; ++k) {
      auto work = v;
      const double got = dh::select_kth(work, k);
      if (with_nan) {
        EXPECT_TRUE(std::isnan(got) || std::count(v.begin(), v.end(), got) > 0);
      } else {
        ASSERT_EQ(got, sorted[k]);
        for (std::size_t i = 0; i < k; ++i) ASSERT_LE(work[i], got);
        for (std::size_t i = k + 1; i < n; ++i) ASSERT_GE(work[i], got);
      }
    }
  }
}

namespace {

// A window ordered against the selection's pivots: the median is still exact (the selection falls
// back to sorting what is left), and with NaN in it the call stays in bounds.
TEST(Downsampling, MedianOfAnOrderCraftedAgainstThePivots) {
  for (std::size_t n : {std::size_t{3001}, std::size_t{3000}}) {
    const auto window = tevo::test::crafted_median_window(n);
    auto sorted = window;
    std::sort(sorted.begin(), sorted.end());
    const double expect = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) * 0.5;
    EXPECT_EQ(run(window, n, op::Median), std::vector<double>{expect}) << n;
    auto work = window;
    EXPECT_EQ(dh::select_kth(work, n / 2), sorted[n / 2]);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(work[i] < sorted[n / 2], i < n / 2) << i;

    auto with_nan = window;
    for (std::size_t i = 0; i < n; i += 7) with_nan[i] = std::nan("");
    const double med = run(with_nan, n, op::Median)[0];
    EXPECT_TRUE(std::isnan(med) || (med >= 0 && med < static_cast<double>(n)));
  }
}

}  // namespace
