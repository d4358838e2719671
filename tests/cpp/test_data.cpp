// Routing and the lead-off impedance path, driven directly with decoded messages.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>

#include "data_handler/filter_tevo.hpp"
#include "eeg_cap/buffers.hpp"
#include "eeg_cap/data.hpp"
#include "support/log_capture.hpp"

namespace ec = tevo::eeg_cap;
namespace pb = tevo::eeg_cap_proto;

namespace {

struct recording_sink final : ec::event_sink {
  bool wants_msg_resp() noexcept override { return true; }
  void deliver_msg_resp(const std::string& json) noexcept override {
    std::lock_guard lock(mutex);
    responses.push_back(json);
  }
  bool wants_imp_data() noexcept override { return true; }
  void deliver_imp_data(std::uint8_t chip, const ec::impedance_array& values) noexcept override {
    std::lock_guard lock(mutex);
    impedances.emplace_back(chip, values);
  }
  void after_deliveries(std::function<void()> step) noexcept override { step(); }
  std::mutex mutex;
  std::vector<std::string> responses;
  std::vector<std::pair<std::uint8_t, ec::impedance_array>> impedances;
};

// A block whose channels carry a ramp, different per block.
pb::EegSample block(std::uint32_t seq, std::size_t len = 108) {
  pb::EegSample s;
  s.timestamp = seq;
  s.data.resize(len);
  for (std::size_t i = 0; i < len; ++i) s.data[i] = static_cast<std::uint8_t>((seq * 7 + i * 13) & 0xFF);
  return s;
}

pb::EegData lead_off(std::uint32_t chip, std::uint32_t first_seq, int samples = 4, std::size_t len = 108) {
  pb::EegData d;
  d.lead_off_chip = static_cast<pb::Chip>(chip);
  std::optional<pb::EegSample>* slots[] = {&d.sample_1, &d.sample_2, &d.sample_3, &d.sample_4};
  for (int i = 0; i < samples; ++i) *slots[i] = block(first_seq + i, len);
  return d;
}

class LeadOff : public ::testing::Test {
 protected:
  void SetUp() override {
    ec::set_event_sink(&sink);
    ec::set_leadoff_loop_closure(nullptr);
    ASSERT_TRUE(tevo::dh::set_env_noise_filter_cfg(tevo::dh::NoiseTypes::FIFTY_AND_SIXTY, 250));
  }
  void TearDown() override {
    ec::set_leadoff_loop_closure(nullptr);
    ec::set_event_sink(nullptr);
  }
  // Feeds `blocks` blocks of `chip` in messages of four.
  void feed(std::uint32_t chip, std::uint32_t first_seq, int blocks) {
    for (int i = 0; i < blocks; i += 4) ec::handle_lead_off_data(lead_off(chip, first_seq + i, std::min(4, blocks - i)));
  }
  recording_sink sink;
};

}  // namespace

TEST_F(LeadOff, LoopModeWalksTheChipsAndAsksForEachNextConfiguration) {
  std::vector<std::array<std::uint8_t, 3>> asked;
  ec::begin_leadoff_check(true, 2, 4);
  ec::set_leadoff_loop_closure(
      [&](std::uint8_t c, std::uint8_t f, std::uint8_t cur, std::uint64_t) { asked.push_back({c, f, cur}); });
  for (std::uint8_t chip = 1; chip <= 4; ++chip) {
    feed(chip % 4 + 1, 0, 252);  // the wrong chip: ignored
    EXPECT_EQ(sink.impedances.size(), chip - 1u);
    feed(chip, 1000 * chip, 248);
    EXPECT_EQ(sink.impedances.size(), chip - 1u);
    feed(chip, 1000 * chip + 248, 4);  // 252 blocks: the newest 250 are used
    ASSERT_EQ(sink.impedances.size(), chip);
    EXPECT_EQ(sink.impedances.back().first, chip);
  }
  EXPECT_EQ(asked, (std::vector<std::array<std::uint8_t, 3>>{{2, 2, 4}, {3, 2, 4}, {4, 2, 4}, {1, 2, 4}}));
  auto state = ec::leadoff_state();
  EXPECT_EQ(state.expected_chip, 1);
  // Every chip's eight values are set, and the callback always received all 32.
  for (std::size_t i = 0; i < 32; ++i) EXPECT_NE(state.values[i], 0.0f) << i;
  EXPECT_EQ(sink.impedances.back().second, state.values);
  for (std::size_t i = 8; i < 32; ++i) EXPECT_EQ(sink.impedances.front().second[i], 0.0f);
}

TEST_F(LeadOff, AStepAskedBeforeAStopOrRestartIsNoLongerActive) {
  // The next chip's request is sent later, on another thread; by then the check may have been
  // stopped, or stopped and started again, and the step must then not be sent.
  std::vector<std::uint64_t> runs;
  auto record_run = [&](std::uint8_t, std::uint8_t, std::uint8_t, std::uint64_t run) { runs.push_back(run); };
  ec::begin_leadoff_check(true, 3, 1);
  ec::set_leadoff_loop_closure(record_run);
  feed(1, 0, 250);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(ec::leadoff_run_active(runs[0]));
  ec::end_leadoff_loop();
  EXPECT_FALSE(ec::leadoff_run_active(runs[0]));

  ec::begin_leadoff_check(true, 3, 1);
  ec::set_leadoff_loop_closure(record_run);
  EXPECT_FALSE(ec::leadoff_run_active(runs[0]));  // restarted: the old step stays stale
  feed(1, 1000, 250);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_TRUE(ec::leadoff_run_active(runs[1]));
  ec::begin_leadoff_check(false, 3, 1);  // a check that does not loop has no steps
  EXPECT_FALSE(ec::leadoff_run_active(runs[1]));
}

TEST_F(LeadOff, WithoutLoopModeTheSameChipIsComputedAgainAndNothingIsAsked) {
  int asked = 0;
  ec::begin_leadoff_check(false, 3, 1);
  ec::set_leadoff_loop_closure([&](std::uint8_t, std::uint8_t, std::uint8_t, std::uint64_t) { ++asked; });
  feed(1, 0, 500);  // 252 blocks make the first window; the 2 beyond 250 go with it
  EXPECT_EQ(sink.impedances.size(), 1u);
  feed(1, 500, 4);
  EXPECT_EQ(sink.impedances.size(), 2u);
  EXPECT_EQ(ec::leadoff_state().expected_chip, 1);
  EXPECT_EQ(asked, 0);
}

TEST_F(LeadOff, StaleWindowIsResetOncePerCycle) {
  ec::begin_leadoff_check(false, 3, 1);
  ec::handle_lead_off_data(lead_off(1, 1000, 2));  // window: 1000, 1001
  ec::handle_lead_off_data(lead_off(1, 5, 4));     // older than the window: reset, then 5..8
  auto s = ec::leadoff_state();
  EXPECT_EQ(s.cycle, 0u);
  EXPECT_EQ(s.window_lengths[0], 4u);

  ec::reset_imp_eeg_buffers();
  ec::handle_lead_off_data(lead_off(1, 1000, 2));
  ec::handle_lead_off_data(lead_off(1, 5, 4));  // the cycle is used up: appended
  EXPECT_EQ(ec::leadoff_state().window_lengths[0], 6u);

  // Only a window of exactly two blocks is ever reset.
  ec::begin_leadoff_check(false, 3, 1);
  ec::handle_lead_off_data(lead_off(1, 1000, 3));
  ec::handle_lead_off_data(lead_off(1, 5, 4));
  EXPECT_EQ(ec::leadoff_state().window_lengths[0], 7u);
  EXPECT_EQ(ec::leadoff_state().cycle, 1u);
}

TEST_F(LeadOff, BadDataLeavesTheStateUsable) {
  ec::begin_leadoff_check(true, 3, 1);
  ec::handle_lead_off_data(lead_off(5, 0));          // names no chip
  ec::handle_lead_off_data(lead_off(0x101, 0));      // low byte 1: chip 1
  ec::handle_lead_off_data(lead_off(1, 4, 4, 107));  // blocks of another length never enter
  EXPECT_EQ(ec::leadoff_state().window_lengths[0], 4u);
  feed(1, 100, 246);
  EXPECT_EQ(sink.impedances.size(), 1u);
}

TEST_F(LeadOff, BeginResetsEverythingAndClearKeepsTheValues) {
  ec::begin_leadoff_check(false, 3, 1);
  feed(1, 0, 250);
  ASSERT_EQ(sink.impedances.size(), 1u);
  feed(1, 300, 100);
  ec::reset_imp_eeg_buffers();
  auto s = ec::leadoff_state();
  EXPECT_EQ(s.window_lengths[0], 0u);
  EXPECT_NE(s.values[0], 0.0f);
  ec::begin_leadoff_check(true, 1, 2);
  s = ec::leadoff_state();
  EXPECT_TRUE(s.loop_check);
  EXPECT_EQ(s.freq, 1);
  EXPECT_EQ(s.current, 2);
  EXPECT_EQ(s.cycle, 1u);
  EXPECT_EQ(s.expected_chip, 1);
  EXPECT_EQ(s.values, ec::impedance_array{});
}

TEST_F(LeadOff, ComputationRecordNamesTheChipAndTheWindow) {
  tevo::test::log_capture capture;
  ec::begin_leadoff_check(false, 3, 1);
  feed(1, 10, 252);
  EXPECT_EQ(capture.matching("Chip1"), std::vector<std::string>{"Chip1, offset:0, len: 250, seqNum from 12 to 261"});
}

// A history that Python filled with huge finite values makes a window's impedance overflow: the
// window is dropped whole (no value, no callback, no next step, no bank moved), and a peer that
// repeats such windows gets at most about 100 records a second.
TEST_F(LeadOff, AWindowWhoseImpedancesWouldNotBeFiniteIsDroppedWithBudgetedRecords) {
  std::vector<double> huge{1e300};
  ASSERT_TRUE(tevo::dh::apply_impendance_filter(huge, 3));
  auto& banks = tevo::dh::process_filter_banks();
  const auto bp3 = banks.impedance_band_pass(3);
  const auto n50_0 = banks.notch_50hz(0);
  int asked = 0;
  ec::begin_leadoff_check(true, 3, 1);
  ec::set_leadoff_loop_closure([&](std::uint8_t, std::uint8_t, std::uint8_t, std::uint64_t) { ++asked; });
  tevo::test::log_capture capture;
  constexpr int windows = 150;
  const auto start = std::chrono::steady_clock::now();
  for (int w = 0; w < windows; ++w) feed(1, 1000u * w, 250);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  EXPECT_TRUE(sink.impedances.empty());
  EXPECT_EQ(asked, 0);
  const auto state = ec::leadoff_state();
  EXPECT_EQ(state.expected_chip, 1);
  EXPECT_EQ(state.values, ec::impedance_array{});
  EXPECT_EQ(state.window_lengths[0], 0u);  // each dropped window was emptied
  const auto bp3_now = banks.impedance_band_pass(3);
  const auto n50_0_now = banks.notch_50hz(0);
  EXPECT_EQ(std::memcmp(&bp3, &bp3_now, sizeof bp3), 0);
  EXPECT_EQ(std::memcmp(&n50_0, &n50_0_now, sizeof n50_0), 0);

  const auto dropped = capture.matching("Dropped the lead-off window");
  ASSERT_FALSE(dropped.empty());
  EXPECT_EQ(dropped.front(), "Dropped the lead-off window of Chip1, seqNum from 0 to 249: its impedances would "
                             "not be finite");
  EXPECT_LE(dropped.size(), 100u * (static_cast<std::size_t>(elapsed) + 1));

  // Once the history is sound again, the next window gives values.
  ASSERT_TRUE(tevo::dh::set_env_noise_filter_cfg(tevo::dh::NoiseTypes::FIFTY_AND_SIXTY, 250));
  feed(1, 1000u * windows, 250);
  ASSERT_EQ(sink.impedances.size(), 1u);
  EXPECT_EQ(asked, 1);
}

TEST_F(LeadOff, CallbackAndClosureMayCallBackIn) {
  // The closure re-enters the lead-off state (as a TCP lead-off command would): no deadlock.
  ec::begin_leadoff_check(true, 3, 1);
  ec::set_leadoff_loop_closure([](std::uint8_t, std::uint8_t, std::uint8_t, std::uint64_t) {
    ec::reset_imp_eeg_buffers();
    ec::set_leadoff_loop_closure(nullptr);
  });
  feed(1, 0, 250);
  EXPECT_FALSE(ec::leadoff_state().has_closure);
}

TEST(Routing, ConfigurationChangeEmptiesTheBufferBeforeTheSamples) {
  tevo::test::log_capture capture;
  ec::clear_eeg_buffer();
  pb::MainApp app;
  app.eeg.emplace();
  app.eeg->config = pb::EegConfig{pb::EegSr::EegSr500hz, pb::EegGain::EegGain2, pb::EegSignal::Normal};
  app.eeg->data.emplace();
  app.eeg->data->sample_1 = block(1);
  auto records = ec::routing_records();
  ec::route_message(tevo::proto::DeviceMessage{app}, records);
  app.eeg->config->gain = pb::EegGain::EegGain4;
  app.eeg->data->sample_1 = block(2);
  ec::route_message(tevo::proto::DeviceMessage{app}, records);
  auto taken = ec::take_eeg_blocks(10, true);
  ASSERT_EQ(taken.blocks.size(), 1u);
  EXPECT_EQ(taken.blocks[0].timestamp, 2u);
  EXPECT_EQ(taken.gain, 3);
  EXPECT_EQ(capture.matching("Updated eeg config: ").back(),
            R"(Updated eeg config: {"freq":"EEG_SR_500Hz","gain":"EEG_GAIN_4","source":"NORMAL"})");
}

TEST(Routing, UnnamedConfigurationValuesAreStoredAndStillReset) {
  tevo::test::log_capture capture;
  pb::MainApp app;
  app.eeg.emplace();
  app.eeg->config = pb::EegConfig{static_cast<pb::EegSr>(99), pb::EegGain::EegGain1, pb::EegSignal::Normal};
  app.eeg->data.emplace();
  app.eeg->data->sample_1 = block(3);
  auto records = ec::routing_records();
  ec::route_message(tevo::proto::DeviceMessage{app}, records);
  EXPECT_EQ(ec::current_eeg_config().freq, 99);
  EXPECT_EQ(ec::take_eeg_blocks(10, true).blocks.size(), 1u);
  // No JSON text exists for it: the record shows the debug text instead.
  EXPECT_EQ(capture.matching("Updated eeg config: ").back(),
            "Updated eeg config: EegConfig { freq: 99, gain: EegGain1, source: Normal }");
}

// A buffer row keeps what its row needs: a sample block's 108 bytes, or for a block of another
// length that length alone. Reading gives the sequence number alone for it, with its record, and
// nothing of it is decoded.
TEST(Buffers, ARowKeepsOnlyWhatItsRowNeeds) {
  const std::size_t lengths[] = {0, 3, 107, 108, 109, 65000};
  ec::clear_eeg_buffer();
  for (std::size_t i = 0; i < std::size(lengths); ++i) {
    pb::EegData data;
    data.sample_1 = block(static_cast<std::uint32_t>(100 + i), lengths[i]);
    ec::append_eeg_blocks(data);
  }
  tevo::test::log_capture capture;
  auto taken = ec::take_eeg_blocks(100, true);
  ASSERT_EQ(taken.blocks.size(), std::size(lengths));
  for (std::size_t i = 0; i < std::size(lengths); ++i) {
    const auto& row_block = taken.blocks[i];
    EXPECT_EQ(row_block.length, lengths[i]);
    EXPECT_EQ(row_block.has_samples(), lengths[i] == 108) << lengths[i];
    const auto row = ec::eeg_row(row_block, 1);
    EXPECT_EQ(row.size(), lengths[i] == 108 ? 33u : 1u) << lengths[i];
    EXPECT_EQ(row[0], 100.0 + static_cast<double>(i));
    if (lengths[i] == 108) {
      EXPECT_EQ(std::vector<std::uint8_t>(row_block.data.begin(), row_block.data.end()), block(103).data);
    } else {
      EXPECT_EQ(row_block.data, (std::array<std::uint8_t, 108>{})) << "no byte of it is kept";
    }
  }
  std::vector<std::string> expected;
  for (std::size_t n : lengths)
    if (n != 108) expected.push_back("Invalid data length: " + std::to_string(n));
  EXPECT_EQ(capture.matching("Invalid data length: "), expected);
}
