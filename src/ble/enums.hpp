// The states the BLE link reports; each value is the one Python sees.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tevo::ble {

enum class ConnectionState : std::uint8_t { Connecting, Connected, Disconnecting, Disconnected };

// Offered to Python only: no operation reports it.
enum class CentralAdapterState : std::uint8_t { Unknown, PoweredOn, PoweredOff };

inline std::string_view member_name(ConnectionState s) noexcept {
  switch (s) {
    case ConnectionState::Connecting: return "Connecting";
    case ConnectionState::Connected: return "Connected";
    case ConnectionState::Disconnecting: return "Disconnecting";
    case ConnectionState::Disconnected: return "Disconnected";
  }
  return "?";
}
inline void append(std::string& out, ConnectionState s) { out += member_name(s); }

}  // namespace tevo::ble
