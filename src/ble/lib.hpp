// The BLE link's operations on one device (connect, disconnect, write) and the callback slots
// through which the link reports to Python. This code knows nothing of Python: the Python layer
// installs one delivery routine per kind.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "ble/central.hpp"
#include "ble/core.hpp"
#include "ble/enums.hpp"

namespace tevo::ble {

// ---- callback slots -------------------------------------------------------------------------------

// Values of one device's receive characteristic, oldest first: each is one call of the
// received-data callback. A delivery hands over the values that arrived together.
using received_values = std::vector<std::vector<std::uint8_t>>;

// The kinds the link delivers, one row each: the kind and the value its routine receives after the
// device id text. The slots with their install and test operations here, and the Python setters
// and deliveries, are all made from this table.
#define TEVO_BLE_CALLBACK_KINDS(X)                           \
  X(device_discovered, ::tevo::ble::ScanResult)              \
  X(scan_result, ::tevo::ble::ScanResult)                    \
  X(connection_state, ::tevo::ble::ConnectionState)          \
  X(received_data, ::tevo::ble::received_values)             \
  X(battery_level, std::uint8_t)                             \
  X(device_info, ::tevo::ble::BLEDeviceInfo)

// A delivery routine: takes the value over; none may let an exception escape except the forced
// unwind of a thread the interpreter ends.
template <class Value>
using delivery_routine = void (*)(const std::string& id, Value value);

#define TEVO_BLE_KIND_OPERATIONS(kind, Value)                \
  void install_##kind##_routine(delivery_routine<Value> r); \
  bool is_##kind##_callback_set();
TEVO_BLE_CALLBACK_KINDS(TEVO_BLE_KIND_OPERATIONS)
#undef TEVO_BLE_KIND_OPERATIONS

// Each holds the kind's delivery lock from before it looks at the slot until the routine returns,
// so deliveries of one kind never overlap; without a routine the value is dropped.
void run_device_discovered_callback(ScanResult result);
void run_scan_result_callback(ScanResult result);
void run_connection_state_callback(const central::peripheral_id& id, ConnectionState state);
void run_received_data_callback(const central::peripheral_id& id, received_values values);
void run_battery_level_callback(const central::peripheral_id& id, std::uint8_t level);
void run_device_info_callback(const central::peripheral_id& id, BLEDeviceInfo info);

// ---- device operations ----------------------------------------------------------------------------

inline constexpr std::size_t WRITE_CHUNK_SIZE = 20;

// `id` is the device's full object path. Outcomes are logged and reported through the
// connection-state callback, never returned.
asio::awaitable<void> connect_ble(std::string id);
asio::awaitable<void> disconnect_ble(std::string id);
// Writes `data` to the device's transmit characteristic in pieces of WRITE_CHUNK_SIZE; write type
// 0 with response, 1 without.
asio::awaitable<void> write_value(std::string id, std::vector<std::uint8_t> data, std::uint8_t write_type);

}  // namespace tevo::ble
