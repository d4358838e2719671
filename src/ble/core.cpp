/*
 * Holds the central's process-wide state and the GATT constants, together with helpers the core's
 * files share: debug forms for a peer's name and for device info, a throttle on drop warnings, the
 * vendor-service test, and reads of the adapter and the scan flag under their async mutexes.
 */
#include "ble/core.hpp"

#include <chrono>

#include "ble/ble_thread.hpp"
#include "ble/core_shared.hpp"
#include "log/log.hpp"
#include "runtime/per_epoch.hpp"
#include "runtime/runtime.hpp"

namespace tevo::ble {

namespace {

constexpr std::string_view log_target = "tevo_proto_sdk::ble::core";

}  // namespace

using namespace detail;

namespace detail {

central_state& state() {
  // get() hands out the state of the current epoch; per the header, a forked child starts with an
  // empty one.
  static auto* s = new rt::per_epoch<central_state>;  // never destroyed: tasks may run at exit
  return s->get();
}

std::string debug_name(const std::optional<std::string>& name) {
  // For example, "Cap" gives Some("Cap"), with the name escaped.
  if (!name) return "None";
  return log::concat("Some(\"", log::escaped{*name}, "\")");
}

void drop_report::report(const std::string& source, bool last) {
  auto now = std::chrono::steady_clock::now();
  // With a warning at t=0, drops counted at t=0.4 stay pending until a check at t≥1 or the final
  // check. Each warning resets the count and the clock.
  if (!last && now - reported_ < std::chrono::seconds(1)) return;
  TEVO_LOG_WARN("The callbacks fell behind: dropped ", pending_, " oldest ", what_, " of ", log::escaped{source});
  pending_ = 0;
  reported_ = now;
}

bool is_vendor_service(const uuid128& u) {
  // All three vendor services count here, whereas classify recognizes only the first two.
  return u == VANTOR_SERVICE_UUID || u == PELMAR_SERVICE_UUID || u == THIRD_VENDOR_SERVICE_UUID;
}

}  // namespace detail

// ---- constants ----------------------------------------------------------------------------------

const uuid128 VANTOR_SERVICE_UUID = *uuid128::parse("0d740001-d26f-4dbb-95e8-a4f5c55c57a9");
const uuid128 PELMAR_SERVICE_UUID = *uuid128::parse("4de50001-a20c-ae01-bf63-0242ac130002");
const uuid128 THIRD_VENDOR_SERVICE_UUID = *uuid128::parse("4de5a20c-0001-ae0b-bf63-0242ac130002");
const uuid128 VANTOR_RX_CHARACTERISTIC_UUID = *uuid128::parse("0d740003-d26f-4dbb-95e8-a4f5c55c57a9");
const uuid128 PELMAR_RX_CHARACTERISTIC_UUID = *uuid128::parse("4de50003-a20c-ae01-bf63-0242ac130002");
const uuid128 THIRD_VENDOR_RX_CHARACTERISTIC_UUID = *uuid128::parse("4de5a20c-0003-ae0b-bf63-0242ac130002");
const uuid128 BATTERY_LEVEL_UUID = uuid128::from_short(0x2A19);

void append(std::string& out, const BLEDeviceInfo& info) {
  auto field = [&](const char* name, const std::string& v, bool last) {
    out += name;
    out += ": \"";
    log::append(out, log::escaped{v});
    out += last ? "\"" : "\", ";
  };
  // Produces BLEDeviceInfo { manufacturer: "…", model: "…", serial: "…", hardware: "…", firmware:
  // "…" }, with each value escaped.
  out += "BLEDeviceInfo { ";
  field("manufacturer", info.manufacturer, false);
  field("model", info.model, false);
  field("serial", info.serial, false);
  field("hardware", info.hardware, false);
  field("firmware", info.firmware, true);
  out += " }";
}

// ---- adapter ------------------------------------------------------------------------------------

asio::awaitable<std::optional<central::adapter>> get_central_adapter() {
  // The lock is held only while a copy of the handle is taken; the caller gets its own shared
  // reference to the connection.
  auto lock = co_await state().adapter_mutex.lock();
  co_return state().adapter;
}

asio::awaitable<bool> is_scanning() {
  auto lock = co_await state().scanning_mutex.lock();
  co_return state().scanning;
}

}  // namespace tevo::ble
