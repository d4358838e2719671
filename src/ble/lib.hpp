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

// Delivery routines. Each takes its value over; none may let an exception escape except the
// forced unwind of a thread the interpreter ends.
using scan_result_routine = void (*)(ScanResult result);
using connection_state_routine = void (*)(const std::string& id, ConnectionState state);
using received_data_routine = void (*)(const std::string& id, std::vector<std::uint8_t> data);
using battery_level_routine = void (*)(const std::string& id, std::uint8_t level);
using device_info_routine = void (*)(const std::string& id, BLEDeviceInfo info);

void install_device_discovered_routine(scan_result_routine r);
void install_scan_result_routine(scan_result_routine r);
void install_connection_state_routine(connection_state_routine r);
void install_received_data_routine(received_data_routine r);
void install_battery_level_routine(battery_level_routine r);
void install_device_info_routine(device_info_routine r);

bool is_device_discovered_callback_set();
bool is_scan_result_callback_set();
bool is_device_info_callback_set();

// Each holds the kind's delivery lock from before it looks at the slot until the routine returns,
// so deliveries of one kind never overlap; without a routine the value is dropped.
void run_device_discovered_callback(ScanResult result);
void run_scan_result_callback(ScanResult result);
void run_connection_state_callback(const central::peripheral_id& id, ConnectionState state);
void run_received_data_callback(const central::peripheral_id& id, std::vector<std::uint8_t> data);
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
