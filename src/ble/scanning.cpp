// Starting and stopping discovery, with the scan flag kept in step.
#include "ble/core_shared.hpp"

#include "log/log.hpp"

namespace tevo::ble {

using namespace detail;

namespace {

constexpr std::string_view log_target = "tevo_proto_sdk::ble::core";

}  // namespace

asio::awaitable<result<void, error_text>> start_scan_with_uuids(std::vector<uuid128> uuids) {
  TEVO_LOG_INFO("start_scan_with_uuids: ", central::debug_text(uuids));
  central_state& s = state();
  // The scanning lock is taken before the adapter lock, the same order stop_scan uses.
  auto scanning = co_await s.scanning_mutex.lock();
  // A scan BlueZ has already ended is forgotten here, so it does not block this start.
  if (s.scan_ended_by_bluez()) {
    s.scanning = false;
    s.scan_adapter.reset();
  }
  if (s.scanning) co_return unexpected{error_text("Scan already running.")};
  auto adapter_lock = co_await s.adapter_mutex.lock();
  if (!s.adapter) co_return unexpected{error_text("Central adapter not initialized.")};
  std::uint64_t generation = central::bus_generation(*s.adapter);
  auto started = co_await central::start_scan(*s.adapter, uuids);
  // Set from the outcome, so a failed start leaves the flag false.
  s.scanning = started.has_value();
  if (!started) co_return unexpected{started.error().text()};
  s.scan_adapter = s.adapter;
  // The generation read before the start is kept only once the start succeeds, together with the
  // adapter the scan runs on.
  s.scan_generation = generation;
  co_return result<void, error_text>{};
}

asio::awaitable<result<void, error_text>> stop_scan() {
  TEVO_LOG_INFO("stop_scan");
  central_state& s = state();
  auto scanning = co_await s.scanning_mutex.lock();
  if (!s.scanning) co_return unexpected{error_text("Scan not running.")};
  auto adapter_lock = co_await s.adapter_mutex.lock();
  if (!s.adapter) co_return unexpected{error_text("Central adapter not initialized.")};
  // The scan is stopped on the adapter it was started on, falling back to the current one when
  // none was recorded.
  const central::adapter& a = s.scan_adapter ? *s.scan_adapter : *s.adapter;
  auto stopped = co_await central::stop_scan(a);
  if (!stopped) {
    // A scan that BlueZ no longer has is not left standing in the way of the next start.
    if (s.scan_ended_by_bluez()) {
      s.scanning = false;
      s.scan_adapter.reset();
    }
    co_return unexpected{stopped.error().text()};
  }
  s.scanning = false;
  s.scan_adapter.reset();
  co_return result<void, error_text>{};
}

}  // namespace tevo::ble
