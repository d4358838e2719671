// The BLE central's process-wide state (the adapter in use, the scan flag) and the steps behind
// the ble operations: adapter set-up, the event listener with scan results, scanning, the
// connection set-up with its notification task, and the inner steps of disconnecting and writing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "ble/central.hpp"
#include "ble/uuid.hpp"
#include "log/log.hpp"
#include "utils/result.hpp"

namespace tevo::ble {

// One classified advertisement of a device.
struct ScanResult {
  std::string id;  // the object path without "/org/bluez/"
  std::string name;
  std::int16_t rssi = 0;
  bool is_in_pairing_mode = false;
  std::uint8_t battery_level = 0;
};

// The Device Information texts read at connection set-up.
struct BLEDeviceInfo {
  std::string manufacturer;
  std::string model;
  std::string serial;
  std::string hardware;
  std::string firmware;
};
void append(std::string& out, const BLEDeviceInfo& info);

// GATT contract of the cap.
extern const uuid128 VANTOR_SERVICE_UUID;
extern const uuid128 PELMAR_SERVICE_UUID;
extern const uuid128 THIRD_VENDOR_SERVICE_UUID;
extern const uuid128 VANTOR_RX_CHARACTERISTIC_UUID;
extern const uuid128 PELMAR_RX_CHARACTERISTIC_UUID;
extern const uuid128 THIRD_VENDOR_RX_CHARACTERISTIC_UUID;
extern const uuid128 BATTERY_LEVEL_UUID;
inline constexpr std::uint16_t VENDOR_COMPANY_ID = 0x524B;
inline constexpr std::uint16_t VENDOR_COMPANY_ID_SWAPPED = 0x4B52;

using error_text = std::string;

// ---- background tasks -------------------------------------------------------------------------


// ---- adapter and scanning ---------------------------------------------------------------------

asio::awaitable<std::optional<central::adapter>> get_central_adapter();
asio::awaitable<bool> is_scanning();
asio::awaitable<result<void, error_text>> init_central_adapter();
asio::awaitable<result<void, error_text>> start_scan_with_uuids(std::vector<uuid128> uuids);
asio::awaitable<result<void, error_text>> stop_scan();

// Battery level and pairing flag from the advertised services and the manufacturer data. Its
// warnings come once per advertisement a device sends, so they take places in the listener's budget.
struct classification {
  std::uint8_t battery_level = 0;
  bool is_in_pairing_mode = false;
};
classification classify(const std::vector<uuid128>& services,
                        const std::map<std::uint16_t, std::vector<std::uint8_t>>& manufacturer_data,
                        log::record_budget& records);

// ---- one device -------------------------------------------------------------------------------

asio::awaitable<result<void, error_text>> connect_peripheral(const central::adapter& a, const central::peripheral_id& id);
asio::awaitable<std::string> read_characteristic_string(const central::peripheral& p, const uuid128& uuid);
asio::awaitable<result<void, error_text>> disconnect_peripheral(const central::adapter& a, const central::peripheral_id& id);
asio::awaitable<result<void, error_text>> write_to_peripheral(const central::adapter& a, const central::peripheral_id& id,
                                                              std::vector<std::uint8_t> data, std::uint8_t write_type);

// The transmit characteristic: the first of the set, in set order, of a vendor service with the
// write property.
const central::characteristic* find_tx(const central::characteristic_set& set);

}  // namespace tevo::ble
