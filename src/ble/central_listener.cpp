// The central event listener: the adapter's events as records, scan results and connection states.
#include "ble/core_shared.hpp"

#include "ble/lib.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"

namespace tevo::ble {

using namespace detail;

namespace {

// The target under which the listener's record budget below is created.
constexpr std::string_view log_target = "tevo_proto_sdk::ble::core";

// Reports a newly discovered device only while the device-discovered callback is set and a scan
// runs. The event carries only the id, so the name and RSSI are read back from BlueZ; a device it
// can no longer find or describe is dropped without a record. Nothing is classified here, so the
// report always has pairing false and battery 0, with "N/A" and 0 standing in for a missing name
// or RSSI.
asio::awaitable<void> report_discovered(const central::adapter& a, const central::event& ev) {
  if (!is_device_discovered_callback_set()) co_return;
  if (!co_await is_scanning()) co_return;
  auto p = co_await central::find_peripheral(a, ev.id);
  if (!p) co_return;
  auto props = co_await central::properties_of(*p);
  if (!props || !*props) co_return;
  const central::properties& pr = **props;
  run_device_discovered_callback(ScanResult{ev.id.text(), pr.local_name.value_or("N/A"), pr.rssi.value_or(0), false, 0});
}

// Turns a manufacturer-data event into a scan result under the same callback and scanning checks
// as above.
asio::awaitable<void> report_scan(const central::adapter& a, const central::event& ev, log::record_budget& records) {
  if (!is_scan_result_callback_set()) co_return;
  if (!co_await is_scanning()) co_return;
  TEVO_LOG_TRACE("ManufacturerDataAdvertisement: ", ev.id, ", ", central::debug_text(ev.manufacturer_data));
  auto p = co_await central::find_peripheral(a, ev.id);
  if (!p) co_return;
  auto props = co_await central::properties_of(*p);
  if (!props || !*props) co_return;
  const central::properties& pr = **props;
  std::string id = ev.id.text();
  std::int16_t rssi = pr.rssi.value_or(0);
  // Classifies with the services BlueZ currently lists for the device but with the manufacturer
  // data the event itself carried.
  classification c = classify(pr.services, ev.manufacturer_data, records);
  TEVO_LOG_INFO("Device address: ", id, ", name: ", debug_name(pr.local_name), ", RSSI: ", rssi,
                ", is_in_pairing_mode: ", c.is_in_pairing_mode, ", battery_level: ", c.battery_level);
  run_scan_result_callback(ScanResult{std::move(id), pr.local_name.value_or("N/A"), rssi, c.is_in_pairing_mode,
                                      c.battery_level});
}

// Handles one event fully before returning. Only device_discovered and manufacturer_data query the
// bus, and they are awaited, so callbacks fire in the order BlueZ reported the events.
asio::awaitable<void> handle_event(const central::adapter& a, const central::event& ev, log::record_budget& records) {
  using k = central::event::kind;
  switch (ev.what) {
    case k::state_update: TEVO_LOG_INFO("Central StateUpdate: ", ev.state); break;
    case k::device_discovered:
      TEVO_LOG_INFO("DeviceDiscovered: ", ev.id);
      co_await report_discovered(a, ev);
      break;
    case k::device_updated: TEVO_LOG_TRACE("DeviceUpdated: ", ev.id); break;
    case k::device_connected: TEVO_LOG_INFO("DeviceConnected: ", ev.id); break;
    case k::device_disconnected:
      TEVO_LOG_INFO("DeviceDisconnected: ", ev.id);
      // A set-up that failed closed this link itself and reports it.
      if (!ev.abandoned) run_connection_state_callback(ev.id, ConnectionState::Disconnected);
      break;
    case k::manufacturer_data:
      TEVO_LOG_DEBUG("ManufacturerDataAdvertisement: ", ev.id, ", ", central::debug_text(ev.manufacturer_data));
      co_await report_scan(a, ev, records);
      break;
    case k::service_data:
      TEVO_LOG_TRACE("ServiceDataAdvertisement: ", ev.id, ", ", central::debug_text(ev.service_data));
      break;
    case k::services: TEVO_LOG_TRACE("ServicesAdvertisement: ", ev.id, ", ", central::debug_text(ev.services)); break;
  }
}

// `stream` was opened by the set-up before it completed, so no event after it is missed.
}  // namespace

namespace detail {

// A failed stream ends the listener before it is attached, so a later stop() finds no stream to
// close.
asio::awaitable<void> central_event_listener(central::adapter a, std::shared_ptr<listener_control> control,
                                             central::result<central::event_stream_ptr> stream) {
  TEVO_LOG_INFO("Starting central event listener...");
  TEVO_LOG_INFO("Initializing central event listener...");
  if (!stream) {
    TEVO_LOG_WARN("Failed to initialize event listener: ", stream.error().text());
    co_return;
  }
  // attach closes the stream at once when stop() came first, so a stop that raced the set-up still
  // ends this loop.
  control->attach(*stream);
  TEVO_LOG_INFO("central.events listener started.");
  drop_report drops("events");
  // Advertisements come at the devices' pace: their warnings are held to the listener's budget.
  log::record_budget records{log_target, __FILE__, __LINE__};
  // Runs until next() yields nothing, that is, until the stream has closed.
  while (auto ev = co_await (*stream)->next()) {
    drops.check(**stream, a.path);
    co_await handle_event(a, *ev, records);
    records.settle();
    // Lets Python catch up with the callbacks before the next event is taken.
    co_await rt::deliveries_taken();
  }
  // Passing last reports any remaining drop count, bypassing the one-second limit.
  drops.check(**stream, a.path, true);
  records.report_held();
  TEVO_LOG_INFO("central.events stopped.");
}

}  // namespace detail

}  // namespace tevo::ble
