// One decoded frame payload of the EEG cap: the top-level message tagged with its direction.
//
//   tag  variant  holds    direction
//   0    App2Ble  AppBle   host to the BLE module
//   1    Ble2App  BleApp   BLE module to the host
//   2    App2Mcu  AppMain  host to the main board
//   3    Mcu2App  MainApp  main board to the host
//
// The four message types differ, so the variant index is the tag.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "generated/eeg_cap_proto.hpp"
#include "proto/json.hpp"
#include "utils/result.hpp"

namespace tevo::proto {

enum class DeviceMessageKind : std::uint8_t { App2Ble = 0, Ble2App = 1, App2Mcu = 2, Mcu2App = 3 };

// "App2Ble", "Ble2App", "App2Mcu", "Mcu2App".
std::string_view variant_name(DeviceMessageKind kind) noexcept;

struct DeviceMessage {
  std::variant<eeg_cap_proto::AppBle, eeg_cap_proto::BleApp, eeg_cap_proto::AppMain, eeg_cap_proto::MainApp>
      msg;

  DeviceMessageKind kind() const noexcept { return static_cast<DeviceMessageKind>(msg.index()); }
  bool operator==(const DeviceMessage&) const = default;
};

// {"Mcu2App":{...}}; fails like the held message's rendering.
result<std::string, RenderError> to_json(const DeviceMessage& m);

// Text form for log records: the variant name and the held message's debug text in parentheses,
// e.g. App2Mcu(AppMain { msg_id: 7, ... }).
void append(std::string& out, const DeviceMessage& m);
std::string debug_text(const DeviceMessage& m);

// The Wi-Fi password never reaches a log record in the clear. These replace a non-empty password
// by "******" in a copy made for a record, and say whether there was one to hide.
inline constexpr std::string_view masked_password = "******";
bool mask_wifi_password(std::optional<eeg_cap_proto::WiFiConfig>& config);
bool mask_wifi_password(DeviceMessage& m);

}  // namespace tevo::proto
