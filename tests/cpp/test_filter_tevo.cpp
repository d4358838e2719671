/*
 * Tests filter_banks, which keeps per-channel 50 Hz and 60 Hz notches plus a 30–32 Hz band-pass
 * and redesigns all three through set_env_noise_filter_cfg. Each channel has its own delay lines,
 * so successive calls continue one history. A refused call leaves every bank bit-identical: a bad
 * channel, a bad rate, non-finite input, non-finite results, or a window its check rejects.
 * Outputs are compared exactly with standalone designs run through filter(). Further tests cover
 * worker threads, a forked child, and the process-wide banks behind the free functions.
 */
#include "data_handler/filter_tevo.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <thread>
#include <vector>

namespace dh = tevo::dh;

namespace {

std::vector<double> noise(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> d(0.0, 80.0);
  std::vector<double> v(n);
  for (double& x : v) x = d(gen);
  return v;
}

template <class F>
bool same_bits(const F& a, const F& b) {
  // Byte comparison covers the coefficients and the delay line, so a match means the same design
  // and the same history.
  return std::memcmp(&a, &b, sizeof a) == 0;
}

template <class F>
std::vector<double> through(F& f, std::vector<double> x) {
  dh::filter(f, x);
  return x;
}

void expect_same(const std::vector<double>& a, const std::vector<double>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], b[i]) << i;
}

// Every channel of every bank holds the designs for fs with a zero delay line.
void expect_designs(const dh::filter_banks& banks, double fs) {
  // Fresh designs have zero delay lines, so a bitwise match also shows each channel's history was
  // cleared.
  const auto n50 = *dh::design_band_stop(fs, 49, 51);
  const auto n60 = *dh::design_band_stop(fs, 59, 61);
  const auto bp = *dh::design_band_pass(fs, 30, 32);
  for (std::size_t ch = 0; ch < dh::FILTER_BANK_CHANNELS; ++ch) {
    EXPECT_TRUE(same_bits(banks.notch_50hz(ch), n50)) << ch;
    EXPECT_TRUE(same_bits(banks.notch_60hz(ch), n60)) << ch;
    EXPECT_TRUE(same_bits(banks.impedance_band_pass(ch), bp)) << ch;
  }
}

}  // namespace

TEST(FilterBanks, DefaultsAre250HzDesignsWithBothNotches) {
  dh::filter_banks banks;
  EXPECT_EQ(banks.env_noise_type(), dh::NoiseTypes::FIFTY_AND_SIXTY);
  expect_designs(banks, 250);
  // The documented coefficients, bit for bit.
  const auto n60 = banks.notch_60hz(17);
  EXPECT_EQ(n60.a, 0.965080986344734);
  EXPECT_EQ(n60.d1, 0.2467782611297855);
  EXPECT_EQ(n60.d2, -1.9441717846913507);
  EXPECT_EQ(n60.d3, 0.2381583792217435);
  EXPECT_EQ(n60.d4, -0.9313816821269026);
  EXPECT_EQ(n60.r, 0.25124142285106943);
  EXPECT_EQ(n60.s, 2.0157805631390575);
  EXPECT_EQ(banks.notch_50hz(0).d1, 1.214493479318978);
  EXPECT_EQ(banks.impedance_band_pass(31).a, 0.0006098547187172994);

  // Before any configuration both notches apply, 50 Hz first.
  const auto x = noise(500, 1);
  auto y = x;
  ASSERT_TRUE(banks.remove_env_noise(y, 9));
  auto f50 = *dh::design_band_stop(250, 49, 51);
  auto f60 = *dh::design_band_stop(250, 59, 61);
  // The 50 Hz notch runs first and feeds the 60 Hz notch; the other order could round differently
  // and fail the exact comparison.
  expect_same(y, through(f60, through(f50, x)));
  // Channel 9's notches advanced exactly as the standalone copies did.
  EXPECT_TRUE(same_bits(banks.notch_50hz(9), f50));
  EXPECT_TRUE(same_bits(banks.notch_60hz(9), f60));
}

TEST(FilterBanks, ConfigurationRedesignsAndResetsEveryBank) {
  dh::filter_banks banks;
  const auto x = noise(100, 2);
  // Warms channels 0, 5 and 31 so a reset shows up as zeroed delay lines.
  for (std::size_t ch : {0u, 5u, 31u}) {
    auto a = x, b = x;
    ASSERT_TRUE(banks.remove_env_noise(a, ch));
    ASSERT_TRUE(banks.apply_impendance_filter(b, ch));
  }
  // Same rate: coefficients unchanged, every delay line zero, in all three banks.
  ASSERT_TRUE(banks.set_env_noise_filter_cfg(dh::NoiseTypes::FIFTY, 250));
  EXPECT_EQ(banks.env_noise_type(), dh::NoiseTypes::FIFTY);
  expect_designs(banks, 250);

  ASSERT_TRUE(banks.set_env_noise_filter_cfg(dh::NoiseTypes::SIXTY, 500));
  EXPECT_EQ(banks.env_noise_type(), dh::NoiseTypes::SIXTY);
  expect_designs(banks, 500);

  // SIXTY applies only the 60 Hz notch, designed for 500 Hz, from a zero delay line.
  auto y = x;
  ASSERT_TRUE(banks.remove_env_noise(y, 3));
  auto f60 = *dh::design_band_stop(500, 59, 61);
  expect_same(y, through(f60, x));
  // The 50 Hz notch is redesigned for 500 Hz but not run under SIXTY, so its delay line stays
  // zero.
  EXPECT_TRUE(same_bits(banks.notch_50hz(3), *dh::design_band_stop(500, 49, 51)));

  // FIFTY applies only the 50 Hz notch.
  ASSERT_TRUE(banks.set_env_noise_filter_cfg(dh::NoiseTypes::FIFTY, 1000));
  y = x;
  ASSERT_TRUE(banks.remove_env_noise(y, 3));
  auto f50 = *dh::design_band_stop(1000, 49, 51);
  expect_same(y, through(f50, x));
  EXPECT_TRUE(same_bits(banks.notch_60hz(3), *dh::design_band_stop(1000, 59, 61)));
}

TEST(FilterBanks, BadSamplingRateChangesNothing) {
  dh::filter_banks banks;
  ASSERT_TRUE(banks.set_env_noise_filter_cfg(dh::NoiseTypes::SIXTY, 500));
  auto y = noise(20, 3);
  ASSERT_TRUE(banks.apply_impendance_filter(y, 4));
  const auto bp4 = banks.impedance_band_pass(4);
  // -0.0, infinities and NaN are refused like 0 and negative rates: fs must be positive and
  // finite.
  for (double fs : {0.0, -250.0, -0.0, std::nan(""), std::numeric_limits<double>::infinity(),
                    -std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(fs);
    const auto r = banks.set_env_noise_filter_cfg(dh::NoiseTypes::FIFTY, fs);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), dh::signal_error::sampling_rate);
    EXPECT_EQ(banks.env_noise_type(), dh::NoiseTypes::SIXTY);
    // The refusal keeps the warmed band-pass history of channel 4 as well.
    EXPECT_TRUE(same_bits(banks.impedance_band_pass(4), bp4));
    EXPECT_TRUE(same_bits(banks.notch_60hz(0), *dh::design_band_stop(500, 59, 61)));
  }
}

// A notch at or above fs/2 is unstable (a unit sine came back as 2.6e18): refused, nothing changes.
TEST(FilterBanks, RateTooLowForTheNotchChangesNothing) {
  struct tcase {
    dh::NoiseTypes type;
    double fs;
    bool accepted;
  };
  // A notch is accepted only when its upper edge is below fs/2. FIFTY fails at 102, where 51 =
  // fs/2, and passes at 102.5; SIXTY fails at 122 and passes at 122.5. FIFTY at 110 passes,
  // because only the notches of the chosen type are checked.
  const tcase cases[] = {
      {dh::NoiseTypes::FIFTY, 100.0, false},         {dh::NoiseTypes::FIFTY, 102.0, false},
      {dh::NoiseTypes::FIFTY, 102.5, true},          {dh::NoiseTypes::SIXTY, 60.0, false},
      {dh::NoiseTypes::SIXTY, 122.0, false},         {dh::NoiseTypes::SIXTY, 110.0, false},
      {dh::NoiseTypes::SIXTY, 122.5, true},          {dh::NoiseTypes::FIFTY_AND_SIXTY, 110.0, false},
      {dh::NoiseTypes::FIFTY_AND_SIXTY, 125.0, true}, {dh::NoiseTypes::FIFTY, 110.0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.type) << " at " << c.fs);
    dh::filter_banks banks;
    // Each case starts from SIXTY at 500 with warmed channel 2, so a refusal must keep both the
    // type and that history.
    ASSERT_TRUE(banks.set_env_noise_filter_cfg(dh::NoiseTypes::SIXTY, 500));
    auto warm = noise(20, 3);
    ASSERT_TRUE(banks.remove_env_noise(warm, 2));
    const auto n60 = banks.notch_60hz(2);
    const auto r = banks.set_env_noise_filter_cfg(c.type, c.fs);
    if (c.accepted) {
      ASSERT_TRUE(r);
      EXPECT_EQ(banks.env_noise_type(), c.type);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), dh::signal_error::notch_rate);
    EXPECT_EQ(banks.env_noise_type(), dh::NoiseTypes::SIXTY);
    EXPECT_TRUE(same_bits(banks.notch_60hz(2), n60));
    EXPECT_TRUE(same_bits(banks.notch_50hz(0), *dh::design_band_stop(500, 49, 51)));
  }
}

// One NaN or infinity would stay in a channel's delay line for good: refused before any change.
TEST(FilterBanks, NonFiniteSamplesChangeNothing) {
  const double inf = std::numeric_limits<double>::infinity();
  for (bool impedance : {false, true}) {
    for (double bad : {std::nan(""), inf, -inf}) {
      SCOPED_TRACE(testing::Message() << impedance << " " << bad);
      dh::filter_banks banks;
      auto op = [&](std::vector<double>& v, std::size_t ch) {
        return impedance ? banks.apply_impendance_filter(v, ch) : banks.remove_env_noise(v, ch);
      };
      auto warm = noise(30, 9);
      ASSERT_TRUE(op(warm, 0));
      const auto n50 = banks.notch_50hz(0), n60 = banks.notch_60hz(0);
      const auto bp = banks.impedance_band_pass(0);
      std::vector<double> x = noise(10, 10);
      // A single non-finite sample refuses the whole call with samples.
      x[7] = bad;
      const auto before = x;
      const auto r = op(x, 0);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), dh::signal_error::samples);
      EXPECT_TRUE(same_bits(banks.notch_50hz(0), n50));
      EXPECT_TRUE(same_bits(banks.notch_60hz(0), n60));
      // All three banks are compared, not only the ones the called operation uses.
      EXPECT_TRUE(same_bits(banks.impedance_band_pass(0), bp));
      // The channel goes on with finite results.
      auto y = noise(10, 11);
      ASSERT_TRUE(op(y, 0));
      // Finite output after the refusal shows no non-finite value reached a delay line.
      for (double v : y) EXPECT_TRUE(std::isfinite(v));
    }
  }
}

// The states of the eight channels from `first`, of every bank.
struct bank_states {
  std::vector<dh::BandStopFilter> n50, n60;
  std::vector<dh::BandPassFilter> bp;
};
// Copies channels first to first+7 from all three banks.
bank_states states(const dh::filter_banks& banks, std::size_t first) {
  bank_states s;
  for (std::size_t ch = first; ch < first + 8; ++ch) {
    s.n50.push_back(banks.notch_50hz(ch));
    s.n60.push_back(banks.notch_60hz(ch));
    s.bp.push_back(banks.impedance_band_pass(ch));
  }
  return s;
}
void expect_unchanged(const dh::filter_banks& banks, std::size_t first, const bank_states& before) {
  const bank_states now = states(banks, first);
  for (std::size_t k = 0; k < 8; ++k) {
    EXPECT_TRUE(same_bits(now.n50[k], before.n50[k])) << k;
    EXPECT_TRUE(same_bits(now.n60[k], before.n60[k])) << k;
    EXPECT_TRUE(same_bits(now.bp[k], before.bp[k])) << k;
  }
}

// Finite samples can still overflow a history; a refused call leaves every bank as it was.
TEST(FilterBanks, ResultsThatWouldNotBeFiniteChangeNothing) {
  // The samples are finite but large enough that the outputs overflow, so the error is results,
  // not samples.
  const double big = 1e308, max = std::numeric_limits<double>::max();
  const std::vector<std::vector<double>> cases = {{big, -big, big}, {max, max}, {-max, 0, 0, 0}};
  for (auto noise_type : {dh::NoiseTypes::FIFTY, dh::NoiseTypes::SIXTY, dh::NoiseTypes::FIFTY_AND_SIXTY}) {
    for (bool impedance : {false, true}) {
      for (const auto& bad : cases) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(noise_type) << " " << impedance << " " << bad[0]);
        dh::filter_banks banks;
        ASSERT_TRUE(banks.set_env_noise_filter_cfg(noise_type, 250));
        auto op = [&](std::vector<double>& v, std::size_t ch) {
          return impedance ? banks.apply_impendance_filter(v, ch) : banks.remove_env_noise(v, ch);
        };
        auto warm = noise(30, 20);
        ASSERT_TRUE(op(warm, 4));
        // The snapshot includes warmed channel 4, so a partial update of its history would fail
        // the check.
        const bank_states before = states(banks, 0);
        auto x = bad;
        const auto r = op(x, 4);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), dh::signal_error::results);
        expect_unchanged(banks, 0, before);
      }
    }
  }
}

// The lead-off window: all eight channels or none, also when only the caller's check refuses.
TEST(FilterBanks, AWindowIsTakenWholeOrNotAtAll) {
  dh::filter_banks banks;
  std::vector<std::vector<double>> series;
  for (unsigned k = 0; k < 8; ++k) series.push_back(noise(250, 30 + k));
  const auto input = series;
  auto warm = noise(20, 40);
  ASSERT_TRUE(banks.apply_impendance_filter(warm, 9));
  const bank_states before = states(banks, 8);

  // Refused by the check: nothing moves, and the check saw the filtered values.
  std::vector<double> seen;
  // The check receives the filtered window for all eight channels; returning false refuses the
  // window.
  auto refuse = [&](std::span<const std::vector<double>> out) {
    seen = out[1];
    return false;
  };
  // series[k] feeds channel 8 + k.
  auto r = banks.filter_window(series, 8, refuse);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), dh::signal_error::results);
  expect_unchanged(banks, 8, before);
  auto f50 = before.n50[1], f60 = before.n60[1];
  auto fbp = before.bp[1];
  // What the check saw is notch 50, notch 60, then band-pass, run from the states held before the
  // call.
  expect_same(seen, through(fbp, through(f60, through(f50, input[1]))));

  // One channel overflowing: nothing moves either.
  series = input;
  // Only channel 14 overflows, yet none of the eight channels change.
  series[6] = {1e308, -1e308, 1e308};
  r = banks.filter_window(series, 8, [](auto) { return true; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), dh::signal_error::results);
  expect_unchanged(banks, 8, before);
  series = input;
  // A NaN input is reported as samples, unlike the overflow above.
  series[2][100] = std::nan("");
  r = banks.filter_window(series, 8, [](auto) { return true; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), dh::signal_error::samples);
  expect_unchanged(banks, 8, before);
  series = input;
  // Channels 25 to 32 would pass the last valid channel, 31.
  EXPECT_FALSE(banks.filter_window(series, 25, [](auto) { return true; }));  // past channel 31

  // Taken: every channel as remove_env_noise then apply_impendance_filter would have left it.
  series = input;
  ASSERT_TRUE(banks.filter_window(series, 8, [](auto) { return true; }));
  for (std::size_t k = 0; k < 8; ++k) {
    auto n50 = before.n50[k], n60 = before.n60[k];
    auto bp = before.bp[k];
    // On success each series holds its output, and each channel's state equals the standalone
    // chain's.
    expect_same(series[k], through(bp, through(n60, through(n50, input[k]))));
    EXPECT_TRUE(same_bits(banks.notch_50hz(8 + k), n50));
    EXPECT_TRUE(same_bits(banks.notch_60hz(8 + k), n60));
    EXPECT_TRUE(same_bits(banks.impedance_band_pass(8 + k), bp));
  }
}

// One history per channel: consecutive calls continue it, other channels leave it alone.
TEST(FilterBanks, ChannelsKeepSeparateHistories) {
  dh::filter_banks banks;
  // Uneven lengths put the block boundary at an arbitrary point.
  const auto a = noise(120, 4), b = noise(77, 5), other = noise(50, 6);
  std::vector<double> joined = a;
  joined.insert(joined.end(), b.begin(), b.end());

  // The first pass touches only the notches, so in the second pass every band-pass still starts
  // from zero.
  for (bool impedance : {false, true}) {
    SCOPED_TRACE(impedance);
    auto op = [&](std::vector<double>& v, std::size_t ch) {
      return impedance ? banks.apply_impendance_filter(v, ch) : banks.remove_env_noise(v, ch);
    };
    auto ya = a, yb = b, yo = other, yj = joined;
    // Channel 5 gets a, then b, with channel 6 used in between; channel 7 gets both in one call.
    // Equal outputs show that channel 6 left channel 5's history alone.
    ASSERT_TRUE(op(ya, 5));
    ASSERT_TRUE(op(yo, 6));
    ASSERT_TRUE(op(yb, 5));
    ASSERT_TRUE(op(yj, 7));
    ya.insert(ya.end(), yb.begin(), yb.end());
    expect_same(ya, yj);
  }
}

TEST(FilterBanks, ChannelAbove31IsRefusedWithoutChange) {
  dh::filter_banks banks;
  auto warm = noise(10, 7);
  ASSERT_TRUE(banks.remove_env_noise(warm, 31));
  const auto n50 = banks.notch_50hz(31), n60 = banks.notch_60hz(31);
  const auto x = noise(10, 8);
  for (std::size_t ch : {std::size_t{32}, std::size_t{40}, std::numeric_limits<std::size_t>::max()}) {
    auto y = x;
    // Refused with channel; the data is left unfiltered.
    const auto r1 = banks.remove_env_noise(y, ch);
    ASSERT_FALSE(r1);
    EXPECT_EQ(r1.error(), dh::signal_error::channel);
    const auto r2 = banks.apply_impendance_filter(y, ch);
    ASSERT_FALSE(r2);
    EXPECT_EQ(dh::message(r2.error()), "channel must be below 32");
    expect_same(y, x);
  }
  EXPECT_TRUE(same_bits(banks.notch_50hz(31), n50));
  EXPECT_TRUE(same_bits(banks.notch_60hz(31), n60));
  // The banks stay usable and channel 31 continues its history.
  auto y = x;
  ASSERT_TRUE(banks.remove_env_noise(y, 31));
  auto f50 = n50, f60 = n60;
  // Channel 31 continues from the states saved before the refused calls.
  expect_same(y, through(f60, through(f50, x)));
}

TEST(FilterBanks, EmptyDataChangesNothing) {
  dh::filter_banks banks;
  auto warm = noise(10, 9);
  ASSERT_TRUE(banks.remove_env_noise(warm, 2));
  const auto before50 = banks.notch_50hz(2), before60 = banks.notch_60hz(2);
  const auto beforebp = banks.impedance_band_pass(2);
  std::vector<double> empty;
  // Empty input succeeds and leaves every state as it was.
  ASSERT_TRUE(banks.remove_env_noise(empty, 2));
  ASSERT_TRUE(banks.apply_impendance_filter(empty, 2));
  EXPECT_TRUE(same_bits(banks.notch_50hz(2), before50));
  EXPECT_TRUE(same_bits(banks.notch_60hz(2), before60));
  EXPECT_TRUE(same_bits(banks.impedance_band_pass(2), beforebp));
}

// The lead-off path's sequence per channel (notches, then band-pass) from worker threads while a
// Python-like caller reconfigures: every block sees one consistent design, and channels that
// nobody else touches give the same values as a single-threaded run.
TEST(FilterBanks, ConcurrentChannelsMatchSerialRuns) {
  dh::filter_banks banks;
  constexpr std::size_t workers = 4, blocks = 200;
  std::vector<std::vector<double>> inputs(workers), outputs(workers);
  for (std::size_t t = 0; t < workers; ++t) inputs[t] = noise(blocks * 25, 20 + t);

  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < workers; ++t) {
    threads.emplace_back([&, t] {
      // Workers use channels 3, 11, 19 and 27, which nothing else touches.
      const std::size_t ch = 8 * t + 3;
      for (std::size_t b = 0; b < blocks; ++b) {
        std::vector<double> block(inputs[t].begin() + b * 25, inputs[t].begin() + (b + 1) * 25);
        ASSERT_TRUE(banks.remove_env_noise(block, ch));
        ASSERT_TRUE(banks.apply_impendance_filter(block, ch));
        outputs[t].insert(outputs[t].end(), block.begin(), block.end());
      }
    });
  }
  // Meanwhile another caller uses other channels.
  for (int i = 0; i < 200; ++i) {
    auto v = noise(25, 100 + i);
    ASSERT_TRUE(banks.remove_env_noise(v, 0));
    ASSERT_TRUE(banks.apply_impendance_filter(v, 1));
  }
  for (auto& th : threads) th.join();

  for (std::size_t t = 0; t < workers; ++t) {
    auto f50 = *dh::design_band_stop(250, 49, 51);
    auto f60 = *dh::design_band_stop(250, 59, 61);
    auto bp = *dh::design_band_pass(250, 30, 32);
    // Each worker's channel must equal a serial 250 Hz chain run over its whole input.
    expect_same(outputs[t], through(bp, through(f60, through(f50, inputs[t]))));
  }
}

// The routing thread filters lead-off data without the interpreter lock: a child forked while it
// holds a bank's lock filters at once instead of waiting for a thread it does not have.
TEST(FilterBanks, AForkedChildNeverWaitsForTheParentsFilterThread) {
  dh::filter_banks banks;
  std::atomic<bool> stop{false};
  std::thread filtering([&] {
    auto v = noise(25, 7);
    while (!stop.load(std::memory_order_relaxed)) {
      (void)banks.remove_env_noise(v, 0);
      (void)banks.apply_impendance_filter(v, 0);
    }
  });
  for (int i = 0; i < 50; ++i) {
    // The fork may come while the filtering thread holds a bank's lock; the child has only the
    // forking thread.
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::alarm(10);  // a child that waits for the parent's thread ends by the alarm instead
      auto v = noise(25, 8);
      // The child filters and reconfigures, and exits 0 only if all three calls succeed.
      const bool ok = banks.remove_env_noise(v, 0) && banks.apply_impendance_filter(v, 0) &&
                      banks.set_env_noise_filter_cfg(dh::NoiseTypes::FIFTY, 250);
      ::_exit(ok ? 0 : 3);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // If the alarm ended the child, WIFEXITED is false.
    ASSERT_TRUE(WIFEXITED(status)) << "child " << i << " did not end by itself";
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  stop = true;
  filtering.join();
}

// The process-wide banks behind the free functions (shared with the lead-off computation).
TEST(FilterBanks, ProcessWideBanks) {
  // Configuring first clears the delay lines of the shared banks, so expect_designs holds whatever
  // other code ran before.
  ASSERT_TRUE(dh::set_env_noise_filter_cfg(dh::NoiseTypes::FIFTY_AND_SIXTY, 250));
  auto& banks = dh::process_filter_banks();
  // Every call returns the same object.
  EXPECT_EQ(&banks, &dh::process_filter_banks());
  expect_designs(banks, 250);
  const auto x = noise(64, 11);
  auto y = x;
  ASSERT_TRUE(dh::remove_env_noise(y, 12));
  ASSERT_TRUE(dh::apply_impendance_filter(y, 12));
  auto f50 = *dh::design_band_stop(250, 49, 51);
  auto f60 = *dh::design_band_stop(250, 59, 61);
  auto bp = *dh::design_band_pass(250, 30, 32);
  expect_same(y, through(bp, through(f60, through(f50, x))));
  EXPECT_TRUE(same_bits(banks.impedance_band_pass(12), bp));
  EXPECT_FALSE(dh::remove_env_noise(y, 32));
  // A refused rate leaves the process-wide type unchanged.
  EXPECT_FALSE(dh::set_env_noise_filter_cfg(dh::NoiseTypes::FIFTY, std::nan("")));
  EXPECT_EQ(banks.env_noise_type(), dh::NoiseTypes::FIFTY_AND_SIXTY);
}
