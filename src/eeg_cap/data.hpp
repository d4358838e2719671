// Where decoded device messages go: EEG samples and IMU records into the buffers, configuration
// reports into the tracked configuration, lead-off data into the impedance computation, and
// everything else to the message-response callback.
//
// The Python callbacks are reached through an `event_sink` that the Python layer installs; this
// code never holds a lock of its own while it logs or delivers.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "generated/eeg_cap_proto.hpp"
#include "log/log.hpp"
#include "proto/eeg_cap/device_message.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/runtime.hpp"

namespace tevo::eeg_cap {

inline constexpr std::size_t impedance_channels = 32;
inline constexpr std::size_t leadoff_window_len = 250;
using impedance_array = std::array<float, impedance_channels>;

// The Python callbacks the routing and the impedance path deliver to.
class event_sink {
 public:
  virtual ~event_sink() = default;
  // Cheap looks at the slots, so nothing is rendered for nobody.
  virtual bool wants_msg_resp() noexcept = 0;
  virtual void deliver_msg_resp(const std::string& json) noexcept = 0;
  virtual bool wants_imp_data() noexcept = 0;
  virtual void deliver_imp_data(std::uint8_t chip, const impedance_array& values) noexcept = 0;
  // Runs `step` once everything this producer delivered before it has been taken: the callbacks
  // have returned. `step` runs no Python code and throws nothing.
  virtual void after_deliveries(std::function<void()> step) noexcept = 0;
};

// Installed once by the Python layer; without one, nothing is delivered.
void set_event_sink(event_sink* sink) noexcept;

// ---- routing ----------------------------------------------------------------------------------

// The error and warning records of one routing loop (render failures, sequence gaps, lags), which
// a peer can cause with every message: their budget, owned by the loop, on the routing's logger.
log::record_budget routing_records();

// Routes one message completely; its error and warning records take places in `records`.
void route_message(const proto::DeviceMessage& message, log::record_budget& records);

// Routes every item of a parser's queue until the queue ends. After each item it awaits
// rt::deliveries_taken(): the callbacks and records of the item have been taken by Python before
// the next one is routed, so routing never runs far ahead of it.
template <class Item>
asio::awaitable<void> routing_loop(rt::subscription<Item> sub);

// After a lag of the routing loop's queue.
void report_routing_lag(std::uint64_t missed, log::record_budget& records);

// ---- lead-off impedance -----------------------------------------------------------------------

// Sends a chip's lead-off configuration (chip, freq, current); installed by the TCP side. `run`
// names the check that asked: the sender passes it to leadoff_run_active() under the lock its
// requests go out under, so a step of a check that was stopped or restarted meanwhile is not sent.
using leadoff_closure =
    std::function<void(std::uint8_t chip, std::uint8_t freq, std::uint8_t current, std::uint64_t run)>;

void handle_lead_off_data(const eeg_cap_proto::EegData& data);
void reset_imp_eeg_buffers();
void begin_leadoff_check(bool loop_check, std::uint8_t freq, std::uint8_t current);
void set_leadoff_loop_closure(leadoff_closure closure);
// Ends loop mode: clears the loop flag and drops the closure, so lead-off data that still arrives
// cannot ask the device for the next chip.
void end_leadoff_loop();
// Whether the looping check `run` is still the one in force (not stopped, not started again).
bool leadoff_run_active(std::uint64_t run);

// A consistent copy of the lead-off state, for tests and inspection.
struct leadoff_snapshot {
  bool loop_check;
  std::uint8_t expected_chip;
  std::uint8_t freq;
  std::uint8_t current;
  std::uint64_t cycle;
  impedance_array values;
  std::array<std::size_t, 4> window_lengths;
  bool has_closure;
};
leadoff_snapshot leadoff_state();

// ---- template definition ------------------------------------------------------------------------

template <class Item>
asio::awaitable<void> routing_loop(rt::subscription<Item> sub) {
  // One coroutine: whichever thread runs a step, the steps are serialised, and so is the budget.
  log::record_budget records = routing_records();
  for (;;) {
    // What is there already is taken without a wait (a read publishes its messages together).
    auto r = sub.try_recv();
    if (r.status == rt::recv_status::empty) r = co_await sub.recv();
    switch (r.status) {
      case rt::recv_status::item:
        route_message(r.item->message, records);
        break;
      case rt::recv_status::lagged:
        report_routing_lag(r.missed, records);
        break;
      case rt::recv_status::closed:
      case rt::recv_status::empty:
        records.report_held();
        co_return;
    }
    records.settle();
    if (!rt::deliveries_caught_up()) co_await rt::deliveries_taken();
  }
}

}  // namespace tevo::eeg_cap
