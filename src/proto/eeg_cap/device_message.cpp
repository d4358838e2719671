/*
 * Gives each direction tag its variant name and builds the JSON and debug text of a DeviceMessage
 * by visiting its variant. The JSON wraps the held message under its variant name. Password
 * masking rewrites a set Wi-Fi password in AppBle and BleApp messages.
 */
#include "proto/eeg_cap/device_message.hpp"

#include "proto/debug_text.hpp"

namespace tevo::proto {

std::string_view variant_name(DeviceMessageKind kind) noexcept {
  switch (kind) {
    case DeviceMessageKind::App2Ble:
      return "App2Ble";
    case DeviceMessageKind::Ble2App:
      return "Ble2App";
    case DeviceMessageKind::App2Mcu:
      return "App2Mcu";
    case DeviceMessageKind::Mcu2App:
      return "Mcu2App";
  }
  // Reached only for a value outside the four enumerators.
  return "?";
}

result<std::string, RenderError> to_json(const DeviceMessage& m) {
  std::string out = "{\"";
  out += variant_name(m.kind());
  out += "\":";
  auto r = std::visit([&](const auto& msg) { return append_json(out, msg); }, m.msg);
  // The held message's error is passed on; the partly built text is dropped.
  if (!r) return unexpected{std::move(r.error())};
  out += '}';
  return out;
}

void append(std::string& out, const DeviceMessage& m) {
  out += variant_name(m.kind());
  out += '(';
  std::visit([&](const auto& msg) { append_debug(out, msg); }, m.msg);
  out += ')';
}

std::string debug_text(const DeviceMessage& m) {
  std::string out;
  append(out, m);
  return out;
}

bool mask_wifi_password(std::optional<eeg_cap_proto::WiFiConfig>& config) {
  // A missing config, a missing WPA config or an empty password leave the message as it was.
  if (!config || !config->wpa_config || config->wpa_config->password.empty()) return false;
  config->wpa_config->password = masked_password;
  return true;
}

bool mask_wifi_password(DeviceMessage& m) {
  // Only AppBle and BleApp carry a Wi-Fi config; the other variants return false.
  if (auto* req = std::get_if<eeg_cap_proto::AppBle>(&m.msg)) return mask_wifi_password(req->wifi_config);
  if (auto* reply = std::get_if<eeg_cap_proto::BleApp>(&m.msg)) return mask_wifi_password(reply->wifi_config);
  return false;
}

}  // namespace tevo::proto
