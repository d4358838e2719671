#include "eeg_cap/data.hpp"

#include <atomic>
#include <cmath>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "data_handler/filter_tevo.hpp"
#include "eeg_cap/buffers.hpp"
#include "log/log.hpp"
#include "proto/eeg_cap/enums.hpp"
#include "proto/eeg_cap/msg_builder.hpp"
#include "proto/debug_text.hpp"
#include "proto/json.hpp"
#include "runtime/epoch_mutex.hpp"

namespace tevo::eeg_cap {
namespace {

constexpr std::string_view log_target = "tevo_proto_sdk::eeg_cap::data";

std::atomic<event_sink*> g_sink{nullptr};

event_sink* sink() noexcept { return g_sink.load(std::memory_order_acquire); }

void run_msg_resp_callback(const proto::DeviceMessage& message, log::record_budget& records) {
  event_sink* s = sink();
  if (!s || !s->wants_msg_resp()) return;
  auto json = proto::to_json(message);
  if (!json) {
    TEVO_LOG_BUDGETED(records, log::level::warning, "Failed to render message for the response callback: ",
                      json.error().text);
    return;
  }
  s->deliver_msg_resp(*json);
}

eeg_config_values values_of(const eeg_cap_proto::EegConfig& c) {
  return {static_cast<std::int32_t>(c.freq), static_cast<std::int32_t>(c.gain), static_cast<std::int32_t>(c.source)};
}

void track_config(const eeg_cap_proto::EegConfig& received) {
  if (!update_eeg_config(values_of(received))) return;
  // Logged after the locks are released: the record needs the interpreter lock.
  auto json = proto::to_json_for_record(received);
  if (json)
    TEVO_LOG_INFO("Updated eeg config: ", *json);
  else
    TEVO_LOG_INFO("Updated eeg config: ", proto::debug_text(received));
}

void add_eeg_samples(const eeg_cap_proto::EegData& data, log::record_budget& records) {
  sequence_check check = append_eeg_blocks(data);
  if (check.result == sequence_check::gap)
    TEVO_LOG_BUDGETED(records, log::level::warning, "EEG SeqNum not continuous: ", check.last, " -> ", check.received);
  else if (check.result == sequence_check::continuous_milestone)
    TEVO_LOG_INFO("EEG SeqNum: ", check.received);
}

void route_main_app(const proto::DeviceMessage& message, const eeg_cap_proto::MainApp& app,
                    log::record_budget& records) {
  if (!app.eeg) {
    if (app.imu && app.imu->data)
      append_imu_record(*app.imu->data);
    else
      run_msg_resp_callback(message, records);
    return;
  }
  const auto& eeg = *app.eeg;
  if (eeg.config) track_config(*eeg.config);
  if (!eeg.data) {
    run_msg_resp_callback(message, records);
    return;
  }
  if (eeg.data->lead_off_chip != eeg_cap_proto::Chip::ChipNone) {
    handle_lead_off_data(*eeg.data);
    return;
  }
  add_eeg_samples(*eeg.data, records);
}

// ---- lead-off state ---------------------------------------------------------------------------

// Microamperes by LeadOffCurrent value.
constexpr double leadoff_current_ua[] = {0.006, 0.006, 0.024, 6.0, 24.0};
constexpr std::size_t eeg_block_len = 108;

struct leadoff_state_t {
  rt::epoch_mutex mutex;  // one step at a time over everything below; taken through locked()
  bool loop_check = false;
  std::uint8_t expected_chip = 1;
  std::uint8_t freq = 3;
  std::uint8_t current = 1;
  std::uint64_t cycle = 1;
  std::uint64_t run = 0;  // counts starts and stops: names the check a step belongs to
  impedance_array values{};
  std::array<std::deque<eeg_block>, 4> windows;
  leadoff_closure closure;

  // A forked child starts from the initial state; the parent's, perhaps half changed, is left.
  void start_afresh() {
    loop_check = false;
    expected_chip = 1;
    freq = 3;
    current = 1;
    cycle = 1;
    run = 0;
    values = {};
    new (&windows) std::array<std::deque<eeg_block>, 4>;
    new (&closure) leadoff_closure;
  }
};

std::unique_lock<rt::epoch_mutex> locked(leadoff_state_t& s) {
  std::unique_lock lock(s.mutex);
  if (s.mutex.renewed()) s.start_afresh();
  return lock;
}

leadoff_state_t& leadoff() {
  static auto* s = new leadoff_state_t;  // never destroyed
  return *s;
}

// What a computation leaves to do once the lead-off lock is released.
struct computed {
  std::uint8_t chip;
  impedance_array values;
  std::size_t window_len;
  std::uint32_t first_seq;
  std::uint32_t last_seq;
  std::optional<std::uint8_t> next_chip;  // set in loop mode
  std::uint8_t freq;
  std::uint8_t current;
  std::uint64_t run;
  leadoff_closure closure;
  bool dropped = false;  // the impedances would not be finite: nothing was stored or is delivered
};

// Under the lead-off lock: filters the chip's eight channels and stores their impedances. False,
// with the banks and the values left as they were, when an impedance would not be finite (a bank
// history that Python filled with values near the largest double).
bool compute_impedance(leadoff_state_t& s, std::uint8_t chip, std::deque<eeg_block>& window) {
  const std::size_t offset = 8u * (chip - 1u);
  std::array<std::vector<double>, 8> series;
  for (auto& values : series) values.reserve(window.size());
  for (const eeg_block& block : window) {
    std::vector<double> uv = proto::eeg_cap::parse_eeg_data(block.data, 1);
    for (std::size_t k = 0; k < 8; ++k) series[k].push_back(uv[offset + k]);
  }
  const double current = leadoff_current_ua[s.current < 5 ? s.current : 0];
  std::array<float, 8> impedances{};
  auto impedances_finite = [&](std::span<const std::vector<double>> filtered) {
    for (std::size_t k = 0; k < 8; ++k) {
      const auto& x = filtered[k];
      double sum = -0.0;
      for (double v : x) sum += v * v;
      const double rms = std::sqrt(sum / static_cast<double>(x.size()));
      impedances[k] = static_cast<float>(rms * 1.4142135623730951 / current / 1000.0 + (-10.0));
      if (!std::isfinite(impedances[k])) return false;
    }
    return true;
  };
  if (!dh::process_filter_banks().filter_window(series, offset, impedances_finite)) return false;
  std::copy(impedances.begin(), impedances.end(), s.values.begin() + static_cast<std::ptrdiff_t>(offset));
  return true;
}

// A peer repeats its lead-off data at will: the records of dropped windows are held to a budget.
// Lead-off data comes from any parser's routing, so the budget is shared; it is lock-free, so no
// lock is held while a record is made.
log::shared_record_budget& dropped_windows() {
  static auto* budget = new log::shared_record_budget(log_target, __FILE__, __LINE__);  // never destroyed
  return *budget;
}

}  // namespace

void set_event_sink(event_sink* s) noexcept { g_sink.store(s, std::memory_order_release); }

log::record_budget routing_records() { return log::record_budget(log_target, __FILE__, __LINE__); }

void route_message(const proto::DeviceMessage& message, log::record_budget& records) {
  if (const auto* app = std::get_if<eeg_cap_proto::MainApp>(&message.msg)) {
    route_main_app(message, *app, records);
    return;
  }
  if (log::enabled(log::level::info, log_target)) {
    proto::DeviceMessage shown = message;  // a copy only when the record is wanted
    TEVO_LOG_INFO("Received message: ", proto::mask_wifi_password(shown) ? shown : message);
  }
  run_msg_resp_callback(message, records);
}

void report_routing_lag(std::uint64_t missed, log::record_budget& records) {
  TEVO_LOG_BUDGETED(records, log::level::warning, "Message routing fell behind, messages lost: ", missed);
}

void handle_lead_off_data(const eeg_cap_proto::EegData& data) {
  std::optional<computed> done;
  {
    auto& s = leadoff();
    auto lock = locked(s);
    const auto chip = static_cast<std::uint8_t>(static_cast<std::uint32_t>(data.lead_off_chip) & 0xFF);
    if (chip != s.expected_chip || chip < 1 || chip > 4) return;
    auto& window = s.windows[chip - 1];
    if (data.sample_1 && window.size() == 2 && s.cycle != 0 && window.front().timestamp > data.sample_1->timestamp) {
      --s.cycle;
      window.clear();
    }
    // A block of another length has no channel values: it never enters a window.
    for (const auto* sample : {&data.sample_1, &data.sample_2, &data.sample_3, &data.sample_4})
      if (*sample && (*sample)->data.size() == eeg_block_len) window.push_back(**sample);
    if (window.size() < leadoff_window_len) return;
    while (window.size() > leadoff_window_len) window.pop_front();

    done.emplace();
    done->chip = chip;
    done->freq = s.freq;
    done->current = s.current;
    done->window_len = window.size();
    done->first_seq = window.front().timestamp;
    done->last_seq = window.back().timestamp;
    done->dropped = !compute_impedance(s, chip, window);
    window.clear();
    const auto next = static_cast<std::uint8_t>(chip % 4 + 1);
    if (s.loop_check && !done->dropped) {
      s.expected_chip = next;
      s.cycle = 1;
      s.windows[next - 1].clear();
      done->next_chip = next;
      done->run = s.run;
      done->closure = s.closure;
    }
    done->values = s.values;
  }
  if (done->dropped) {
    dropped_windows().settle();
    TEVO_LOG_BUDGETED(dropped_windows(), log::level::warning, "Dropped the lead-off window of ",
                      utils::member_name(proto::eeg_cap::lead_off_chip_members, done->chip), ", seqNum from ",
                      done->first_seq, " to ", done->last_seq, ": its impedances would not be finite");
    return;
  }
  // Outside the lock: the record, the callback and the closure may all enter Python or call back.
  TEVO_LOG_DEBUG(utils::member_name(proto::eeg_cap::lead_off_chip_members, done->chip), ", offset:",
                 8 * (done->chip - 1), ", len: ", done->window_len, ", seqNum from ", done->first_seq, " to ",
                 done->last_seq);
  event_sink* s = sink();
  const bool deliver = s && s->wants_imp_data();
  if (deliver) s->deliver_imp_data(done->chip, done->values);
  if (!done->next_chip || !done->closure) return;
  // The next chip is configured once the impedance callback has returned.
  auto next_step = [closure = std::move(done->closure), chip = *done->next_chip, freq = done->freq,
                    current = done->current, run = done->run] {
    try {
      closure(chip, freq, current, run);
    } catch (const std::exception& e) {  // a failed allocation: the step is lost, and said so
      TEVO_LOG_ERROR("Failed to send lead-off configuration: ", e.what());
    }
  };
  if (deliver)
    s->after_deliveries(std::move(next_step));
  else
    next_step();
}

void reset_imp_eeg_buffers() {
  auto& s = leadoff();
  auto lock = locked(s);
  for (auto& w : s.windows) w.clear();
}

void begin_leadoff_check(bool loop_check, std::uint8_t freq, std::uint8_t current) {
  auto& s = leadoff();
  auto lock = locked(s);
  s.loop_check = loop_check;
  ++s.run;
  s.cycle = 1;
  s.freq = freq;
  s.current = current;
  s.values.fill(0.0f);
  s.expected_chip = 1;
  for (auto& w : s.windows) w.clear();
}

void set_leadoff_loop_closure(leadoff_closure closure) {
  leadoff_closure old;
  {
    auto& s = leadoff();
    auto lock = locked(s);
    old = std::exchange(s.closure, std::move(closure));
  }
  // `old` is destroyed here, outside the lock.
}

void end_leadoff_loop() {
  leadoff_closure old;
  {
    auto& s = leadoff();
    auto lock = locked(s);
    s.loop_check = false;
    ++s.run;
    old = std::move(s.closure);
    s.closure = nullptr;
  }
}

bool leadoff_run_active(std::uint64_t run) {
  auto& s = leadoff();
  auto lock = locked(s);
  return s.loop_check && s.run == run;
}

leadoff_snapshot leadoff_state() {
  auto& s = leadoff();
  auto lock = locked(s);
  leadoff_snapshot out{s.loop_check, s.expected_chip, s.freq, s.current, s.cycle, s.values, {}, bool(s.closure)};
  for (std::size_t i = 0; i < 4; ++i) out.window_lengths[i] = s.windows[i].size();
  return out;
}

}  // namespace tevo::eeg_cap
